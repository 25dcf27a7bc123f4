/*
 * The /proc/cpuinfo text of one CPU and the iteration over the online CPUs. The text is
 * produced into any sink with a printf-like put(); a plain buffer is one such sink, the
 * sequential file of /proc another.
 */
#include "cpu.h"
#include <quarn/cpumask.h>
#include <quarn/cpufreq.h>
#include <asm/topology.h>

namespace {
/* A sink over a fixed buffer: it counts what the whole text needs, like snprintf. */
struct buf_sink {
	char *buf;
	size_t size;
	size_t len;

	__printf(2, 3) void put(const char *fmt, ...)
	{
		va_list args;
		va_start(args, fmt);
		size_t room = len < size ? size - len : 0;
		char scratch[1];
		int n = room ? vsnprintf(buf + len, room, fmt, args) : vsnprintf(scratch, sizeof(scratch), fmt, args);
		va_end(args);
		if (n > 0)
			len += (size_t)n;
	}
};
} // namespace

static constexpr unsigned int HZ_FOR_BOGOMIPS = 250;

template <typename Sink> static void show_cpuinfo_text(Sink &m, const struct cpuinfo_x86 *c)
{
	unsigned int cpu = c->cpu_index;

	m.put("processor\t: %u\n"
	      "vendor_id\t: %s\n"
	      "cpu family\t: %d\n"
	      "model\t\t: %u\n"
	      "model name\t: %s\n",
	      cpu, c->x86_vendor_id[0] ? c->x86_vendor_id : "unknown", c->x86, c->x86_model,
	      c->x86_model_id[0] ? c->x86_model_id : "unknown");

	if (c->x86_stepping || c->cpuid_level >= 0)
		m.put("stepping\t: %d\n", c->x86_stepping);
	else
		m.put("stepping\t: unknown\n");
	if (c->microcode)
		m.put("microcode\t: 0x%x\n", c->microcode);

	if (cpu_has(c, X86_FEATURE_TSC)) {
		unsigned int freq = aperfmperf_get_khz((int)cpu);
		if (!freq)
			freq = cpufreq_quick_get(cpu);
		if (!freq)
			freq = cpu_khz;
		m.put("cpu MHz\t\t: %u.%03u\n", freq / 1000, freq % 1000);
	}
	if (c->x86_cache_size)
		m.put("cache size\t: %u KB\n", c->x86_cache_size);

	m.put("physical id\t: %d\n", c->phys_proc_id);
	m.put("siblings\t: %u\n", cpumask_weight(topology_core_cpumask(cpu)));
	m.put("core id\t\t: %d\n", c->cpu_core_id);
	m.put("cpu cores\t: %d\n", c->booted_cores);
	m.put("apicid\t\t: %d\n", c->apicid);
	m.put("initial apicid\t: %d\n", c->initial_apicid);

	m.put("fpu\t\t: yes\n"
	      "fpu_exception\t: yes\n"
	      "cpuid level\t: %d\n"
	      "wp\t\t: yes\n",
	      c->cpuid_level);

	m.put("flags\t\t:");
	for (unsigned int i = 0; i < 32 * NCAPINTS; i++)
		if (cpu_has(c, i) && x86_cap_flags[i])
			m.put(" %s", x86_cap_flags[i]);

	m.put("\nbugs\t\t:");
	for (unsigned int i = 0; i < 32 * NBUGINTS; i++)
		if (cpu_has(c, NCAPINTS * 32 + i) && x86_bug_flags[i])
			m.put(" %s", x86_bug_flags[i]);

	m.put("\nbogomips\t: %lu.%02lu\n", c->loops_per_jiffy / (500000 / HZ_FOR_BOGOMIPS),
	      (c->loops_per_jiffy / (5000 / HZ_FOR_BOGOMIPS)) % 100);

	if (c->x86_tlbsize > 0)
		m.put("TLB size\t: %d 4K pages\n", c->x86_tlbsize);
	m.put("clflush size\t: %u\n", c->x86_clflush_size);
	m.put("cache_alignment\t: %d\n", c->x86_cache_alignment);
	m.put("address sizes\t: %u bits physical, %u bits virtual\n", c->x86_phys_bits, c->x86_virt_bits);

	m.put("power management:");
	for (unsigned int i = 0; i < 32; i++) {
		if (!(c->x86_power & (1 << i)))
			continue;
		const char *name = x86_power_flags[i];
		if (name)
			m.put("%s%s", name[0] ? " " : "", name);
		else
			m.put(" [%d]", i);
	}
	m.put("\n\n");
}

/* Writes one CPU's block into buf; returns the length the whole block needs. */
size_t show_cpuinfo_buf(char *buf, size_t size, const struct cpuinfo_x86 *c)
{
	buf_sink s = { buf, size, 0 };
	if (size)
		buf[0] = '\0';
	show_cpuinfo_text(s, c);
	return s.len;
}

/* The iteration behind the cpuinfo file: one record per online CPU. */
static void *c_start_at(loff_t *pos)
{
	while (*pos < (loff_t)nr_cpu_ids && !cpu_online((unsigned int)*pos))
		(*pos)++;
	if (*pos < (loff_t)nr_cpu_ids)
		return &cpu_data((unsigned int)*pos);
	return nullptr;
}

struct seq_file;

void *c_start(struct seq_file *m, loff_t *pos)
{
	return c_start_at(pos);
}

void *c_next(struct seq_file *m, void *v, loff_t *pos)
{
	(*pos)++;
	return c_start_at(pos);
}

void c_stop(struct seq_file *m, void *v)
{
}
