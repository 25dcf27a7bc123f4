/*
 * The in-kernel benchmark runner (test image only): self-check of the instruction counter, the
 * null baseline, the suites named by "kbench=" and one fixed-format line per figure. See
 * include/quarn/kbench.h for the method and the line format.
 */
#include <quarn/kbench.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <quarn/irq_insn_count.h>
#include <quarn/cpumask.h>
#include "test_selection.h"
#include "../../kernel/sched/sched.h"

struct kbench {
	const char *suite;
	int figures;
	int failed;
};

static char kbench_selection[512];
static struct kbench_suite *kbench_suites;	/* sorted by name */
static u64 kbench_e;				/* cost of one back-to-back pair of reads */
/* Cost of a timed pass of the null operation: kbench_null_fixed + n * kbench_null_per_op. */
static u64 kbench_null_fixed, kbench_null_per_op;
static u64 kbench_segment_cost;			/* what an empty meter segment counts */
static bool kbench_ready;

void kbench_register(struct kbench_suite *s)
{
	struct kbench_suite **p = &kbench_suites;
	while (*p && strcmp((*p)->name, s->name) < 0)
		p = &(*p)->next;
	s->next = *p;
	*p = s;
}

/*
 * This CPU's counters: interrupts and their handler instructions as the kernel counts them
 * while the runner keeps irq_insn_count_key on, and the run queue's switch and idle counts.
 */
void kbench_read_counters(struct kbench_counters *c)
{
	int cpu = smp_processor_id();
	const struct irq_insn_count *ic = per_cpu_ptr(&irq_insn_count, cpu);
	struct rq *rq = cpu_rq(cpu);
	c->irqs = READ_ONCE(ic->irqs);
	c->irq_insns = READ_ONCE(ic->insns);
	c->idle_entries = READ_ONCE(rq->sched_goidle);
	c->switches = READ_ONCE(rq->nr_switches);
}

/* Two reads with nothing but the saving of the first value between them: 1 + 2 moves. */
#define KBENCH_E_EXPECTED 3

static noinline u64 kbench_measure_e(void)
{
	u32 lo0, hi0, lo1, hi1;
	__asm__ __volatile__("rdtsc\n\t"
			     "mov %%eax, %0\n\t"
			     "mov %%edx, %1\n\t"
			     "rdtsc"
			     : "=&r"(lo0), "=&r"(hi0), "=a"(lo1), "=d"(hi1));
	return ((((u64)hi1 << 32) | lo1) - (((u64)hi0 << 32) | lo0));
}

/* The same pair of reads with a loop of n dec/jnz pairs between: must read 2n + E. */
static noinline u64 kbench_measure_loop(unsigned long n)
{
	u32 lo0, hi0, lo1, hi1;
	unsigned long cnt = n;
	__asm__ __volatile__("rdtsc\n\t"
			     "mov %%eax, %0\n\t"
			     "mov %%edx, %1\n\t"
			     "1: dec %4\n\t"
			     "jnz 1b\n\t"
			     "rdtsc"
			     : "=&r"(lo0), "=&r"(hi0), "=a"(lo1), "=d"(hi1), "+r"(cnt));
	return ((((u64)hi1 << 32) | lo1) - (((u64)hi0 << 32) | lo0));
}

/*
 * The timed loop shared by every figure and by the null baseline. The counters are read with
 * the time-stamp counter, interrupts off, so that an interrupt is either wholly inside the
 * timed part or wholly outside.
 */
static noinline u64 kbench_timed_pass(void (*fn)(void *, unsigned long), void *arg, unsigned long n,
				      struct kbench_counters *c0, struct kbench_counters *c1)
{
	unsigned long flags;
	local_irq_save(flags);
	kbench_read_counters(c0);
	u64 t0 = kbench_read_tsc();
	local_irq_restore(flags);
	for (unsigned long i = 0; i < n; i++)
		fn(arg, i);
	local_irq_save(flags);
	u64 t1 = kbench_read_tsc();
	kbench_read_counters(c1);
	local_irq_restore(flags);
	return t1 - t0;
}

static void kbench_null_op(void *arg, unsigned long i)
{
	barrier();
}

static u64 kbench_timed_pass_irqoff(void (*fn)(void *, unsigned long), void *arg, unsigned long n,
				    struct kbench_counters *c0, struct kbench_counters *c1)
{
	unsigned long flags;
	local_irq_save(flags);
	u64 d = kbench_timed_pass(fn, arg, n, c0, c1);
	local_irq_restore(flags);
	return d;
}

/* An empty segment, as every meter's segment brackets its operation. */
static noinline void kbench_empty_segment(struct kbench_meter *m)
{
	kbench_segment_start(m);
	kbench_segment_stop(m);
}

static bool kbench_self_check(void)
{
	unsigned long flags;
	local_irq_save(flags);
	u64 e = kbench_measure_e();
	u64 e2 = kbench_measure_e();
	u64 loop = kbench_measure_loop(1000);
	local_irq_restore(flags);
	kbench_e = e;
	if (e != KBENCH_E_EXPECTED || e2 != e || loop != 2 * 1000 + e) {
		pr_info("kbench: self-check FAILED E=%lu/%lu loop(1000)=%lu (want E=%d, 2N+E)\n",
			e, e2, loop, KBENCH_E_EXPECTED);
		return false;
	}
	pr_info("kbench: self-check ok E=%lu loop(1000)=%lu\n", e, loop);

	/* The null pass is linear in n; two lengths give its fixed and per-operation parts. */
	struct kbench_counters c0, c1;
	kbench_timed_pass_irqoff(kbench_null_op, nullptr, 1000, &c0, &c1);	/* warm-up */
	u64 a = kbench_timed_pass_irqoff(kbench_null_op, nullptr, 1000, &c0, &c1);
	u64 b = kbench_timed_pass_irqoff(kbench_null_op, nullptr, 2000, &c0, &c1);
	u64 c = kbench_timed_pass_irqoff(kbench_null_op, nullptr, 3000, &c0, &c1);
	if (b <= a || c - b != b - a || a < (b - a)) {
		pr_info("kbench: self-check FAILED null pass not linear: %lu %lu %lu\n", a, b, c);
		return false;
	}
	kbench_null_per_op = (b - a) / 1000;
	kbench_null_fixed = a - 1000 * kbench_null_per_op;
	if ((b - a) % 1000) {
		pr_info("kbench: self-check FAILED null pass %lu per 1000 operations\n", b - a);
		return false;
	}

	/* The empty segment must cost the same every time. */
	struct kbench_meter m;
	local_irq_save(flags);
	kbench_meter_init(&m);
	kbench_empty_segment(&m);
	u64 seg = m.insns;
	kbench_meter_init(&m);
	for (int i = 0; i < 100; i++)
		kbench_empty_segment(&m);
	local_irq_restore(flags);
	if (m.insns != 100 * seg || m.flags) {
		pr_info("kbench: self-check FAILED empty segment %lu, 100 of them %lu\n", seg, m.insns);
		return false;
	}
	kbench_segment_cost = seg;
	pr_info("kbench: null.op %lu.00 insns/op n=1000\n", kbench_null_per_op);
	return true;
}

/* Why a figure cannot be trusted as a pure count, if it cannot. */
enum kbench_flags {
	KBENCH_FLAG_IDLE = 1,	/* the CPU went idle during a timed part */
	KBENCH_FLAG_IRQ = 2,	/* interrupts ran; their handlers' instructions are taken out */
	KBENCH_FLAG_SWITCH = 4,	/* more context switches than the measurement makes */
};

/* Flags for the counters c0 -> c1 of one timed part that may switch `switches` times. */
static unsigned int kbench_check(const struct kbench_counters *c0, const struct kbench_counters *c1,
				 u64 switches)
{
	unsigned int flags = 0;
	if (c1->idle_entries != c0->idle_entries)
		flags |= KBENCH_FLAG_IDLE;
	if (c1->irqs != c0->irqs)
		flags |= KBENCH_FLAG_IRQ;
	if (c1->switches - c0->switches > switches)
		flags |= KBENCH_FLAG_SWITCH;
	return flags;
}

static void kbench_print(struct kbench *b, const char *name, u64 insns, unsigned long n,
			 size_t bytes, size_t cleared, unsigned int flags)
{
	u64 x100 = insns * 100 / n;
	char extra[64] = "", why[48] = "";
	int len = 0;
	if (bytes)
		len += snprintf(extra + len, sizeof(extra) - len, " bytes=%zu", bytes);
	if (cleared)
		snprintf(extra + len, sizeof(extra) - len, " cleared=%zu", cleared);
	if (flags)
		snprintf(why, sizeof(why), " FLAGGED%s%s%s", flags & KBENCH_FLAG_IDLE ? " idle" : "",
			 flags & KBENCH_FLAG_IRQ ? " irq" : "", flags & KBENCH_FLAG_SWITCH ? " switch" : "");
	pr_info("kbench: %s.%s %lu.%02lu insns/op n=%lu%s%s\n", b->suite, name, x100 / 100,
		x100 % 100, n, extra, why);
	b->figures++;
}

void kbench_fail(struct kbench *b, const char *name, const char *reason)
{
	pr_info("kbench: %s.%s FAILED %s\n", b->suite, name, reason);
	b->failed++;
}

int kbench_run(struct kbench *b, const struct kbench_op *op)
{
	if (!kbench_ready) {
		kbench_fail(b, op->name, "harness not ready");
		return -EINVAL;
	}
	unsigned long n = op->n ? op->n : 1000;
	bool irqs_on = op->flags & KBENCH_IRQS_ON;
	int err;

	/* Warm-up pass: same calls, not timed. */
	if (op->setup && (err = op->setup(op->arg))) {
		kbench_fail(b, op->name, "setup failed");
		return err;
	}
	for (unsigned long i = 0; i < n; i++)
		op->fn(op->arg, i);
	if (op->teardown)
		op->teardown(op->arg);

	if (op->setup && (err = op->setup(op->arg))) {
		kbench_fail(b, op->name, "setup failed");
		return err;
	}
	struct kbench_counters c0, c1;
	u64 d;
	if (irqs_on)
		d = kbench_timed_pass(op->fn, op->arg, n, &c0, &c1);
	else
		d = kbench_timed_pass_irqoff(op->fn, op->arg, n, &c0, &c1);
	if (op->teardown)
		op->teardown(op->arg);

	u64 base = kbench_null_fixed + n * kbench_null_per_op + (c1.irq_insns - c0.irq_insns);
	if (d < base) {
		kbench_fail(b, op->name, "counted fewer instructions than the null operation");
		return -ERANGE;
	}
	kbench_print(b, op->name, d - base, n, op->bytes, op->cleared, kbench_check(&c0, &c1, 0));
	return 0;
}

void kbench_meter_init(struct kbench_meter *m)
{
	memset(m, 0, sizeof(*m));
}

void kbench_segment_account(struct kbench_meter *m, u64 t1)
{
	struct kbench_counters c1;
	kbench_read_counters(&c1);
	u64 d = t1 - m->t0 - kbench_e;
	u64 taken = kbench_segment_cost + (c1.irq_insns - m->c0.irq_insns);
	if (d < taken)
		m->failed = true;
	else
		m->insns += d - taken;
	m->segments++;
	m->switches += c1.switches - m->c0.switches;
	/* Switches are judged over the whole meter when it is reported. */
	m->flags |= kbench_check(&m->c0, &c1, ~0ULL);
}

int kbench_meter_report(struct kbench *b, const struct kbench_meter *m,
			const struct kbench_meter_figure *f)
{
	if (!kbench_ready) {
		kbench_fail(b, f->name, "harness not ready");
		return -EINVAL;
	}
	if (!f->n || !m->segments) {
		kbench_fail(b, f->name, "no operations");
		return -EINVAL;
	}
	if (m->failed) {
		kbench_fail(b, f->name, "a segment counted fewer instructions than an empty one");
		return -ERANGE;
	}
	unsigned int flags = m->flags;
	if (m->switches > f->switches)
		flags |= KBENCH_FLAG_SWITCH;
	kbench_print(b, f->name, m->insns, f->n, f->bytes, f->cleared, flags);
	return 0;
}

static bool kbench_suite_exists(const char *name)
{
	for (struct kbench_suite *s = kbench_suites; s; s = s->next)
		if (!strcmp(s->name, name))
			return true;
	return false;
}

static void kbench_no_such_suite(const char *name)
{
	pr_info("kbench: FAILED no such suite: %s\n", name);
}

static void kbench_exit_vm(int failed)
{
	outb(failed ? 1 : 0, 0xf4);
	halt_forever();
}

static int __init kbench_main(void)
{
	test_selection_read("kbench=", kbench_selection, sizeof(kbench_selection));
	if (!kbench_selection[0])
		return 0;
	pr_info("kbench: start (selection \"%s\")\n", kbench_selection);
	int figures = 0;
	int failed = test_selection_check(kbench_selection, kbench_suite_exists, kbench_no_such_suite);
	/*
	 * Figures read the per-CPU counters of the CPU they start on: the runner and the threads
	 * of the suites stay on the boot CPU.
	 */
	if (set_cpus_allowed_ptr(current, cpumask_of(0)) || smp_processor_id() != 0) {
		pr_info("kbench: FAILED cannot stay on CPU 0\n");
		failed++;
	}
	if (!kbench_self_check()) {
		pr_info("kbench: done, 0 figures, 1 failed\n");
		kbench_exit_vm(1);
	}
	static_branch_enable(&irq_insn_count_key);
	kbench_ready = true;
	for (struct kbench_suite *s = kbench_suites; s; s = s->next) {
		if (!test_selection_has(kbench_selection, s->name))
			continue;
		struct kbench b = { s->name, 0, 0 };
		pr_info("kbench: suite %s\n", s->name);
		s->run(&b);
		figures += b.figures;
		failed += b.failed;
		if (!b.figures && !b.failed) {
			pr_info("kbench: FAILED suite %s printed no figure\n", s->name);
			failed++;
		}
	}
	pr_info("kbench: done, %d figures, %d failed\n", figures, failed);
	kbench_exit_vm(failed);
	return 0;
}
late_initcall_sync(kbench_main);
