/*
 * MSR helpers: fault-protected access through the paravirtual table, single-bit changes, the
 * per-CPU request callbacks and the trace hooks. Requests for a chosen CPU run locally while
 * the boot CPU is the only one.
 */
#include <quarn/kernel.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/paravirt.h>
#include <quarn/smp.h>

int rdmsr_safe(unsigned int msr, u32 *low, u32 *high)
{
	int err;
	u64 v = paravirt_read_msr_safe(msr, &err);
	*low = (u32)v;
	*high = (u32)(v >> 32);
	return err;
}

int wrmsr_safe(unsigned int msr, u32 low, u32 high)
{
	return paravirt_write_msr_safe(msr, low, high);
}

int rdmsrl_safe(u32 msr, u64 *val)
{
	int err;
	*val = paravirt_read_msr_safe(msr, &err);
	return err;
}

int wrmsrl_safe(u32 msr, u64 val)
{
	return paravirt_write_msr_safe(msr, (u32)val, (u32)(val >> 32));
}

int msr_read(u32 msr, struct msr *m)
{
	u64 val;
	int err = rdmsrl_safe(msr, &val);
	if (!err)
		m->q = val;
	return err;
}

int msr_write(u32 msr, struct msr *m)
{
	return wrmsrl_safe(msr, m->q);
}

/* 1 when the bit changed, 0 when it already had the value, else the access's error. */
static int __flip_bit(u32 msr, u8 bit, bool set)
{
	struct msr m, m1;

	if (bit > 63)
		return -EINVAL;

	int err = msr_read(msr, &m);
	if (err)
		return err;

	m1 = m;
	if (set)
		m1.q |= 1ULL << bit;
	else
		m1.q &= ~(1ULL << bit);
	if (m1.q == m.q)
		return 0;

	err = msr_write(msr, &m1);
	return err ? err : 1;
}

int msr_set_bit(u32 msr, u8 bit)
{
	return __flip_bit(msr, bit, true);
}

int msr_clear_bit(u32 msr, u8 bit)
{
	return __flip_bit(msr, bit, false);
}

/* --- requests for a chosen CPU --------------------------------------------------------- */

static void __rdmsr_on_cpu(void *info)
{
	struct msr_info *rv = (struct msr_info *)info;
	struct msr *reg = rv->msrs ? &rv->msrs[smp_processor_id()] : &rv->reg;
	reg->q = __rdmsr(rv->msr_no);
}

static void __wrmsr_on_cpu(void *info)
{
	struct msr_info *rv = (struct msr_info *)info;
	struct msr *reg = rv->msrs ? &rv->msrs[smp_processor_id()] : &rv->reg;
	__wrmsr(rv->msr_no, reg->l, reg->h);
}

static void __rdmsr_safe_on_cpu(void *info)
{
	struct msr_info *rv = (struct msr_info *)info;
	rv->err = rdmsr_safe(rv->msr_no, &rv->reg.l, &rv->reg.h);
}

static void __wrmsr_safe_on_cpu(void *info)
{
	struct msr_info *rv = (struct msr_info *)info;
	rv->err = wrmsr_safe(rv->msr_no, rv->reg.l, rv->reg.h);
}

static void __rdmsr_safe_regs_on_cpu(void *info)
{
	struct msr_regs_info *rv = (struct msr_regs_info *)info;
	rv->err = rdmsr_safe_regs(rv->regs);
}

static void __wrmsr_safe_regs_on_cpu(void *info)
{
	struct msr_regs_info *rv = (struct msr_regs_info *)info;
	rv->err = wrmsr_safe_regs(rv->regs);
}

int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	struct msr_info rv = {};
	rv.msr_no = msr_no;
	int err = smp_call_function_single(cpu, __rdmsr_on_cpu, &rv, 1);
	*l = rv.reg.l;
	*h = rv.reg.h;
	return err;
}

int rdmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 *q)
{
	struct msr_info rv = {};
	rv.msr_no = msr_no;
	int err = smp_call_function_single(cpu, __rdmsr_on_cpu, &rv, 1);
	*q = rv.reg.q;
	return err;
}

int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	struct msr_info rv = {};
	rv.msr_no = msr_no;
	rv.reg.l = l;
	rv.reg.h = h;
	return smp_call_function_single(cpu, __wrmsr_on_cpu, &rv, 1);
}

int wrmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 q)
{
	struct msr_info rv = {};
	rv.msr_no = msr_no;
	rv.reg.q = q;
	return smp_call_function_single(cpu, __wrmsr_on_cpu, &rv, 1);
}

/*
 * The request waits for the target: it is the waiting form of the same cross-CPU call.
 */
int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	struct msr_info rv = {};
	rv.msr_no = msr_no;
	int err = smp_call_function_single(cpu, __rdmsr_safe_on_cpu, &rv, 1);
	if (err) {
		*l = *h = 0;
		return err;
	}
	*l = rv.reg.l;
	*h = rv.reg.h;
	return rv.err;
}

int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 *q)
{
	u32 low, high;
	int err = rdmsr_safe_on_cpu(cpu, msr_no, &low, &high);
	*q = (u64)high << 32 | low;
	return err;
}

int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	struct msr_info rv = {};
	rv.msr_no = msr_no;
	rv.reg.l = l;
	rv.reg.h = h;
	int err = smp_call_function_single(cpu, __wrmsr_safe_on_cpu, &rv, 1);
	return err ? err : rv.err;
}

int wrmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 q)
{
	return wrmsr_safe_on_cpu(cpu, msr_no, (u32)q, (u32)(q >> 32));
}

int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8])
{
	struct msr_regs_info rv = { regs, -EIO };
	int err = smp_call_function_single(cpu, __rdmsr_safe_regs_on_cpu, &rv, 1);
	return err ? err : rv.err;
}

int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8])
{
	struct msr_regs_info rv = { regs, -EIO };
	int err = smp_call_function_single(cpu, __wrmsr_safe_regs_on_cpu, &rv, 1);
	return err ? err : rv.err;
}

/* Each CPU of the mask handles its own element; the caller's CPU runs it directly. */
static void __rwmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs,
			    void (*msr_func)(void *info))
{
	struct msr_info rv = {};
	rv.msr_no = msr_no;
	rv.msrs = msrs;

	unsigned long flags;
	local_irq_save(flags);
	int this_cpu = smp_processor_id();
	if (cpumask_test_cpu(this_cpu, mask))
		msr_func(&rv);
	local_irq_restore(flags);

	/* Other CPUs are reached through cross-CPU calls once they run. */
	int cpu;
	for_each_cpu(cpu, mask)
		if (cpu != this_cpu)
			(void)smp_call_function_single(cpu, msr_func, &rv, 1);
}

void rdmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs)
{
	__rwmsr_on_cpus(mask, msr_no, msrs, __rdmsr_on_cpu);
}

void wrmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs)
{
	__rwmsr_on_cpus(mask, msr_no, msrs, __wrmsr_on_cpu);
}

/* --- trace hooks ----------------------------------------------------------------------- */

/* The MSR trace events have no probes attached: there is no tracing core. */
void do_trace_read_msr(unsigned int msr, u64 val, int failed)
{
}

void do_trace_write_msr(unsigned int msr, u64 val, int failed)
{
}

void do_trace_rdpmc(unsigned int msr, u64 val, int failed)
{
}
