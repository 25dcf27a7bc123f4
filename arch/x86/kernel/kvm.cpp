/*
 * KVM guest support: detection through the hypervisor CPUID leaves, and the paravirtual
 * services the host offers a guest: asynchronous page faults, steal time and the preempted
 * flag, PV end-of-interrupt, remote TLB flushes that skip preempted CPUs, IPIs to many CPUs in
 * one hypercall, sched-yield to a preempted target, halting spin-lock waiters with a kick, and
 * halt-poll control. Everything the host is asked goes through kvm_hw, so tests can run every
 * path on a machine without KVM.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/string.h>
#include <quarn/percpu.h>
#include <quarn/preempt.h>
#include <quarn/smp.h>
#include <quarn/cpumask.h>
#include <quarn/cpuhotplug.h>
#include <quarn/sched.h>
#include <quarn/swait.h>
#include <quarn/slab.h>
#include <quarn/notifier.h>
#include <quarn/reboot.h>
#include <quarn/rcupdate.h>
#include <quarn/nmi.h>
#include <quarn/jump_label.h>
#include <quarn/topology.h>
#include <asm/apic.h>
#include <asm/apicdef.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/hypervisor.h>
#include <asm/io_apic.h>
#include <asm/irq_vectors.h>
#include <asm/irqflags.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reboot.h>
#include <asm/smp.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <asm/x86_init.h>
#include <asm/kvm_para.h>
#include <asm/kvmclock.h>
#include "../../../kernel/locking/qspinlock_paravirt.h"
#include <quarn/mm.h>

/* Owned by the paravirtual operations and the scheduler's accounting. */
DECLARE_STATIC_KEY_FALSE(paravirt_steal_enabled);
DECLARE_STATIC_KEY_FALSE(paravirt_steal_rq_enabled);

int kvmapf = 1;
int steal_acc = 1;
int has_steal_clock;

static int __init parse_no_kvmapf(char *arg)
{
	kvmapf = 0;
	return 0;
}
early_param("no-kvmapf", parse_no_kvmapf);

static int __init parse_no_stealacc(char *arg)
{
	steal_acc = 0;
	return 0;
}
early_param("no-steal-acc", parse_no_stealacc);

DEFINE_PER_CPU(struct kvm_vcpu_pv_apf_data, apf_reason);
DEFINE_PER_CPU(struct kvm_steal_time, steal_time);
DEFINE_PER_CPU(unsigned long, kvm_apic_eoi);
static DEFINE_PER_CPU(cpumask_var_t, __pv_tlb_mask);

struct kvm_task_sleep_head async_pf_sleepers[KVM_TASK_SLEEP_HASHSIZE];

/* --- what the host is asked ------------------------------------------------------------- */

static void kvm_native_cpuid(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	cpuid(leaf, eax, ebx, ecx, edx);
}

static void kvm_native_wrmsr(u32 msr, u64 val)
{
	wrmsrl(msr, val);
}

static long kvm_native_hypercall(unsigned int nr, unsigned long a0, unsigned long a1, unsigned long a2,
				 unsigned long a3)
{
	return kvm_hypercall4(nr, a0, a1, a2, a3);
}

const struct kvm_guest_hw kvm_native_hw = {
	.cpuid = kvm_native_cpuid,
	.write_msr = kvm_native_wrmsr,
	.hypercall = kvm_native_hypercall,
};
const struct kvm_guest_hw *kvm_hw = &kvm_native_hw;

/* --- detection -------------------------------------------------------------------------- */

u32 kvm_cpuid_base = ~0u;

u32 kvm_cpuid_base_probe(const struct kvm_guest_hw *hw, bool hypervisor, int cpuid_level)
{
	if (cpuid_level < 0 || !hypervisor)
		return 0;

	for (u32 base = KVM_CPUID_SIGNATURE; base < KVM_CPUID_SEARCH_END; base += KVM_CPUID_SEARCH_STEP) {
		u32 eax, sig[3];
		hw->cpuid(base, &eax, &sig[0], &sig[1], &sig[2]);
		if (!memcmp(sig, KVM_SIGNATURE, sizeof(sig)))
			return base;
	}
	return 0;
}

u32 __kvm_cpuid_base(void)
{
	return kvm_cpuid_base_probe(kvm_hw, boot_cpu_has(X86_FEATURE_HYPERVISOR), boot_cpu_data.cpuid_level);
}

static u32 kvm_cpuid_base_cached(void)
{
	u32 base = READ_ONCE(kvm_cpuid_base);
	if (base == ~0u) {
		base = __kvm_cpuid_base();
		WRITE_ONCE(kvm_cpuid_base, base);
	}
	return base;
}

bool kvm_para_available(void)
{
	return kvm_cpuid_base_cached() != 0;
}

u32 kvm_detect(void)
{
	return kvm_cpuid_base_cached();
}

/*
 * Without a KVM base leaf there are no KVM features: asking leaf 0 + 1 would read the
 * processor's own signature word as feature bits.
 */
unsigned int kvm_arch_para_features(void)
{
	u32 base = kvm_cpuid_base_cached();
	if (!base)
		return 0;
	u32 eax, ebx, ecx, edx;
	kvm_hw->cpuid(base | KVM_CPUID_FEATURES, &eax, &ebx, &ecx, &edx);
	return eax;
}

unsigned int kvm_arch_para_hints(void)
{
	u32 base = kvm_cpuid_base_cached();
	if (!base)
		return 0;
	u32 eax, ebx, ecx, edx;
	kvm_hw->cpuid(base | KVM_CPUID_FEATURES, &eax, &ebx, &ecx, &edx);
	return edx;
}

/* Features that need the host to run our CPUs only part of the time. */
static bool kvm_dedicated_cpus(void)
{
	return kvm_para_has_hint(KVM_HINTS_REALTIME);
}

static bool pv_tlb_flush_supported(void)
{
	return kvm_para_has_feature(KVM_FEATURE_PV_TLB_FLUSH) && !kvm_dedicated_cpus() &&
	       kvm_para_has_feature(KVM_FEATURE_STEAL_TIME);
}

static bool pv_sched_yield_supported(void)
{
	return kvm_para_has_feature(KVM_FEATURE_PV_SCHED_YIELD) && !kvm_dedicated_cpus() &&
	       kvm_para_has_feature(KVM_FEATURE_STEAL_TIME);
}

/* --- simple operations ------------------------------------------------------------------ */

void kvm_io_delay(void) {}

unsigned long long kvm_steal_clock(int cpu)
{
	struct kvm_steal_time *src = &per_cpu(steal_time, cpu);
	u32 version;
	u64 steal;

	do {
		version = READ_ONCE(src->version);
		smp_rmb();
		steal = READ_ONCE(src->steal);
		smp_rmb();
	} while ((version & 1) || version != READ_ONCE(src->version));
	return steal;
}

extern "C" __visible bool __kvm_vcpu_is_preempted(long cpu)
{
	return READ_ONCE(per_cpu(steal_time, cpu).preempted) != 0;
}

/* Register-preserving entry for the preempted test's callee-save slot. */
__asm__(".pushsection .text\n"
	".globl __raw_callee_save___kvm_vcpu_is_preempted\n"
	".type __raw_callee_save___kvm_vcpu_is_preempted, @function\n"
	"__raw_callee_save___kvm_vcpu_is_preempted:\n\t"
	"pushq %rbp; movq %rsp, %rbp\n\t"
	"pushq %rcx; pushq %rdx; pushq %rsi; pushq %rdi\n\t"
	"pushq %r8; pushq %r9; pushq %r10; pushq %r11\n\t"
	"call __kvm_vcpu_is_preempted\n\t"
	"popq %r11; popq %r10; popq %r9; popq %r8\n\t"
	"popq %rdi; popq %rsi; popq %rdx; popq %rcx\n\t"
	"popq %rbp\n\t"
	"ret\n"
	".size __raw_callee_save___kvm_vcpu_is_preempted, . - __raw_callee_save___kvm_vcpu_is_preempted\n"
	".popsection");

/* --- remote TLB flush ------------------------------------------------------------------- */

void kvm_pv_tlb_mask_filter(const struct cpumask *mask, struct cpumask *out)
{
	unsigned int cpu;

	cpumask_copy(out, mask);
	for_each_cpu(cpu, mask) {
		struct kvm_steal_time *src = &per_cpu(steal_time, cpu);
		u8 state = READ_ONCE(src->preempted);
		/* The host flushes a preempted CPU's TLB when it runs it again. */
		if ((state & KVM_VCPU_PREEMPTED) &&
		    __atomic_compare_exchange_n(&src->preempted, &state, (u8)(state | KVM_VCPU_FLUSH_TLB),
						false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			__cpumask_clear_cpu(cpu, out);
	}
}

void kvm_flush_tlb_others(const struct cpumask *mask, const struct flush_tlb_info *info)
{
	struct cpumask *flushmask = this_cpu_read(__pv_tlb_mask);

	/* Until this CPU has its scratch mask (an arch initcall), every CPU is flushed natively. */
	if (!flushmask) {
		native_flush_tlb_others(mask, info);
		return;
	}
	kvm_pv_tlb_mask_filter(mask, flushmask);
	native_flush_tlb_others(flushmask, info);
}

/* --- IPIs by hypercall -------------------------------------------------------------------- */

constexpr unsigned int KVM_IPI_CLUSTER_SIZE = 128;

static void kvm_send_ipi_batch(unsigned __int128 bitmap, u32 min, int icr)
{
	long ret = kvm_hw->hypercall(KVM_HC_SEND_IPI, (unsigned long)bitmap, (unsigned long)(bitmap >> 64),
				     min, (unsigned long)icr);
	WARN_ONCE(ret < 0, "KVM: failed to send PV IPI: %ld", ret);
}

void kvm_send_ipi_mask_ids(const struct cpumask *mask, int vector, u32 (*apicid_of)(unsigned int cpu))
{
	if (cpumask_empty(mask))
		return;

	unsigned long flags;
	local_irq_save(flags);

	int icr = vector == NMI_VECTOR ? APIC_DM_NMI : vector;
	unsigned __int128 bitmap = 0;
	u32 min = 0, max = 0;
	unsigned int cpu;

	for_each_cpu(cpu, mask) {
		u32 id = apicid_of(cpu);
		if (!bitmap) {
			min = max = id;
		} else if (id < min && max - id < KVM_IPI_CLUSTER_SIZE) {
			bitmap <<= min - id;
			min = id;
		} else if (id >= min && id < min + KVM_IPI_CLUSTER_SIZE) {
			max = id > max ? id : max;
		} else {
			/* Outside the window that starts at min: send what we have and start over. */
			kvm_send_ipi_batch(bitmap, min, icr);
			min = max = id;
			bitmap = 0;
		}
		bitmap |= (unsigned __int128)1 << (id - min);
	}
	if (bitmap)
		kvm_send_ipi_batch(bitmap, min, icr);

	local_irq_restore(flags);
}

static u32 kvm_cpu_apicid(unsigned int cpu)
{
	return x86_cpu_to_apicid[cpu];
}

void kvm_send_ipi_mask(const struct cpumask *mask, int vector)
{
	kvm_send_ipi_mask_ids(mask, vector, kvm_cpu_apicid);
}

void kvm_send_ipi_mask_allbutself(const struct cpumask *mask, int vector)
{
	struct cpumask new_mask;

	cpumask_copy(&new_mask, mask);
	cpumask_clear_cpu(smp_processor_id(), &new_mask);
	kvm_send_ipi_mask(&new_mask, vector);
}

int kvm_yield_to_preempted(const struct cpumask *mask)
{
	unsigned int cpu;

	for_each_cpu(cpu, mask) {
		if (vcpu_is_preempted(cpu)) {
			kvm_hw->hypercall(KVM_HC_SCHED_YIELD, kvm_cpu_apicid(cpu), 0, 0, 0);
			return (int)cpu;
		}
	}
	return -1;
}

void kvm_smp_send_call_func_ipi(const struct cpumask *mask)
{
	native_send_call_func_ipi(mask);
	(void)kvm_yield_to_preempted(mask);
}

/* --- PV EOI --------------------------------------------------------------------------------- */

void kvm_guest_apic_eoi_write(u32 reg, u32 val)
{
	/* The host set the bit when it can complete this EOI itself: no exit needed. */
	unsigned long *eoi = this_cpu_ptr(&kvm_apic_eoi);
	if (__atomic_fetch_and(eoi, ~(1UL << KVM_PV_EOI_BIT), __ATOMIC_SEQ_CST) & (1UL << KVM_PV_EOI_BIT))
		return;
	apic->native_eoi_write(APIC_EOI, APIC_EOI_ACK);
}

/* --- spin locks ---------------------------------------------------------------------------- */

void kvm_kick_cpu(int cpu)
{
	kvm_hw->hypercall(KVM_HC_KICK_CPU, 0, kvm_cpu_apicid((unsigned int)cpu), 0, 0);
}

void kvm_wait(u8 *ptr, u8 val)
{
	if (in_nmi())
		return;

	unsigned long flags;
	local_irq_save(flags);
	if (READ_ONCE(*ptr) == val) {
		/*
		 * With interrupts enabled at entry, an interrupt handler may change the lock state and
		 * kick us: enable and halt atomically so that kick still ends the halt.
		 */
		if (arch_irqs_disabled_flags(flags))
			pv_ops.irq.halt();
		else
			pv_ops.irq.safe_halt();
	}
	local_irq_restore(flags);
}

static bool kvm_pv_spinlock_wanted(unsigned int possible)
{
	return kvm_para_has_feature(KVM_FEATURE_PV_UNHALT) && !kvm_dedicated_cpus() && possible > 1;
}

bool kvm_spinlock_setup(struct paravirt_patch_template *pv, unsigned int possible)
{
	if (!kvm_pv_spinlock_wanted(possible))
		return false;
	pv->lock.queued_spin_lock_slowpath = __pv_queued_spin_lock_slowpath;
	pv->lock.queued_spin_unlock.func = (void *)__raw_callee_save___pv_queued_spin_unlock;
	pv->lock.wait = kvm_wait;
	pv->lock.kick = kvm_kick_cpu;
	if (kvm_para_has_feature(KVM_FEATURE_STEAL_TIME))
		pv->lock.vcpu_is_preempted.func = (void *)__raw_callee_save___kvm_vcpu_is_preempted;
	return true;
}

static void __init kvm_spinlock_init(void)
{
	if (!kvm_pv_spinlock_wanted(num_possible_cpus()))
		return;
	__pv_init_lock_hash();
	(void)kvm_spinlock_setup(&pv_ops, num_possible_cpus());
}

/* --- asynchronous page faults ---------------------------------------------------------------- */

static struct kvm_task_sleep_node *_find_apf_task(struct kvm_task_sleep_head *b, u32 token)
{
	struct kvm_task_sleep_node *n;
	hlist_for_each_entry(n, &b->list, link) {
		if (n->token == token)
			return n;
	}
	return nullptr;
}

/* Caller holds the node's bucket lock; the waiter cannot leave before it is dropped. */
static void apf_task_wake_one_locked(struct kvm_task_sleep_node *n)
{
	lockdep_assert_held(&async_pf_sleepers[kvm_apf_hash(n->token)].lock);
	hlist_del_init(&n->link);
	if (n->placeholder) {
		kfree(n);
		return;
	}
	if (n->halted) {
		smp_send_reschedule(n->cpu);
	} else {
		smp_mb();
		if (swq_has_sleeper(&n->wq))
			swake_up_one(&n->wq);
	}
}

static void apf_task_wake_all(void)
{
	int cpu = smp_processor_id();

	for (unsigned int i = 0; i < KVM_TASK_SLEEP_HASHSIZE; i++) {
		struct kvm_task_sleep_head *b = &async_pf_sleepers[i];
		raw_spin_irqsave_guard g(&b->lock);
		struct kvm_task_sleep_node *n;
		struct hlist_node *tmp;
		hlist_for_each_entry_safe(n, tmp, &b->list, link) {
			if (n->cpu == cpu)
				apf_task_wake_one_locked(n);
		}
	}
}

/* Whether the host's page-ready notice has unlinked @n (checked under the bucket lock). */
static bool apf_node_woken(struct kvm_task_sleep_head *b, struct kvm_task_sleep_node *n)
{
	raw_spin_guard g(&b->lock);
	return hlist_unhashed(&n->link);
}

void kvm_async_pf_task_wait(u32 token, int interrupt_kernel)
{
	struct kvm_task_sleep_head *b = &async_pf_sleepers[kvm_apf_hash(token)];
	struct kvm_task_sleep_node n;
	DECLARE_SWAITQUEUE(wait);

	rcu_irq_enter();

	raw_spin_lock(&b->lock);
	struct kvm_task_sleep_node *e = _find_apf_task(b, token);
	if (e && e->placeholder) {
		/* The page became ready before we got here. */
		hlist_del_init(&e->link);
		raw_spin_unlock(&b->lock);
		kfree(e);
		rcu_irq_exit();
		return;
	}

	n.token = token;
	n.cpu = smp_processor_id();
	n.halted = is_idle_task(current) || interrupt_kernel;
	n.placeholder = false;
	init_swait_queue_head(&n.wq);
	hlist_add_head(&n.link, &b->list);
	raw_spin_unlock(&b->lock);

	for (;;) {
		if (!n.halted)
			prepare_to_swait_exclusive(&n.wq, &wait, TASK_UNINTERRUPTIBLE);
		if (apf_node_woken(b, &n))
			break;

		rcu_irq_exit();
		if (!n.halted) {
			local_irq_enable();
			schedule();
			local_irq_disable();
		} else {
			/* Clears CPU buffers first when that mitigation wants it, then STI; HLT. */
			pv_ops.irq.safe_halt();
			local_irq_disable();
		}
		rcu_irq_enter();
	}
	if (!n.halted)
		finish_swait(&n.wq, &wait);

	rcu_irq_exit();
}

void kvm_async_pf_task_wake(u32 token)
{
	if (token == KVM_APF_WAKE_ALL) {
		apf_task_wake_all();
		return;
	}

	struct kvm_task_sleep_head *b = &async_pf_sleepers[kvm_apf_hash(token)];
	for (;;) {
		raw_spin_irqsave_guard g(&b->lock);
		struct kvm_task_sleep_node *n = _find_apf_task(b, token);
		if (n) {
			apf_task_wake_one_locked(n);
			return;
		}
		/* The fault has not been handled yet: leave a placeholder for the waiter to find. */
		n = (struct kvm_task_sleep_node *)kzalloc(sizeof(*n), GFP_ATOMIC);
		if (n) {
			n->token = token;
			n->cpu = smp_processor_id();
			n->placeholder = true;
			init_swait_queue_head(&n->wq);
			hlist_add_head(&n->link, &b->list);
			return;
		}
		g.unlock();
		cpu_relax();
	}
}

u32 kvm_read_and_reset_pf_reason(void)
{
	struct kvm_vcpu_pv_apf_data *apf = this_cpu_ptr(&apf_reason);
	if (!apf->enabled)
		return 0;
	u32 reason = READ_ONCE(apf->reason);
	WRITE_ONCE(apf->reason, 0u);
	return reason;
}

extern "C" void do_async_page_fault(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	switch (kvm_read_and_reset_pf_reason()) {
	case KVM_PV_REASON_PAGE_NOT_PRESENT:
		kvm_async_pf_task_wait((u32)address, !user_mode(regs));
		break;
	case KVM_PV_REASON_PAGE_READY:
		rcu_irq_enter();
		kvm_async_pf_task_wake((u32)address);
		rcu_irq_exit();
		break;
	default:
		do_page_fault(regs, error_code, address);
		break;
	}
}

void __init kvm_apf_trap_init(void)
{
	update_intr_gate(X86_TRAP_PF, (const void *)async_page_fault);
}

/* --- per-CPU records ------------------------------------------------------------------------- */

static void kvm_register_steal_time(void)
{
	int cpu = smp_processor_id();
	struct kvm_steal_time *st = &per_cpu(steal_time, cpu);

	if (!has_steal_clock)
		return;
	u64 pa = slow_virt_to_phys(st);
	kvm_hw->write_msr(MSR_KVM_STEAL_TIME, pa | KVM_MSR_ENABLED);
	pr_info("kvm-stealtime: cpu %d, msr %llx\n", cpu, (unsigned long long)pa);
}

void kvm_guest_cpu_init(void)
{
	if (kvm_para_has_feature(KVM_FEATURE_ASYNC_PF) && kvmapf) {
		struct kvm_vcpu_pv_apf_data *apf = this_cpu_ptr(&apf_reason);
		u64 pa = slow_virt_to_phys(apf) | KVM_ASYNC_PF_ENABLED;
		if (kvm_para_has_feature(KVM_FEATURE_ASYNC_PF_VMEXIT))
			pa |= KVM_ASYNC_PF_DELIVERY_AS_PF_VMEXIT;
		kvm_hw->write_msr(MSR_KVM_ASYNC_PF_EN, pa);
		apf->enabled = 1;
		pr_info("setup async PF for cpu %d\n", smp_processor_id());
	}

	if (kvm_para_has_feature(KVM_FEATURE_PV_EOI)) {
		unsigned long *eoi = this_cpu_ptr(&kvm_apic_eoi);
		WRITE_ONCE(*eoi, 0UL);
		kvm_hw->write_msr(MSR_KVM_PV_EOI_EN, slow_virt_to_phys(eoi) | KVM_PV_EOI_ENABLED);
	}

	kvm_register_steal_time();
}

void kvm_guest_cpu_offline(bool shutdown)
{
	if (has_steal_clock)
		kvm_hw->write_msr(MSR_KVM_STEAL_TIME, 0);
	if (kvm_para_has_feature(KVM_FEATURE_PV_EOI))
		kvm_hw->write_msr(MSR_KVM_PV_EOI_EN, 0);

	struct kvm_vcpu_pv_apf_data *apf = this_cpu_ptr(&apf_reason);
	if (apf->enabled) {
		kvm_hw->write_msr(MSR_KVM_ASYNC_PF_EN, 0);
		apf->enabled = 0;
		pr_info("disable async PF for cpu %d\n", smp_processor_id());
	}
	if (!shutdown)
		apf_task_wake_all();
	kvmclock_disable();
}

int kvm_cpu_online(unsigned int cpu)
{
	unsigned long flags;
	local_irq_save(flags);
	kvm_guest_cpu_init();
	local_irq_restore(flags);
	return 0;
}

int kvm_cpu_down_prepare(unsigned int cpu)
{
	unsigned long flags;
	local_irq_save(flags);
	kvm_guest_cpu_offline(false);
	local_irq_restore(flags);
	return 0;
}

int kvm_suspend(void)
{
	kvm_guest_cpu_offline(false);
	return 0;
}

void kvm_resume(void)
{
	unsigned long flags;
	local_irq_save(flags);
	kvm_guest_cpu_init();
	local_irq_restore(flags);
}

static void kvm_pv_guest_cpu_reboot(void *unused)
{
	kvm_guest_cpu_offline(true);
}

int kvm_pv_reboot_notify(struct notifier_block *nb, unsigned long code, void *unused)
{
	if (code == SYS_RESTART)
		on_each_cpu(kvm_pv_guest_cpu_reboot, nullptr, 1);
	return NOTIFY_DONE;
}

static struct notifier_block kvm_pv_reboot_nb = {
	.notifier_call = kvm_pv_reboot_notify,
};

void kvm_crash_shutdown(struct pt_regs *regs)
{
	kvm_guest_cpu_offline(true);
	native_machine_crash_shutdown(regs);
}

/* --- SMP hooks ------------------------------------------------------------------------------- */

void __init kvm_smp_prepare_boot_cpu(void)
{
	/* Memory encryption is not supported here, so the shared records need no remapping. */
	kvm_guest_cpu_init();
	native_smp_prepare_boot_cpu();
	kvm_spinlock_init();
}

void __init kvm_smp_prepare_cpus(unsigned int max_cpus)
{
	native_smp_prepare_cpus(max_cpus);
	/* Dedicated CPUs are never preempted: the queued lock beats a test-and-set lock. */
	if (kvm_dedicated_cpus())
		WRITE_ONCE(virt_spin_lock_key, false);
}

/* --- halt polling ------------------------------------------------------------------------------ */

static void kvm_disable_host_haltpoll(void *unused)
{
	kvm_hw->write_msr(MSR_KVM_POLL_CONTROL, 0);
}

static void kvm_enable_host_haltpoll(void *unused)
{
	kvm_hw->write_msr(MSR_KVM_POLL_CONTROL, 1);
}

void arch_haltpoll_enable(unsigned int cpu)
{
	if (!kvm_para_has_feature(KVM_FEATURE_POLL_CONTROL)) {
		pr_err_once("kvm: host does not support poll control\n");
		pr_err_once("kvm: host upgrade recommended\n");
		return;
	}
	/* The guest polls now: the host must not poll as well. */
	(void)smp_call_function_single((int)cpu, kvm_disable_host_haltpoll, nullptr, 1);
}

void arch_haltpoll_disable(unsigned int cpu)
{
	if (!kvm_para_has_feature(KVM_FEATURE_POLL_CONTROL))
		return;
	(void)smp_call_function_single((int)cpu, kvm_enable_host_haltpoll, nullptr, 1);
}

/* --- platform set-up ------------------------------------------------------------------------- */

void kvm_guest_install_ops(struct paravirt_patch_template *pv, struct smp_ops *smp,
			   struct x86_init_irqs *irqs)
{
	if (kvm_para_has_feature(KVM_FEATURE_NOP_IO_DELAY))
		pv->cpu.io_delay = kvm_io_delay;

	if (kvm_para_has_feature(KVM_FEATURE_ASYNC_PF))
		irqs->trap_init = kvm_apf_trap_init;

	if (kvm_para_has_feature(KVM_FEATURE_STEAL_TIME)) {
		has_steal_clock = 1;
		pv->time.steal_clock = kvm_steal_clock;
	}

	if (pv_tlb_flush_supported()) {
		pv->mmu.flush_tlb_others = kvm_flush_tlb_others;
		pv->mmu.tlb_remove_table = tlb_remove_table;
	}

	smp->smp_prepare_cpus = kvm_smp_prepare_cpus;
	smp->smp_prepare_boot_cpu = kvm_smp_prepare_boot_cpu;
	if (pv_sched_yield_supported()) {
		smp->send_call_func_ipi = kvm_smp_send_call_func_ipi;
		pr_info("KVM setup pv sched yield\n");
	}
}

void __init kvm_guest_init(void)
{
	pv_info.name = "KVM";

	no_timer_check = 1;
	(void)register_reboot_notifier(&kvm_pv_reboot_nb);

	for (unsigned int i = 0; i < KVM_TASK_SLEEP_HASHSIZE; i++) {
		raw_spin_lock_init(&async_pf_sleepers[i].lock);
		INIT_HLIST_HEAD(&async_pf_sleepers[i].list);
	}

	kvm_guest_install_ops(&pv_ops, &smp_ops, &x86_init.irqs);

	if (kvm_para_has_feature(KVM_FEATURE_PV_EOI))
		apic_set_eoi_write(kvm_guest_apic_eoi_write);

	if (cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "x86/kvm:online", kvm_cpu_online,
				      kvm_cpu_down_prepare) < 0)
		pr_err("kvm_guest: Failed to install cpu hotplug callbacks\n");

	machine_ops.crash_shutdown = kvm_crash_shutdown;

	/* An overcommitted host stops virtual CPUs for long enough to look like hard lockups. */
	hardlockup_detector_disable();
}

void kvm_apic_init(void)
{
	if (!kvm_para_has_feature(KVM_FEATURE_PV_SEND_IPI))
		return;
	apic->send_IPI_mask = kvm_send_ipi_mask;
	apic->send_IPI_mask_allbutself = kvm_send_ipi_mask_allbutself;
	pr_info("KVM setup pv IPIs\n");
}

void __init kvm_init_platform(void)
{
	kvmclock_init();
	x86_platform.apic_post_init = kvm_apic_init;
}

const struct hypervisor_x86 x86_hyper_kvm = {
	.name = "KVM",
	.detect = kvm_detect,
	.type = X86_HYPER_KVM,
	.init = {
		.init_platform = kvm_init_platform,
		.guest_late_init = kvm_guest_init,
		.x2apic_available = kvm_para_available,
		.init_mem_mapping = nullptr,
		.init_after_bootmem = nullptr,
	},
	.runtime = { .pin_vcpu = nullptr },
	.ignore_nopv = false,
};

/* --- initcalls ------------------------------------------------------------------------------- */

static int __init kvm_setup_pv_tlb_flush(void)
{
	if (!pv_tlb_flush_supported())
		return 0;

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		/* A CPU left without a scratch mask keeps flushing every target natively. */
		if (!zalloc_cpumask_var_node(&per_cpu(__pv_tlb_mask, cpu), GFP_KERNEL, cpu_to_node((int)cpu)))
			return 0;
	}
	pr_info("KVM setup pv remote TLB flush\n");
	return 0;
}
arch_initcall(kvm_setup_pv_tlb_flush);

static int __init activate_jump_labels(void)
{
	if (has_steal_clock) {
		static_key_slow_inc(&paravirt_steal_enabled.key);
		if (steal_acc)
			static_key_slow_inc(&paravirt_steal_rq_enabled.key);
	}
	return 0;
}
arch_initcall(activate_jump_labels);
