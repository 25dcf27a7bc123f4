/*
 * The resource-control file system from user space. Without detected features mounting fails;
 * the test image's "resctrl_fake" option describes L3 allocation with CDP (20-bit masks, bits
 * 18-19 hardware-shared, 4 classes), linear bandwidth allocation and L3 monitoring (32 RMIDs,
 * scale 64, occupancy of RMID n reading 1000 + n units, bandwidth advancing 100 units a read).
 */
#include "../rt/sysfs.h"
#include "../rt/mnt.h"
#include <quarn/fcntl.h>

namespace {

const char *const RC = "/rc";

char text[4096];

const char *find_in(const char *hay, const char *needle)
{
	size_t n = strlen(needle);
	for (const char *p = hay; *p; p++)
		if (!strncmp(p, needle, n))
			return p;
	return nullptr;
}

const char *rc_read(const char *rel)
{
	char path[256];
	rt_snprintf(path, sizeof(path), "%s/%s", RC, rel);
	long n = sysfs_read(path, text, sizeof(text));
	if (n < 0)
		rt_snprintf(text, sizeof(text), "<error %ld>", n);
	return text;
}

long rc_write(const char *rel, const char *s)
{
	char path[256];
	rt_snprintf(path, sizeof(path), "%s/%s", RC, rel);
	return sysfs_write(path, s, strlen(s));
}

long rc_mkdir(const char *rel)
{
	char path[256];
	rt_snprintf(path, sizeof(path), "%s/%s", RC, rel);
	return mnt_mkdir(path);
}

long rc_rmdir(const char *rel)
{
	char path[256];
	rt_snprintf(path, sizeof(path), "%s/%s", RC, rel);
	return mnt_rmdir(path);
}

bool rc_exists(const char *rel)
{
	char path[256];
	rt_snprintf(path, sizeof(path), "%s/%s", RC, rel);
	return mnt_exists(path);
}

/* A fresh mount: a case that failed half-way may have left the last one. */
long rc_fresh_mount()
{
	(void)mnt_umount(RC);
	(void)mnt_mkdir(RC);
	return mnt_mount("resctrl", RC, "resctrl", 0, nullptr);
}

long rc_mount(const char *opts = nullptr)
{
	(void)mnt_mkdir(RC);
	return mnt_mount("resctrl", RC, "resctrl", 0, opts);
}

unsigned long number(const char *s)
{
	unsigned long v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (unsigned long)(*s++ - '0');
	return v;
}

/* The number after "0=" on the line of resource res ("L3", "MB") of a schemata or size text. */
unsigned long value_of(const char *t, const char *res)
{
	const char *p = find_in(t, res);
	if (!p || !(p = find_in(p, "0=")))
		return ~0UL;
	p += 2;
	while (*p == ' ')
		p++;
	return number(p);
}

bool pid_listed(const char *t, long pid)
{
	char line[32];
	rt_snprintf(line, sizeof(line), "%ld", pid);
	return sysfs_has_line(t, line);
}

} // namespace

/* Nothing detected (the product boot under emulation): there is nothing to mount. */
UCASE(resctrl_absent, mount_fails)
{
	(void)mnt_mkdir(RC);
	UCHECK_EQ(mnt_mount("resctrl", RC, "resctrl", 0), -ENODEV);
}

UCASE_SOLO(resctrl_mount, layout_info_and_options, 30)
{
	UCHECK_EQ(rc_fresh_mount(), 0);
	(void)mnt_mkdir("/rc2");
	UCHECK_EQ(mnt_mount("resctrl", "/rc2", "resctrl", 0), -EBUSY);
	static const char *const present[] = {
		"cpus", "cpus_list", "tasks", "schemata", "mode", "size", "mon_groups", "mon_data/mon_L3_00",
		"info/L3/bit_usage", "info/MB/delay_linear", "info/L3_MON/max_threshold_occupancy",
	};
	for (const char *p : present)
		UCHECK(rc_exists(p));
	UCHECK(!rc_exists("info/L3DATA"));
	static const struct {
		const char *file, *want;
	} info[] = {
		{ "info/last_cmd_status", "ok\n" },
		{ "info/L3/cbm_mask", "fffff\n" },
		{ "info/L3/min_cbm_bits", "1\n" },
		{ "info/L3/shareable_bits", "c0000\n" },
		{ "info/L3/num_closids", "4\n" },
		{ "info/L3/bit_usage", "0=XXSSSSSSSSSSSSSSSSSS\n" },
		{ "info/MB/min_bandwidth", "10\n" },
		{ "info/MB/bandwidth_gran", "10\n" },
		{ "info/MB/delay_linear", "1\n" },
		{ "info/MB/num_closids", "8\n" },
		{ "info/L3_MON/num_rmids", "32\n" },
		{ "info/L3_MON/mon_features", "llc_occupancy\nmbm_total_bytes\nmbm_local_bytes\n" },
		{ "schemata", "    L3:0=fffff\n    MB:0=  100\n" },
		{ "mode", "shareable\n" },
	};
	for (const auto &c : info) {
		rc_read(c.file);
		if (strcmp(text, c.want))
			rt_printf("  %s: \"%s\"\n", c.file, text);
		UCHECK(!strcmp(text, c.want));
	}
	UCHECK_EQ(mnt_umount(RC), 0);

	/* Code/data prioritisation splits L3 for the whole mount. */
	UCHECK_EQ(rc_mount("cdp"), 0);
	UCHECK(rc_exists("info/L3DATA") && rc_exists("info/L3CODE") && !rc_exists("info/L3"));
	UCHECK(!strcmp(rc_read("info/L3DATA/num_closids"), "2\n"));
	UCHECK(find_in(rc_read("schemata"), "L3DATA:0=fffff\n") != nullptr);
	UCHECK_EQ(mnt_umount(RC), 0);
	UCHECK_EQ(rc_mount(), 0);
	UCHECK(rc_exists("info/L3") && !rc_exists("info/L3DATA"));
	UCHECK_EQ(mnt_umount(RC), 0);

	/* No L2 CDP; unknown options; the bandwidth software controller needs MBM, which is there. */
	UCHECK_EQ(rc_mount("cdpl2"), -EINVAL);
	UCHECK_EQ(rc_mount("bogus"), -EINVAL);
	UCHECK_EQ(rc_mount("mba_MBps"), 0);
	UCHECK(find_in(rc_read("schemata"), "MB:0=4294967295\n") != nullptr);
	UCHECK_EQ(rc_write("schemata", "MB:0=5000\n"), 10);
	UCHECK(find_in(rc_read("schemata"), "MB:0= 5000\n") != nullptr);
	UCHECK_EQ(mnt_umount(RC), 0);
}

UCASE_SOLO(resctrl_groups, mkdir_rmdir_and_closids, 30)
{
	UCHECK_EQ(rc_fresh_mount(), 0);
	UCHECK_EQ(rc_mkdir("g1"), 0);
	static const char *const files[] = { "cpus", "cpus_list", "tasks", "schemata", "mode", "size", "mon_groups",
					     "mon_data/mon_L3_00/llc_occupancy" };
	for (const char *f : files) {
		char rel[64];
		rt_snprintf(rel, sizeof(rel), "g1/%s", f);
		UCHECK(rc_exists(rel));
	}
	/* A new group takes the shareable masks plus what nobody uses: all of it here. */
	UCHECK(!strcmp(rc_read("g1/schemata"), "    L3:0=fffff\n    MB:0=  100\n"));
	UCHECK_EQ(rc_mkdir("g2"), 0);
	UCHECK_EQ(rc_mkdir("g3"), 0);
	UCHECK_EQ(rc_mkdir("g4"), -ENOSPC);
	UCHECK(!strcmp(rc_read("info/last_cmd_status"), "Out of CLOSIDs\n"));
	UCHECK(!rc_exists("g4"));
	UCHECK_EQ(rc_rmdir("g3"), 0);
	UCHECK_EQ(rc_mkdir("g4"), 0);

	/* Monitor groups only inside mon_groups; nothing below them; info is no group. */
	UCHECK_EQ(rc_mkdir("g1/mon_groups/m1"), 0);
	UCHECK(rc_exists("g1/mon_groups/m1/tasks") && !rc_exists("g1/mon_groups/m1/schemata"));
	UCHECK_EQ(rc_mkdir("g1/mon_groups/m1/x"), -EPERM);
	UCHECK_EQ(rc_mkdir("g1/mon_groups/mon_groups"), -EPERM);
	UCHECK_EQ(rc_mkdir("g1/sub"), -EPERM);
	UCHECK_EQ(rc_mkdir("info/x"), -EPERM);
	UCHECK_EQ(rc_rmdir("info"), -EPERM);
	UCHECK_EQ(rc_rmdir("mon_groups"), -EPERM);

	/* Tasks: 0 is the writer; a monitor group of another control group refuses it. */
	long self = rt_getpid();
	UCHECK_EQ(rc_write("g1/tasks", "0"), 1);
	UCHECK(pid_listed(rc_read("g1/tasks"), self));
	UCHECK(!pid_listed(rc_read("tasks"), self));
	UCHECK_EQ(rc_mkdir("g2/mon_groups/m2"), 0);
	char pidtext[16];
	rt_snprintf(pidtext, sizeof(pidtext), "%ld", self);
	UCHECK_EQ(rc_write("g2/mon_groups/m2/tasks", pidtext), -EINVAL);
	UCHECK(!strcmp(rc_read("info/last_cmd_status"), "Can't move task to different control group\n"));
	UCHECK_EQ(rc_write("g1/mon_groups/m1/tasks", pidtext), (long)strlen(pidtext));
	UCHECK(pid_listed(rc_read("g1/mon_groups/m1/tasks"), self));
	UCHECK(pid_listed(rc_read("g1/tasks"), self));
	UCHECK_EQ(rc_write("g1/tasks", "999999"), -ESRCH);
	UCHECK(!strcmp(rc_read("info/last_cmd_status"), "No task 999999\n"));
	UCHECK_EQ(rc_write("g1/tasks", "abc"), -EINVAL);
	UCHECK_EQ(rc_write("g1/tasks", "-3"), -EINVAL);
	/* A child inherits its parent's group. */
	long pid = rt_fork();
	if (pid == 0)
		rt_exit(pid_listed(rc_read("g1/mon_groups/m1/tasks"), rt_getpid()) ? 0 : 1);
	UCHECK_EQ(mnt_wait(pid), 0);

	/* Removing the control group hands its tasks back to the default group. */
	UCHECK_EQ(rc_rmdir("g1"), 0);
	UCHECK(!rc_exists("g1"));
	UCHECK(pid_listed(rc_read("tasks"), self));

	/* CPUs move between groups; the default group cannot give any away by itself. */
	UCHECK(!strcmp(rc_read("cpus_list"), "0-1\n"));
	UCHECK_EQ(rc_write("g2/cpus_list", "1\n"), 2);
	UCHECK(!strcmp(rc_read("g2/cpus"), "2\n"));
	UCHECK(!strcmp(rc_read("cpus_list"), "0\n"));
	UCHECK_EQ(rc_write("cpus", "2\n"), -EINVAL);
	/* CPU writes append to the status of the last command that emptied it. */
	UCHECK(!strcmp(rc_read("info/last_cmd_status"), "No task 999999\nCan't drop CPUs from default group\n"));
	UCHECK(rc_write("g2/cpus_list", "7\n") < 0);
	UCHECK(rc_write("g2/cpus_list", "x-\n") < 0);
	UCHECK_EQ(rc_write("g2/mon_groups/m2/cpus_list", "0\n"), -EINVAL);
	UCHECK_EQ(rc_write("g2/mon_groups/m2/cpus_list", "1\n"), 2);
	UCHECK_EQ(rc_rmdir("g2"), 0);
	UCHECK(!strcmp(rc_read("cpus_list"), "0-1\n"));

	/* Unmounting forgets every group and class. */
	UCHECK_EQ(mnt_umount(RC), 0);
	UCHECK_EQ(rc_mount(), 0);
	UCHECK(!rc_exists("g4"));
	UCHECK_EQ(rc_mkdir("a"), 0);
	UCHECK_EQ(rc_mkdir("b"), 0);
	UCHECK_EQ(rc_mkdir("c"), 0);
	UCHECK_EQ(mnt_umount(RC), 0);
}

UCASE_SOLO(resctrl_schemata, parse_update_and_modes, 30)
{
	UCHECK_EQ(rc_fresh_mount(), 0);
	UCHECK_EQ(rc_mkdir("g1"), 0);
	UCHECK_EQ(rc_write("g1/schemata", "L3:0=ff\n"), 8);
	UCHECK(!strcmp(rc_read("g1/schemata"), "    L3:0=000ff\n    MB:0=  100\n"));

	static const struct {
		const char *in;
		const char *status; /* nullptr: the status is "ok" */
	} bad[] = {
		{ "L3:0=ff;0=f\n", "Duplicate domain 0\n" },
		{ "L3:0=f0f\n", "The mask f0f has non-consecutive 1-bits\n" },
		{ "L3:0=0\n", "Mask out of range\n" },
		{ "L3:0=1fffff\n", "Mask out of range\n" },
		{ "L3:0=xyz\n", "Non-hex character in the mask xyz\n" },
		{ "L3 0=ff\n", "Missing ':'\n" },
		{ "L3:\n", "Missing 'L3' value\n" },
		{ "L3:x=ff\n", "Missing '=' or non-numeric domain\n" },
		{ "L4:0=ff\n", "Unknown or unsupported resource name 'L4'\n" },
		{ "MB:0=5\n", "MB value 5 out of range [10,100]\n" },
		{ "MB:0=1x\n", "Non-decimal digit in MB value 1x\n" },
		{ "L3:1=ff\n", nullptr },
		{ "MB:0=50\nL3:0=f0f\n", "The mask f0f has non-consecutive 1-bits\n" },
	};
	for (const auto &c : bad) {
		long r = rc_write("g1/schemata", c.in);
		rc_read("info/last_cmd_status");
		if (r != -EINVAL || strcmp(text, c.status ? c.status : "ok\n"))
			rt_printf("  \"%s\": %ld \"%s\"\n", c.in, r, text);
		UCHECK_EQ(r, -EINVAL);
		UCHECK(!strcmp(text, c.status ? c.status : "ok\n"));
	}
	/* A write without its newline is refused before anything else. */
	UCHECK_EQ(rc_write("g1/schemata", "L3:0=3"), -EINVAL);
	/* Nothing of the refused writes was applied. */
	UCHECK(!strcmp(rc_read("g1/schemata"), "    L3:0=000ff\n    MB:0=  100\n"));
	/* Bandwidth rounds up to the step; two lines in one write. */
	UCHECK_EQ(rc_write("g1/schemata", "MB:0=15\n L3 :0=7f\n"), 18);
	UCHECK(!strcmp(rc_read("g1/schemata"), "    L3:0=0007f\n    MB:0=   20\n"));

	/* Sizes follow the mask: 10 ways are five times 2 ways. */
	UCHECK_EQ(rc_write("g1/schemata", "L3:0=3\n"), 7);
	unsigned long two = value_of(rc_read("g1/size"), "L3");
	UCHECK_EQ(value_of(text, "MB"), 20);
	UCHECK_EQ(rc_write("g1/schemata", "L3:0=3ff\n"), 9);
	unsigned long ten = value_of(rc_read("g1/size"), "L3");
	UCHECK(two > 0 && two != ~0UL);
	UCHECK_EQ(ten, 5 * two);

	/* Exclusive only without overlap; then nobody may overlap it. */
	UCHECK_EQ(rc_write("g1/schemata", "L3:0=ff\n"), 8);
	UCHECK_EQ(rc_write("g1/mode", "exclusive\n"), -EINVAL);
	UCHECK(!strcmp(rc_read("info/last_cmd_status"), "Schemata overlaps\n"));
	UCHECK_EQ(rc_write("schemata", "L3:0=fff00\n"), 11);
	UCHECK_EQ(rc_write("g1/mode", "exclusive\n"), 10);
	UCHECK(!strcmp(rc_read("g1/mode"), "exclusive\n"));
	UCHECK(!strcmp(rc_read("info/L3/bit_usage"), "0=XXSSSSSSSSSSEEEEEEEE\n"));
	UCHECK_EQ(rc_mkdir("g2"), 0);
	UCHECK(!strcmp(rc_read("g2/schemata"), "    L3:0=fff00\n    MB:0=  100\n"));
	UCHECK_EQ(rc_write("g2/schemata", "L3:0=180\n"), -EINVAL);
	UCHECK(!strcmp(rc_read("info/last_cmd_status"), "Overlaps with exclusive group\n"));
	UCHECK_EQ(rc_write("g1/mode", "pseudo-locked\n"), -EINVAL);
	UCHECK(!strcmp(rc_read("info/last_cmd_status"), "Unknown or unsupported mode\n"));
	UCHECK_EQ(rc_write("g1/mode", "shareable"), -EINVAL);
	UCHECK_EQ(rc_write("g1/mode", "shareable\n"), 10);
	UCHECK_EQ(rc_write("g2/schemata", "L3:0=180\n"), 9);
	UCHECK_EQ(mnt_umount(RC), 0);
}

UCASE_SOLO(resctrl_mon, counters, 30)
{
	UCHECK_EQ(rc_fresh_mount(), 0);
	/* RMID 0 alone: 1000 units of 64 bytes. */
	UCHECK(!strcmp(rc_read("mon_data/mon_L3_00/llc_occupancy"), "64000\n"));
	UCHECK_EQ(rc_mkdir("g1"), 0);
	UCHECK_EQ(rc_mkdir("g1/mon_groups/m1"), 0);
	UCHECK_EQ(rc_mkdir("g1/mon_groups/m2"), 0);
	/* RMIDs 1, 2 and 3: the control group sums its own and its monitor groups'. */
	UCHECK(!strcmp(rc_read("g1/mon_groups/m1/mon_data/mon_L3_00/llc_occupancy"), "64128\n"));
	UCHECK(!strcmp(rc_read("g1/mon_data/mon_L3_00/llc_occupancy"), "192384\n"));
	/* Bandwidth counts from the directory's creation and grows with every read. */
	unsigned long a = number(rc_read("g1/mon_groups/m2/mon_data/mon_L3_00/mbm_total_bytes"));
	unsigned long b = number(rc_read("g1/mon_groups/m2/mon_data/mon_L3_00/mbm_total_bytes"));
	UCHECK(a > 0 && a % 6400 == 0);
	UCHECK_EQ(b, a + 6400);
	unsigned long l = number(rc_read("g1/mon_groups/m2/mon_data/mon_L3_00/mbm_local_bytes"));
	UCHECK(l > 0 && l % 12800 == 0);
	/* The reuse threshold: bytes, at most the cache size. */
	UCHECK_EQ(rc_write("info/L3_MON/max_threshold_occupancy", "64000\n"), 6);
	UCHECK(!strcmp(rc_read("info/L3_MON/max_threshold_occupancy"), "64000\n"));
	UCHECK_EQ(rc_write("info/L3_MON/max_threshold_occupancy", "30000000\n"), -EINVAL);
	UCHECK_EQ(rc_rmdir("g1/mon_groups/m1"), 0);
	UCHECK(!strcmp(rc_read("g1/mon_data/mon_L3_00/llc_occupancy"), "128256\n"));
	UCHECK_EQ(mnt_umount(RC), 0);
}
