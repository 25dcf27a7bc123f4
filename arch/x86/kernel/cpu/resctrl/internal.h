/* Shared between resource-control discovery and its file system. */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/cpumask.h>
#include <quarn/atomic.h>
#include <asm/resctrl.h>

#define RF_FILE_INFO 0x1
#define RF_FILE_BASE 0x2
#define RF_FILE_CTRL 0x10
#define RF_FILE_MON 0x20
#define RF_FILE_TOP 0x40
#define RF_FILE_RES_CACHE 0x100
#define RF_FILE_RES_MB 0x200
#define RF_FLAG_LIST_FORMAT 0x1

#define QOS_EVENT_L3_OCCUP 1
#define QOS_EVENT_L3_MBM_TOTAL 2
#define QOS_EVENT_L3_MBM_LOCAL 3

#define MSR_IA32_L3_QOS_CFG 0xc81
#define MSR_IA32_L2_QOS_CFG 0xc82
#define MSR_IA32_QM_EVTSEL 0xc8d
#define MSR_IA32_QM_CTR 0xc8e
#define MSR_IA32_PQR_ASSOC 0xc8f
#define MSR_IA32_MBA_THRTL_BASE 0xd50
#define MSR_IA32_MBA_BW_BASE_AMD 0xc0000200
#define RMID_READ_ERROR (1ULL << 63)
#define RMID_READ_UNAVAILABLE (1ULL << 62)
#define RDT_MAX_CLOSID 32

/* One cache instance (or bandwidth domain) of a resource. */
struct rdt_domain {
	struct list_head list;
	int id;
	struct cpumask cpu_mask;
	u32 *ctrl_val;
	u32 *mbps_val;
	u32 new_ctrl;
	bool have_new_ctrl;
	u64 *mbm_prev[2]; /* per RMID: last raw MBM total/local count */
	u64 *mbm_sum[2];  /* per RMID: running MBM total/local since the directory appeared */
};

/* Register access: the processor's, or the test image's stand-in. */
struct rdt_msr_ops {
	void (*write)(u32 msr, u64 val);
	u64 (*read)(u32 msr);
};
extern const struct rdt_msr_ops *rdt_msr;
extern unsigned int rdt_l3_size_bytes;

int rdtgroup_init(void);
/* Builds one domain per resource spanning the given CPUs (a single cache instance). */
int rdt_domains_init(const struct cpumask *cpus);
void rdt_domains_free(void);
