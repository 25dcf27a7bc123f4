/*
 * The KVM paravirtual interface as the guest sees it: the CPUID leaves, feature and hint bits,
 * model-specific registers, hypercalls and the per-CPU records shared with the host, plus the
 * guest-side services built on them (asynchronous page faults, steal time, PV EOI, PV TLB
 * flush, PV IPIs, PV spin locks and halt-poll control).
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/swait.h>
#include <asm/alternative.h>
#include <asm/cpufeatures.h>

struct cpumask;
struct flush_tlb_info;
struct pt_regs;
struct notifier_block;
struct paravirt_patch_template;
struct smp_ops;
struct x86_init_irqs;

/* CPUID: the signature leaf is searched in steps of 0x100 below 0x40010000. */
constexpr u32 KVM_CPUID_SIGNATURE = 0x40000000;
constexpr u32 KVM_CPUID_SEARCH_STEP = 0x100;
constexpr u32 KVM_CPUID_SEARCH_END = 0x40010000;
constexpr u32 KVM_CPUID_FEATURES = 1; /* offset from the base leaf */
constexpr char KVM_SIGNATURE[12] = { 'K', 'V', 'M', 'K', 'V', 'M', 'K', 'V', 'M', 0, 0, 0 };

/* Feature bits (EAX of the features leaf). */
constexpr unsigned int KVM_FEATURE_CLOCKSOURCE = 0;
constexpr unsigned int KVM_FEATURE_NOP_IO_DELAY = 1;
constexpr unsigned int KVM_FEATURE_CLOCKSOURCE2 = 3;
constexpr unsigned int KVM_FEATURE_ASYNC_PF = 4;
constexpr unsigned int KVM_FEATURE_STEAL_TIME = 5;
constexpr unsigned int KVM_FEATURE_PV_EOI = 6;
constexpr unsigned int KVM_FEATURE_PV_UNHALT = 7;
constexpr unsigned int KVM_FEATURE_PV_TLB_FLUSH = 9;
constexpr unsigned int KVM_FEATURE_ASYNC_PF_VMEXIT = 10;
constexpr unsigned int KVM_FEATURE_PV_SEND_IPI = 11;
constexpr unsigned int KVM_FEATURE_POLL_CONTROL = 12;
constexpr unsigned int KVM_FEATURE_PV_SCHED_YIELD = 13;
constexpr unsigned int KVM_FEATURE_CLOCKSOURCE_STABLE_BIT = 24;

/* Hint bits (EDX of the features leaf). */
constexpr unsigned int KVM_HINTS_REALTIME = 0;

/* Model-specific registers. */
constexpr u32 MSR_KVM_ASYNC_PF_EN = 0x4b564d02;
constexpr u32 MSR_KVM_STEAL_TIME = 0x4b564d03;
constexpr u32 MSR_KVM_PV_EOI_EN = 0x4b564d04;
constexpr u32 MSR_KVM_POLL_CONTROL = 0x4b564d05;

constexpr u64 KVM_MSR_ENABLED = 1;
constexpr u64 KVM_ASYNC_PF_ENABLED = 1u << 0;
constexpr u64 KVM_ASYNC_PF_DELIVERY_AS_PF_VMEXIT = 1u << 2;
constexpr u64 KVM_PV_EOI_ENABLED = 1;
constexpr unsigned long KVM_PV_EOI_BIT = 0;

/* Hypercalls. */
constexpr unsigned int KVM_HC_KICK_CPU = 5;
constexpr unsigned int KVM_HC_SEND_IPI = 10;
constexpr unsigned int KVM_HC_SCHED_YIELD = 11;

/* Async page fault reasons. */
constexpr u32 KVM_PV_REASON_PAGE_NOT_PRESENT = 1;
constexpr u32 KVM_PV_REASON_PAGE_READY = 2;
constexpr u32 KVM_APF_WAKE_ALL = ~0u;

/* Bits of kvm_steal_time.preempted. */
constexpr u8 KVM_VCPU_PREEMPTED = 1u << 0;
constexpr u8 KVM_VCPU_FLUSH_TLB = 1u << 1;

/* The async page fault record; the host writes reason before it injects the fault. */
struct kvm_vcpu_pv_apf_data {
	u32 reason;
	u8 pad[60];
	u32 enabled; /* guest-private */
} __attribute__((__aligned__(64)));

struct kvm_steal_time {
	u64 steal;
	u32 version; /* odd while the host writes */
	u32 flags;
	u8 preempted;
	u8 u8_pad[3];
	u32 pad[11];
} __attribute__((__aligned__(64)));

static_assert(sizeof(struct kvm_steal_time) == 64, "steal-time record layout");
static_assert(__builtin_offsetof(struct kvm_vcpu_pv_apf_data, enabled) == 64, "apf record layout");

/* One task (or halted CPU) waiting for a page the host is fetching, or a placeholder for a
 * page-ready notice that arrived first. */
struct kvm_task_sleep_node {
	struct hlist_node link;
	struct swait_queue_head wq;
	u32 token;
	int cpu;
	bool halted;
	bool placeholder; /* allocated by the wake path, freed by whoever unlinks it */
};

constexpr unsigned int KVM_TASK_SLEEP_HASHBITS = 8;
constexpr unsigned int KVM_TASK_SLEEP_HASHSIZE = 1u << KVM_TASK_SLEEP_HASHBITS;

struct kvm_task_sleep_head {
	raw_spinlock_t lock;
	struct hlist_head list; /* guarded by lock */
};

extern struct kvm_task_sleep_head async_pf_sleepers[KVM_TASK_SLEEP_HASHSIZE];

/* Bucket of a token: a 32-bit multiplicative hash, top eight bits. */
static inline unsigned int kvm_apf_hash(u32 token)
{
	return (u32)(token * 0x61C88647u) >> (32 - KVM_TASK_SLEEP_HASHBITS);
}

/*
 * What the guest code asks of the hypervisor. The live table uses CPUID, WRMSR and VMCALL;
 * tests substitute recorders so that every path can run on a machine without KVM.
 */
struct kvm_guest_hw {
	void (*cpuid)(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
	void (*write_msr)(u32 msr, u64 val);
	long (*hypercall)(unsigned int nr, unsigned long a0, unsigned long a1, unsigned long a2,
			  unsigned long a3);
};
extern const struct kvm_guest_hw kvm_native_hw;
extern const struct kvm_guest_hw *kvm_hw;

/* The hypercall instruction: VMCALL, patched to VMMCALL on processors that want it. */
#define KVM_HYPERCALL ALTERNATIVE("vmcall", "vmmcall", X86_FEATURE_VMMCALL)

static inline long kvm_hypercall4(unsigned int nr, unsigned long p1, unsigned long p2,
				  unsigned long p3, unsigned long p4)
{
	long ret;
	__asm__ __volatile__(KVM_HYPERCALL
			     : "=a"(ret)
			     : "a"((unsigned long)nr), "b"(p1), "c"(p2), "d"(p3), "S"(p4)
			     : "memory");
	return ret;
}

/* Detection. kvm_cpuid_base caches the base leaf (~0u: not looked up yet, 0: no KVM). */
extern u32 kvm_cpuid_base;
u32 __kvm_cpuid_base(void);
u32 kvm_cpuid_base_probe(const struct kvm_guest_hw *hw, bool hypervisor, int cpuid_level);
u32 kvm_detect(void);
bool kvm_para_available(void);
unsigned int kvm_arch_para_features(void);
unsigned int kvm_arch_para_hints(void);
static inline bool kvm_para_has_feature(unsigned int bit) { return !!(kvm_arch_para_features() & (1u << bit)); }
static inline bool kvm_para_has_hint(unsigned int bit) { return !!(kvm_arch_para_hints() & (1u << bit)); }

extern int kvmapf;
extern int steal_acc;
extern int has_steal_clock;

void kvm_init_platform(void);
void kvm_guest_init(void);
void kvm_apic_init(void);

/* Late set-up's choices, installed into the given tables (the live ones at boot). */
void kvm_guest_install_ops(struct paravirt_patch_template *pv, struct smp_ops *smp,
			   struct x86_init_irqs *irqs);
/* Spin-lock set-up for @possible CPUs; true when the paravirtual lock was installed. */
bool kvm_spinlock_setup(struct paravirt_patch_template *pv, unsigned int possible);

void kvm_guest_cpu_init(void);
void kvm_guest_cpu_offline(bool shutdown);
int kvm_cpu_online(unsigned int cpu);
int kvm_cpu_down_prepare(unsigned int cpu);
int kvm_suspend(void);
void kvm_resume(void);
void kvm_crash_shutdown(struct pt_regs *regs);
int kvm_pv_reboot_notify(struct notifier_block *nb, unsigned long code, void *unused);

void kvm_smp_prepare_boot_cpu(void);
void kvm_smp_prepare_cpus(unsigned int max_cpus);
void kvm_smp_send_call_func_ipi(const struct cpumask *mask);
/* Yields to the first preempted CPU of @mask; returns that CPU or -1. */
int kvm_yield_to_preempted(const struct cpumask *mask);

extern "C" void do_async_page_fault(struct pt_regs *regs, unsigned long error_code,
				    unsigned long address);
u32 kvm_read_and_reset_pf_reason(void);
void kvm_async_pf_task_wait(u32 token, int interrupt_kernel);
void kvm_async_pf_task_wake(u32 token);
void kvm_apf_trap_init(void);

void kvm_io_delay(void);
unsigned long long kvm_steal_clock(int cpu);
void kvm_flush_tlb_others(const struct cpumask *mask, const struct flush_tlb_info *info);
/* The PV TLB flush's filter: @out = @mask less the preempted CPUs now marked to flush on entry. */
void kvm_pv_tlb_mask_filter(const struct cpumask *mask, struct cpumask *out);
void kvm_wait(u8 *ptr, u8 val);
void kvm_kick_cpu(int cpu);
extern "C" bool __kvm_vcpu_is_preempted(long cpu);

void kvm_send_ipi_mask(const struct cpumask *mask, int vector);
void kvm_send_ipi_mask_allbutself(const struct cpumask *mask, int vector);
/* The IPI hypercall batching over @mask, with @apicid_of giving each CPU's APIC ID. */
void kvm_send_ipi_mask_ids(const struct cpumask *mask, int vector, u32 (*apicid_of)(unsigned int cpu));
void kvm_guest_apic_eoi_write(u32 reg, u32 val);

void arch_haltpoll_enable(unsigned int cpu);
void arch_haltpoll_disable(unsigned int cpu);

DECLARE_PER_CPU(struct kvm_vcpu_pv_apf_data, apf_reason);
DECLARE_PER_CPU(struct kvm_steal_time, steal_time);
DECLARE_PER_CPU(unsigned long, kvm_apic_eoi);

extern "C" void async_page_fault(void);
extern "C" void __raw_callee_save___kvm_vcpu_is_preempted(void);
