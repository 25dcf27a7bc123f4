/*
 * The boot-time profiler: "profile=" counts the kernel-text address of every tick (or of every
 * scheduling or sleep event) in a histogram with one counter per 2^shift bytes of text, read
 * and reset through /proc/profile. Hits go to small per-CPU caches first.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/profile.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <quarn/vmalloc.h>
#include <quarn/cpumask.h>
#include <quarn/cpuhotplug.h>
#include <quarn/percpu.h>
#include <quarn/smp.h>
#include <quarn/mutex.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/atomic.h>
#include <quarn/bitmap.h>
#include <quarn/topology.h>
#include <quarn/sched/debug.h>
#include <asm/sections.h>
#include <asm/irq_regs.h>
#include <asm/ptrace.h>
#include <asm/time.h>

constexpr int CPU_PROFILING = 1;
constexpr int SCHED_PROFILING = 2;
constexpr int SLEEP_PROFILING = 3;
constexpr int KVM_PROFILING = 4;

struct profile_hit {
	u32 pc;
	u32 hits;
};
constexpr unsigned int PROFILE_GRPSHIFT = 3;
constexpr unsigned int PROFILE_GRPSZ = 1U << PROFILE_GRPSHIFT;
constexpr unsigned int NR_PROFILE_HIT = PAGE_SIZE / sizeof(struct profile_hit);
constexpr unsigned int NR_PROFILE_GRP = NR_PROFILE_HIT / PROFILE_GRPSZ;

static atomic_t *prof_buffer;
static unsigned long prof_len;
static unsigned short prof_shift;
int prof_on;
static struct cpumask *prof_cpu_mask;

static DEFINE_PER_CPU(struct profile_hit *[2], cpu_profile_hits);
static DEFINE_PER_CPU(int, cpu_profile_flip);
static DEFINE_MUTEX(profile_flip_mutex);

int profile_setup(char *str)
{
	static const char schedstr[] = "schedule";
	static const char sleepstr[] = "sleep";
	static const char kvmstr[] = "kvm";
	int par;
	if (!strncmp(str, sleepstr, strlen(sleepstr))) {
		force_schedstat_enabled();
		prof_on = SLEEP_PROFILING;
		if (str[strlen(sleepstr)] == ',')
			str += strlen(sleepstr) + 1;
		if (get_option(&str, &par))
			prof_shift = (unsigned short)clamp(par, 0, 63);
		pr_info("kernel sleep profiling enabled (shift: %u)\n", prof_shift);
	} else if (!strncmp(str, schedstr, strlen(schedstr))) {
		prof_on = SCHED_PROFILING;
		if (str[strlen(schedstr)] == ',')
			str += strlen(schedstr) + 1;
		if (get_option(&str, &par))
			prof_shift = (unsigned short)clamp(par, 0, 63);
		pr_info("kernel schedule profiling enabled (shift: %u)\n", prof_shift);
	} else if (!strncmp(str, kvmstr, strlen(kvmstr))) {
		prof_on = KVM_PROFILING;
		if (str[strlen(kvmstr)] == ',')
			str += strlen(kvmstr) + 1;
		if (get_option(&str, &par))
			prof_shift = (unsigned short)clamp(par, 0, 63);
		pr_info("kernel KVM profiling enabled (shift: %u)\n", prof_shift);
	} else if (get_option(&str, &par)) {
		prof_shift = (unsigned short)clamp(par, 0, 63);
		prof_on = CPU_PROFILING;
		pr_info("kernel profiling enabled (shift: %u)\n", prof_shift);
	}
	return 1;
}
__setup("profile=", profile_setup);

/* Sizes and allocates the histogram; 0 or -ENOMEM. */
static int profile_alloc(void)
{
	if (!prof_on || prof_buffer)
		return 0;
	/* A shift of the word size or more leaves one counter for the whole text. */
	unsigned long text = (unsigned long)(_etext - _stext);
	prof_len = prof_shift >= 8 * sizeof(long) ? 0 : text >> prof_shift;
	if (!prof_len)
		prof_len = 1;
	struct cpumask *mask = (struct cpumask *)kzalloc(cpumask_size(), GFP_KERNEL);
	if (!mask)
		return -ENOMEM;
	cpumask_copy(mask, cpu_possible_mask);
	size_t buffer_bytes = prof_len * sizeof(atomic_t);
	atomic_t *buf = (atomic_t *)kzalloc(buffer_bytes, GFP_KERNEL | __GFP_NOWARN);
	if (!buf)
		buf = (atomic_t *)alloc_pages_exact(buffer_bytes, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN);
	if (!buf)
		buf = (atomic_t *)vzalloc(buffer_bytes);
	if (!buf) {
		kfree(mask);
		return -ENOMEM;
	}
	prof_cpu_mask = mask;
	prof_buffer = buf;
	return 0;
}

void profile_init(void)
{
	if (profile_alloc())
		pr_err("profile: no memory for the histogram\n");
}

static void __profile_flip_buffers(void *unused)
{
	int cpu = (int)smp_processor_id();
	per_cpu(cpu_profile_flip, cpu) = !per_cpu(cpu_profile_flip, cpu);
}

static void profile_flip_buffers(void)
{
	mutex_lock(&profile_flip_mutex);
	int j = per_cpu(cpu_profile_flip, get_cpu());
	put_cpu();
	on_each_cpu(__profile_flip_buffers, nullptr, 1);
	int cpu;
	for_each_online_cpu(cpu) {
		struct profile_hit *hits = per_cpu(cpu_profile_hits, cpu)[j];
		if (!hits)
			continue;
		for (unsigned int i = 0; i < NR_PROFILE_HIT; ++i) {
			if (!hits[i].hits) {
				if (hits[i].pc)
					hits[i].pc = 0;
				continue;
			}
			atomic_add((int)hits[i].hits, &prof_buffer[hits[i].pc]);
			hits[i].hits = hits[i].pc = 0;
		}
	}
	mutex_unlock(&profile_flip_mutex);
}

static void profile_discard_flip_buffers(void)
{
	mutex_lock(&profile_flip_mutex);
	int i = per_cpu(cpu_profile_flip, get_cpu());
	put_cpu();
	on_each_cpu(__profile_flip_buffers, nullptr, 1);
	int cpu;
	for_each_online_cpu(cpu) {
		struct profile_hit *hits = per_cpu(cpu_profile_hits, cpu)[i];
		if (hits)
			memset(hits, 0, NR_PROFILE_HIT * sizeof(struct profile_hit));
	}
	mutex_unlock(&profile_flip_mutex);
}

static void do_profile_hits(int type, void *__pc, unsigned int nr_hits)
{
	unsigned long pc = ((unsigned long)__pc - (unsigned long)_stext);
	pc = prof_shift >= 8 * sizeof(long) ? 0 : pc >> prof_shift;
	pc = min(pc, prof_len - 1);
	unsigned long flags;
	local_irq_save(flags);
	int cpu = (int)smp_processor_id();
	struct profile_hit *hits = per_cpu(cpu_profile_hits, cpu)[per_cpu(cpu_profile_flip, cpu)];
	if (!hits) {
		local_irq_restore(flags);
		return;
	}
	unsigned int primary = (unsigned int)(pc & (NR_PROFILE_GRP - 1)) << PROFILE_GRPSHIFT;
	unsigned int secondary = (unsigned int)(~(pc << 1) & (NR_PROFILE_GRP - 1)) << PROFILE_GRPSHIFT;
	unsigned int i = primary;
	do {
		for (unsigned int j = 0; j < PROFILE_GRPSZ; ++j) {
			if (hits[i + j].pc == pc) {
				hits[i + j].hits += nr_hits;
				goto out;
			} else if (!hits[i + j].hits) {
				hits[i + j].pc = (u32)pc;
				hits[i + j].hits = nr_hits;
				goto out;
			}
		}
		i = (i + secondary) & (NR_PROFILE_HIT - 1);
	} while (i != primary);
	/* The cache is full: move everything to the shared histogram. */
	atomic_add((int)nr_hits, &prof_buffer[pc]);
	for (i = 0; i < NR_PROFILE_HIT; ++i) {
		atomic_add((int)hits[i].hits, &prof_buffer[hits[i].pc]);
		hits[i].pc = hits[i].hits = 0;
	}
out:
	local_irq_restore(flags);
}

void profile_hits(int type, void *ip, unsigned int nr_hits)
{
	if (prof_on != type || !prof_buffer)
		return;
	do_profile_hits(type, ip, nr_hits);
}

void profile_tick(int type)
{
	struct pt_regs *regs = get_irq_regs();
	if (!regs || user_mode(regs) || !prof_cpu_mask ||
	    !cpumask_test_cpu((int)smp_processor_id(), prof_cpu_mask))
		return;
	profile_hits(type, (void *)profile_pc(regs), 1);
}

static int profile_dead_cpu(unsigned int cpu)
{
	if (prof_cpu_mask)
		cpumask_clear_cpu((int)cpu, prof_cpu_mask);
	for (int i = 0; i < 2; i++) {
		struct profile_hit *hits = per_cpu(cpu_profile_hits, cpu)[i];
		if (hits) {
			per_cpu(cpu_profile_hits, cpu)[i] = nullptr;
			free_page((unsigned long)hits);
		}
	}
	return 0;
}

static int profile_prepare_cpu(unsigned int cpu)
{
	int node = cpu_to_node((int)cpu);
	per_cpu(cpu_profile_flip, cpu) = 0;
	for (int i = 0; i < 2; i++) {
		if (per_cpu(cpu_profile_hits, cpu)[i])
			continue;
		struct page *page = alloc_pages_node(node, GFP_KERNEL | __GFP_ZERO, 0);
		if (!page) {
			profile_dead_cpu(cpu);
			return -ENOMEM;
		}
		per_cpu(cpu_profile_hits, cpu)[i] = (struct profile_hit *)page_address(page);
	}
	return 0;
}

static int profile_online_cpu(unsigned int cpu)
{
	if (prof_cpu_mask)
		cpumask_set_cpu((int)cpu, prof_cpu_mask);
	return 0;
}

static ssize_t read_profile(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	unsigned long p = (unsigned long)*ppos;
	unsigned int sample_step = prof_shift >= 32 ? 0 : 1U << prof_shift;
	profile_flip_buffers();
	if (p >= (prof_len + 1) * sizeof(unsigned int))
		return 0;
	if (count > (prof_len + 1) * sizeof(unsigned int) - p)
		count = (prof_len + 1) * sizeof(unsigned int) - p;
	ssize_t read = 0;
	while (p < sizeof(unsigned int) && count > 0) {
		if (copy_to_user(buf, (char *)&sample_step + p, 1))
			return -EFAULT;
		buf = buf + 1;
		p++;
		count--;
		read++;
	}
	char *pnt = (char *)prof_buffer + p - sizeof(atomic_t);
	if (copy_to_user(buf, pnt, count))
		return -EFAULT;
	read += (ssize_t)count;
	*ppos += read;
	return read;
}

/* No way to speed up the profiling timer here: a multiplier is always refused. */
static int setup_profiling_timer(unsigned int multiplier) { return -EINVAL; }

static ssize_t write_profile(struct file *file, user_ptr<const char> buf, size_t count,
			     loff_t *ppos)
{
	if (count == sizeof(int)) {
		unsigned int multiplier;
		if (copy_from_user(&multiplier, buf, sizeof(int)))
			return -EFAULT;
		if (setup_profiling_timer(multiplier))
			return -EINVAL;
	}
	profile_discard_flip_buffers();
	memset(prof_buffer, 0, prof_len * sizeof(atomic_t));
	return (ssize_t)count;
}

static const struct proc_ops profile_proc_ops = {
	.proc_read = read_profile,
	.proc_write = write_profile,
	.proc_lseek = default_llseek,
};

static int prof_cpu_mask_proc_show(struct seq_file *m, void *v)
{
	seq_printf(m, "%*pb\n", cpumask_pr_args(prof_cpu_mask));
	return 0;
}

static int prof_cpu_mask_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, prof_cpu_mask_proc_show, nullptr);
}

static ssize_t prof_cpu_mask_proc_write(struct file *file, user_ptr<const char> buffer,
					size_t count, loff_t *pos)
{
	struct cpumask *new_value = (struct cpumask *)kzalloc(cpumask_size(), GFP_KERNEL);
	if (!new_value)
		return -ENOMEM;
	int err = bitmap_parse_user(buffer, (unsigned int)count, cpumask_bits(new_value), (int)nr_cpu_ids);
	if (!err) {
		cpumask_copy(prof_cpu_mask, new_value);
		err = (int)count;
	}
	kfree(new_value);
	return err;
}

static const struct proc_ops prof_cpu_mask_proc_ops = {
	.proc_open = prof_cpu_mask_proc_open,
	.proc_read = seq_read,
	.proc_write = prof_cpu_mask_proc_write,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

static enum cpuhp_state profile_online_state;

int create_proc_profile(void)
{
	if (!prof_on)
		return 0;
	/* Switched on late, through /sys/kernel/profiling: the histogram is not there yet. */
	int err = profile_alloc();
	if (err)
		return err;
	err = cpuhp_setup_state(CPUHP_PROFILE_PREPARE, "PROFILE_PREPARE", profile_prepare_cpu,
				profile_dead_cpu);
	if (err)
		return err;
	err = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "AP_PROFILE_ONLINE", profile_online_cpu,
				nullptr);
	if (err < 0)
		goto err_state_prep;
	profile_online_state = (enum cpuhp_state)err;
	{
		struct proc_dir_entry *entry = proc_create("profile", 0644, nullptr, &profile_proc_ops);
		if (!entry)
			goto err_state_onl;
		proc_set_size(entry, (loff_t)((1 + prof_len) * sizeof(atomic_t)));
		proc_create("irq/prof_cpu_mask", 0600, nullptr, &prof_cpu_mask_proc_ops);
	}
	return 0;
err_state_onl:
	cpuhp_remove_state(profile_online_state);
err_state_prep:
	cpuhp_remove_state(CPUHP_PROFILE_PREPARE);
	return -ENOMEM;
}

static int __init profile_proc_init(void)
{
	int err = create_proc_profile();
	if (err)
		pr_err("profile: cannot create /proc/profile (%d)\n", err);
	return 0;
}
subsys_initcall(profile_proc_init);
