/* Machine-check architecture: the error record, bank registers, configuration and entry points. */
#pragma once

#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/bits.h>
#include <quarn/notifier.h>
#include <quarn/llist.h>
#include <quarn/percpu.h>
#include <quarn/atomic.h>
#include <quarn/timer.h>

struct pt_regs;
struct cpuinfo_x86;

/* Bank status register. */
#define MCI_STATUS_VAL      BIT_ULL(63)
#define MCI_STATUS_OVER     BIT_ULL(62)
#define MCI_STATUS_UC       BIT_ULL(61)
#define MCI_STATUS_EN       BIT_ULL(60)
#define MCI_STATUS_MISCV    BIT_ULL(59)
#define MCI_STATUS_ADDRV    BIT_ULL(58)
#define MCI_STATUS_PCC      BIT_ULL(57)
#define MCI_STATUS_S        BIT_ULL(56)
#define MCI_STATUS_AR       BIT_ULL(55)
#define MCI_STATUS_SYNDV    BIT_ULL(53)
#define MCI_STATUS_DEFERRED BIT_ULL(44)
#define MCI_STATUS_POISON   BIT_ULL(43)
#define MCACOD              0xefffULL

/* Global status and capability registers. */
#define MCG_STATUS_RIPV  BIT_ULL(0)
#define MCG_STATUS_EIPV  BIT_ULL(1)
#define MCG_STATUS_MCIP  BIT_ULL(2)
#define MCG_STATUS_LMCES BIT_ULL(3)

#define MCG_BANKCNT_MASK 0xffULL
#define MCG_CTL_P        BIT_ULL(8)
#define MCG_EXT_P        BIT_ULL(9)
#define MCG_CMCI_P       BIT_ULL(10)
#define MCG_SER_P        BIT_ULL(24)
#define MCG_LMCE_P       BIT_ULL(27)

constexpr unsigned int mcg_ext_cnt(u64 cap) { return (unsigned int)((cap >> 16) & 0xff); }

/* Miscellaneous register fields. */
constexpr unsigned int mci_misc_addr_lsb(u64 misc) { return (unsigned int)(misc & 0x3f); }
constexpr unsigned int mci_misc_addr_mode(u64 misc) { return (unsigned int)((misc >> 6) & 7); }
#define MCI_MISC_ADDR_PHYS 2

/* Scalable-MCA address register: valid bits 55..LSB, LSB in bits 56-61. */
constexpr unsigned int smca_addr_lsb(u64 addr) { return (unsigned int)((addr >> 56) & 0x3f); }

/* Model-specific registers. */
#define MSR_IA32_MCG_CAP    0x179
#define MSR_IA32_MCG_STATUS 0x17a
#define MSR_IA32_MCG_CTL    0x17b
#define MSR_IA32_MCG_EIP    0x189
#define MSR_PPIN            0x4f
#define MSR_PPIN_CTL        0x4e
#define MSR_IA32_FEAT_CTL   0x3a
#define MSR_IA32_MCG_EXT_CTL 0x4d0

/* Feature control (locked by firmware), extended control, inventory-number control. */
#define FEAT_CTL_LOCKED       BIT_ULL(0)
#define FEAT_CTL_LMCE_ENABLED BIT_ULL(20)
#define MCG_EXT_CTL_LMCE_EN   BIT_ULL(0)
#define PPIN_CTL_LOCKED       BIT_ULL(0)
#define PPIN_CTL_ENABLE       BIT_ULL(1)

/* Per-bank corrected-error interrupt control (Intel). */
constexpr u32 MSR_IA32_MCx_CTL2(int bank) { return 0x280 + (u32)bank; }
#define MCI_CTL2_CMCI_EN             BIT_ULL(30)
#define MCI_CTL2_CMCI_THRESHOLD_MASK 0x7fffULL
#define CMCI_THRESHOLD               1ULL

constexpr u32 mci_ctl_reg(int bank) { return 0x400 + 4 * (u32)bank; }
constexpr u32 mci_status_reg(int bank) { return 0x401 + 4 * (u32)bank; }
constexpr u32 mci_addr_reg(int bank) { return 0x402 + 4 * (u32)bank; }
constexpr u32 mci_misc_reg(int bank) { return 0x403 + 4 * (u32)bank; }

constexpr u32 smca_ctl_reg(int bank) { return 0xc0002000 + 16 * (u32)bank; }
constexpr u32 smca_status_reg(int bank) { return 0xc0002001 + 16 * (u32)bank; }
constexpr u32 smca_addr_reg(int bank) { return 0xc0002002 + 16 * (u32)bank; }
constexpr u32 smca_misc_reg(int bank) { return 0xc0002003 + 16 * (u32)bank; }
constexpr u32 smca_config_reg(int bank) { return 0xc0002004 + 16 * (u32)bank; }
constexpr u32 smca_ipid_reg(int bank) { return 0xc0002005 + 16 * (u32)bank; }
constexpr u32 smca_synd_reg(int bank) { return 0xc0002006 + 16 * (u32)bank; }
constexpr u32 smca_destat_reg(int bank) { return 0xc0002008 + 16 * (u32)bank; }
constexpr u32 smca_deaddr_reg(int bank) { return 0xc0002009 + 16 * (u32)bank; }
constexpr u32 smca_misc_n_reg(int bank, int block) { return 0xc0002009 + 16 * (u32)bank + (u32)block; }

#define MAX_NR_BANKS 32

/* The error record; its layout is shared with user space and the persistent error store. */
struct mce {
	u64 status;
	u64 misc;
	u64 addr;
	u64 mcgstatus;
	u64 ip;
	u64 tsc;
	u64 time;
	u8 cpuvendor;
	u8 inject_flags;
	u8 severity;
	u8 pad;
	u32 cpuid;
	u8 cs;
	u8 bank;
	u8 cpu;
	u8 finished;
	u32 extcpu;
	u32 socketid;
	u32 apicid;
	u64 mcgcap;
	u64 synd;
	u64 ipid;
	u64 ppin;
	u32 microcode;
	u32 __pad2;
};
static_assert(sizeof(struct mce) == 120);
static_assert(__builtin_offsetof(struct mce, cpuvendor) == 56);
static_assert(__builtin_offsetof(struct mce, cpuid) == 60);
static_assert(__builtin_offsetof(struct mce, extcpu) == 68);
static_assert(__builtin_offsetof(struct mce, mcgcap) == 80);
static_assert(__builtin_offsetof(struct mce, microcode) == 112);

/* Bank register numbers of this machine (legacy or scalable MCA). */
struct mca_msr_regs {
	u32 (*ctl)(int bank);
	u32 (*status)(int bank);
	u32 (*addr)(int bank);
	u32 (*misc)(int bank);
};
extern struct mca_msr_regs msr_ops;

struct mca_config {
	bool dont_log_ce;
	bool cmci_disabled;
	bool ignore_ce;
	u64 lmce_disabled : 1, disabled : 1, ser : 1, recovery : 1, bios_cmci_threshold : 1;
	s8 bootlog;
	int tolerant;
	int monarch_timeout;
	int panic_timeout;
	u32 rip_msr;
};
extern struct mca_config mca_cfg;

struct mce_vendor_flags {
	u64 overflow_recov : 1, succor : 1, smca : 1;
};
extern struct mce_vendor_flags mce_flags;

struct mce_bank {
	u64 ctl;   /* value written to the bank's control register */
	bool init; /* the bank is set up at all */
};
DECLARE_PER_CPU(struct mce_bank[MAX_NR_BANKS], mce_banks_array);
DECLARE_PER_CPU(unsigned int, mce_num_banks);
DECLARE_PER_CPU(unsigned long[1], mce_poll_banks);
DECLARE_PER_CPU(unsigned long, mce_next_interval);
DECLARE_PER_CPU(struct mce, injectm);

extern unsigned long check_interval; /* seconds */
extern unsigned long mce_need_notify;

/* Severity levels, ordered. */
enum mce_severity_level {
	MCE_NO_SEVERITY,
	MCE_DEFERRED_SEVERITY,
	MCE_UCNA_SEVERITY = MCE_DEFERRED_SEVERITY,
	MCE_KEEP_SEVERITY,
	MCE_SOME_SEVERITY,
	MCE_AO_SEVERITY,
	MCE_UC_SEVERITY,
	MCE_AR_SEVERITY,
	MCE_PANIC_SEVERITY,
};

/* Where the error hit. */
enum mce_context { IN_KERNEL = 1, IN_USER, IN_KERNEL_RECOV };

typedef int (*mce_severity_fn)(struct mce *m, int tolerant, const char **msg, bool is_excp);
extern mce_severity_fn mce_severity;
int mce_severity_intel(struct mce *m, int tolerant, const char **msg, bool is_excp);
int mce_severity_amd(struct mce *m, int tolerant, const char **msg, bool is_excp);
void mcheck_vendor_init_severity(void);
/* Rows of the Intel grading table, for the coverage report. */
unsigned int mce_severity_rows(void);
const char *mce_severity_row_msg(unsigned int row);
unsigned int mce_severity_row_covered(unsigned int row);
void mce_severity_clear_coverage(void);

/* Decoder chain priorities. */
enum mce_notifier_prios {
	MCE_PRIO_FIRST = 0x7fffffff,
	MCE_PRIO_SRAO = 0x7ffffffe,
	MCE_PRIO_EXTLOG = 0x7ffffffd,
	MCE_PRIO_NFIT = 0x7ffffffc,
	MCE_PRIO_EDAC = 0x7ffffffb,
	MCE_PRIO_MCELOG = 1,
	MCE_PRIO_LOWEST = 0,
};

/* Polling flags. */
enum mcp_flags {
	MCP_TIMESTAMP = 1 << 0,
	MCP_UC = 1 << 1,
	MCP_DONTLOG = 1 << 2,
};

/* Record pool. */
struct mce_evt_llist {
	struct llist_node llnode;
	struct mce mce;
};
static_assert(sizeof(struct mce_evt_llist) == 128);
#define MCE_POOLSZ 64

[[nodiscard]] int mce_gen_pool_init(void);
[[nodiscard]] int mce_gen_pool_add(struct mce *m);
bool mce_gen_pool_empty(void);
void mce_gen_pool_process(void);
struct llist_node *mce_gen_pool_prepare_records(void);
void mce_gen_pool_free_node(struct mce_evt_llist *node);
void mce_schedule_work(void);
int mce_register_decode_chain(struct notifier_block *nb);
void mce_unregister_decode_chain(struct notifier_block *nb);
extern int num_notifiers;
void mce_gen_pool_reset_for_test(void);

/* Core. */
extern "C" void do_mce(struct pt_regs *regs, long error_code);
void do_machine_check(struct pt_regs *regs, long error_code);
void unexpected_machine_check(struct pt_regs *regs, long error_code);
extern void (*machine_check_vector)(struct pt_regs *regs, long error_code);
void mce_setup(struct mce *m);
void mce_read_aux(struct mce *m, int bank);
void mce_log(struct mce *m);
void mce_panic(const char *msg, struct mce *final, const char *exp);
int mce_notify_irq(void);
bool mce_is_memory_error(struct mce *m);
bool mce_is_correctable(struct mce *m);
bool mce_usable_address(struct mce *m);
bool filter_mce(struct mce *m);
void mce_disable_bank(int bank);
int msr_to_offset(u32 msr);
u64 mce_rdmsrl(u32 msr);
void mce_wrmsrl(u32 msr, u64 v);
void __print_mce(struct mce *m);
void print_mce(struct mce *m);
/* Formats the record's lines as __print_mce prints them (without the prefix); returns the length. */
size_t mce_format_record(const struct mce *m, char *buf, size_t size);
extern int fake_panic;

/*
 * The registers the Intel extensions and the thermal set-up touch, through one table so that
 * tests can answer for hardware that software emulation does not have.
 */
struct mce_intel_hw {
	u64 (*read_msr)(u32 msr);
	void (*write_msr)(u32 msr, u64 val);
	int (*read_msr_safe)(u32 msr, u64 *val); /* 0, or -EIO when the access faults */
	int (*write_msr_safe)(u32 msr, u64 val);
	u32 (*apic_read)(u32 reg);
	void (*apic_write)(u32 reg, u32 val);
};
extern const struct mce_intel_hw mce_intel_native_hw;
extern const struct mce_intel_hw *mce_intel_hw;

/* Intel corrected-error interrupt, its storms, local machine checks. */
enum cmci_storm_states : unsigned int {
	CMCI_STORM_NONE = 0,
	CMCI_STORM_ACTIVE = 1,
	CMCI_STORM_SUBSIDED = 2,
};
/* In timer ticks (250 per second). */
constexpr unsigned long CMCI_STORM_INTERVAL = 250;
constexpr unsigned int CMCI_STORM_THRESHOLD = 15;
constexpr unsigned int CMCI_STORM_BACKOFF = 300;
constexpr unsigned long CMCI_STORM_SUBSIDED_INTERVAL = 7500;

DECLARE_PER_CPU(unsigned long[1], mce_banks_owned);
DECLARE_PER_CPU(unsigned long, cmci_time_stamp);
DECLARE_PER_CPU(unsigned int, cmci_storm_cnt);
DECLARE_PER_CPU(unsigned int, cmci_storm_state);
DECLARE_PER_CPU(unsigned int, cmci_backoff_cnt);
extern atomic_t cmci_storm_on_cpus;

void mce_intel_feature_init(struct cpuinfo_x86 *c);
void mce_intel_feature_clear(struct cpuinfo_x86 *c);
bool cmci_supported(int *banks);
bool lmce_supported(void);
void intel_threshold_interrupt(void);
unsigned long cmci_intel_adjust_timer(unsigned long interval);
bool mce_intel_cmci_poll(void);
void mce_intel_hcpu_update(unsigned long cpu);
void cmci_clear(void);
void cmci_disable_bank(int bank);
void cmci_reenable(void);
void cmci_recheck(void);
void cmci_rediscover(void);

/* What the threshold vector (0xf9) calls: CMCI on Intel, the bank thresholds on AMD. */
extern void (*mce_threshold_vector)(void);
void default_threshold_interrupt(void);
extern "C" void smp_threshold_interrupt(struct pt_regs *regs);

/* CPU set-up and polling. */
bool mce_available(struct cpuinfo_x86 *c);
void mcheck_cpu_init(struct cpuinfo_x86 *c);
void mcheck_init(void);
bool machine_check_poll(int flags, unsigned long *banks);
unsigned long mce_timer_next_interval(unsigned long iv, bool notified, unsigned long check_iv_ticks);
void mce_timer_fn(struct timer_list *t);
void mce_timer_kick(unsigned long interval);
void mce_start_timer(struct timer_list *t);
void mce_timer_delete_all(void);
unsigned long mce_adjust_timer_default(unsigned long interval);
extern unsigned long (*mce_adjust_timer)(unsigned long interval);
DECLARE_PER_CPU(struct timer_list, mce_timer);
void mcheck_cpu_clear(struct cpuinfo_x86 *c);
int mce_cpu_online(unsigned int cpu);
int mce_cpu_pre_down(unsigned int cpu);
int mce_cpu_dead(unsigned int cpu);
void mce_cap_init(u64 cap, struct mce_bank *banks, unsigned int *num_banks);
int mcheck_enable_str(const char *str);
void vendor_disable_error_reporting(void);

/* AMD and Hygon extensions. */
void mce_amd_feature_init(struct cpuinfo_x86 *c);
bool amd_filter_mce(struct mce *m);
bool amd_mce_is_memory_error(struct mce *m);
int mce_threshold_create_device(unsigned int cpu);
int mce_threshold_remove_device(unsigned int cpu);
