/*
 * The base sysctl tables: the directories kernel, vm, fs, debug and dev under /proc/sys with
 * the rows the core kernel defines, and the UTS rows, which show and set the names of the
 * caller's UTS namespace.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/sysctl.h>
#include <quarn/string.h>
#include <quarn/stat.h>
#include <quarn/pid.h>
#include <quarn/uidgid.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/coredump.h>
#include <quarn/mm.h>
#include <quarn/fs.h>
#include <quarn/dcache.h>
#include <quarn/pipe_fs_i.h>
#include <quarn/rtmutex.h>
#include <quarn/reboot.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/task.h>
#include <quarn/utsname.h>
#include <quarn/rwsem.h>
#include <quarn/nsproxy.h>
#include <quarn/capability.h>
#include <quarn/kmsg.h>
#include <quarn/pending_proc.h>
#include <quarn/kobject.h>

static int two = 2;
static int neg_one = -1;
static int ten_thousand = 10000;
static int maxolduid = 65535;
static int ngroups_max = 65536;
static const int cap_last_cap = CAP_LAST_CAP;
static unsigned long long_max = LONG_MAX;

/*
 * kernel.hotplug: the uevent helper path, read and written through the device model's locked
 * accessors so that an event never starts a half-written path.
 */
static int proc_do_uevent_helper(struct ctl_table *table, int write, void *buffer, size_t *lenp,
				 loff_t *ppos)
{
	char tmp[UEVENT_HELPER_PATH_LEN];
	struct ctl_table t = *table;
	t.data = tmp;
	t.maxlen = sizeof(tmp);
	uevent_helper_get(tmp, sizeof(tmp));
	int r = proc_dostring(&t, write, buffer, lenp, ppos);
	if (!r && write)
		r = uevent_helper_set(tmp, strlen(tmp));
	return r;
}

static struct ctl_table kern_table[] = {
	{ .procname = "pid_max", .data = &pid_max, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = &pid_max_min, .extra2 = &pid_max_max },
	{ .procname = "overflowuid", .data = &overflowuid, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = &maxolduid },
	{ .procname = "overflowgid", .data = &overflowgid, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = &maxolduid },
	{ .procname = "panic", .data = &panic_timeout, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec },
	{ .procname = "panic_on_oops", .data = &panic_on_oops, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec },
	{ .procname = "panic_on_warn", .data = &panic_on_warn, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE },
	{ .procname = "panic_print", .data = &panic_print, .maxlen = sizeof(unsigned long),
	  .mode = 0644, .proc_handler = proc_doulongvec_minmax },
	{ .procname = "core_uses_pid", .data = &core_uses_pid, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec },
	{ .procname = "core_pattern", .data = core_pattern, .maxlen = CORENAME_MAX_SIZE,
	  .mode = 0644, .proc_handler = proc_dostring },
	{ .procname = "core_pipe_limit", .data = &core_pipe_limit, .maxlen = sizeof(unsigned int),
	  .mode = 0644, .proc_handler = proc_douintvec },
	{ .procname = "tainted", .maxlen = sizeof(long), .mode = 0644, .proc_handler = proc_taint },
	{ .procname = "sysctl_writes_strict", .data = &sysctl_writes_strict, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &neg_one,
	  .extra2 = SYSCTL_ONE },
	{ .procname = "print-fatal-signals", .data = &print_fatal_signals, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec },
	{ .procname = "ctrl-alt-del", .data = &C_A_D, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec },
	{ .procname = "printk", .data = &console_printk, .maxlen = 4 * sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec },
	{ .procname = "printk_delay", .data = &printk_delay_msec, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO,
	  .extra2 = &ten_thousand },
	{ .procname = "dmesg_restrict", .data = &dmesg_restrict, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax_sysadmin, .extra1 = SYSCTL_ZERO,
	  .extra2 = SYSCTL_ONE },
	{ .procname = "kptr_restrict", .data = &kptr_restrict, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax_sysadmin, .extra1 = SYSCTL_ZERO, .extra2 = &two },
	{ .procname = "randomize_va_space", .data = &randomize_va_space, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec },
	{ .procname = "max_lock_depth", .data = &max_lock_depth, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec },
	{ .procname = "unprivileged_userns_clone", .data = &unprivileged_userns_clone,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec },
	{ .procname = "hotplug", .maxlen = UEVENT_HELPER_PATH_LEN, .mode = 0644,
	  .proc_handler = proc_do_uevent_helper },
	{ .procname = "ngroups_max", .data = &ngroups_max, .maxlen = sizeof(int), .mode = 0444,
	  .proc_handler = proc_dointvec },
	{ .procname = "cap_last_cap", .data = (void *)&cap_last_cap, .maxlen = sizeof(int),
	  .mode = 0444, .proc_handler = proc_dointvec },
	{},
};

static struct ctl_table vm_table[] = {
	{ .procname = "overcommit_memory", .data = &sysctl_overcommit_memory, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO,
	  .extra2 = &two },
	{ .procname = "overcommit_ratio", .data = &sysctl_overcommit_ratio, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec },
	{ .procname = "overcommit_kbytes", .data = &sysctl_overcommit_kbytes,
	  .maxlen = sizeof(unsigned long), .mode = 0644, .proc_handler = proc_doulongvec_minmax },
	{ .procname = "max_map_count", .data = &sysctl_max_map_count, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO },
	{ .procname = "user_reserve_kbytes", .data = &sysctl_user_reserve_kbytes,
	  .maxlen = sizeof(unsigned long), .mode = 0644, .proc_handler = proc_doulongvec_minmax },
	{ .procname = "admin_reserve_kbytes", .data = &sysctl_admin_reserve_kbytes,
	  .maxlen = sizeof(unsigned long), .mode = 0644, .proc_handler = proc_doulongvec_minmax },
	{},
};

static unsigned int nr_open_min_v, nr_open_max_v;

static struct ctl_table fs_table[] = {
	{ .procname = "inode-nr", .data = &inodes_stat, .maxlen = 2 * sizeof(long), .mode = 0444,
	  .proc_handler = proc_nr_inodes },
	{ .procname = "inode-state", .data = &inodes_stat, .maxlen = 7 * sizeof(long),
	  .mode = 0444, .proc_handler = proc_nr_inodes },
	{ .procname = "file-nr", .data = &files_stat, .maxlen = sizeof(files_stat), .mode = 0444,
	  .proc_handler = proc_nr_files },
	{ .procname = "dentry-state", .data = &dentry_stat, .maxlen = 6 * sizeof(long),
	  .mode = 0444, .proc_handler = proc_nr_dentry },
	{ .procname = "file-max", .data = &files_stat.max_files, .maxlen = sizeof(unsigned long),
	  .mode = 0644, .proc_handler = proc_doulongvec_minmax, .extra1 = SYSCTL_ZERO,
	  .extra2 = &long_max },
	{ .procname = "nr_open", .data = &sysctl_nr_open, .maxlen = sizeof(unsigned int),
	  .mode = 0644, .proc_handler = proc_douintvec_minmax, .extra1 = &nr_open_min_v,
	  .extra2 = &nr_open_max_v },
	{ .procname = "protected_symlinks", .data = &sysctl_protected_symlinks,
	  .maxlen = sizeof(int), .mode = 0600, .proc_handler = proc_dointvec_minmax,
	  .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE },
	{ .procname = "protected_hardlinks", .data = &sysctl_protected_hardlinks,
	  .maxlen = sizeof(int), .mode = 0600, .proc_handler = proc_dointvec_minmax,
	  .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE },
	{ .procname = "protected_fifos", .data = &sysctl_protected_fifos, .maxlen = sizeof(int),
	  .mode = 0600, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO,
	  .extra2 = &two },
	{ .procname = "protected_regular", .data = &sysctl_protected_regular,
	  .maxlen = sizeof(int), .mode = 0600, .proc_handler = proc_dointvec_minmax,
	  .extra1 = SYSCTL_ZERO, .extra2 = &two },
	{ .procname = "suid_dumpable", .data = &suid_dumpable, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = &two },
	{ .procname = "pipe-max-size", .data = &pipe_max_size, .maxlen = sizeof(pipe_max_size),
	  .mode = 0644, .proc_handler = proc_dopipe_max_size },
	{ .procname = "pipe-user-pages-hard", .data = &pipe_user_pages_hard,
	  .maxlen = sizeof(pipe_user_pages_hard), .mode = 0644,
	  .proc_handler = proc_doulongvec_minmax },
	{ .procname = "pipe-user-pages-soft", .data = &pipe_user_pages_soft,
	  .maxlen = sizeof(pipe_user_pages_soft), .mode = 0644,
	  .proc_handler = proc_doulongvec_minmax },
	{},
};

static struct ctl_table debug_table[] = { {} };
static struct ctl_table dev_table[] = { {} };

/* --- UTS names ------------------------------------------------------------------------------ */

static DEFINE_CTL_TABLE_POLL(hostname_poll);
static DEFINE_CTL_TABLE_POLL(domainname_poll);

/* The field the row names, in the caller's own UTS namespace. */
static char *get_uts(struct ctl_table *table)
{
	char *which = (char *)table->data;
	struct uts_namespace *uts_ns = current->nsproxy->uts_ns;
	which = (which - (char *)&init_uts_ns) + (char *)uts_ns;
	return which;
}

static int proc_do_uts_string(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos)
{
	struct ctl_table uts_table;
	char tmp_data[__NEW_UTS_LEN + 1];
	memcpy(&uts_table, table, sizeof(uts_table));
	uts_table.data = tmp_data;

	down_read(&uts_sem);
	memcpy(tmp_data, get_uts(table), sizeof(tmp_data));
	up_read(&uts_sem);
	int r = proc_dostring(&uts_table, write, buffer, lenp, ppos);
	if (write) {
		down_write(&uts_sem);
		memcpy(get_uts(table), tmp_data, sizeof(tmp_data));
		up_write(&uts_sem);
		proc_sys_poll_notify(table->poll);
	}
	return r;
}

static struct ctl_table uts_kern_table[] = {
	{ .procname = "ostype", .data = init_uts_ns.name.sysname,
	  .maxlen = sizeof(init_uts_ns.name.sysname), .mode = 0444,
	  .proc_handler = proc_do_uts_string },
	{ .procname = "osrelease", .data = init_uts_ns.name.release,
	  .maxlen = sizeof(init_uts_ns.name.release), .mode = 0444,
	  .proc_handler = proc_do_uts_string },
	{ .procname = "version", .data = init_uts_ns.name.version,
	  .maxlen = sizeof(init_uts_ns.name.version), .mode = 0444,
	  .proc_handler = proc_do_uts_string },
	{ .procname = "hostname", .data = init_uts_ns.name.nodename,
	  .maxlen = sizeof(init_uts_ns.name.nodename), .mode = 0644,
	  .proc_handler = proc_do_uts_string, .poll = &hostname_poll },
	{ .procname = "domainname", .data = init_uts_ns.name.domainname,
	  .maxlen = sizeof(init_uts_ns.name.domainname), .mode = 0644,
	  .proc_handler = proc_do_uts_string, .poll = &domainname_poll },
	{},
};

static struct ctl_table_poll *const uts_polls[] = { nullptr, nullptr, nullptr, &hostname_poll,
						     &domainname_poll };

void uts_proc_notify(enum uts_proc proc)
{
	if ((unsigned int)proc < ARRAY_SIZE(uts_polls))
		proc_sys_poll_notify(uts_polls[proc]);
}

static int __init utsname_sysctl_init(void)
{
	register_sysctl("kernel", uts_kern_table);
	return 0;
}
device_initcall(utsname_sysctl_init);

void sysctl_init(void)
{
	nr_open_min_v = sysctl_nr_open_min;
	nr_open_max_v = sysctl_nr_open_max;
	register_sysctl_init("kernel", kern_table);
	register_sysctl_init("vm", vm_table);
	register_sysctl_init("fs", fs_table);
	register_sysctl_init("debug", debug_table);
	register_sysctl_init("dev", dev_table);
}
