/*
 * Running under Microsoft Hyper-V: the hypervisor's feature words, the synthetic registers of
 * its reference time and timers, the shared reference TSC page, and the guest services the
 * clock drivers use (scheduler clock, the synthetic timer's interrupt vector).
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>

struct clocksource;
struct pt_regs;
struct clock_event_device;

/* CPUID leaves of the hypervisor range. */
constexpr u32 HYPERV_CPUID_VENDOR_AND_MAX_FUNCTIONS = 0x40000000;
constexpr u32 HYPERV_CPUID_FEATURES = 0x40000003;
constexpr char HYPERV_SIGNATURE[12] = { 'M', 'i', 'c', 'r', 'o', 's', 'o', 'f', 't', ' ', 'H', 'v' };

/* Bits of ms_hyperv.features and ms_hyperv.misc_features. */
constexpr u32 HV_MSR_TIME_REF_COUNT_AVAILABLE = 1u << 1;
constexpr u32 HV_MSR_SYNTIMER_AVAILABLE = 1u << 3;
constexpr u32 HV_MSR_REFERENCE_TSC_AVAILABLE = 1u << 9;
constexpr u32 HV_STIMER_DIRECT_MODE_AVAILABLE = 1u << 19;

/* Synthetic model-specific registers. */
constexpr u32 HV_X64_MSR_TIME_REF_COUNT = 0x40000020;
constexpr u32 HV_X64_MSR_REFERENCE_TSC = 0x40000021;
constexpr u32 HV_X64_MSR_STIMER0_CONFIG = 0x400000b0;
constexpr u32 HV_X64_MSR_STIMER0_COUNT = 0x400000b1;

constexpr u64 HV_X64_MSR_TSC_REFERENCE_ENABLE = 1;
constexpr u64 HV_X64_MSR_TSC_REFERENCE_ADDRESS_SHIFT = 12;

/* The reference time counts 100 ns units. */
constexpr u32 HV_CLOCK_HZ = 10000000;

/* Synthetic timer configuration register. */
union hv_stimer_config {
	u64 as_uint64;
	struct {
		u64 enable : 1;
		u64 periodic : 1;
		u64 lazy : 1;
		u64 auto_enable : 1;
		u64 apic_vector : 8;
		u64 direct_mode : 1;
		u64 reserved_z0 : 3;
		u64 sintx : 4;
		u64 reserved_z1 : 44;
	};
};
static_assert(sizeof(union hv_stimer_config) == 8);

/* The reference TSC page: time = offset + ((tsc * scale) >> 64), valid while sequence != 0. */
struct ms_hyperv_tsc_page {
	volatile u32 tsc_sequence;
	u32 reserved1;
	volatile u64 tsc_scale;
	volatile s64 tsc_offset;
	u64 reserved2[509];
};
static_assert(sizeof(struct ms_hyperv_tsc_page) == 4096);

struct ms_hyperv_info {
	u32 features;
	u32 misc_features;
};
extern struct ms_hyperv_info ms_hyperv;

/*
 * What the guest asks of the hypervisor. Tests answer with made-up values; software emulation
 * offers none of it.
 */
struct hv_guest_hw {
	void (*cpuid)(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
	u64 (*read_msr)(u32 msr);
	void (*write_msr)(u32 msr, u64 val);
	u64 (*read_tsc)(void);
	/* Installs the scheduler clock reader. */
	void (*set_sched_clock)(unsigned long long (*fn)(void));
};
extern const struct hv_guest_hw hv_native_hw;
extern const struct hv_guest_hw *hv_hw;

/* Platform set-up and services. */
u32 ms_hyperv_detect(void);
void ms_hyperv_init_platform(void);
void hv_setup_sched_clock(void *sched_clock);
/* Claims the synthetic-timer vector for handler; 0 or a negative errno. */
[[nodiscard]] int hv_setup_stimer0_irq(int *irq, int *vector, void (*handler)(void));
void hv_remove_stimer0_irq(int irq);
extern "C" void hv_stimer0_vector_handler(struct pt_regs *regs);

/* Reference-time clock source. */
extern struct clocksource hyperv_cs_tsc, hyperv_cs_msr;
extern struct clocksource *hyperv_cs;
extern u64 hv_sched_clock_offset;
void hv_init_clocksource(void);
struct ms_hyperv_tsc_page *hv_get_tsc_page(void);
u64 read_hv_clock_msr(struct clocksource *cs);
u64 read_hv_clock_tsc(struct clocksource *cs);
unsigned long long read_hv_sched_clock_msr(void);
unsigned long long read_hv_sched_clock_tsc(void);

/* Synthetic timer 0 as each CPU's clock-event device. */
extern bool direct_mode_enabled;
extern int stimer0_irq, stimer0_vector, stimer0_message_sint;
[[nodiscard]] int hv_stimer_alloc(int sint);
void hv_stimer_free(void);
void hv_stimer_init(unsigned int cpu);
void hv_stimer_cleanup(unsigned int cpu);
void hv_stimer_global_cleanup(void);
void hv_stimer0_isr(void);
struct clock_event_device *hv_stimer_device(unsigned int cpu);
int hv_ce_set_next_event(unsigned long delta, struct clock_event_device *evt);
int hv_ce_set_oneshot(struct clock_event_device *evt);
int hv_ce_shutdown(struct clock_event_device *evt);
