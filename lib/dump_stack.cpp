/*
 * dump_stack and the NMI back-trace request: a one-line identification of CPU, task and build,
 * then the call stack, serialised so that dumps from two CPUs never interleave.
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/panic.h>
#include <quarn/percpu.h>
#include <quarn/atomic.h>
#include <quarn/bitops.h>
#include <quarn/cpumask.h>
#include <quarn/delay.h>
#include <asm/irqflags.h>
#include <asm/stacktrace.h>
#include <generated/compile.h>
#include <quarn/kexec.h>
#include <quarn/nmi.h>

extern "C" const char quarn_release[];
static const char kernel_version[] = "#" QUARN_VERSION_NUMBER " SMP " QUARN_BUILD_DATE;

static char dump_stack_arch_desc_str[128];

void dump_stack_set_arch_desc(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
	va_end(args);
}

void dump_stack_print_info(const char *log_lvl)
{
	printk("%sCPU: %d PID: %d Comm: %.20s %s%s %s %.*s\n", log_lvl, raw_smp_processor_id(),
	       current->pid, current->comm, kexec_crash_loaded() ? "Kdump: loaded " : "",
	       print_tainted(), quarn_release, (int)strcspn(kernel_version, " "), kernel_version);
	if (dump_stack_arch_desc_str[0] != '\0')
		printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);
}

/* -1 when free, else the CPU that is dumping (which may nest). */
static atomic_t dump_lock = ATOMIC_INIT(-1);

extern "C" void dump_stack(void)
{
	unsigned long flags;
	bool was_locked;

retry:
	local_irq_save(flags);
	{
		int cpu = smp_processor_id();
		int old = atomic_cmpxchg(&dump_lock, -1, cpu);
		if (old == -1) {
			was_locked = false;
		} else if (old == cpu) {
			was_locked = true;
		} else {
			local_irq_restore(flags);
			while (atomic_read(&dump_lock) != -1)
				cpu_relax();
			goto retry;
		}
	}

	dump_stack_print_info(KERN_DEFAULT);
	show_stack(nullptr, nullptr);

	if (!was_locked)
		atomic_set(&dump_lock, -1);
	local_irq_restore(flags);
}

/* --- back traces of other CPUs ------------------------------------------------------------ */

static struct cpumask backtrace_mask;
static unsigned long backtrace_flag;

void nmi_trigger_cpumask_backtrace(const struct cpumask *mask, bool exclude_self,
				   void (*raise)(struct cpumask *mask))
{
	int this_cpu = smp_processor_id();

	/* One request at a time: a second one while the first runs does nothing. */
	if (test_and_set_bit(0, &backtrace_flag))
		return;

	memcpy(cpumask_bits(&backtrace_mask), cpumask_bits(mask),
	       BITS_TO_LONGS(nr_cpu_ids) * sizeof(long));
	if (exclude_self)
		clear_bit(this_cpu, cpumask_bits(&backtrace_mask));

	/* This CPU answers directly rather than by NMI. */
	if (test_bit(this_cpu, cpumask_bits(&backtrace_mask)))
		nmi_cpu_backtrace(nullptr);

	if (!bitmap_empty(cpumask_bits(&backtrace_mask), nr_cpu_ids)) {
		pr_info("Sending NMI from CPU %d to CPUs %*pbl:\n", this_cpu,
			(int)nr_cpu_ids, cpumask_bits(&backtrace_mask));
		raise(&backtrace_mask);
	}

	/* Wait up to 10 seconds for every CPU to answer. */
	for (int i = 0; i < 10 * 1000; i++) {
		if (bitmap_empty(cpumask_bits(&backtrace_mask), nr_cpu_ids))
			break;
		mdelay(1);
		touch_softlockup_watchdog();
	}

	/* NMI output went to the per-CPU buffers. */
	printk_safe_flush();
	clear_bit_unlock(0, &backtrace_flag);
}

bool nmi_cpu_backtrace(struct pt_regs *regs)
{
	int cpu = smp_processor_id();

	if (!test_bit(cpu, cpumask_bits(&backtrace_mask)))
		return false;
	if (regs && cpu_in_idle(regs->ip)) {
		pr_warn("NMI backtrace for cpu %d skipped: idling at %pS\n", cpu, (void *)regs->ip);
	} else {
		pr_warn("NMI backtrace for cpu %d\n", cpu);
		if (regs)
			show_regs(regs);
		else
			dump_stack();
	}
	clear_bit(cpu, cpumask_bits(&backtrace_mask));
	return true;
}
