/*
 * KVM guest support and the paravirtual clock, on a machine without KVM: the real detection
 * must find nothing and leave every native operation in place, while the KVM paths run against
 * made-up CPUID answers, recorded MSR writes and hypercalls, and time records the test fills.
 */
#include <quarn/ktest.h>
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include <quarn/percpu.h>
#include <quarn/smp.h>
#include <quarn/cpumask.h>
#include <quarn/sched.h>
#include <quarn/kthread.h>
#include <quarn/clocksource.h>
#include <quarn/time64.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <asm/apic.h>
#include <asm/apicdef.h>
#include <asm/hypervisor.h>
#include <asm/irqflags.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/smp.h>
#include <asm/traps.h>
#include <asm/x86_init.h>
#include <asm/kvm_para.h>
#include <asm/kvmclock.h>
#include <asm/pvclock.h>
#include <asm/paravirt.h>

/* Sleep a tick at a time until cond holds or about ten seconds passed. */
#define KVM_WAIT_FOR(cond)                                                                         \
	({                                                                                         \
		for (int __i = 0; __i < 2500 && !(cond); __i++)                                    \
			schedule_timeout_uninterruptible(1);                                       \
		(cond);                                                                            \
	})

/* --- a made-up hypervisor: CPUID answers, recorded MSR writes and hypercalls --------------- */

static struct {
	u32 sig_leaf;     /* where the signature sits; 0 = nowhere */
	char sig[12];
	u32 features, hints;
	unsigned int leaves_asked;
	u32 last_leaf;
	struct { u32 msr; u64 val; } msrs[16];
	unsigned int nr_msrs;
	struct { unsigned int nr; unsigned long a0, a1, a2, a3; } calls[16];
	unsigned int nr_calls;
	long call_result;
} fake;

static void fake_cpuid(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	fake.leaves_asked++;
	fake.last_leaf = leaf;
	*eax = *ebx = *ecx = *edx = 0;
	if (fake.sig_leaf && leaf == fake.sig_leaf) {
		memcpy(ebx, &fake.sig[0], 4);
		memcpy(ecx, &fake.sig[4], 4);
		memcpy(edx, &fake.sig[8], 4);
	} else if (fake.sig_leaf && leaf == (fake.sig_leaf | KVM_CPUID_FEATURES)) {
		*eax = fake.features;
		*edx = fake.hints;
	}
}

static void fake_wrmsr(u32 msr, u64 val)
{
	if (fake.nr_msrs < ARRAY_SIZE(fake.msrs))
		fake.msrs[fake.nr_msrs] = { msr, val };
	fake.nr_msrs++;
}

static long fake_hypercall(unsigned int nr, unsigned long a0, unsigned long a1, unsigned long a2,
			   unsigned long a3)
{
	if (fake.nr_calls < ARRAY_SIZE(fake.calls))
		fake.calls[fake.nr_calls] = { nr, a0, a1, a2, a3 };
	fake.nr_calls++;
	return fake.call_result;
}

static const struct kvm_guest_hw fake_hw = { fake_cpuid, fake_wrmsr, fake_hypercall };

/* Installs the made-up KVM with @features and @hints; the destructor puts the real one back. */
class fake_kvm {
public:
	fake_kvm(u32 features, u32 hints) : saved_base_(kvm_cpuid_base), saved_hw_(kvm_hw)
	{
		memset(&fake, 0, sizeof(fake));
		fake.sig_leaf = KVM_CPUID_SIGNATURE;
		memcpy(fake.sig, KVM_SIGNATURE, 12);
		fake.features = features;
		fake.hints = hints;
		kvm_hw = &fake_hw;
		kvm_cpuid_base = KVM_CPUID_SIGNATURE;
	}
	~fake_kvm()
	{
		kvm_cpuid_base = saved_base_;
		kvm_hw = saved_hw_;
	}
	fake_kvm(const fake_kvm &) = delete;
	fake_kvm &operator=(const fake_kvm &) = delete;
private:
	u32 saved_base_;
	const struct kvm_guest_hw *saved_hw_;
};

#define F(bit) (1u << (bit))

/* --- detection ------------------------------------------------------------------------------ */

static void kvm_signature_search(struct ktest *t)
{
	static const struct {
		bool hypervisor;
		int level;
		u32 sig_leaf;
		const char *sig; /* 12 bytes */
		u32 want;
	} cases[] = {
		{ true, 0xd, 0x40000000, "KVMKVMKVM\0\0\0", 0x40000000 },
		/* Another hypervisor's leaves first (as under Hyper-V emulation): found further up. */
		{ true, 0xd, 0x40000100, "KVMKVMKVM\0\0\0", 0x40000100 },
		{ true, 0xd, 0x4000ff00, "KVMKVMKVM\0\0\0", 0x4000ff00 },
		{ true, 0xd, 0x40010000, "KVMKVMKVM\0\0\0", 0 },
		{ true, 0xd, 0x40000000, "KVMKVMKVMKVM", 0 },
		{ true, 0xd, 0x40000000, "TCGTCGTCGTCG", 0 },
		{ true, 0xd, 0x40000000, "KVMKVMKVM\0\0\1", 0 },
		{ false, 0xd, 0x40000000, "KVMKVMKVM\0\0\0", 0 },
		{ true, -1, 0x40000000, "KVMKVMKVM\0\0\0", 0 },
	};

	for (const auto &c : cases) {
		memset(&fake, 0, sizeof(fake));
		fake.sig_leaf = c.sig_leaf;
		memcpy(fake.sig, c.sig, 12);
		KEXPECT_EQ(t, kvm_cpuid_base_probe(&fake_hw, c.hypervisor, c.level), c.want);
		/* A failed search looks at every leaf of the range exactly once. */
		if (!c.want && c.hypervisor && c.level >= 0)
			KEXPECT_EQ(t, fake.leaves_asked, 256u);
	}
}

/* Under TCG there is no KVM: detection says so and nothing KVM-specific was installed. */
static void kvm_absent_under_tcg(struct ktest *t)
{
	KEXPECT_EQ(t, kvm_detect(), 0u);
	KEXPECT_FALSE(t, kvm_para_available());
	KEXPECT_EQ(t, kvm_cpuid_base, 0u);
	/* No base leaf means no features, not the processor's leaf-1 signature word. */
	KEXPECT_EQ(t, kvm_arch_para_features(), 0u);
	KEXPECT_EQ(t, kvm_arch_para_hints(), 0u);
	KEXPECT_NE(t, (int)x86_hyper_type, (int)X86_HYPER_KVM);

	KEXPECT_STREQ(t, x86_hyper_kvm.name, "KVM");
	KEXPECT_TRUE(t, x86_hyper_kvm.detect == kvm_detect);
	KEXPECT_EQ(t, (int)x86_hyper_kvm.type, (int)X86_HYPER_KVM);
	KEXPECT_TRUE(t, x86_hyper_kvm.init.init_platform == kvm_init_platform);
	KEXPECT_TRUE(t, x86_hyper_kvm.init.guest_late_init == kvm_guest_init);
	KEXPECT_FALSE(t, x86_hyper_kvm.init.x2apic_available());

	KEXPECT_NE(t, pv_info.name, "KVM");
	KEXPECT_TRUE(t, pv_ops.cpu.io_delay != kvm_io_delay);
	KEXPECT_TRUE(t, pv_ops.time.steal_clock != kvm_steal_clock);
	KEXPECT_TRUE(t, pv_ops.time.sched_clock != kvm_sched_clock_read);
	KEXPECT_TRUE(t, pv_ops.mmu.flush_tlb_others != kvm_flush_tlb_others);
	KEXPECT_TRUE(t, pv_ops.lock.wait != kvm_wait);
	KEXPECT_TRUE(t, smp_ops.smp_prepare_cpus != kvm_smp_prepare_cpus);
	KEXPECT_TRUE(t, smp_ops.send_call_func_ipi != kvm_smp_send_call_func_ipi);
	KEXPECT_TRUE(t, x86_platform.apic_post_init != kvm_apic_init);
	KEXPECT_TRUE(t, apic->send_IPI_mask != kvm_send_ipi_mask);
	KEXPECT_TRUE(t, x86_init.irqs.trap_init != kvm_apf_trap_init);
	KEXPECT_EQ(t, has_steal_clock, 0);

	/* kvmclock never started: no record handed out, the clock source unregistered. */
	KEXPECT_EQ(t, per_cpu(hv_clock_per_cpu, 0), nullptr);
	KEXPECT_TRUE(t, list_empty(&kvm_clock.list));
	KEXPECT_EQ(t, kvm_clock.archdata.vclock_mode, 0);
	KEXPECT_EQ(t, hvclock_mem, nullptr);
	KEXPECT_EQ(t, msr_kvm_system_time, MSR_KVM_SYSTEM_TIME);

	/* No option given on this boot. */
	KEXPECT_EQ(t, kvmapf, 1);
	KEXPECT_EQ(t, steal_acc, 1);
	KEXPECT_EQ(t, kvmclock, 1);
	KEXPECT_EQ(t, kvmclock_vsyscall, 1);
}

static void kvm_features_from_base_leaf(struct ktest *t)
{
	{
		fake_kvm kvm(F(KVM_FEATURE_STEAL_TIME) | F(KVM_FEATURE_PV_EOI), F(KVM_HINTS_REALTIME));
		KEXPECT_TRUE(t, kvm_para_available());
		KEXPECT_EQ(t, kvm_arch_para_features(), F(KVM_FEATURE_STEAL_TIME) | F(KVM_FEATURE_PV_EOI));
		KEXPECT_EQ(t, fake.last_leaf, 0x40000001u);
		KEXPECT_EQ(t, kvm_arch_para_hints(), F(KVM_HINTS_REALTIME));
		KEXPECT_TRUE(t, kvm_para_has_feature(KVM_FEATURE_PV_EOI));
		KEXPECT_FALSE(t, kvm_para_has_feature(KVM_FEATURE_ASYNC_PF));

		/* A base found higher up has its features one leaf above it. */
		fake.sig_leaf = 0x40000100;
		kvm_cpuid_base = 0x40000100;
		KEXPECT_EQ(t, kvm_arch_para_features(), F(KVM_FEATURE_STEAL_TIME) | F(KVM_FEATURE_PV_EOI));
		KEXPECT_EQ(t, fake.last_leaf, 0x40000101u);
	}
	KEXPECT_EQ(t, kvm_cpuid_base, 0u);
	KEXPECT_TRUE(t, kvm_hw == &kvm_native_hw);
}

/* --- which operations a guest installs --------------------------------------------------------- */

static void kvm_install_choices(struct ktest *t)
{
	constexpr u32 ALL = F(KVM_FEATURE_NOP_IO_DELAY) | F(KVM_FEATURE_ASYNC_PF) | F(KVM_FEATURE_STEAL_TIME) |
			    F(KVM_FEATURE_PV_EOI) | F(KVM_FEATURE_PV_UNHALT) | F(KVM_FEATURE_PV_TLB_FLUSH) |
			    F(KVM_FEATURE_PV_SEND_IPI) | F(KVM_FEATURE_PV_SCHED_YIELD);
	static const struct {
		u32 features, hints;
		unsigned int possible;
		bool io_delay, trap, steal, tlb, yield, lock, preempted;
	} cases[] = {
		{ 0, 0, 4, false, false, false, false, false, false, false },
		{ ALL, 0, 4, true, true, true, true, true, true, true },
		/* Dedicated CPUs are never preempted: no PV flush, yield or PV lock. */
		{ ALL, F(KVM_HINTS_REALTIME), 4, true, true, true, false, false, false, false },
		/* The PV flush and yield read the preempted flag: they need steal time. */
		{ ALL & ~F(KVM_FEATURE_STEAL_TIME), 0, 4, true, true, false, false, false, true, false },
		/* One CPU has no one to wait for. */
		{ ALL, 0, 1, true, true, true, true, true, false, false },
		{ F(KVM_FEATURE_PV_UNHALT), 0, 2, false, false, false, false, false, true, false },
	};

	int saved_steal = has_steal_clock;
	for (const auto &c : cases) {
		fake_kvm kvm(c.features, c.hints);
		struct paravirt_patch_template pv = pv_ops;
		struct smp_ops smp = smp_ops;
		struct x86_init_irqs irqs = x86_init.irqs;
		has_steal_clock = 0;

		kvm_guest_install_ops(&pv, &smp, &irqs);
		bool locked = kvm_spinlock_setup(&pv, c.possible);

		KEXPECT_EQ(t, pv.cpu.io_delay == kvm_io_delay, c.io_delay);
		KEXPECT_EQ(t, irqs.trap_init == kvm_apf_trap_init, c.trap);
		KEXPECT_EQ(t, pv.time.steal_clock == kvm_steal_clock, c.steal);
		KEXPECT_EQ(t, has_steal_clock, c.steal ? 1 : 0);
		KEXPECT_EQ(t, pv.mmu.flush_tlb_others == kvm_flush_tlb_others, c.tlb);
		KEXPECT_EQ(t, smp.send_call_func_ipi == kvm_smp_send_call_func_ipi, c.yield);
		KEXPECT_EQ(t, locked, c.lock);
		KEXPECT_EQ(t, pv.lock.wait == kvm_wait, c.lock);
		KEXPECT_EQ(t, pv.lock.kick == kvm_kick_cpu, c.lock);
		KEXPECT_EQ(t, pv.lock.vcpu_is_preempted.func != pv_ops.lock.vcpu_is_preempted.func, c.preempted);
		/* The SMP preparation hooks are KVM's whenever KVM is there. */
		KEXPECT_TRUE(t, smp.smp_prepare_cpus == kvm_smp_prepare_cpus);
		KEXPECT_TRUE(t, smp.smp_prepare_boot_cpu == kvm_smp_prepare_boot_cpu);
	}
	has_steal_clock = saved_steal;
}

/* --- per-CPU records handed to the host --------------------------------------------------------- */

struct msr_write {
	u32 msr;
	u64 val;
};

static void kvm_cpu_records_registered(struct ktest *t)
{
	constexpr u32 APF = F(KVM_FEATURE_ASYNC_PF), VMEXIT = F(KVM_FEATURE_ASYNC_PF_VMEXIT),
		      EOI = F(KVM_FEATURE_PV_EOI);
	static const struct {
		u32 features;
		int apf_opt, steal;
		bool apf, apf_vmexit, eoi;
	} cases[] = {
		{ APF | VMEXIT | EOI, 1, 1, true, true, true },
		{ APF | EOI, 1, 0, true, false, true },
		/* "no-kvmapf": the host's offer is declined. */
		{ APF | VMEXIT, 0, 1, false, false, false },
		{ 0, 1, 0, false, false, false },
	};

	int saved_apf = kvmapf, saved_steal = has_steal_clock;
	unsigned long flags;
	local_irq_save(flags);
	int cpu = smp_processor_id();
	u64 apf_pa = slow_virt_to_phys(&per_cpu(apf_reason, cpu));
	u64 st_pa = slow_virt_to_phys(&per_cpu(steal_time, cpu));
	u64 eoi_pa = slow_virt_to_phys(&per_cpu(kvm_apic_eoi, cpu));

	/* The host wants each CPU's records on their own cache lines. */
	for (unsigned int i = 0; i < nr_cpu_ids; i++) {
		KEXPECT_EQ(t, slow_virt_to_phys(&per_cpu(apf_reason, i)) % 64, 0ULL);
		KEXPECT_EQ(t, slow_virt_to_phys(&per_cpu(steal_time, i)) % 64, 0ULL);
	}

	for (const auto &c : cases) {
		fake_kvm kvm(c.features, 0);
		kvmapf = c.apf_opt;
		has_steal_clock = c.steal;
		per_cpu(kvm_apic_eoi, cpu) = 1;

		kvm_guest_cpu_init();
		struct msr_write want[4]; /* going down also takes the clock record back */
		unsigned int n = 0;
		if (c.apf)
			want[n++] = { MSR_KVM_ASYNC_PF_EN, apf_pa | 1 | (c.apf_vmexit ? 4 : 0) };
		if (c.eoi)
			want[n++] = { MSR_KVM_PV_EOI_EN, eoi_pa | 1 };
		if (c.steal)
			want[n++] = { MSR_KVM_STEAL_TIME, st_pa | 1 };
		KEXPECT_EQ(t, fake.nr_msrs, n);
		for (unsigned int i = 0; i < n && i < fake.nr_msrs; i++) {
			KEXPECT_EQ(t, fake.msrs[i].msr, want[i].msr);
			KEXPECT_EQ(t, fake.msrs[i].val, want[i].val);
		}
		KEXPECT_EQ(t, per_cpu(apf_reason, cpu).enabled, c.apf ? 1u : 0u);
		KEXPECT_EQ(t, per_cpu(kvm_apic_eoi, cpu), c.eoi ? 0UL : 1UL);

		/* Going down takes every record back, the clock's last. */
		fake.nr_msrs = 0;
		kvm_guest_cpu_offline(true);
		n = 0;
		if (c.steal)
			want[n++] = { MSR_KVM_STEAL_TIME, 0 };
		if (c.eoi)
			want[n++] = { MSR_KVM_PV_EOI_EN, 0 };
		if (c.apf)
			want[n++] = { MSR_KVM_ASYNC_PF_EN, 0 };
		want[n++] = { msr_kvm_system_time, 0 };
		KEXPECT_EQ(t, fake.nr_msrs, n);
		for (unsigned int i = 0; i < n && i < fake.nr_msrs; i++) {
			KEXPECT_EQ(t, fake.msrs[i].msr, want[i].msr);
			KEXPECT_EQ(t, fake.msrs[i].val, want[i].val);
		}
		KEXPECT_EQ(t, per_cpu(apf_reason, cpu).enabled, 0u);
	}
	per_cpu(kvm_apic_eoi, cpu) = 0;
	kvmapf = saved_apf;
	has_steal_clock = saved_steal;
	local_irq_restore(flags);
}

/* --- IPIs by hypercall ------------------------------------------------------------------------- */

static const u32 *ipi_ids;
static u32 ipi_id_of(unsigned int cpu) { return ipi_ids[cpu]; }

static void kvm_pv_ipi_batches(struct ktest *t)
{
	struct batch {
		unsigned long lo, hi, min;
	};
	static const struct {
		u32 ids[3];
		unsigned int n;
		int vector;
		unsigned int nr_batches;
		struct batch b[3];
	} cases[] = {
		/* 0 and 5 share one call (base 0); 200 is out of its window. */
		{ { 0, 5, 200 }, 3, 0xf2, 2, { { 0x21, 0, 0 }, { 1, 0, 200 } } },
		/* A lower ID within reach moves the base down. */
		{ { 5, 0 }, 2, 0xf2, 1, { { 0x21, 0, 0 } } },
		{ { 100, 0 }, 2, 0xf2, 1, { { 1, 1UL << 36, 0 } } },
		{ { 0, 127 }, 2, 0xf2, 1, { { 1, 1UL << 63, 0 } } },
		{ { 0, 128 }, 2, 0xf2, 2, { { 1, 0, 0 }, { 1, 0, 128 } } },
		/* A lower ID out of reach starts a new call rather than setting a bit below the base. */
		{ { 130, 0 }, 2, 0xf2, 2, { { 1, 0, 130 }, { 1, 0, 0 } } },
		/* NMIs go with NMI delivery. */
		{ { 3 }, 1, 2, 1, { { 1, 0, 3 } } },
	};

	struct cpumask mask;
	for (const auto &c : cases) {
		fake_kvm kvm(F(KVM_FEATURE_PV_SEND_IPI), 0);
		ipi_ids = c.ids;
		cpumask_clear(&mask);
		for (unsigned int i = 0; i < c.n; i++)
			cpumask_set_cpu(i, &mask);

		kvm_send_ipi_mask_ids(&mask, c.vector, ipi_id_of);
		KEXPECT_EQ(t, fake.nr_calls, c.nr_batches);
		for (unsigned int i = 0; i < c.nr_batches && i < fake.nr_calls; i++) {
			KEXPECT_EQ(t, fake.calls[i].nr, KVM_HC_SEND_IPI);
			KEXPECT_EQ(t, fake.calls[i].a0, c.b[i].lo);
			KEXPECT_EQ(t, fake.calls[i].a1, c.b[i].hi);
			KEXPECT_EQ(t, fake.calls[i].a2, c.b[i].min);
			KEXPECT_EQ(t, fake.calls[i].a3, c.vector == 2 ? (unsigned long)APIC_DM_NMI : 0xf2UL);
		}
	}

	/* Nobody to send to: no hypercall at all. */
	fake_kvm kvm(F(KVM_FEATURE_PV_SEND_IPI), 0);
	cpumask_clear(&mask);
	kvm_send_ipi_mask_ids(&mask, 0xf2, ipi_id_of);
	KEXPECT_EQ(t, fake.nr_calls, 0u);
}

/* --- steal time, the preempted flag and the PV TLB flush filter ------------------------------------- */

static void kvm_steal_time_records(struct ktest *t)
{
	KASSERT_TRUE(t, num_possible_cpus() >= 4);
	struct kvm_steal_time saved[4];
	for (int cpu = 0; cpu < 4; cpu++)
		saved[cpu] = per_cpu(steal_time, cpu);

	per_cpu(steal_time, 1).version = 6;
	per_cpu(steal_time, 1).steal = 123456789;
	KEXPECT_EQ(t, kvm_steal_clock(1), 123456789ULL);

	/* Preempted: CPU 1 just now, CPU 2 already marked for a flush, CPU 3 running. */
	per_cpu(steal_time, 0).preempted = 0;
	per_cpu(steal_time, 1).preempted = KVM_VCPU_PREEMPTED;
	per_cpu(steal_time, 2).preempted = KVM_VCPU_PREEMPTED | KVM_VCPU_FLUSH_TLB;
	per_cpu(steal_time, 3).preempted = 0;
	KEXPECT_FALSE(t, __kvm_vcpu_is_preempted(0));
	KEXPECT_TRUE(t, __kvm_vcpu_is_preempted(1));
	KEXPECT_TRUE(t, __kvm_vcpu_is_preempted(2));
	/* The same answer through the register-preserving entry of the operations table. */
	bool (*thunk)(long) = (bool (*)(long))(void *)__raw_callee_save___kvm_vcpu_is_preempted;
	KEXPECT_TRUE(t, thunk(1));
	KEXPECT_FALSE(t, thunk(3));

	struct cpumask in, out;
	cpumask_clear(&in);
	for (int cpu = 0; cpu < 4; cpu++)
		cpumask_set_cpu(cpu, &in);
	kvm_pv_tlb_mask_filter(&in, &out);
	KEXPECT_TRUE(t, cpumask_test_cpu(0, &out));
	KEXPECT_FALSE(t, cpumask_test_cpu(1, &out));
	KEXPECT_FALSE(t, cpumask_test_cpu(2, &out));
	KEXPECT_TRUE(t, cpumask_test_cpu(3, &out));
	KEXPECT_EQ(t, per_cpu(steal_time, 1).preempted, (u8)(KVM_VCPU_PREEMPTED | KVM_VCPU_FLUSH_TLB));
	KEXPECT_EQ(t, per_cpu(steal_time, 3).preempted, (u8)0);

	/*
	 * The yield asks the preempted test of the operations table, which is native here: no CPU
	 * is ever preempted and no hypercall goes out.
	 */
	{
		fake_kvm kvm(F(KVM_FEATURE_PV_SCHED_YIELD) | F(KVM_FEATURE_STEAL_TIME), 0);
		KEXPECT_EQ(t, kvm_yield_to_preempted(&in), -1);
		KEXPECT_EQ(t, fake.nr_calls, 0u);
	}

	for (int cpu = 0; cpu < 4; cpu++)
		per_cpu(steal_time, cpu) = saved[cpu];
}

/* --- spin-lock waiting, kicks and halt polling ----------------------------------------------------- */

static void kvm_pv_lock_wait_and_kick(struct ktest *t)
{
	fake_kvm kvm(F(KVM_FEATURE_PV_UNHALT) | F(KVM_FEATURE_POLL_CONTROL), 0);
	u8 lock = 1;

	/* The lock moved on already: no halt. */
	kvm_wait(&lock, 0);
	/* Still the value waited on: halts, and with interrupts on the next tick ends the halt. */
	kvm_wait(&lock, 1);
	KEXPECT_TRUE(t, !arch_irqs_disabled());

	kvm_kick_cpu(1);
	KEXPECT_EQ(t, fake.nr_calls, 1u);
	KEXPECT_EQ(t, fake.calls[0].nr, KVM_HC_KICK_CPU);
	KEXPECT_EQ(t, fake.calls[0].a0, 0UL);
	KEXPECT_EQ(t, fake.calls[0].a1, (unsigned long)x86_cpu_to_apicid[1]);

	/* Guest-side polling switches the host's off on that CPU, and back on when it stops. */
	unsigned int cpu = num_online_cpus() > 1 ? 1 : 0;
	arch_haltpoll_enable(cpu);
	arch_haltpoll_disable(cpu);
	KEXPECT_EQ(t, fake.nr_msrs, 2u);
	KEXPECT_EQ(t, fake.msrs[0].msr, MSR_KVM_POLL_CONTROL);
	KEXPECT_EQ(t, fake.msrs[0].val, 0ULL);
	KEXPECT_EQ(t, fake.msrs[1].msr, MSR_KVM_POLL_CONTROL);
	KEXPECT_EQ(t, fake.msrs[1].val, 1ULL);

	/* A host without poll control is left alone. */
	fake.features = 0;
	fake.nr_msrs = 0;
	arch_haltpoll_enable(cpu);
	arch_haltpoll_disable(cpu);
	KEXPECT_EQ(t, fake.nr_msrs, 0u);
}

/* --- PV EOI -------------------------------------------------------------------------------------- */

static unsigned int eoi_writes;
static u32 eoi_reg;
static void record_eoi(u32 reg, u32 v)
{
	eoi_writes++;
	eoi_reg = reg;
}

static void kvm_pv_eoi_skips_exit(struct ktest *t)
{
	unsigned long flags;
	local_irq_save(flags);
	void (*saved)(u32, u32) = apic->native_eoi_write;
	apic->native_eoi_write = record_eoi;
	eoi_writes = 0;

	/* The host marked this EOI as its own: no register write. */
	this_cpu_write(kvm_apic_eoi, 1UL);
	kvm_guest_apic_eoi_write(APIC_EOI, 0);
	unsigned int after_skip = eoi_writes;
	unsigned long bit_after = this_cpu_read(kvm_apic_eoi);
	/* Nothing pending from the host: the real EOI register is written. */
	kvm_guest_apic_eoi_write(APIC_EOI, 0);

	apic->native_eoi_write = saved;
	local_irq_restore(flags);

	KEXPECT_EQ(t, after_skip, 0u);
	KEXPECT_EQ(t, bit_after, 0UL);
	KEXPECT_EQ(t, eoi_writes, 1u);
	KEXPECT_EQ(t, eoi_reg, (u32)APIC_EOI);
}

/* --- asynchronous page faults --------------------------------------------------------------------- */

static struct kvm_task_sleep_node *apf_find(u32 token)
{
	struct kvm_task_sleep_head *b = &async_pf_sleepers[kvm_apf_hash(token)];
	raw_spin_irqsave_guard g(&b->lock);
	struct kvm_task_sleep_node *n;
	hlist_for_each_entry(n, &b->list, link) {
		if (n->token == token)
			return n;
	}
	return nullptr;
}

/* The page-ready notice comes first; the not-present fault then finds its placeholder. */
static void kvm_apf_ready_before_wait(struct ktest *t)
{
	const u32 token = 0x1234000;
	struct pt_regs regs;
	memset(&regs, 0, sizeof(regs));
	regs.cs = 0x10; /* kernel mode */

	unsigned long flags;
	local_irq_save(flags);
	struct kvm_vcpu_pv_apf_data *apf = this_cpu_ptr(&apf_reason);
	apf->enabled = 1;

	apf->reason = KVM_PV_REASON_PAGE_READY;
	do_async_page_fault(&regs, 0, token);
	KEXPECT_EQ(t, apf->reason, 0u);
	struct kvm_task_sleep_node *p = apf_find(token);
	KEXPECT_TRUE(t, p && p->placeholder && p->cpu == smp_processor_id());

	apf->reason = KVM_PV_REASON_PAGE_NOT_PRESENT;
	do_async_page_fault(&regs, 0, token); /* returns at once */
	KEXPECT_EQ(t, apf_find(token), nullptr);

	/* With the record disabled there is no reason to read. */
	apf->enabled = 0;
	apf->reason = KVM_PV_REASON_PAGE_READY;
	KEXPECT_EQ(t, kvm_read_and_reset_pf_reason(), 0u);
	apf->reason = 0;
	local_irq_restore(flags);
}

struct apf_waiter {
	u32 token;
	int interrupt_kernel;
	int done;
	bool halted_seen;
};

static int apf_wait_thread(void *arg)
{
	struct apf_waiter *w = (struct apf_waiter *)arg;
	local_irq_disable();
	kvm_async_pf_task_wait(w->token, w->interrupt_kernel);
	local_irq_enable();
	WRITE_ONCE(w->done, 1);
	while (!kthread_should_stop())
		schedule_timeout_uninterruptible(1);
	return 0;
}

static struct task_struct *start_waiter(struct ktest *t, struct apf_waiter *w, unsigned int cpu)
{
	struct task_struct *k = kthread_create(apf_wait_thread, w, "apf-wait-%u", w->token);
	if (!KEXPECT_FALSE(t, IS_ERR_OR_NULL(k)))
		return nullptr;
	kthread_bind(k, cpu);
	wake_up_process(k);
	return k;
}

/* A task that faults sleeps until its page is ready; wake-all frees this CPU's placeholders too. */
static void kvm_apf_task_sleeps_until_ready(struct ktest *t)
{
	struct apf_waiter a = { 0x5000, 0, 0, false }, b = { 0x6000, 0, 0, false };
	struct task_struct *ka = start_waiter(t, &a, 0);
	struct task_struct *kb = start_waiter(t, &b, 0);
	KASSERT_TRUE(t, ka && kb);

	KEXPECT_TRUE(t, KVM_WAIT_FOR(apf_find(a.token) && apf_find(b.token)));
	struct kvm_task_sleep_node *n = apf_find(a.token);
	KEXPECT_TRUE(t, n && !n->halted && !n->placeholder);
	/* Asleep, not spinning: a tick later it is still waiting. */
	schedule_timeout_uninterruptible(2);
	KEXPECT_EQ(t, READ_ONCE(a.done), 0);

	kvm_async_pf_task_wake(a.token);
	KEXPECT_TRUE(t, KVM_WAIT_FOR(READ_ONCE(a.done)));
	KEXPECT_EQ(t, READ_ONCE(b.done), 0);

	/* Wake everything of this CPU: b's waiter and a stray placeholder. */
	kvm_async_pf_task_wake(0x7000);
	KEXPECT_TRUE(t, apf_find(0x7000) != nullptr);
	kvm_async_pf_task_wake(KVM_APF_WAKE_ALL);
	KEXPECT_TRUE(t, KVM_WAIT_FOR(READ_ONCE(b.done)));
	KEXPECT_EQ(t, apf_find(0x7000), nullptr);
	KEXPECT_EQ(t, apf_find(b.token), nullptr);

	KEXPECT_EQ(t, kthread_stop(ka), 0);
	KEXPECT_EQ(t, kthread_stop(kb), 0);
}

/* A fault taken in kernel mode halts its CPU; the wake kicks that CPU with an IPI. */
static void kvm_apf_kernel_fault_halts(struct ktest *t)
{
	KASSERT_TRUE(t, num_online_cpus() >= 2);
	struct apf_waiter w = { 0x8000, 1, 0, false };
	struct task_struct *k = start_waiter(t, &w, 1);
	KASSERT_TRUE(t, k);

	KEXPECT_TRUE(t, KVM_WAIT_FOR(apf_find(w.token)));
	struct kvm_task_sleep_node *n = apf_find(w.token);
	KEXPECT_TRUE(t, n && n->halted && n->cpu == 1);
	schedule_timeout_uninterruptible(2);
	KEXPECT_EQ(t, READ_ONCE(w.done), 0);

	kvm_async_pf_task_wake(w.token);
	KEXPECT_TRUE(t, KVM_WAIT_FOR(READ_ONCE(w.done)));
	KEXPECT_EQ(t, kthread_stop(k), 0);
}

/* --- pvclock ----------------------------------------------------------------------------------- */

static void pvclock_scaling(struct ktest *t)
{
	static const struct {
		u64 delta;
		u32 mul;
		int shift;
		u64 want;
	} cases[] = {
		{ 1000, 0x80000000u, 0, 500 },
		{ 1000, 0x80000000u, -1, 250 },
		{ 1000, 0x80000000u, 1, 1000 },
		{ 1ULL << 40, 0xffffffffu, 0, (1ULL << 40) - (1ULL << 8) },
		/* The product needs more than 64 bits. */
		{ 1ULL << 62, 0x80000000u, 0, 1ULL << 61 },
		{ 12345, 0, 0, 0 },
	};
	for (const auto &c : cases)
		KEXPECT_EQ(t, pvclock_scale_delta(c.delta, c.mul, c.shift), c.want);

	static const struct {
		u32 mul;
		s8 shift;
		unsigned long khz;
	} freqs[] = {
		{ 0x80000000u, 0, 2000000 },
		{ 0x80000000u, -1, 4000000 },
		{ 0x80000000u, 1, 1000000 },
		{ 0x40000000u, 0, 4000000 },
		/* A record the host never filled has no frequency rather than a division by zero. */
		{ 0, 0, 0 },
	};
	for (const auto &f : freqs) {
		struct pvclock_vcpu_time_info r = {};
		r.tsc_to_system_mul = f.mul;
		r.tsc_shift = f.shift;
		KEXPECT_EQ(t, pvclock_tsc_khz(&r), f.khz);
	}

	/* A live record: the time since its TSC stamp is added to its system time. */
	struct pvclock_vcpu_time_info r = {};
	r.version = 2;
	r.tsc_to_system_mul = 0x80000000u;
	r.system_time = 1000000;
	r.tsc_timestamp = rdtsc();
	u8 saved_flags = valid_flags;
	pvclock_set_flags(PVCLOCK_TSC_STABLE_BIT);
	r.flags = PVCLOCK_TSC_STABLE_BIT;
	u64 v1 = pvclock_clocksource_read(&r);
	u64 v2 = pvclock_clocksource_read(&r);
	pvclock_set_flags(saved_flags);
	KEXPECT_GE(t, v1, 1000000ULL);
	KEXPECT_GE(t, v2, v1);
}

/* Values returned never go backwards unless the host and the reader both trust the TSC. */
static void pvclock_monotonic_guard(struct ktest *t)
{
	struct pvclock_vcpu_time_info a = {}, b = {};
	a.version = b.version = 2; /* mul 0: the value is the system time exactly */
	a.system_time = 5000;
	b.system_time = 4000;
	u8 saved_flags = valid_flags;

	unsigned long flags;
	local_irq_save(flags);
	pvclock_resume();
	pvclock_set_flags(0);
	u64 ra = pvclock_clocksource_read(&a);
	u64 rb = pvclock_clocksource_read(&b);
	b.flags = PVCLOCK_TSC_STABLE_BIT; /* the host alone cannot switch the guard off */
	u64 rb_host_only = pvclock_clocksource_read(&b);
	pvclock_set_flags(PVCLOCK_TSC_STABLE_BIT);
	u64 rb_stable = pvclock_clocksource_read(&b);
	b.flags = 0;
	u64 rb_reader_only = pvclock_clocksource_read(&b);
	b.system_time = 6000;
	u64 rb_later = pvclock_clocksource_read(&b);
	pvclock_resume();
	u64 after_resume = pvclock_clocksource_read(&a);
	pvclock_set_flags(saved_flags);
	pvclock_resume();
	local_irq_restore(flags);

	KEXPECT_EQ(t, ra, 5000ULL);
	KEXPECT_EQ(t, rb, 5000ULL);
	KEXPECT_EQ(t, rb_host_only, 5000ULL);
	KEXPECT_EQ(t, rb_stable, 4000ULL);
	KEXPECT_EQ(t, rb_reader_only, 5000ULL);
	KEXPECT_EQ(t, rb_later, 6000ULL);
	KEXPECT_EQ(t, after_resume, 5000ULL);
}

static void pvclock_flags_and_pause(struct ktest *t)
{
	struct pvclock_vcpu_time_info r = {};
	r.version = 4;
	r.system_time = 77;
	r.flags = PVCLOCK_TSC_STABLE_BIT | PVCLOCK_GUEST_STOPPED;
	u8 saved_flags = valid_flags;

	pvclock_set_flags(0);
	KEXPECT_EQ(t, pvclock_read_flags(&r), (u8)0);
	pvclock_set_flags(PVCLOCK_TSC_STABLE_BIT);
	KEXPECT_EQ(t, pvclock_read_flags(&r), PVCLOCK_TSC_STABLE_BIT);
	/* Reading the clock acknowledges the pause. */
	(void)pvclock_clocksource_read(&r);
	KEXPECT_EQ(t, r.flags, PVCLOCK_TSC_STABLE_BIT);
	pvclock_set_flags(saved_flags);
	pvclock_resume();
}

struct pvclock_writer {
	struct pvclock_vcpu_time_info *r;
	int started;
};

static int pvclock_writer_thread(void *arg)
{
	struct pvclock_writer *w = (struct pvclock_writer *)arg;
	WRITE_ONCE(w->started, 1);
	schedule_timeout_uninterruptible(5);
	WRITE_ONCE(w->r->system_time, 9000ULL);
	__atomic_store_n(&w->r->version, 8u, __ATOMIC_RELEASE);
	while (!kthread_should_stop())
		schedule_timeout_uninterruptible(1);
	return 0;
}

/* A reader that meets an update in progress waits for the host to finish it. */
static void pvclock_waits_out_update(struct ktest *t)
{
	KASSERT_TRUE(t, num_online_cpus() >= 2);
	struct pvclock_vcpu_time_info r = {};
	r.version = 7; /* odd: being written */
	r.system_time = 1;
	struct pvclock_writer w = { &r, 0 };
	struct task_struct *k = kthread_create(pvclock_writer_thread, &w, "pvclock-writer");
	KASSERT_FALSE(t, IS_ERR_OR_NULL(k));
	kthread_bind(k, 1);
	wake_up_process(k);
	KEXPECT_TRUE(t, KVM_WAIT_FOR(READ_ONCE(w.started)));

	u8 saved_flags = valid_flags;
	pvclock_set_flags(PVCLOCK_TSC_STABLE_BIT);
	r.flags = PVCLOCK_TSC_STABLE_BIT;
	u64 v = pvclock_clocksource_read(&r);
	pvclock_set_flags(saved_flags);
	KEXPECT_EQ(t, v, 9000ULL);
	KEXPECT_EQ(t, kthread_stop(k), 0);
}

static void pvclock_wallclock(struct ktest *t)
{
	struct pvclock_wall_clock wall = { 4, 1700000000u, 999999999u };
	struct pvclock_vcpu_time_info r = {};
	r.version = 2;
	r.system_time = 2;
	r.flags = PVCLOCK_TSC_STABLE_BIT;
	u8 saved_flags = valid_flags;
	pvclock_set_flags(PVCLOCK_TSC_STABLE_BIT);
	struct timespec64 ts;
	pvclock_read_wallclock(&wall, &r, &ts);
	pvclock_set_flags(saved_flags);
	KEXPECT_EQ(t, ts.tv_sec, (time64_t)1700000001);
	KEXPECT_EQ(t, ts.tv_nsec, 1L);
}

/* --- kvmclock ------------------------------------------------------------------------------------ */

/* Saves the record pointers of CPUs 0-3 and puts them back. */
class saved_records {
public:
	saved_records()
	{
		for (int i = 0; i < 4; i++)
			p_[i] = per_cpu(hv_clock_per_cpu, i);
	}
	~saved_records()
	{
		for (int i = 0; i < 4; i++)
			per_cpu(hv_clock_per_cpu, i) = p_[i];
	}
private:
	struct pvclock_vsyscall_time_info *p_[4];
};

static void kvmclock_percpu_records(struct ktest *t)
{
	KASSERT_TRUE(t, num_possible_cpus() >= 4);
	saved_records keep;
	per_cpu(hv_clock_per_cpu, 0) = &hv_clock_boot[0];
	per_cpu(hv_clock_per_cpu, 1) = &hv_clock_boot[0]; /* copied with CPU 0's area */
	per_cpu(hv_clock_per_cpu, 2) = &hv_clock_boot[7]; /* already has its own */
	per_cpu(hv_clock_per_cpu, 3) = nullptr;

	KEXPECT_EQ(t, kvmclock_setup_percpu(0), 0);
	KEXPECT_EQ(t, per_cpu(hv_clock_per_cpu, 0), &hv_clock_boot[0]);
	KEXPECT_EQ(t, kvmclock_setup_percpu(1), 0);
	KEXPECT_EQ(t, per_cpu(hv_clock_per_cpu, 1), &hv_clock_boot[1]);
	KEXPECT_EQ(t, kvmclock_setup_percpu(2), 0);
	KEXPECT_EQ(t, per_cpu(hv_clock_per_cpu, 2), &hv_clock_boot[7]);
	KEXPECT_EQ(t, kvmclock_setup_percpu(3), 0);
	KEXPECT_EQ(t, per_cpu(hv_clock_per_cpu, 3), &hv_clock_boot[3]);

	/* The area for CPUs 64 and up: nothing for 64 CPUs, zeroed pages beyond. */
	KEXPECT_EQ(t, kvmclock_init_mem(64), 0);
	KEXPECT_EQ(t, hvclock_mem, nullptr);
	KEXPECT_EQ(t, kvmclock_init_mem(130), 0); /* 66 records: 4224 bytes, two pages */
	KASSERT_TRUE(t, hvclock_mem != nullptr);
	const u8 *bytes = (const u8 *)hvclock_mem;
	bool zero = true;
	for (unsigned int i = 0; i < 2 * PAGE_SIZE; i++)
		zero &= bytes[i] == 0;
	KEXPECT_TRUE(t, zero);
	free_pages((unsigned long)hvclock_mem, 1);
	hvclock_mem = nullptr;
}

static void kvmclock_vdso_mode(struct ktest *t)
{
	saved_records keep;
	u8 saved_flags = valid_flags, saved_rec_flags = hv_clock_boot[0].pvti.flags;
	int saved_vsyscall = kvmclock_vsyscall;

	per_cpu(hv_clock_per_cpu, 0) = &hv_clock_boot[0];
	hv_clock_boot[0].pvti.flags = PVCLOCK_TSC_STABLE_BIT;
	pvclock_set_flags(PVCLOCK_TSC_STABLE_BIT);
	KEXPECT_EQ(t, kvmclock_vsyscall_mode(), 2);
	/* "no-kvmclock-vsyscall" keeps the vDSO on system calls. */
	kvmclock_vsyscall = 0;
	KEXPECT_EQ(t, kvmclock_vsyscall_mode(), 0);
	kvmclock_vsyscall = 1;
	pvclock_set_flags(0);
	KEXPECT_EQ(t, kvmclock_vsyscall_mode(), 0);
	pvclock_set_flags(PVCLOCK_TSC_STABLE_BIT);
	per_cpu(hv_clock_per_cpu, 0) = nullptr;
	KEXPECT_EQ(t, kvmclock_vsyscall_mode(), 0);

	kvmclock_vsyscall = saved_vsyscall;
	hv_clock_boot[0].pvti.flags = saved_rec_flags;
	pvclock_set_flags(saved_flags);
}

static void kvmclock_host_interface(struct ktest *t)
{
	saved_records keep;
	fake_kvm kvm(F(KVM_FEATURE_CLOCKSOURCE2), 0);
	u8 saved_flags = valid_flags;
	struct pvclock_vcpu_time_info saved_rec = hv_clock_boot[0].pvti;
	struct pvclock_wall_clock saved_wall = wall_clock;

	preempt_disable();
	int cpu = smp_processor_id();
	per_cpu(hv_clock_per_cpu, cpu) = nullptr;
	kvm_register_clock("primary cpu clock");
	KEXPECT_EQ(t, fake.nr_msrs, 0u); /* no record, nothing to hand over */

	per_cpu(hv_clock_per_cpu, cpu) = &hv_clock_boot[0];
	kvm_register_clock("primary cpu clock");
	kvmclock_disable();
	KEXPECT_EQ(t, fake.nr_msrs, 2u);
	KEXPECT_EQ(t, fake.msrs[0].msr, msr_kvm_system_time);
	KEXPECT_EQ(t, fake.msrs[0].val, slow_virt_to_phys(&hv_clock_boot[0].pvti) | 1);
	KEXPECT_EQ(t, fake.msrs[1].val, 0ULL);

	/* The wall clock: its address goes to the host, which fills it. */
	hv_clock_boot[0].pvti = {};
	hv_clock_boot[0].pvti.version = 2;
	hv_clock_boot[0].pvti.system_time = 500000000;
	hv_clock_boot[0].pvti.flags = PVCLOCK_TSC_STABLE_BIT;
	pvclock_set_flags(PVCLOCK_TSC_STABLE_BIT);
	wall_clock = { 2, 1000, 600000000 };
	fake.nr_msrs = 0;
	struct timespec64 ts;
	kvm_get_wallclock(&ts);
	KEXPECT_EQ(t, fake.nr_msrs, 1u);
	KEXPECT_EQ(t, fake.msrs[0].msr, msr_kvm_wall_clock);
	KEXPECT_EQ(t, fake.msrs[0].val, slow_virt_to_phys(&wall_clock));
	KEXPECT_EQ(t, ts.tv_sec, (time64_t)1001);
	KEXPECT_EQ(t, ts.tv_nsec, 100000000L);
	KEXPECT_EQ(t, kvm_set_wallclock(&ts), -ENODEV);

	/* A pause reported by the host is acknowledged once. */
	hv_clock_boot[0].pvti.flags |= PVCLOCK_GUEST_STOPPED;
	KEXPECT_TRUE(t, kvm_check_and_clear_guest_paused());
	KEXPECT_FALSE(t, kvm_check_and_clear_guest_paused());
	per_cpu(hv_clock_per_cpu, cpu) = nullptr;
	KEXPECT_FALSE(t, kvm_check_and_clear_guest_paused());
	preempt_enable();

	hv_clock_boot[0].pvti = saved_rec;
	wall_clock = saved_wall;
	pvclock_set_flags(saved_flags);
	pvclock_resume();
}

/* --- boot options ----------------------------------------------------------------------------- */

static void kvm_options_parsed(struct ktest *t)
{
	KEXPECT_EQ(t, kvmapf, 0);
	KEXPECT_EQ(t, steal_acc, 0);
	KEXPECT_EQ(t, kvmclock, 0);
	KEXPECT_EQ(t, kvmclock_vsyscall, 0);
}

KTEST_SUITE(kvm_detect, KTEST_CASE(kvm_signature_search), KTEST_CASE(kvm_absent_under_tcg),
	    KTEST_CASE(kvm_features_from_base_leaf));
KTEST_SUITE(kvm_guest, KTEST_CASE(kvm_install_choices), KTEST_CASE(kvm_cpu_records_registered),
	    KTEST_CASE(kvm_pv_ipi_batches), KTEST_CASE(kvm_steal_time_records), KTEST_CASE(kvm_pv_lock_wait_and_kick),
	    KTEST_CASE(kvm_pv_eoi_skips_exit),
	    KTEST_CASE(kvm_apf_ready_before_wait), KTEST_CASE(kvm_apf_task_sleeps_until_ready),
	    KTEST_CASE(kvm_apf_kernel_fault_halts));
KTEST_SUITE(pvclock, KTEST_CASE(pvclock_scaling), KTEST_CASE(pvclock_monotonic_guard),
	    KTEST_CASE(pvclock_flags_and_pause), KTEST_CASE(pvclock_waits_out_update), KTEST_CASE(pvclock_wallclock));
KTEST_SUITE(kvmclock, KTEST_CASE(kvmclock_percpu_records), KTEST_CASE(kvmclock_vdso_mode),
	    KTEST_CASE(kvmclock_host_interface));
KTEST_SUITE(kvm_options, KTEST_CASE(kvm_options_parsed));
