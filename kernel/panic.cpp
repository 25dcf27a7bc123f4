/*
 * Panic, oops brackets, kernel warnings and the taint mask. panic() stops the system after a
 * fatal error: one CPU prints the reason, stops the others, runs the panic notifiers, dumps the
 * log and then restarts after the timeout or spins for ever.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/moduleparam.h>
#include <quarn/panic.h>
#include <quarn/panic_notifier.h>
#include <quarn/notifier.h>
#include <quarn/reboot.h>
#include <quarn/delay.h>
#include <quarn/sched.h>
#include <quarn/console.h>
#include <quarn/kmsg_dump.h>
#include <quarn/percpu.h>
#include <quarn/bitops.h>
#include <quarn/string.h>
#include <quarn/bootsteps.h>
#include <quarn/random.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/stacktrace.h>
#include <quarn/kgdb.h>
#include <quarn/kexec.h>
#include <quarn/smp.h>
#include <quarn/nmi.h>
#include <quarn/vt_kern.h>
#include <quarn/ftrace.h>
#include <quarn/mm.h>
#include <quarn/timer.h>
#include <quarn/module.h>

static constexpr int DUMP_ALL = 1;

int oops_in_progress;
int panic_timeout;
int panic_on_oops;
int panic_on_warn;
int pause_on_oops;
unsigned long panic_print;
bool crash_kexec_post_notifiers;
long (*panic_blink)(int state);
atomic_t panic_cpu = ATOMIC_INIT(PANIC_CPU_INVALID);

ATOMIC_NOTIFIER_HEAD(panic_notifier_list);

static unsigned long tainted_mask;

core_param(panic, panic_timeout, int, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);
core_param(panic_print, panic_print, ulong, 0644);
core_param(panic_on_warn, panic_on_warn, int, 0644);
core_param(crash_kexec_post_notifiers, crash_kexec_post_notifiers, bool, 0644);

static int __init oops_setup(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "panic"))
		panic_on_oops = 1;
	return 0;
}
early_param("oops", oops_setup);

/* --- taint ------------------------------------------------------------------------------- */

const struct taint_flag taint_flags[TAINT_FLAGS_COUNT] = {
	[TAINT_PROPRIETARY_MODULE] = { 'P', ' ', true },
	[TAINT_FORCED_MODULE] = { 'F', ' ', true },
	[TAINT_CPU_OUT_OF_SPEC] = { 'S', ' ', false },
	[TAINT_FORCED_RMMOD] = { 'R', ' ', false },
	[TAINT_MACHINE_CHECK] = { 'M', ' ', false },
	[TAINT_BAD_PAGE] = { 'B', ' ', false },
	[TAINT_USER] = { 'U', ' ', false },
	[TAINT_DIE] = { 'D', ' ', false },
	[TAINT_OVERRIDDEN_ACPI_TABLE] = { 'A', ' ', false },
	[TAINT_WARN] = { 'W', ' ', false },
	[TAINT_CRAP] = { 'C', ' ', true },
	[TAINT_FIRMWARE_WORKAROUND] = { 'I', ' ', false },
	[TAINT_OOT_MODULE] = { 'O', ' ', true },
	[TAINT_UNSIGNED_MODULE] = { 'E', ' ', true },
	[TAINT_SOFTLOCKUP] = { 'L', ' ', false },
	[TAINT_LIVEPATCH] = { 'K', ' ', true },
	[TAINT_AUX] = { 'X', ' ', true },
	[TAINT_RANDSTRUCT] = { 'T', ' ', true },
};

/* "Not tainted", or "Tainted: " and one letter (or blank) per flag in flag order. */
void format_tainted(char *buf, size_t size, unsigned long mask)
{
	if (!mask) {
		strscpy(buf, "Not tainted", size);
		return;
	}
	strscpy(buf, "Tainted: ", size);
	size_t n = strlen(buf);
	for (int i = 0; i < TAINT_FLAGS_COUNT && n + 1 < size; i++)
		buf[n++] = (mask & (1UL << i)) ? taint_flags[i].c_true : taint_flags[i].c_false;
	buf[n] = '\0';
}

const char *print_tainted(void)
{
	static char buf[sizeof("Tainted: ") + TAINT_FLAGS_COUNT];
	static_assert(sizeof(buf) == 28, "taint string buffer");

	format_tainted(buf, sizeof(buf), READ_ONCE(tainted_mask));
	return buf;
}

extern "C" int test_taint(unsigned flag)
{
	return test_bit(flag, &tainted_mask);
}

extern "C" unsigned long get_taint(void)
{
	return READ_ONCE(tainted_mask);
}

extern "C" void add_taint(unsigned flag, int lockdep_ok)
{
	if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
		pr_warn("Disabling lock debugging due to kernel taint\n");
	set_bit(flag, &tainted_mask);
}

/* --- panic ------------------------------------------------------------------------------- */

u64 panic_timeout_ms(int timeout)
{
	return timeout > 0 ? (u64)timeout * 1000 : 0;
}

static long no_blink(int state)
{
	return 0;
}

/* Add the blink callback's delay (ms, never negative) to i and schedule the next blink. */
static void panic_blink_step(u64 *i, u64 *i_next, int *state)
{
	if (*i >= *i_next) {
		long d = panic_blink(*state ^= 1);
		*i += d > 0 ? (u64)d : 0;
		*i_next = *i + 3600 / PANIC_BLINK_SPD;
	}
}

void panic_smp_self_stop(void)
{
	for (;;)
		cpu_relax();
}

static void panic_print_sys_info(void)
{
	if (panic_print & PANIC_PRINT_ALL_PRINTK_MSG)
		console_flush_on_panic(CONSOLE_REPLAY_ALL);
	if (panic_print & PANIC_PRINT_TASK_INFO)
		show_state_filter(0);
	if (panic_print & PANIC_PRINT_MEM_INFO)
		show_mem(0, nullptr);
	if (panic_print & PANIC_PRINT_TIMER_INFO)
		sysrq_timer_list_show();
	if (panic_print & PANIC_PRINT_FTRACE_INFO)
		ftrace_dump(DUMP_ALL);
}

extern "C" void panic(const char *fmt, ...)
{
	static char buf[1024];
	bool post_notifiers = crash_kexec_post_notifiers;

	/* One CPU runs the sequence; any other that gets here stops. */
	local_irq_disable();
	int this_cpu = raw_smp_processor_id();
	int old_cpu = atomic_cmpxchg(&panic_cpu, PANIC_CPU_INVALID, this_cpu);
	if (old_cpu != PANIC_CPU_INVALID && old_cpu != this_cpu)
		panic_smp_self_stop();

	console_verbose();
	bust_spinlocks(1);

	va_list args;
	va_start(args, fmt);
	size_t len = vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	if (len && buf[len - 1] == '\n')
		buf[len - 1] = '\0';
	pr_emerg("Kernel panic - not syncing: %s\n", buf);

	/* An oops printed the stack already. */
	if (!test_taint(TAINT_DIE) && oops_in_progress <= 1)
		dump_stack();

	kgdb_panic(buf);

	if (!post_notifiers) {
		printk_safe_flush_on_panic();
		__crash_kexec(nullptr);
		smp_send_stop();
	} else {
		crash_smp_send_stop();
	}

	atomic_notifier_call_chain(&panic_notifier_list, 0, buf);

	printk_safe_flush_on_panic();
	kmsg_dump(KMSG_DUMP_PANIC);

	if (post_notifiers)
		__crash_kexec(nullptr);

	unblank_screen();
	console_unblank();
	debug_locks_off();
	console_flush_on_panic(CONSOLE_FLUSH_PENDING);

	panic_print_sys_info();

	if (!panic_blink)
		panic_blink = no_blink;

	u64 i_next = 0;
	int state = 0;
	if (panic_timeout > 0) {
		/* The wait is counted in 64 bits: a huge timeout must not wrap into a short one. */
		u64 wait_ms = panic_timeout_ms(panic_timeout);
		pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
		for (u64 i = 0; i < wait_ms; i += PANIC_TIMER_STEP) {
			touch_nmi_watchdog();
			panic_blink_step(&i, &i_next, &state);
			mdelay(PANIC_TIMER_STEP);
		}
	}
	if (panic_timeout != 0) {
		if (panic_reboot_mode != REBOOT_UNDEFINED)
			reboot_mode = panic_reboot_mode;
		emergency_restart();
	}

	pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", buf);
	/* Nothing may scroll the message away now. */
	suppress_printk = 1;
	local_irq_enable();
	for (u64 i = 0;; i += PANIC_TIMER_STEP) {
		touch_softlockup_watchdog();
		panic_blink_step(&i, &i_next, &state);
		mdelay(PANIC_TIMER_STEP);
	}
}

void nmi_panic(struct pt_regs *regs, const char *msg)
{
	int this_cpu = raw_smp_processor_id();
	int old_cpu = atomic_cmpxchg(&panic_cpu, PANIC_CPU_INVALID, this_cpu);
	if (old_cpu == PANIC_CPU_INVALID)
		panic("%s", msg);
	else if (old_cpu != this_cpu)
		nmi_panic_self_stop(regs);
}

/* --- oops brackets ----------------------------------------------------------------------- */

static int pause_on_oops_flag;
static DEFINE_SPINLOCK(pause_on_oops_lock);
static int spin_counter; /* seconds left of the pause; guarded by pause_on_oops_lock */
static u64 oops_id;

static void spin_msec(int msecs)
{
	for (int i = 0; i < msecs; i++) {
		touch_nmi_watchdog();
		mdelay(1);
	}
}

/*
 * The first oops may print at once. A later one waits `pause_on_oops` seconds after it, counted
 * by one CPU while the others wait; the lock is never held while spinning.
 */
static void do_oops_enter_exit(void)
{
	static bool spin_counter_running;
	if (!pause_on_oops)
		return;

	unsigned long flags;
	spin_lock_irqsave(&pause_on_oops_lock, flags);
	if (pause_on_oops_flag == 0) {
		pause_on_oops_flag = 1;
	} else if (!spin_counter_running) {
		spin_counter_running = true;
		spin_counter = pause_on_oops;
		do {
			spin_unlock(&pause_on_oops_lock);
			spin_msec(1000);
			spin_lock(&pause_on_oops_lock);
		} while (--spin_counter);
		spin_counter_running = false;
		pause_on_oops_flag = 0;
	} else {
		while (spin_counter) {
			spin_unlock(&pause_on_oops_lock);
			spin_msec(1);
			spin_lock(&pause_on_oops_lock);
		}
	}
	spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

int oops_may_print(void)
{
	return pause_on_oops_flag == 0;
}

void oops_enter(void)
{
	tracing_off();
	debug_locks_off();
	do_oops_enter_exit();
}

static void init_oops_id_value(void)
{
	if (!oops_id)
		get_random_bytes(&oops_id, sizeof(oops_id));
	else
		oops_id++;
}

static int __init init_oops_id(void)
{
	init_oops_id_value();
	return 0;
}
late_initcall(init_oops_id);

void print_oops_end_marker(void)
{
	init_oops_id_value();
	pr_warn("---[ end trace %016llx ]---\n", (unsigned long long)oops_id);
}

void oops_exit(void)
{
	do_oops_enter_exit();
	print_oops_end_marker();
	kmsg_dump(KMSG_DUMP_OOPS);
}

/* --- warnings ---------------------------------------------------------------------------- */

void __warn(const char *file, int line, void *caller, unsigned taint, struct pt_regs *regs,
	    struct warn_args *args)
{
	disable_trace_on_warning();

	if (file)
		pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", raw_smp_processor_id(),
			current->pid, file, line, caller);
	else
		pr_warn("WARNING: CPU: %d PID: %d at %pS\n", raw_smp_processor_id(), current->pid,
			caller);

	if (args)
		vprintk(args->fmt, args->args);

	if (panic_on_warn) {
		/* Cleared first, so that a warning raised during the panic does not panic again. */
		panic_on_warn = 0;
		panic("panic_on_warn set ...\n");
	}

	print_modules();
	if (regs)
		show_regs(regs);
	else
		dump_stack();

	print_oops_end_marker();
	add_taint(taint, LOCKDEP_STILL_OK);
}

extern "C" void __warn_printk(const char *fmt, ...)
{
	pr_warn(CUT_HERE);
	va_list args;
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

/* --- stack protector --------------------------------------------------------------------- */

extern "C" __visible void __stack_chk_fail(void)
{
	panic("stack-protector: Kernel stack is corrupted in: %pB", __builtin_return_address(0));
}
