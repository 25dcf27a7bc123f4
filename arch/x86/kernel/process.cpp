/*
 * The architecture's part of a task's life that does not depend on the register width: the
 * task record's FPU and thread-information words, duplicating a record at fork, the release of
 * a thread's resources at exit; the idle routines the idle loop calls, chosen once at start-up
 * ("idle="), and the routine that parks a CPU for good.
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <asm/syscall.h>
#include <asm/fpu/internal.h>
#include <quarn/sched/task.h>
#include <asm/io_bitmap.h>
#include <quarn/hw_breakpoint.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/printk.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/tick.h>
#include <quarn/jump_label.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/cpu.h>
#include <asm/msr.h>
#include <asm/msr-index.h>
#include <asm/apic.h>
#include <asm/mce.h>
#include <asm/tsc.h>
#include <asm/nospec-branch.h>
#include <asm/segment.h>
#include <asm/spec-ctrl.h>
#include <asm/topology.h>
#include <quarn/percpu.h>
#include <quarn/spinlock.h>
#include <quarn/preempt.h>
#include "cpu/cpu.h"

static_assert(offsetof(struct task_struct, thread_info) == 0, "thread_info leads the task record");
static_assert(offsetof(struct thread_info, flags) == offsetof(struct thread_info_words, flags) &&
		      offsetof(struct thread_info, status) == offsetof(struct thread_info_words, status),
	      "thread-information layout seen by the entry code");

extern unsigned long arch_task_struct_size;

struct fpu *task_fpu(struct task_struct *tsk)
{
	return &tsk->thread.fpu;
}

unsigned long *task_thread_flags(struct task_struct *tsk)
{
	return &tsk->thread_info.flags;
}

struct thread_info_words *task_thread_words(struct task_struct *task)
{
	return reinterpret_cast<struct thread_info_words *>(&task->thread_info);
}

/* The FPU register image is the record's end: records are allocated only as far as it reaches. */
unsigned long task_struct_fpu_state_offset(void)
{
	return offsetof(struct task_struct, thread.fpu.state);
}

/* Bytes of a task record actually in use (the FPU image is sized for this processor). */
unsigned long task_struct_size(void)
{
	unsigned long size = arch_task_struct_size;
	if (!size || size > sizeof(struct task_struct))
		size = sizeof(struct task_struct);
	return size;
}

int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src)
{
	memcpy(dst, src, task_struct_size());
	return fpu__copy(dst, src);
}

void exit_thread(struct task_struct *tsk)
{
	struct thread_struct *t = &tsk->thread;
	io_bitmap_exit(tsk);
	flush_ptrace_hw_breakpoint(tsk);
	fpu__drop(&t->fpu);
}

void release_thread(struct task_struct *dead_task)
{
	WARN_ON(dead_task->mm);
}

void arch_release_task_struct(struct task_struct *tsk)
{
}

/* --- idle routines ------------------------------------------------------------------------------ */

static void (*x86_idle)(void);

/* Idle halts clear CPU buffers first when that mitigation is on. */
static __always_inline void mds_idle_clear_cpu_buffers(void)
{
	if (static_branch_likely(&mds_idle_clear)) {
		static const u16 ds = __KERNEL_DS;
		__asm__ __volatile__("verw %[ds]" : : [ds] "m"(ds) : "cc");
	}
}

static __always_inline void __monitor(const void *eax, unsigned long ecx, unsigned long edx)
{
	__asm__ __volatile__("monitor" ::"a"(eax), "c"(ecx), "d"(edx));
}

/* STI's shadow covers MWAIT: no interrupt can slip in between. */
static __always_inline void __sti_mwait(unsigned long eax, unsigned long ecx)
{
	__asm__ __volatile__("sti; mwait" ::"a"(eax), "c"(ecx) : "memory");
}

static __always_inline void clflush(volatile void *p)
{
	__asm__ __volatile__("clflush %0" : "+m"(*(volatile char *)p));
}

/* The polling flag tells a waker that writing need-resched is enough; true if one is pending. */
static __always_inline bool current_set_polling_and_test(void)
{
	set_tsk_thread_flag(current, TIF_POLLING_NRFLAG);
	mb();
	return need_resched();
}

static __always_inline void __current_clr_polling(void)
{
	clear_tsk_thread_flag(current, TIF_POLLING_NRFLAG);
}
enum idle_boot_override boot_option_idle_override = IDLE_NO_OVERRIDE;

/* Halt until an interrupt: STI's one-instruction shadow makes enabling and halting one step. */
static __cpuidle void idle_safe_halt(void)
{
	mds_idle_clear_cpu_buffers();
	__asm__ __volatile__("sti; hlt" ::: "memory");
}

__cpuidle void default_idle(void)
{
	idle_safe_halt();
}

/*
 * Waits on the task's flag word with MONITOR/MWAIT: a remote write of need-resched ends the
 * wait without an interrupt, which the polling flag tells the waker.
 */
__cpuidle void mwait_idle(void)
{
	struct thread_info *ti = task_thread_info(current);

	if (!current_set_polling_and_test()) {
		if (this_cpu_has(X86_BUG_CLFLUSH_MONITOR)) {
			mb();
			clflush((void *)&ti->flags);
			mb();
		}
		__monitor((void *)&ti->flags, 0, 0);
		if (!need_resched()) {
			mds_idle_clear_cpu_buffers();
			__sti_mwait(0, 0);
		} else {
			local_irq_enable();
		}
	} else {
		local_irq_enable();
	}
	__current_clr_polling();
}

/*
 * AMD E400: with C1E on, the local APIC timer stops in halt, so the tick goes to the broadcast
 * device around each halt.
 */
__cpuidle void amd_e400_idle(void)
{
	/* Set after code patching: tested in the capability words directly. */
	if (!boot_cpu_has_bug(X86_BUG_AMD_APIC_C1E)) {
		default_idle();
		return;
	}
	tick_broadcast_enter();
	default_idle();
	local_irq_disable();
	tick_broadcast_exit();
	local_irq_enable();
}

/* Called by the idle loop with interrupts off; returns with them on. */
__cpuidle void arch_cpu_idle(void)
{
	x86_idle();
}

bool cpu_in_idle(unsigned long pc)
{
	return pc >= (unsigned long)__cpuidle_text_start && pc < (unsigned long)__cpuidle_text_end;
}

void select_idle_routine(const struct cpuinfo_x86 *c)
{
	if (boot_option_idle_override == IDLE_POLL && smp_num_siblings > 1)
		pr_warn_once("process: WARNING: polling idle and HT enabled, performance may degrade\n");
	if (x86_idle || boot_option_idle_override == IDLE_POLL)
		return;

	if (boot_cpu_has_bug(X86_BUG_AMD_E400)) {
		pr_info("process: using AMD E400 aware idle routine\n");
		x86_idle = amd_e400_idle;
	} else if (c->x86_vendor == X86_VENDOR_INTEL && cpu_has(c, X86_FEATURE_MWAIT) &&
		   !boot_cpu_has_bug(X86_BUG_MONITOR)) {
		pr_info("process: using mwait in idle threads\n");
		x86_idle = mwait_idle;
	} else {
		x86_idle = default_idle;
	}
}

bool xen_set_default_idle(void)
{
	bool ret = !!x86_idle;
	x86_idle = default_idle;
	return ret;
}

void amd_e400_c1e_apic_setup(void)
{
	if (boot_cpu_has_bug(X86_BUG_AMD_APIC_C1E)) {
		pr_info("process: Switch to broadcast mode on CPU%d\n", smp_processor_id());
		local_irq_disable();
		tick_broadcast_force();
		local_irq_enable();
	}
}

#define K8_INTP_C1E_ACTIVE_MASK 0x18000000

void arch_post_acpi_subsys_init(void)
{
	if (!boot_cpu_has_bug(X86_BUG_AMD_E400))
		return;
	/* C1E can be switched on by the firmware late: ask the interrupt-pending message register. */
	u32 lo = (u32)__rdmsr(MSR_K8_INT_PENDING_MSG);
	if (!(lo & K8_INTP_C1E_ACTIVE_MASK))
		return;
	set_cpu_bug(&boot_cpu_data, X86_BUG_AMD_APIC_C1E);
	if (!boot_cpu_has(X86_FEATURE_NONSTOP_TSC))
		mark_tsc_unstable("TSC halt in AMD C1E");
	pr_info("process: System has AMD C1E enabled\n");
}

static int __init idle_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "poll")) {
		pr_info("process: using polling idle threads\n");
		boot_option_idle_override = IDLE_POLL;
		cpu_idle_poll_ctrl(true);
	} else if (!strcmp(str, "halt")) {
		/* Plain HLT: C-states deeper than C1 are not used. */
		x86_idle = default_idle;
		boot_option_idle_override = IDLE_HALT;
	} else if (!strcmp(str, "nomwait")) {
		boot_option_idle_override = IDLE_NOMWAIT;
	} else {
		return -1;
	}
	return 0;
}
early_param("idle", idle_setup);

/* Parks this CPU for good: off line, local APIC off, caches written back where memory is encrypted. */
[[noreturn]] void stop_this_cpu(void *dummy)
{
	local_irq_disable();
	set_cpu_online((unsigned int)smp_processor_id(), false);
	disable_local_APIC();
	mcheck_cpu_clear(this_cpu_ptr(&cpu_info));
	if (boot_cpu_has(X86_FEATURE_SME))
		__asm__ __volatile__("wbinvd" ::: "memory");
	for (;;)
		native_halt();
}

/* --- speculation controls of a task ------------------------------------------------------------- */

/*
 * Speculative store bypass on AMD cores whose two threads share one LS_CFG register: the core
 * keeps SSB disabled while any of its threads runs a task that wants it so.
 */
struct ssb_state {
	struct ssb_state *shared_state;
	raw_spinlock_t lock;
	unsigned int disable_state;
	unsigned long local_state;
};

#define LSTATE_SSB 0
#define _TIF_SSBD    (1UL << TIF_SSBD)
#define _TIF_SPEC_IB (1UL << TIF_SPEC_IB)

static DEFINE_PER_CPU(struct ssb_state, ssb_state);

void speculative_store_bypass_ht_init(void)
{
	struct ssb_state *st = this_cpu_ptr(&ssb_state);
	unsigned int this_cpu = (unsigned int)smp_processor_id();
	unsigned int cpu;

	st->local_state = 0;
	/* A CPU coming back online kept its link. */
	if (st->shared_state)
		return;
	raw_spin_lock_init(&st->lock);
	for_each_cpu(cpu, topology_sibling_cpumask(this_cpu)) {
		if (cpu == this_cpu)
			continue;
		if (!per_cpu(ssb_state, cpu).shared_state)
			continue;
		st->shared_state = per_cpu(ssb_state, cpu).shared_state;
		return;
	}
	st->shared_state = st;
}

static void amd_set_core_ssb_state(unsigned long tifn)
{
	struct ssb_state *st = this_cpu_ptr(&ssb_state);
	u64 msr = x86_amd_ls_cfg_base;

	if (!boot_cpu_has(X86_FEATURE_ZEN)) {
		msr |= (tifn & _TIF_SSBD) ? x86_amd_ls_cfg_ssbd_mask : 0;
		wrmsrl(MSR_AMD64_LS_CFG, msr);
		return;
	}
	if (tifn & _TIF_SSBD) {
		/* Counted once per CPU, however often it is asked. */
		if (__test_and_set_bit(LSTATE_SSB, &st->local_state))
			return;
		msr |= x86_amd_ls_cfg_ssbd_mask;
		raw_spin_lock(&st->shared_state->lock);
		/* The first thread of the core to want it disabled writes the register. */
		if (!st->shared_state->disable_state)
			wrmsrl(MSR_AMD64_LS_CFG, msr);
		st->shared_state->disable_state++;
		raw_spin_unlock(&st->shared_state->lock);
	} else {
		if (!__test_and_clear_bit(LSTATE_SSB, &st->local_state))
			return;
		raw_spin_lock(&st->shared_state->lock);
		st->shared_state->disable_state--;
		if (!st->shared_state->disable_state)
			wrmsrl(MSR_AMD64_LS_CFG, msr);
		raw_spin_unlock(&st->shared_state->lock);
	}
}

static void amd_set_ssb_virt_state(unsigned long tifn)
{
	wrmsrl(MSR_AMD64_VIRT_SPEC_CTRL, (tifn & _TIF_SSBD) ? SPEC_CTRL_SSBD : 0);
}

/* Interrupts disabled; IA32_SPEC_CTRL is written only when a flag it carries changed. */
void __speculation_ctrl_update(unsigned long tifp, unsigned long tifn)
{
	unsigned long tif_diff = tifp ^ tifn;
	u64 msr = x86_spec_ctrl_base;
	bool updmsr = false;

	if (boot_cpu_has(X86_FEATURE_VIRT_SSBD)) {
		if (tif_diff & _TIF_SSBD)
			amd_set_ssb_virt_state(tifn);
	} else if (boot_cpu_has(X86_FEATURE_LS_CFG_SSBD)) {
		if (tif_diff & _TIF_SSBD)
			amd_set_core_ssb_state(tifn);
	} else if (boot_cpu_has(X86_FEATURE_SPEC_CTRL_SSBD) || boot_cpu_has(X86_FEATURE_AMD_SSBD)) {
		updmsr |= !!(tif_diff & _TIF_SSBD);
		msr |= (tifn & _TIF_SSBD) ? SPEC_CTRL_SSBD : 0;
	}

	if (static_branch_unlikely(&switch_to_cond_stibp)) {
		updmsr |= !!(tif_diff & _TIF_SPEC_IB);
		msr |= (tifn & _TIF_SPEC_IB) ? SPEC_CTRL_STIBP : 0;
	}

	if (updmsr)
		wrmsrl(MSR_IA32_SPEC_CTRL, msr);
}

unsigned long speculation_ctrl_update_tif(struct task_struct *tsk)
{
	if (test_and_clear_tsk_thread_flag(tsk, TIF_SPEC_FORCE_UPDATE)) {
		if (test_bit(PFA_SPEC_SSB_DISABLE, &tsk->atomic_flags))
			set_tsk_thread_flag(tsk, TIF_SSBD);
		else
			clear_tsk_thread_flag(tsk, TIF_SSBD);
		if (test_bit(PFA_SPEC_IB_DISABLE, &tsk->atomic_flags))
			set_tsk_thread_flag(tsk, TIF_SPEC_IB);
		else
			clear_tsk_thread_flag(tsk, TIF_SPEC_IB);
	}
	return READ_ONCE(*task_thread_flags(tsk));
}

/* Writes every applicable control, whatever the previous task had. */
void speculation_ctrl_update(unsigned long tif)
{
	unsigned long flags;

	local_irq_save(flags);
	__speculation_ctrl_update(~tif, tif);
	local_irq_restore(flags);
}

void speculation_ctrl_update_current(void)
{
	preempt_disable();
	speculation_ctrl_update(speculation_ctrl_update_tif(current));
	preempt_enable();
}

/* The context switch's part: the controls follow the incoming task when its flags differ. */
void speculation_ctrl_switch(struct task_struct *prev_p, struct task_struct *next_p)
{
	unsigned long tifp = READ_ONCE(*task_thread_flags(prev_p));
	unsigned long tifn = READ_ONCE(*task_thread_flags(next_p));
	const unsigned long force = 1UL << TIF_SPEC_FORCE_UPDATE;

	if (likely(!((tifp | tifn) & force))) {
		if ((tifp ^ tifn) & (_TIF_SSBD | _TIF_SPEC_IB))
			__speculation_ctrl_update(tifp, tifn);
		return;
	}
	speculation_ctrl_update_tif(prev_p);
	tifn = speculation_ctrl_update_tif(next_p);
	/* A refreshed task gets every control written, for a consistent state. */
	__speculation_ctrl_update(~tifn, tifn);
}
