/*
 * Resource control (cache allocation, code/data prioritisation, memory-bandwidth allocation,
 * L3 monitoring): the resource table that start-up fills from CPUID and the "rdt" option.
 * Discovery reads the processor through an rdt_hw description so that it can run on made-up
 * CPUID answers as well as on the boot CPU.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>

enum resctrl_res_level {
	RDT_RESOURCE_L3,
	RDT_RESOURCE_L3DATA,
	RDT_RESOURCE_L3CODE,
	RDT_RESOURCE_L2,
	RDT_RESOURCE_L2DATA,
	RDT_RESOURCE_L2CODE,
	RDT_RESOURCE_MBA,
	RDT_NUM_RESOURCES,
};

struct rdt_cache {
	unsigned int cbm_len;
	unsigned int min_cbm_bits;
	unsigned int cbm_idx_mult;
	unsigned int cbm_idx_offset;
	unsigned int shareable_bits;
};

struct rdt_membw {
	u32 max_delay;
	u32 min_bw;
	u32 bw_gran;
	u32 delay_linear;
	u32 mbm_width;
	bool mba_sc;
};

struct rdt_resource {
	int rid;
	bool alloc_enabled;
	bool mon_enabled;
	bool alloc_capable;
	bool mon_capable;
	const char *name;
	int num_closid;
	int cache_level;
	u32 default_ctrl;
	unsigned int msr_base;
	int data_width;
	struct list_head domains;
	struct rdt_cache cache;
	struct rdt_membw membw;
	const char *format_str;
	int num_rmid;
	unsigned int mon_scale;
	unsigned long fflags;
};

extern struct rdt_resource rdt_resources_all[RDT_NUM_RESOURCES];
extern bool rdt_alloc_capable, rdt_mon_capable;
extern unsigned long rdt_mon_features;
extern unsigned int resctrl_cqm_threshold;
extern int max_name_width, max_data_width;

struct task_struct;
struct cpumask;

/* What discovery reads of the processor. */
struct rdt_hw {
	bool (*has_feature)(int feature);
	void (*cpuid_count)(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
	u8 vendor;
	u8 family;
	u8 model;
	u8 stepping;
	unsigned int cache_size_kb;
	int cache_max_rmid;
	int cache_occ_scale;
};

int set_rdt_options(char *str);
bool rdt_cpu_has(const struct rdt_hw *hw, int flag);
/* Fills the resource table; 0 when anything is supported, else -ENODEV. */
int rdt_discover(const struct rdt_hw *hw);
/* Back to the state before discovery, the "rdt" option included. */
void rdt_reset_resources(void);
extern u8 rdt_vendor;

/* The file system is mounted: the context-switch hook loads PQR_ASSOC. */
extern bool rdt_enable_key;
void resctrl_sched_in(struct task_struct *next);
static inline void resctrl_sched_in_check(struct task_struct *next)
{
	if (__builtin_expect(rdt_enable_key, 0))
		resctrl_sched_in(next);
}
/* Registers the file system for what discovery found, one domain over the given CPUs. */
int resctrl_register(const struct cpumask *cpus);
