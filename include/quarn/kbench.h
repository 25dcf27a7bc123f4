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
 *   pass unless KBENCH_IRQS_ON; with it, the counters of kbench_read_counters() are read around
 *   the pass: instructions spent in interrupt handlers are subtracted when the kernel counts
 *   them, and a pass during which the CPU went idle, interrupts ran uncounted or another task
 *   ran is flagged.
 *
 * Output, one line per figure (fixed format; tools/bench.py builds the README table from it):
 *	kbench: <suite>.<name> <int>.<2 digits> insns/op n=<n>[ bytes=<bytes per op>][ FLAGGED <why>...]
 * where <why> is idle, irq or switch.
 * A figure that could not be measured prints "kbench: <suite>.<name> FAILED <reason>".
 * The README's ratio column divides by the figure "syscall.null" (a suite "syscall" with a
 * figure "null": the null system call) when a run has one, else by "null.op".
 * The run closes with "kbench: done, <figures> figures, <failed> failed" and ends the machine.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/init.h>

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
};

/*
 * Time one operation and print its figure. Returns 0, or a negative errno (setup failed, or
 * the counters say the figure is unusable), in which case a FAILED line was printed.
 */
int kbench_run(struct kbench *b, const struct kbench_op *op);

/*
 * For measurements the op form cannot express: report a figure from a total instruction count
 * the caller measured with kbench_read_tsc() over n operations (E already subtracted by the
 * caller via kbench_tsc_overhead(); the null baseline is not subtracted).
 */
void kbench_report(struct kbench *b, const char *name, u64 insns, unsigned long n, size_t bytes);

/* Mark a figure as not measured (prints the FAILED line, counts a failure). */
void kbench_fail(struct kbench *b, const char *name, const char *reason);

/* The instruction counter and the cost E of one back-to-back pair of reads. */
static __always_inline u64 kbench_read_tsc(void)
{
	u32 lo, hi;
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi) :: "memory");
	return ((u64)hi << 32) | lo;
}
u64 kbench_tsc_overhead(void);

/* Counters read around a KBENCH_IRQS_ON pass (those the kernel does not keep read 0). */
struct kbench_counters {
	u64 irqs;		/* interrupts taken */
	u64 irq_insns;		/* instructions spent in interrupt handlers */
	u64 idle_entries;	/* entries into the idle loop */
	u64 switches;		/* context switches */
};
void kbench_read_counters(struct kbench_counters *c);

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
