/*
 * The magic system-request key: a table of emergency actions by key, dispatched from a break on
 * the serial console, from /proc/sysrq-trigger and from the kernel debugger. The enable mask
 * limits what the consoles may trigger; the trigger file is not limited by it.
 */
#define pr_fmt(fmt) "sysrq: " fmt
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/task.h>
#include <quarn/sched/rt.h>
#include <quarn/printk.h>
#include <quarn/reboot.h>
#include <quarn/rcupdate.h>
#include <quarn/spinlock.h>
#include <quarn/workqueue.h>
#include <quarn/mm.h>
#include <quarn/nmi.h>
#include <quarn/ftrace.h>
#include <quarn/timer.h>
#include <asm/irqflags.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <quarn/sysrq.h>
#include <quarn/fs.h>
#include <quarn/writeback.h>
#include <quarn/oom.h>
#include <quarn/gfp.h>
#include <quarn/nodemask.h>
#include <quarn/proc_fs.h>
#include <quarn/init.h>
#include <uapi/quarn/signal.h>

/* kernel.sysrq: 0x1b6 enables log level, sync, remount, signalling, reboot and dumps. */
int __sysrq_enabled = 0x1b6;
static bool sysrq_always_enabled;

static bool sysrq_on(void)
{
	return __sysrq_enabled || sysrq_always_enabled;
}

int sysrq_mask(void)
{
	if (sysrq_always_enabled)
		return 1;
	return __sysrq_enabled;
}

static bool sysrq_on_mask(int mask)
{
	return sysrq_always_enabled || __sysrq_enabled == 1 || (__sysrq_enabled & mask);
}

static int __init sysrq_always_enabled_setup(char *str)
{
	sysrq_always_enabled = true;
	pr_info("sysrq always enabled.\n");
	return 1;
}
__setup("sysrq_always_enabled", sysrq_always_enabled_setup);

static void sysrq_handle_loglevel(int key)
{
	int i = key - '0';
	console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;
	pr_info("Loglevel set to %d\n", i);
	console_loglevel = i;
}
static const struct sysrq_key_op sysrq_loglevel_op = {
	.handler = sysrq_handle_loglevel,
	.help_msg = "loglevel(0-9)",
	.action_msg = "Changing Loglevel",
	.enable_mask = SYSRQ_ENABLE_LOG,
};

static void sysrq_handle_reboot(int key)
{
	local_irq_enable();
	emergency_restart();
}
static const struct sysrq_key_op sysrq_reboot_op = {
	.handler = sysrq_handle_reboot,
	.help_msg = "reboot(b)",
	.action_msg = "Resetting",
	.enable_mask = SYSRQ_ENABLE_BOOT,
};

static void sysrq_handle_crash(int key)
{
	panic("sysrq triggered crash\n");
}
static const struct sysrq_key_op sysrq_crash_op = {
	.handler = sysrq_handle_crash,
	.help_msg = "crash(c)",
	.action_msg = "Trigger a crash",
	.enable_mask = SYSRQ_ENABLE_DUMP,
};

static void send_sig_all(int sig)
{
	struct task_struct *p;

	read_lock(&tasklist_lock);
	for_each_process(p) {
		if (p->flags & PF_KTHREAD)
			continue;
		if (p->tgid == 1)
			continue; /* the global init */
		do_send_sig_info(sig, SEND_SIG_PRIV, p, PIDTYPE_TGID);
	}
	read_unlock(&tasklist_lock);
}

static void sysrq_handle_term(int key)
{
	send_sig_all(SIGTERM);
	console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
}
static const struct sysrq_key_op sysrq_term_op = {
	.handler = sysrq_handle_term,
	.help_msg = "terminate-all-tasks(e)",
	.action_msg = "Terminate All Tasks",
	.enable_mask = SYSRQ_ENABLE_SIGNAL,
};

static void sysrq_handle_kill(int key)
{
	send_sig_all(SIGKILL);
	console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
}
static const struct sysrq_key_op sysrq_kill_op = {
	.handler = sysrq_handle_kill,
	.help_msg = "kill-all-tasks(i)",
	.action_msg = "Kill All Tasks",
	.enable_mask = SYSRQ_ENABLE_SIGNAL,
};

static void sysrq_handle_showallcpus(int key)
{
	trigger_all_cpu_backtrace();
}
static const struct sysrq_key_op sysrq_showallcpus_op = {
	.handler = sysrq_handle_showallcpus,
	.help_msg = "show-backtrace-all-active-cpus(l)",
	.action_msg = "Show backtrace of all active CPUs",
	.enable_mask = SYSRQ_ENABLE_DUMP,
};

static void sysrq_handle_showmem(int key)
{
	show_mem(0, nullptr);
}
static const struct sysrq_key_op sysrq_showmem_op = {
	.handler = sysrq_handle_showmem,
	.help_msg = "show-memory-usage(m)",
	.action_msg = "Show Memory",
	.enable_mask = SYSRQ_ENABLE_DUMP,
};

static void sysrq_handle_unrt(int key)
{
	normalize_rt_tasks();
}
static const struct sysrq_key_op sysrq_unrt_op = {
	.handler = sysrq_handle_unrt,
	.help_msg = "nice-all-RT-tasks(n)",
	.action_msg = "Nice All RT Tasks",
	.enable_mask = SYSRQ_ENABLE_RTNICE,
};

static void sysrq_handle_show_timers(int key)
{
	sysrq_timer_list_show();
}
static const struct sysrq_key_op sysrq_show_timers_op = {
	.handler = sysrq_handle_show_timers,
	.help_msg = "show-all-timers(q)",
	.action_msg = "Show clockevent devices & pending hrtimers (no others)",
	.enable_mask = 0,
};

static void sysrq_handle_showstate(int key)
{
	show_state_filter(0);
	show_workqueue_state();
}
static const struct sysrq_key_op sysrq_showstate_op = {
	.handler = sysrq_handle_showstate,
	.help_msg = "show-task-states(t)",
	.action_msg = "Show State",
	.enable_mask = SYSRQ_ENABLE_DUMP,
};

static void sysrq_handle_showstate_blocked(int key)
{
	show_state_filter(TASK_UNINTERRUPTIBLE);
}
static const struct sysrq_key_op sysrq_showstate_blocked_op = {
	.handler = sysrq_handle_showstate_blocked,
	.help_msg = "show-blocked-tasks(w)",
	.action_msg = "Show Blocked State",
	.enable_mask = SYSRQ_ENABLE_DUMP,
};

static void sysrq_ftrace_dump(int key)
{
	ftrace_dump(0);
}
static const struct sysrq_key_op sysrq_ftrace_dump_op = {
	.handler = sysrq_ftrace_dump,
	.help_msg = "dump-ftrace-buffer(z)",
	.action_msg = "Dump ftrace buffer",
	.enable_mask = SYSRQ_ENABLE_DUMP,
};

static void sysrq_handle_sync(int key)
{
	emergency_sync();
}
static const struct sysrq_key_op sysrq_sync_op = {
	.handler = sysrq_handle_sync,
	.help_msg = "sync(s)",
	.action_msg = "Emergency Sync",
	.enable_mask = SYSRQ_ENABLE_SYNC,
};

static void sysrq_handle_mountro(int key)
{
	emergency_remount();
}
static const struct sysrq_key_op sysrq_mountro_op = {
	.handler = sysrq_handle_mountro,
	.help_msg = "unmount(u)",
	.action_msg = "Emergency Remount R/O",
	.enable_mask = SYSRQ_ENABLE_REMOUNT,
};

static void sysrq_handle_thaw(int key)
{
	emergency_thaw_all();
}
static const struct sysrq_key_op sysrq_thaw_op = {
	.handler = sysrq_handle_thaw,
	.help_msg = "thaw-filesystems(j)",
	.action_msg = "Emergency Thaw of all frozen filesystems",
	.enable_mask = SYSRQ_ENABLE_SIGNAL,
};

/* A forced OOM kill, not tied to an allocation, from the system work queue. */
static void moom_callback(struct work_struct *)
{
	struct oom_control oc = {};
	oc.zonelist = node_zonelist(first_memory_node, GFP_KERNEL);
	oc.nodemask = nullptr;
	oc.memcg = nullptr;
	oc.gfp_mask = GFP_KERNEL;
	oc.order = -1;
	oom_lock_lock();
	if (!out_of_memory(&oc))
		pr_info("OOM request ignored. No task eligible\n");
	oom_lock_unlock();
}
static DECLARE_WORK(moom_work, moom_callback);

static void sysrq_handle_moom(int key)
{
	schedule_work(&moom_work);
}
static const struct sysrq_key_op sysrq_moom_op = {
	.handler = sysrq_handle_moom,
	.help_msg = "memory-full-oom-kill(f)",
	.action_msg = "Manual OOM execution",
	.enable_mask = SYSRQ_ENABLE_SIGNAL,
};

/* Key '0'-'9' is entry 0-9, 'a'-'z' entry 10-35. */
static const struct sysrq_key_op *sysrq_key_table[36] = {
	&sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
	&sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
	&sysrq_loglevel_op, &sysrq_loglevel_op,
	nullptr,                        /* a */
	&sysrq_reboot_op,               /* b */
	&sysrq_crash_op,                /* c */
	nullptr,                        /* d */
	&sysrq_term_op,                 /* e */
	&sysrq_moom_op,                 /* f */
	nullptr,                        /* g */
	nullptr,                        /* h: help */
	&sysrq_kill_op,                 /* i */
	&sysrq_thaw_op,                 /* j */
	nullptr,                        /* k: SAK of the foreground virtual console */
	&sysrq_showallcpus_op,          /* l */
	&sysrq_showmem_op,              /* m */
	&sysrq_unrt_op,                 /* n */
	nullptr,                        /* o */
	nullptr,                        /* p */
	&sysrq_show_timers_op,          /* q */
	nullptr,                        /* r: virtual-terminal keyboard */
	&sysrq_sync_op,                 /* s */
	&sysrq_showstate_op,            /* t */
	&sysrq_mountro_op,              /* u */
	nullptr,                        /* v */
	&sysrq_showstate_blocked_op,    /* w */
	nullptr,                        /* x */
	nullptr,                        /* y */
	&sysrq_ftrace_dump_op,          /* z */
};

static DEFINE_SPINLOCK(sysrq_key_table_lock); /* guards updates of sysrq_key_table */

static int sysrq_key_table_key2index(int key)
{
	if (key >= '0' && key <= '9')
		return key - '0';
	if (key >= 'a' && key <= 'z')
		return key + 10 - 'a';
	return -1;
}

static const struct sysrq_key_op *__sysrq_get_key_op(int key)
{
	int i = sysrq_key_table_key2index(key);
	return i != -1 ? sysrq_key_table[i] : nullptr;
}

void __handle_sysrq(int key, bool check_mask)
{
	const struct sysrq_key_op *op_p;
	int orig_log_level, orig_suppress_printk;
	int i;

	orig_suppress_printk = suppress_printk;
	suppress_printk = 0;
	rcu_sysrq_start();
	rcu_read_lock();
	/* The header is printed at a level the console shows. */
	orig_log_level = console_loglevel;
	console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;

	op_p = __sysrq_get_key_op(key);
	if (op_p) {
		if (!check_mask || sysrq_on_mask(op_p->enable_mask)) {
			pr_info("%s\n", op_p->action_msg);
			console_loglevel = orig_log_level;
			op_p->handler(key);
		} else {
			pr_info("This sysrq operation is disabled.\n");
			console_loglevel = orig_log_level;
		}
	} else {
		char line[512];
		int len = 0;
		/* Each operation once, at its first key. */
		for (i = 0; i < (int)ARRAY_SIZE(sysrq_key_table); i++) {
			if (sysrq_key_table[i]) {
				int j;
				for (j = 0; sysrq_key_table[i] != sysrq_key_table[j]; j++)
					;
				if (j != i)
					continue;
				len += snprintf(line + len, sizeof(line) - (size_t)len, "%s ", sysrq_key_table[i]->help_msg);
				if (len >= (int)sizeof(line))
					len = (int)sizeof(line) - 1;
			}
		}
		pr_info("HELP : %s\n", line);
		console_loglevel = orig_log_level;
	}
	rcu_read_unlock();
	rcu_sysrq_end();
	suppress_printk = orig_suppress_printk;
}

void handle_sysrq(int key)
{
	if (sysrq_on())
		__handle_sysrq(key, true);
}

int sysrq_toggle_support(int enable_mask)
{
	__sysrq_enabled = enable_mask;
	return 0;
}

static int __sysrq_swap_key_ops(int key, const struct sysrq_key_op *insert_op_p,
				const struct sysrq_key_op *remove_op_p)
{
	int retval;
	int i = sysrq_key_table_key2index(key);

	spin_lock(&sysrq_key_table_lock);
	if (i == -1) {
		retval = remove_op_p ? -1 : 0;
	} else if (sysrq_key_table[i] == remove_op_p) {
		sysrq_key_table[i] = insert_op_p;
		retval = 0;
	} else {
		retval = -1;
	}
	spin_unlock(&sysrq_key_table_lock);
	/* A dispatcher may still be using the old record. */
	synchronize_rcu();
	return retval;
}

int register_sysrq_key(int key, const struct sysrq_key_op *op_p)
{
	return __sysrq_swap_key_ops(key, op_p, nullptr);
}

int unregister_sysrq_key(int key, const struct sysrq_key_op *op_p)
{
	return __sysrq_swap_key_ops(key, nullptr, op_p);
}

/* /proc/sysrq-trigger: the first byte of a write runs its operation, whatever the enable mask. */
static ssize_t write_sysrq_trigger(struct file *file, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
	if (count) {
		char c;
		if (get_user(c, buf))
			return -EFAULT;
		__handle_sysrq(c, false);
	}
	return (ssize_t)count;
}

static const struct proc_ops sysrq_trigger_proc_ops = {
	.proc_write = write_sysrq_trigger,
	.proc_lseek = noop_llseek,
};

static int __init sysrq_init(void)
{
	if (!proc_create("sysrq-trigger", 0200, nullptr, &sysrq_trigger_proc_ops))
		pr_err("Failed to register proc interface\n");
	return 0;
}
device_initcall(sysrq_init);
