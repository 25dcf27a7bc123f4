/* Panic settings and helpers: the taint string, the wait before restart, the "reboot=" option. */
#include <quarn/ktest.h>
#include <quarn/panic.h>
#include <quarn/reboot.h>
#include <quarn/cpumask.h>
#include <quarn/cpu.h>
#include <quarn/completion.h>
#include <quarn/kthread.h>
#include <quarn/sched.h>
#include <quarn/smp.h>
#include <quarn/err.h>

static void panic_taint_string(struct ktest *t)
{
	static const struct {
		unsigned long mask;
		const char *expect;
	} cases[] = {
		{ 0, "Not tainted" },
		{ 1UL << TAINT_WARN, "Tainted:          W        " },
		{ (1UL << TAINT_WARN) | (1UL << TAINT_OOT_MODULE), "Tainted:          W  O     " },
		{ 1UL << TAINT_DIE, "Tainted:        D          " },
		{ (1UL << TAINT_FLAGS_COUNT) - 1, "Tainted: PFSRMBUDAWCIOELKXT" },
		{ 1UL << TAINT_RANDSTRUCT, "Tainted:                  T" },
	};
	for (const auto &c : cases) {
		char buf[28];
		format_tainted(buf, sizeof(buf), c.mask);
		KEXPECT_STREQ(t, buf, c.expect);
	}
	/* A short buffer is cut, never overrun. */
	char small[12];
	format_tainted(small, sizeof(small), 1UL << TAINT_WARN);
	KEXPECT_STREQ(t, small, "Tainted:   ");

	/* Flags recorded per module, as the table says. */
	KEXPECT_TRUE(t, taint_flags[TAINT_FORCED_MODULE].module);
	KEXPECT_TRUE(t, taint_flags[TAINT_OOT_MODULE].module);
	KEXPECT_FALSE(t, taint_flags[TAINT_WARN].module);
	KEXPECT_FALSE(t, taint_flags[TAINT_DIE].module);
}

/* The wait is computed in 64 bits: a huge "panic=" value must not wrap to a short wait. */
static void panic_timeout_no_overflow(struct ktest *t)
{
	KEXPECT_EQ(t, panic_timeout_ms(0), 0ULL);
	KEXPECT_EQ(t, panic_timeout_ms(-1), 0ULL);
	KEXPECT_EQ(t, panic_timeout_ms(1), 1000ULL);
	KEXPECT_EQ(t, panic_timeout_ms(2147483), 2147483000ULL);
	/* 2147484 * 1000 overflows a 32-bit int (into a negative wait). */
	KEXPECT_EQ(t, panic_timeout_ms(2147484), 2147484000ULL);
	KEXPECT_EQ(t, panic_timeout_ms(INT_MAX), 2147483647000ULL);
}

struct reboot_settings {
	enum reboot_mode mode, panic_mode;
	enum reboot_type type;
	int cpu, force, dflt;
};

static struct reboot_settings save_reboot_settings(void)
{
	return { reboot_mode, panic_reboot_mode, reboot_type, reboot_cpu, reboot_force, reboot_default };
}

static void restore_reboot_settings(const struct reboot_settings &s)
{
	reboot_mode = s.mode;
	panic_reboot_mode = s.panic_mode;
	reboot_type = s.type;
	reboot_cpu = s.cpu;
	reboot_force = s.force;
	reboot_default = s.dflt;
}

static int parse_reboot(const char *opt)
{
	char buf[64];
	strscpy(buf, opt, sizeof(buf));
	return reboot_setup(buf);
}

static void panic_reboot_option(struct ktest *t)
{
	struct reboot_settings saved = save_reboot_settings();

	reboot_mode = REBOOT_COLD;
	panic_reboot_mode = REBOOT_UNDEFINED;
	KEXPECT_EQ(t, parse_reboot("w,panic_c"), 1);
	KEXPECT_EQ(t, reboot_mode, REBOOT_WARM);
	KEXPECT_EQ(t, panic_reboot_mode, REBOOT_COLD);
	KEXPECT_EQ(t, reboot_default, 0);

	parse_reboot("h");
	KEXPECT_EQ(t, reboot_mode, REBOOT_HARD);
	parse_reboot("g");
	KEXPECT_EQ(t, reboot_mode, REBOOT_GPIO);
	parse_reboot("s");
	KEXPECT_EQ(t, reboot_mode, REBOOT_SOFT);

	static const struct {
		const char *opt;
		enum reboot_type type;
	} methods[] = {
		{ "b", BOOT_BIOS }, { "a", BOOT_ACPI }, { "k", BOOT_KBD }, { "t", BOOT_TRIPLE },
		{ "e", BOOT_EFI }, { "p", BOOT_CF9_FORCE }, { "q", BOOT_CF9_FORCE } /* q is no option */,
	};
	for (const auto &m : methods) {
		parse_reboot(m.opt);
		KEXPECT_EQ(t, reboot_type, m.type);
	}
	reboot_force = 0;
	parse_reboot("x,f");
	KEXPECT_EQ(t, reboot_force, 1);

	restore_reboot_settings(saved);
}

/*
 * A CPU number too large for an int must be refused, not wrapped: with four possible CPUs,
 * 2^32 + 1 and 2^64 + 1 would wrap to CPU 1.
 */
static void panic_reboot_cpu_overflow(struct ktest *t)
{
	struct reboot_settings saved = save_reboot_settings();
	struct cpumask saved_possible = __cpu_possible_mask;
	unsigned int saved_nr_cpu_ids = nr_cpu_ids;
	nr_cpu_ids = 4;
	for (unsigned int cpu = 0; cpu < 4; cpu++)
		cpumask_set_cpu(cpu, &__cpu_possible_mask);
	unsigned int possible = num_possible_cpus();
	static const struct {
		const char *opt;
		int cpu;
	} cases[] = {
		{ "s2", 2 },
		{ "smp3", 3 },
		{ "s0x1", 1 },
		{ "s4294967297", 0 },
		{ "smp4294967297", 0 },
		{ "s18446744073709551617", 0 },
		{ "s99999999999999999999999999", 0 },
		{ "s2147483649", 0 },
	};
	if (KEXPECT_EQ(t, possible, 4U)) {
		for (const auto &c : cases) {
			reboot_cpu = 1;
			parse_reboot(c.opt);
			if (!KEXPECT_EQ(t, reboot_cpu, c.cpu))
				pr_info("ktest:     option reboot=%s\n", c.opt);
		}
		/* The soft-mode letter keeps the CPU number. */
		reboot_cpu = 2;
		parse_reboot("s");
		KEXPECT_EQ(t, reboot_cpu, 2);
	}

	__cpu_possible_mask = saved_possible;
	nr_cpu_ids = saved_nr_cpu_ids;
	restore_reboot_settings(saved);
}

static unsigned long restart_seen_mode;
static const char *restart_seen_cmd;
static int restart_order[4], restart_calls;

static int restart_first(struct notifier_block *nb, unsigned long mode, void *cmd)
{
	restart_order[restart_calls++ & 3] = 1;
	restart_seen_mode = mode;
	restart_seen_cmd = (const char *)cmd;
	return NOTIFY_DONE;
}

static int restart_second(struct notifier_block *nb, unsigned long mode, void *cmd)
{
	restart_order[restart_calls++ & 3] = 2;
	return NOTIFY_DONE;
}

/* The machine's restart method hands the mode and command to the handlers, highest first. */
static void panic_restart_handlers(struct ktest *t)
{
	struct notifier_block low = {}, high = {};
	low.notifier_call = restart_second;
	low.priority = RESTART_HANDLER_DEFAULT_PRIORITY;
	high.notifier_call = restart_first;
	high.priority = RESTART_HANDLER_DEFAULT_PRIORITY + 64;
	KASSERT_EQ(t, register_restart_handler(&low), 0);
	KASSERT_EQ(t, register_restart_handler(&high), 0);

	enum reboot_mode saved = reboot_mode;
	reboot_mode = REBOOT_WARM;
	char cmd[] = "panic_test";
	restart_calls = 0;
	do_kernel_restart(cmd);
	reboot_mode = saved;

	KEXPECT_EQ(t, restart_calls, 2);
	KEXPECT_EQ(t, restart_order[0], 1);
	KEXPECT_EQ(t, restart_order[1], 2);
	KEXPECT_EQ(t, restart_seen_mode, (unsigned long)REBOOT_WARM);
	KEXPECT_EQ(t, restart_seen_cmd, (const char *)cmd);

	KEXPECT_EQ(t, unregister_restart_handler(&high), 0);
	KEXPECT_EQ(t, unregister_restart_handler(&low), 0);
	KEXPECT_EQ(t, unregister_restart_handler(&low), -ENOENT);
	restart_calls = 0;
	do_kernel_restart(cmd);
	KEXPECT_EQ(t, restart_calls, 0);
}

KTEST_SUITE(panic, KTEST_CASE(panic_taint_string), KTEST_CASE(panic_timeout_no_overflow),
	    KTEST_CASE(panic_reboot_option), KTEST_CASE(panic_reboot_cpu_overflow),
	    KTEST_CASE(panic_restart_handlers));

/*
 * Restart, halt and power-off run their last steps on `reboot_cpu`: a caller on another CPU is
 * moved there and stays (hot-plug forbidden). Run in a thread started on the last CPU;
 * hot-plug is allowed again afterwards.
 */
namespace {
struct reboot_mover {
	struct completion done;
	int cpu_before, cpu_after;
};

int move_to_reboot_cpu(void *arg)
{
	struct reboot_mover *m = (struct reboot_mover *)arg;
	m->cpu_before = (int)raw_smp_processor_id();
	migrate_to_reboot_cpu();
	m->cpu_after = (int)raw_smp_processor_id();
	cpu_hotplug_enable();
	complete(&m->done);
	return 0;
}
} // namespace

static void reboot_caller_moves_to_reboot_cpu(struct ktest *t)
{
	static struct reboot_mover m;
	unsigned int last = cpumask_last(cpu_online_mask);

	KASSERT_NE(t, last, (unsigned int)reboot_cpu);
	memset(&m, 0, sizeof(m));
	init_completion(&m.done);
	struct task_struct *k = kthread_create_on_cpu(move_to_reboot_cpu, &m, last, "rbmove/%u");
	KASSERT_FALSE(t, IS_ERR(k));
	wake_up_process(k);
	wait_for_completion(&m.done);
	KEXPECT_EQ(t, m.cpu_before, (int)last);
	KEXPECT_EQ(t, m.cpu_after, reboot_cpu);
}

KTEST_SUITE(reboot_smp, KTEST_CASE(reboot_caller_moves_to_reboot_cpu));
