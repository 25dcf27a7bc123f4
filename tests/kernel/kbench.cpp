/*
 * The in-kernel benchmark runner (test image only): self-check of the instruction counter, the
 * null baseline, the suites named by "kbench=" and one fixed-format line per figure. See
 * include/quarn/kbench.h for the method and the line format.
 */
#include <quarn/kbench.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/irqnr.h>
#include <quarn/irqdesc.h>
#include <quarn/sched.h>
#include <asm/io.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/processor.h>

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
 * Interrupts taken on this CPU (device interrupts plus the architecture's own) and context
 * switches. Neither the instructions spent in handlers nor idle entries are counted by the
 * kernel yet: those stay 0, so a pass with interrupts is flagged rather than corrected.
 */
void kbench_read_counters(struct kbench_counters *c)
{
	unsigned int cpu = smp_processor_id();
	u64 irqs = arch_irq_stat_cpu(cpu);
	for (int irq = 0; irq < nr_irqs; irq++)
		irqs += kstat_irqs_cpu(irq, cpu);
	c->irqs = irqs;
	c->irq_insns = 0;
	c->idle_entries = 0;
	c->switches = nr_context_switches();
}

u64 kbench_tsc_overhead(void)
{
	return kbench_e;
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

/* The timed loop shared by every figure and by the null baseline. */
static noinline u64 kbench_timed_pass(void (*fn)(void *, unsigned long), void *arg, unsigned long n)
{
	u64 t0 = kbench_read_tsc();
	for (unsigned long i = 0; i < n; i++)
		fn(arg, i);
	u64 t1 = kbench_read_tsc();
	return t1 - t0;
}

static void kbench_null_op(void *arg, unsigned long i)
{
	barrier();
}

static u64 kbench_timed_pass_irqoff(void (*fn)(void *, unsigned long), void *arg, unsigned long n)
{
	unsigned long flags;
	local_irq_save(flags);
	u64 d = kbench_timed_pass(fn, arg, n);
	local_irq_restore(flags);
	return d;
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
	kbench_timed_pass_irqoff(kbench_null_op, nullptr, 1000);	/* warm-up */
	u64 a = kbench_timed_pass_irqoff(kbench_null_op, nullptr, 1000);
	u64 b = kbench_timed_pass_irqoff(kbench_null_op, nullptr, 2000);
	u64 c = kbench_timed_pass_irqoff(kbench_null_op, nullptr, 3000);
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
	pr_info("kbench: null.op %lu.00 insns/op n=1000\n", kbench_null_per_op);
	return true;
}

/* Why a figure cannot be trusted as a pure count, if it cannot. */
enum kbench_flags {
	KBENCH_FLAG_IDLE = 1,	/* the CPU went idle during a pass that should not sleep */
	KBENCH_FLAG_IRQ = 2,	/* interrupts ran and their instructions could not be taken out */
	KBENCH_FLAG_SWITCH = 4,	/* another task ran */
};

static void kbench_print(struct kbench *b, const char *name, u64 insns, unsigned long n,
			 size_t bytes, unsigned int flags)
{
	u64 x100 = insns * 100 / n;
	char extra[64] = "", why[48] = "";
	if (bytes)
		snprintf(extra, sizeof(extra), " bytes=%zu", bytes);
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

void kbench_report(struct kbench *b, const char *name, u64 insns, unsigned long n, size_t bytes)
{
	if (!n) {
		kbench_fail(b, name, "no operations");
		return;
	}
	kbench_print(b, name, insns, n, bytes, 0);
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
	if (irqs_on) {
		kbench_read_counters(&c0);
		d = kbench_timed_pass(op->fn, op->arg, n);
		kbench_read_counters(&c1);
	} else {
		memset(&c0, 0, sizeof(c0));
		c1 = c0;
		d = kbench_timed_pass_irqoff(op->fn, op->arg, n);
	}
	if (op->teardown)
		op->teardown(op->arg);

	u64 irq_insns = c1.irq_insns - c0.irq_insns;
	u64 base = kbench_null_fixed + n * kbench_null_per_op + irq_insns;
	if (d < base) {
		kbench_fail(b, op->name, "counted fewer instructions than the null operation");
		return -ERANGE;
	}
	unsigned int flags = 0;
	if (c1.idle_entries != c0.idle_entries)
		flags |= KBENCH_FLAG_IDLE;
	/* Handler instructions are subtracted when counted; otherwise the figure is flagged. */
	if (c1.irqs != c0.irqs && !irq_insns)
		flags |= KBENCH_FLAG_IRQ;
	if (c1.switches != c0.switches)
		flags |= KBENCH_FLAG_SWITCH;
	kbench_print(b, op->name, d - base, n, op->bytes, flags);
	return 0;
}

static void kbench_read_selection(void)
{
	for (const char *p = saved_command_line; p && *p; p++) {
		if ((p == saved_command_line || p[-1] == ' ') && !strncmp(p, "kbench=", 7)) {
			p += 7;
			size_t n = 0;
			while (p[n] && p[n] != ' ' && n < sizeof(kbench_selection) - 1)
				n++;
			memcpy(kbench_selection, p, n);
			kbench_selection[n] = '\0';
			return;
		}
	}
}

static bool kbench_selected(const char *name)
{
	if (!strcmp(kbench_selection, "all"))
		return true;
	size_t len = strlen(name);
	for (const char *p = kbench_selection; *p;) {
		const char *end = strchr(p, ',');
		size_t n = end ? (size_t)(end - p) : strlen(p);
		if (n == len && !strncmp(p, name, n))
			return true;
		p += n + (end ? 1 : 0);
	}
	return false;
}

/* Every name in the selection must be a registered suite. */
static int kbench_check_selection(void)
{
	if (!strcmp(kbench_selection, "all"))
		return 0;
	int missing = 0;
	char name[64];
	for (const char *p = kbench_selection; *p;) {
		const char *end = strchr(p, ',');
		size_t n = end ? (size_t)(end - p) : strlen(p);
		strlcpy(name, p, min(n + 1, sizeof(name)));
		bool found = false;
		for (struct kbench_suite *s = kbench_suites; s; s = s->next)
			found |= !strcmp(s->name, name);
		if (!found) {
			pr_info("kbench: FAILED no such suite: %s\n", name);
			missing++;
		}
		p += n + (end ? 1 : 0);
	}
	return missing;
}

static void kbench_exit_vm(int failed)
{
	outb(failed ? 1 : 0, 0xf4);
	halt_forever();
}

static int __init kbench_main(void)
{
	kbench_read_selection();
	if (!kbench_selection[0])
		return 0;
	pr_info("kbench: start (selection \"%s\")\n", kbench_selection);
	int figures = 0, failed = kbench_check_selection();
	if (!kbench_self_check()) {
		pr_info("kbench: done, 0 figures, 1 failed\n");
		kbench_exit_vm(1);
	}
	kbench_ready = true;
	for (struct kbench_suite *s = kbench_suites; s; s = s->next) {
		if (!kbench_selected(s->name))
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
