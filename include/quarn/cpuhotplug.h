/*
 * CPU hot-plug states: the ladder every CPU climbs from CPUHP_OFFLINE to CPUHP_ONLINE, and the
 * registration of per-CPU start-up and tear-down callbacks on it. The numbering is the order in
 * which start-up callbacks run; tear-down runs in reverse.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>

enum cpuhp_state : int {
	CPUHP_INVALID = -1,
	CPUHP_OFFLINE = 0,
	CPUHP_CREATE_THREADS = 1,
	CPUHP_PERF_PREPARE = 2,
	CPUHP_PERF_X86_PREPARE = 3,
	CPUHP_PERF_X86_AMD_UNCORE_PREP = 4,
	CPUHP_PERF_POWER = 5,
	CPUHP_PERF_SUPERH = 6,
	CPUHP_X86_HPET_DEAD = 7,
	CPUHP_X86_APB_DEAD = 8,
	CPUHP_X86_MCE_DEAD = 9,
	CPUHP_VIRT_NET_DEAD = 10,
	CPUHP_ZURU_DEAD = 11,
	CPUHP_MM_WRITEBACK_DEAD = 12,
	CPUHP_MM_VMSTAT_DEAD = 13,
	CPUHP_SOFTIRQ_DEAD = 14,
	CPUHP_NET_MVNETA_DEAD = 15,
	CPUHP_CPUIDLE_DEAD = 16,
	CPUHP_ARM64_FPSIMD_DEAD = 17,
	CPUHP_ARM_OMAP_WAKE_DEAD = 18,
	CPUHP_IRQ_POLL_DEAD = 19,
	CPUHP_BLOCK_SOFTIRQ_DEAD = 20,
	CPUHP_ACPI_CPUDRV_DEAD = 21,
	CPUHP_S390_PFAULT_DEAD = 22,
	CPUHP_BLK_MQ_DEAD = 23,
	CPUHP_FS_BUFF_DEAD = 24,
	CPUHP_PRINTK_DEAD = 25,
	CPUHP_MM_MEMCQ_DEAD = 26,
	CPUHP_PERCPU_CNT_DEAD = 27,
	CPUHP_RADIX_DEAD = 28,
	CPUHP_PAGE_ALLOC_DEAD = 29,
	CPUHP_NET_DEV_DEAD = 30,
	CPUHP_PCI_XGENE_DEAD = 31,
	CPUHP_IOMMU_INTEL_DEAD = 32,
	CPUHP_LUSTRE_CFS_DEAD = 33,
	CPUHP_AP_ARM_CACHE_B15_RAC_DEAD = 34,
	CPUHP_PADATA_DEAD = 35,
	CPUHP_WORKQUEUE_PREP = 36,
	CPUHP_POWER_NUMA_PREPARE = 37,
	CPUHP_HRTIMERS_PREPARE = 38,
	CPUHP_PROFILE_PREPARE = 39,
	CPUHP_X2APIC_PREPARE = 40,
	CPUHP_SMPCFD_PREPARE = 41,
	CPUHP_RELAY_PREPARE = 42,
	CPUHP_SLAB_PREPARE = 43,
	CPUHP_MD_RAID5_PREPARE = 44,
	CPUHP_RCUTREE_PREP = 45,
	CPUHP_CPUIDLE_COUPLED_PREPARE = 46,
	CPUHP_POWERPC_PMAC_PREPARE = 47,
	CPUHP_POWERPC_MMU_CTX_PREPARE = 48,
	CPUHP_XEN_PREPARE = 49,
	CPUHP_XEN_EVTCHN_PREPARE = 50,
	CPUHP_ARM_SHMOBILE_SCU_PREPARE = 51,
	CPUHP_SH_SH3X_PREPARE = 52,
	CPUHP_NET_FLOW_PREPARE = 53,
	CPUHP_TOPOLOGY_PREPARE = 54,
	CPUHP_NET_IUCV_PREPARE = 55,
	CPUHP_ARM_BL_PREPARE = 56,
	CPUHP_TRACE_RB_PREPARE = 57,
	CPUHP_MM_ZS_PREPARE = 58,
	CPUHP_MM_ZSWP_MEM_PREPARE = 59,
	CPUHP_MM_ZSWP_POOL_PREPARE = 60,
	CPUHP_KVM_PPC_BOOK3S_PREPARE = 61,
	CPUHP_ZCOMP_PREPARE = 62,
	CPUHP_TIMERS_PREPARE = 63,
	CPUHP_MIPS_SOC_PREPARE = 64,
	CPUHP_BP_PREPARE_DYN = 65,
	CPUHP_BP_PREPARE_DYN_END = 85,
	CPUHP_BRINGUP_CPU = 86,
	CPUHP_AP_IDLE_DEAD = 87,
	CPUHP_AP_OFFLINE = 88,
	CPUHP_AP_SCHED_STARTING = 89,
	CPUHP_AP_RCUTREE_DYING = 90,
	CPUHP_AP_IRQ_GIC_STARTING = 91,
	CPUHP_AP_IRQ_HIP04_STARTING = 92,
	CPUHP_AP_IRQ_ARMADA_XP_STARTING = 93,
	CPUHP_AP_IRQ_BCM2836_STARTING = 94,
	CPUHP_AP_IRQ_MIPS_GIC_STARTING = 95,
	CPUHP_AP_ARM_MVEBU_COHERENCY = 96,
	CPUHP_AP_MICROCODE_LOADER = 97,
	CPUHP_AP_PERF_X86_AMD_UNCORE_STARTING = 98,
	CPUHP_AP_PERF_X86_STARTING = 99,
	CPUHP_AP_PERF_X86_AMD_IBS_STARTING = 100,
	CPUHP_AP_PERF_X86_CQM_STARTING = 101,
	CPUHP_AP_PERF_X86_CSTATE_STARTING = 102,
	CPUHP_AP_PERF_XTENSA_STARTING = 103,
	CPUHP_AP_MIPS_OP_LOONGSON3_STARTING = 104,
	CPUHP_AP_ARM_SDEI_STARTING = 105,
	CPUHP_AP_ARM_VFP_STARTING = 106,
	CPUHP_AP_ARM64_DEBUG_MONITORS_STARTING = 107,
	CPUHP_AP_PERF_ARM_HW_BREAKPOINT_STARTING = 108,
	CPUHP_AP_PERF_ARM_ACPI_STARTING = 109,
	CPUHP_AP_PERF_ARM_STARTING = 110,
	CPUHP_AP_ARM_L2X0_STARTING = 111,
	CPUHP_AP_EXYNOS4_MCT_TIMER_STARTING = 112,
	CPUHP_AP_ARM_ARCH_TIMER_STARTING = 113,
	CPUHP_AP_OMAP_DM_TIMER_STARTING = 114,
	CPUHP_AP_ARM_GLOBAL_TIMER_STARTING = 115,
	CPUHP_AP_JCORE_TIMER_STARTING = 116,
	CPUHP_AP_ARM_TWD_STARTING = 117,
	CPUHP_AP_QCOM_TIMER_STARTING = 118,
	CPUHP_AP_TEGRA_TIMER_STARTING = 119,
	CPUHP_AP_ARMADA_TIMER_STARTING = 120,
	CPUHP_AP_MARCO_TIMER_STARTING = 121,
	CPUHP_AP_MIPS_GIC_TIMER_STARTING = 122,
	CPUHP_AP_ARC_TIMER_STARTING = 123,
	CPUHP_AP_RISCV_TIMER_STARTING = 124,
	CPUHP_AP_CSKY_TIMER_STARTING = 125,
	CPUHP_AP_KVM_STARTING = 126,
	CPUHP_AP_KVM_ARM_VGIC_INIT_STARTING = 127,
	CPUHP_AP_KVM_ARM_VGIC_STARTING = 128,
	CPUHP_AP_KVM_ARM_TIMER_STARTING = 129,
	CPUHP_AP_DUMMY_TIMER_STARTING = 130,
	CPUHP_AP_ARM_XEN_STARTING = 131,
	CPUHP_AP_ARM_CORESIGHT_STARTING = 132,
	CPUHP_AP_ARM64_ISNDEP_STARTING = 133,
	CPUHP_AP_SMPCFD_DYING = 134,
	CPUHP_AP_X86_TBOOT_DYING = 135,
	CPUHP_AP_ARM_CACHE_B15_RAC_DYING = 136,
	CPUHP_AP_ONLINE = 137,
	CPUHP_TEARDOWN_CPU = 138,
	CPUHP_AP_ONLINE_IDLE = 139,
	CPUHP_AP_SMPBOOT_THREADS = 140,
	CPUHP_AP_X86_VDSO_VMA_ONLINE = 141,
	CPUHP_AP_IRQ_AFFINITY_ONLINE = 142,
	CPUHP_AP_ARM_MVEBU_SYNC_CLOCKS = 143,
	CPUHP_AP_X86_INTEL_EPB_ONLINE = 144,
	CPUHP_AP_PERF_ONLINE = 145,
	CPUHP_AP_PERF_X86_ONLINE = 146,
	CPUHP_AP_PERF_X86_UNCORE_ONLINE = 147,
	CPUHP_AP_PERF_X86_AMD_UNCORE_ONLINE = 148,
	CPUHP_AP_PERF_X86_AMD_POWER_ONLINE = 149,
	CPUHP_AP_PERF_X86_RAPL_ONLINE = 150,
	CPUHP_AP_PERF_X86_CQM_ONLINE = 151,
	CPUHP_AP_PERF_X86_CSTATE_ONLINE = 152,
	CPUHP_AP_PERF_S390_CF_ONLINE = 153,
	CPUHP_AP_PERF_S390_SF_ONLINE = 154,
	CPUHP_AP_PERF_ARM_CCI_ONLINE = 155,
	CPUHP_AP_PERF_ARM_CCN_ONLINE = 156,
	CPUHP_AP_PERF_ARM_HISI_DDRC_ONLINE = 157,
	CPUHP_AP_PERF_ARM_HISI_HHA_ONLINE = 158,
	CPUHP_AP_PERF_ARM_HISI_L3_ONLINE = 159,
	CPUHP_AP_PERF_ARM_L2X0_ONLINE = 160,
	CPUHP_AP_PERF_ARM_QCOM_L2_ONLINE = 161,
	CPUHP_AP_PERF_ARM_QCOM_L3_ONLINE = 162,
	CPUHP_AP_PERF_ARM_APM_XGENE_ONLINE = 163,
	CPUHP_AP_PERF_ARM_CAVIUM_TX2_UNCORE_ONLINE = 164,
	CPUHP_AP_PERF_POWERPC_NEST_IMC_ONLINE = 165,
	CPUHP_AP_PERF_POWERPC_CORE_IMC_ONLINE = 166,
	CPUHP_AP_PERF_POWERPC_THREAD_IMC_ONLINE = 167,
	CPUHP_AP_PERF_POWERPC_TRACE_IMC_ONLINE = 168,
	CPUHP_AP_WATCHDOG_ONLINE = 169,
	CPUHP_AP_WORKQUEUE_ONLINE = 170,
	CPUHP_AP_RCUTREE_ONLINE = 171,
	CPUHP_AP_BASE_CACHEINFO_ONLINE = 172,
	CPUHP_AP_ONLINE_DYN = 173,
	CPUHP_AP_ONLINE_DYN_END = 203,
	CPUHP_AP_X86_HPET_ONLINE = 204,
	CPUHP_AP_X86_KVM_CLK_ONLINE = 205,
	CPUHP_AP_ACTIVE = 206,
	CPUHP_ONLINE = 207,
};

static_assert(CPUHP_ONLINE == 207 && CPUHP_AP_ONLINE_DYN_END == 203 && CPUHP_BP_PREPARE_DYN_END == 85);

int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu), bool multi_instance);
int __cpuhp_setup_state_cpuslocked(enum cpuhp_state state, const char *name, bool invoke,
				   int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
				   bool multi_instance);
void __cpuhp_remove_state(enum cpuhp_state state, bool invoke);
void __cpuhp_remove_state_cpuslocked(enum cpuhp_state state, bool invoke);
int __cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke);
int __cpuhp_state_add_instance_cpuslocked(enum cpuhp_state state, struct hlist_node *node, bool invoke);
int __cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke);

/* Register and run the start-up callback on every CPU already past the state. */
static inline int cpuhp_setup_state(enum cpuhp_state state, const char *name,
				    int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, true, startup, teardown, false);
}
static inline int cpuhp_setup_state_nocalls(enum cpuhp_state state, const char *name,
					    int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, false, startup, teardown, false);
}
static inline int cpuhp_setup_state_nocalls_cpuslocked(enum cpuhp_state state, const char *name,
						       int (*startup)(unsigned int cpu),
						       int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state_cpuslocked(state, name, false, startup, teardown, false);
}
/* Multi-instance: the callbacks take (cpu, node); they are stored cast to the single form. */
static inline int cpuhp_setup_state_multi(enum cpuhp_state state, const char *name,
					  int (*startup)(unsigned int cpu, struct hlist_node *node),
					  int (*teardown)(unsigned int cpu, struct hlist_node *node))
{
	return __cpuhp_setup_state(state, name, false, (int (*)(unsigned int))(void *)startup,
				   (int (*)(unsigned int))(void *)teardown, true);
}
static inline void cpuhp_remove_state(enum cpuhp_state state) { __cpuhp_remove_state(state, true); }
static inline void cpuhp_remove_state_nocalls(enum cpuhp_state state) { __cpuhp_remove_state(state, false); }
static inline void cpuhp_remove_state_nocalls_cpuslocked(enum cpuhp_state state)
{
	__cpuhp_remove_state_cpuslocked(state, false);
}
static inline void cpuhp_remove_multi_state(enum cpuhp_state state) { __cpuhp_remove_state(state, false); }
static inline int cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node)
{
	return __cpuhp_state_add_instance(state, node, true);
}
static inline int cpuhp_state_add_instance_nocalls(enum cpuhp_state state, struct hlist_node *node)
{
	return __cpuhp_state_add_instance(state, node, false);
}
static inline int cpuhp_state_add_instance_nocalls_cpuslocked(enum cpuhp_state state, struct hlist_node *node)
{
	return __cpuhp_state_add_instance_cpuslocked(state, node, false);
}
static inline int cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node)
{
	return __cpuhp_state_remove_instance(state, node, true);
}
static inline int cpuhp_state_remove_instance_nocalls(enum cpuhp_state state, struct hlist_node *node)
{
	return __cpuhp_state_remove_instance(state, node, false);
}

/* The per-CPU hot-plug record. */
struct task_struct;
struct cpuhp_cpu_state {
	enum cpuhp_state state;
	enum cpuhp_state target;
	enum cpuhp_state fail;
	struct task_struct *thread;
	bool should_run;
	bool rollback;
	bool single;
	bool bringup;
	struct hlist_node *node;
	struct hlist_node *last;
	enum cpuhp_state cb_state;
	int result;
};

/* One step of the ladder. */
struct cpuhp_step {
	const char *name;
	union {
		int (*single)(unsigned int cpu);
		int (*multi)(unsigned int cpu, struct hlist_node *node);
	} startup;
	union {
		int (*single)(unsigned int cpu);
		int (*multi)(unsigned int cpu, struct hlist_node *node);
	} teardown;
	struct hlist_head list;
	bool cant_stop;
	bool multi_instance;
};

int cpuhp_invoke_callback(unsigned int cpu, enum cpuhp_state state, bool bringup, struct hlist_node *node,
			  struct hlist_node **lastp);
struct cpuhp_step *cpuhp_get_step(enum cpuhp_state state);
bool cpuhp_is_ap_state(enum cpuhp_state state);
bool cpuhp_is_atomic_state(enum cpuhp_state state);
struct cpuhp_cpu_state *cpuhp_cpu_state_of(unsigned int cpu);

/* The CPU hot-plug lock: registrations hold the read side, CPU operations the write side. */
void cpus_read_lock(void);
int cpus_read_trylock(void);
void cpus_read_unlock(void);
void cpus_write_lock(void);
void cpus_write_unlock(void);
