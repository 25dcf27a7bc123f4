/*
 * The crash-kernel reservation: the "crashkernel=" option in its plain, ranged, ",high" and
 * ",low" forms, the reserved areas as resources, and shrinking the area from sysfs.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/printk.h>
#include <quarn/ioport.h>
#include <quarn/kexec.h>
#include <quarn/crash_core.h>
#include <quarn/memblock.h>
#include <quarn/mm.h>
#include <quarn/slab.h>
#include <quarn/mutex.h>
#include <quarn/errno.h>
#include <asm/cmdline.h>

struct resource crashk_res = {
	.start = 0,
	.end = 0,
	.name = "Crash kernel",
	.flags = RES_BUSY | RES_SYSTEM_RAM,
	.desc = IORES_DESC_CRASH_KERNEL,
};

struct resource crashk_low_res = {
	.start = 0,
	.end = 0,
	.name = "Crash kernel",
	.flags = RES_BUSY | RES_SYSTEM_RAM,
	.desc = IORES_DESC_CRASH_KERNEL,
};

/* Serialises changes of the reservation with kexec loads. */
static DEFINE_MUTEX(crash_resize_mutex);

/* "START-[END]:SIZE[,START-[END]:SIZE...][@BASE]": the size of the range RAM falls in. */
static int parse_crashkernel_mem(char *cmdline, unsigned long long system_ram,
				 unsigned long long *crash_size, unsigned long long *crash_base)
{
	char *cur = cmdline, *tmp;

	do {
		unsigned long long start, end = ULLONG_MAX, size;

		start = memparse(cur, &tmp);
		if (cur == tmp) {
			pr_warn("crashkernel: Memory value expected\n");
			return -EINVAL;
		}
		cur = tmp;
		if (*cur != '-') {
			pr_warn("crashkernel: '-' expected\n");
			return -EINVAL;
		}
		cur++;
		if (*cur != ':') {
			end = memparse(cur, &tmp);
			if (cur == tmp) {
				pr_warn("crashkernel: Memory value expected\n");
				return -EINVAL;
			}
			cur = tmp;
			if (end <= start) {
				pr_warn("crashkernel: end <= start\n");
				return -EINVAL;
			}
		}
		if (*cur != ':') {
			pr_warn("crashkernel: ':' expected\n");
			return -EINVAL;
		}
		cur++;
		size = memparse(cur, &tmp);
		if (cur == tmp) {
			pr_warn("Memory value expected\n");
			return -EINVAL;
		}
		cur = tmp;
		if (size >= system_ram) {
			pr_warn("crashkernel: invalid size\n");
			return -EINVAL;
		}
		if (system_ram >= start && system_ram < end) {
			*crash_size = size;
			break;
		}
	} while (*cur++ == ',');

	if (*crash_size > 0) {
		while (*cur && *cur != ' ' && *cur != '@')
			cur++;
		if (*cur == '@') {
			cur++;
			*crash_base = memparse(cur, &tmp);
			if (cur == tmp) {
				pr_warn("Memory value expected after '@'\n");
				return -EINVAL;
			}
		}
	} else {
		pr_info("crashkernel size resulted in zero bytes\n");
	}
	return 0;
}

/* "SIZE[@BASE]". */
static int parse_crashkernel_simple(char *cmdline, unsigned long long *crash_size,
				    unsigned long long *crash_base)
{
	char *cur = cmdline;
	*crash_size = memparse(cmdline, &cur);
	if (cmdline == cur) {
		pr_warn("crashkernel: memory value expected\n");
		return -EINVAL;
	}
	if (*cur == '@') {
		*crash_base = memparse(cur + 1, &cur);
	} else if (*cur != ' ' && *cur != '\0') {
		pr_warn("crashkernel: unrecognized char: %c\n", *cur);
		return -EINVAL;
	}
	return 0;
}

/* "SIZE,high" or "SIZE,low". */
static int parse_crashkernel_suffix(char *cmdline, unsigned long long *crash_size,
				    const char *suffix)
{
	char *cur = cmdline;
	*crash_size = memparse(cmdline, &cur);
	if (cmdline == cur) {
		pr_warn("crashkernel: memory value expected\n");
		return -EINVAL;
	}
	if (strncmp(cur, suffix, strlen(suffix))) {
		pr_warn("crashkernel: unrecognized char: %c\n", *cur);
		return -EINVAL;
	}
	cur += strlen(suffix);
	if (*cur != ' ' && *cur != '\0') {
		pr_warn("crashkernel: unrecognized char: %c\n", *cur);
		return -EINVAL;
	}
	return 0;
}

/*
 * The value of the last "crashkernel=" word that fits the call: one ending in `suffix` for
 * the suffixed calls, one ending in neither suffix for the plain call.
 */
static char *get_last_crashkernel(char *cmdline, const char *name, const char *suffix)
{
	static const char *const suffixes[] = { ",high", ",low" };
	char *p = cmdline, *ck_cmdline = nullptr;

	p = strstr(p, name);
	while (p) {
		char *end_p = strchr(p, ' ');
		if (!end_p)
			end_p = p + strlen(p);
		if (!suffix) {
			bool has_suffix = false;
			for (const char *s : suffixes) {
				size_t n = strlen(s);
				if ((size_t)(end_p - p) >= n && !strncmp(end_p - n, s, n)) {
					has_suffix = true;
					break;
				}
			}
			if (!has_suffix)
				ck_cmdline = p;
		} else {
			size_t n = strlen(suffix);
			if ((size_t)(end_p - p) >= n && !strncmp(end_p - n, suffix, n))
				ck_cmdline = p;
		}
		p = strstr(p + 1, name);
	}
	if (!ck_cmdline)
		return nullptr;
	return ck_cmdline + strlen(name);
}

static int __parse_crashkernel(char *cmdline, unsigned long long system_ram,
			       unsigned long long *crash_size, unsigned long long *crash_base,
			       const char *name, const char *suffix)
{
	*crash_size = 0;
	*crash_base = 0;
	char *ck_cmdline = get_last_crashkernel(cmdline, name, suffix);
	if (!ck_cmdline)
		return -EINVAL;
	if (suffix)
		return parse_crashkernel_suffix(ck_cmdline, crash_size, suffix);

	/* The ranged form has a ':' before the first blank. */
	char *first_colon = strchr(ck_cmdline, ':');
	char *first_space = strchr(ck_cmdline, ' ');
	if (first_colon && (!first_space || first_colon < first_space))
		return parse_crashkernel_mem(ck_cmdline, system_ram, crash_size, crash_base);
	return parse_crashkernel_simple(ck_cmdline, crash_size, crash_base);
}

int parse_crashkernel(char *cmdline, unsigned long long system_ram,
		      unsigned long long *crash_size, unsigned long long *crash_base)
{
	return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, "crashkernel=",
				   nullptr);
}

int parse_crashkernel_high(char *cmdline, unsigned long long system_ram,
			   unsigned long long *crash_size, unsigned long long *crash_base)
{
	return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, "crashkernel=",
				   ",high");
}

int parse_crashkernel_low(char *cmdline, unsigned long long system_ram,
			  unsigned long long *crash_size, unsigned long long *crash_base)
{
	return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, "crashkernel=",
				   ",low");
}

/* The crash kernel's own boot needs the low 1 MiB untouched by this one. */
void __init crash_reserve_low_1M(void)
{
	char buf[32];
	if (cmdline_find_option(boot_command_line, "crashkernel", buf, sizeof(buf)) < 0)
		return;
	(void)memblock_reserve(0, 1 << 20);
	pr_info("kexec: Reserving the low 1M of memory for crashkernel\n");
}

size_t crash_get_memory_size(void)
{
	mutex_lock(&crash_resize_mutex);
	size_t size = 0;
	if (crashk_res.end != crashk_res.start)
		size = resource_size(&crashk_res);
	mutex_unlock(&crash_resize_mutex);
	return size;
}

/* Gives pages of the reservation back to the page allocator. */
static void crash_free_reserved_phys_range(unsigned long begin, unsigned long end)
{
	for (unsigned long addr = begin; addr < end; addr += PAGE_SIZE)
		free_reserved_page(pfn_to_page(addr >> PAGE_SHIFT));
}

int crash_shrink_memory(unsigned long new_size)
{
	int ret = 0;
	mutex_lock(&crash_resize_mutex);
	if (kexec_crash_loaded()) {
		ret = -ENOENT;
		goto unlock;
	}
	{
		unsigned long start = crashk_res.start;
		unsigned long end = crashk_res.end;
		unsigned long old_size = end == 0 ? 0 : end - start + 1;
		if (new_size >= old_size) {
			ret = new_size == old_size ? 0 : -EINVAL;
			goto unlock;
		}
		struct resource *ram_res = (struct resource *)kzalloc(sizeof(*ram_res), GFP_KERNEL);
		if (!ram_res) {
			ret = -ENOMEM;
			goto unlock;
		}
		start = roundup(start, PAGE_SIZE);
		end = roundup(start + new_size, PAGE_SIZE);
		crash_free_reserved_phys_range(end, crashk_res.end + 1);
		if (start == end && crashk_res.parent)
			(void)release_resource(&crashk_res);
		ram_res->start = end;
		ram_res->end = crashk_res.end;
		ram_res->flags = RES_BUSY | RES_SYSTEM_RAM;
		ram_res->name = "System RAM";
		crashk_res.end = end - 1;
		(void)insert_resource(&iomem_resource, ram_res);
	}
unlock:
	mutex_unlock(&crash_resize_mutex);
	return ret;
}
