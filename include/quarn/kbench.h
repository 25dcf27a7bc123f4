/*
 * In-kernel benchmark harness (test image only): counts guest instructions per operation.
 *
 * The machine runs under QEMU with "-icount shift=0", where the time-stamp counter advances by
 * exactly one per executed instruction, so every figure is an exact, repeatable count.
 * The boot option "kbench=" selects suites by name ("all" for every one), like "ktest=".
 *
 * Writing a suite (tests/kernel/<topic>_bench.cpp):
 *
 *	static void memset_op(void *arg, unsigned long i) { memset(buf, 0, 64); }
 *
 *	static void my_suite(struct kbench *b)
 *	{
 *		struct kbench_op op = { .name = "memset_64", .fn = memset_op, .n = 1000, .bytes = 64 };
 *		kbench_run(b, &op);
 *	}
 *	KBENCH_SUITE(mysuite, my_suite);
 *
 * What the runner does:
 * - Self-check once: E = delta of two back-to-back reads of the counter, and a loop of N
 *   dec/jnz pairs must read exactly 2N + E. Anything else (no icount, an interrupt, another
 *   CPU) prints "kbench: self-check FAILED ..." and no figure is measured.
 * - Null baseline: an empty operation timed through the very same loop as every figure. Its
 *   cost per iteration is printed as the figure "kbench: null.op ..." and subtracted from every
 *   other figure, so a figure counts the operation's own instructions only.
 * - kbench_run(): setup(), one untimed warm-up pass of n calls, teardown(); setup() again, then
 *   the timed pass of n calls fn(arg, 0..n-1), teardown(). Interrupts are off during the timed
 *   pass unless KBENCH_IRQS_ON.
 * - Meters (struct kbench_meter) time what the op form cannot: other threads, or timed parts
 *   with untimed waits between them. A meter sums segments; the cost of an empty segment is
 *   measured in the self-check and subtracted from each.
 * - Every timed pass or segment is bracketed by kbench_read_counters(): instructions spent in
 *   interrupt handlers (counted by the kernel while the runner runs) are subtracted, and the
 *   figure is flagged when an interrupt ran (irq), the CPU went idle (idle) or more context
 *   switches happened than the measurement expects (switch).
 *
 * Output, one line per figure (fixed format; tools/bench.py builds the README table from it):
 *	kbench: <suite>.<name> <int>.<2 digits> insns/op n=<n>[ bytes=<b>][ cleared=<c>][ FLAGGED <why>...]
 * where bytes is what one operation copies or fills, cleared what it zeroes as a side effect
 * (page and object initialisation), and <why> is idle, irq or switch.
 * A figure that could not be measured prints "kbench: <suite>.<name> FAILED <reason>".
 * The README's ratio column divides by the figure "syscall.null" (a suite "syscall" with a
 * figure "null": the null system call) when a run has one, else by "null.op".
 * The run closes with "kbench: done, <figures> figures, <failed> failed" and ends the machine.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/init.h>
#include <asm/irqflags.h>

struct kbench;	/* one suite's run context, handed to the suite function */

/* Flags of a kbench_op. */
#define KBENCH_IRQS_ON	0x1	/* keep interrupts enabled during the timed pass */

struct kbench_op {
	const char *name;			/* figure name, unique within the suite */
	void (*fn)(void *arg, unsigned long i);	/* the operation; i counts 0 .. n-1 */
	void *arg;
	unsigned long n;			/* operations per pass; 0 means 1000 */
	size_t bytes;				/* bytes copied or cleared per operation, or 0 */
	int (*setup)(void *arg);		/* optional, before each pass; non-zero fails */
	void (*teardown)(void *arg);		/* optional, after each pass */
	unsigned int flags;			/* KBENCH_* */
	size_t cleared;				/* bytes zeroed per operation as a side effect, or 0 */
};

/*
 * Time one operation and print its figure. Returns 0, or a negative errno (setup failed, or
 * the counters say the figure is unusable), in which case a FAILED line was printed.
 */
int kbench_run(struct kbench *b, const struct kbench_op *op);

/* Mark a figure as not measured (prints the FAILED line, counts a failure). */
void kbench_fail(struct kbench *b, const char *name, const char *reason);

/* The instruction counter. */
static __always_inline u64 kbench_read_tsc(void)
{
	u32 lo, hi;
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi) :: "memory");
	return ((u64)hi << 32) | lo;
}

/* This CPU's counters, read around every timed pass and segment. */
struct kbench_counters {
	u64 irqs;		/* interrupts taken */
	u64 irq_insns;		/* instructions spent in interrupt handlers */
	u64 idle_entries;	/* entries into the idle task */
	u64 switches;		/* context switches */
};
void kbench_read_counters(struct kbench_counters *c);

/*
 * A meter: the sum of timed segments of one figure.
 *
 *	struct kbench_meter m;
 *	kbench_meter_init(&m);
 *	for (...) {
 *		kbench_segment_start(&m);
 *		operation();
 *		kbench_segment_stop(&m);
 *		untimed_wait();
 *	}
 *	struct kbench_meter_figure f = { .name = "name", .n = n };
 *	kbench_meter_report(b, &m, &f);
 *
 * Segments may run on another thread than the one that reports, on this CPU.
 */
struct kbench_meter {
	u64 insns;		/* counted so far, segment cost and handler instructions taken out */
	u64 segments;
	u64 switches;		/* context switches inside segments */
	unsigned int flags;	/* why the figure cannot be trusted as a pure count, if it cannot */
	bool failed;		/* a segment counted less than an empty one */
	u64 t0;
	struct kbench_counters c0;
};
void kbench_meter_init(struct kbench_meter *m);
/*
 * The counters and the time-stamp counter are read together with interrupts off, so that an
 * interrupt falls wholly inside a segment (and is taken out) or wholly outside it.
 */
static __always_inline void kbench_segment_start(struct kbench_meter *m)
{
	unsigned long flags;
	local_irq_save(flags);
	kbench_read_counters(&m->c0);
	m->t0 = kbench_read_tsc();
	local_irq_restore(flags);
}
void kbench_segment_account(struct kbench_meter *m, u64 t1);
static __always_inline void kbench_segment_stop(struct kbench_meter *m)
{
	unsigned long flags;
	local_irq_save(flags);
	kbench_segment_account(m, kbench_read_tsc());
	local_irq_restore(flags);
}

/*
 * The figure of a meter over n operations. Its segments may switch context `switches` times
 * in all without being flagged; bytes and cleared as in struct kbench_op.
 */
struct kbench_meter_figure {
	const char *name;
	unsigned long n;
	u64 switches;
	size_t bytes;
	size_t cleared;
};
int kbench_meter_report(struct kbench *b, const struct kbench_meter *m,
			const struct kbench_meter_figure *f);

/* Suite registration: a constant record linked into the runner's list by an initcall. */
struct kbench_suite {
	const char *name;
	void (*run)(struct kbench *b);
	struct kbench_suite *next;
};
void kbench_register(struct kbench_suite *s);

#define KBENCH_SUITE(sname, fn)                                                               \
	static struct kbench_suite __kbench_suite_##sname = { #sname, fn, nullptr };           \
	static int __init __kbench_register_##sname(void)                                     \
	{                                                                                     \
		kbench_register(&__kbench_suite_##sname);                                     \
		return 0;                                                                     \
	}                                                                                     \
	device_initcall(__kbench_register_##sname)
