/*
 * Resource control discovery: which allocation and monitoring features the processor offers,
 * after its quirks and the "rdt" boot option, filled into the resource table. Without any
 * feature (as under emulation) the file system is not registered and mounting "resctrl" fails.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/printk.h>
#include <asm/resctrl.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <quarn/cpumask.h>
#include "internal.h"

#undef pr_fmt
#define pr_fmt(fmt) "resctrl: " fmt


bool rdt_alloc_capable, rdt_mon_capable;
unsigned long rdt_mon_features;
unsigned int resctrl_cqm_threshold;
int max_name_width, max_data_width;
u8 rdt_vendor;

#define CACHE_RES(_rid, _name, _level, _msr, _mult, _offset)                                       \
	{ .rid = _rid, .name = _name, .cache_level = _level, .msr_base = _msr,                      \
	  .domains = LIST_HEAD_INIT(rdt_resources_all[_rid].domains),                              \
	  .cache = { .min_cbm_bits = 1, .cbm_idx_mult = _mult, .cbm_idx_offset = _offset },         \
	  .format_str = "%d=%0*x", .fflags = RF_FILE_RES_CACHE }

struct rdt_resource rdt_resources_all[RDT_NUM_RESOURCES] = {
	CACHE_RES(RDT_RESOURCE_L3, "L3", 3, 0xc90, 1, 0),
	CACHE_RES(RDT_RESOURCE_L3DATA, "L3DATA", 3, 0xc90, 2, 0),
	CACHE_RES(RDT_RESOURCE_L3CODE, "L3CODE", 3, 0xc90, 2, 1),
	CACHE_RES(RDT_RESOURCE_L2, "L2", 2, 0xd10, 1, 0),
	CACHE_RES(RDT_RESOURCE_L2DATA, "L2DATA", 2, 0xd10, 2, 0),
	CACHE_RES(RDT_RESOURCE_L2CODE, "L2CODE", 2, 0xd10, 2, 1),
	{ .rid = RDT_RESOURCE_MBA, .name = "MB", .cache_level = 3,
	  .domains = LIST_HEAD_INIT(rdt_resources_all[RDT_RESOURCE_MBA].domains), .format_str = "%d=%*u",
	  .fflags = RF_FILE_RES_MB },
};

struct rdt_options {
	const char *name;
	int flag;
	bool force_off, force_on;
};

static struct rdt_options rdt_options[] = {
	{ "cmt", X86_FEATURE_CQM_OCCUP_LLC, false, false },
	{ "mbmtotal", X86_FEATURE_CQM_MBM_TOTAL, false, false },
	{ "mbmlocal", X86_FEATURE_CQM_MBM_LOCAL, false, false },
	{ "l3cat", X86_FEATURE_CAT_L3, false, false },
	{ "l3cdp", X86_FEATURE_CDP_L3, false, false },
	{ "l2cat", X86_FEATURE_CAT_L2, false, false },
	{ "l2cdp", X86_FEATURE_CDP_L2, false, false },
	{ "mba", X86_FEATURE_MBA, false, false },
};

int set_rdt_options(char *str)
{
	if (*str == '=')
		str++;
	char *tok;
	while ((tok = strsep(&str, ",")) != nullptr) {
		bool force_off = *tok == '!';
		if (force_off)
			tok++;
		for (struct rdt_options &o : rdt_options) {
			if (strcmp(tok, o.name) == 0) {
				if (force_off)
					o.force_off = true;
				else
					o.force_on = true;
				break;
			}
		}
	}
	return 1;
}

static int __init rdt_option_setup(char *str)
{
	return set_rdt_options(str);
}
__setup("rdt", rdt_option_setup);

bool rdt_cpu_has(const struct rdt_hw *hw, int flag)
{
	if (!hw->has_feature(flag))
		return false;
	for (const struct rdt_options &o : rdt_options) {
		if (flag == o.flag) {
			if (o.force_on)
				return true;
			if (o.force_off)
				return false;
		}
	}
	return true;
}

static void rdt_get_cache_alloc_cfg(const struct rdt_hw *hw, u32 idx, struct rdt_resource *r)
{
	u32 eax, ebx, ecx, edx;
	hw->cpuid_count(0x10, idx, &eax, &ebx, &ecx, &edx);
	r->num_closid = (int)(edx & 0xffff) + 1;
	r->cache.cbm_len = (eax & 0x1f) + 1;
	r->default_ctrl = (u32)((1ULL << r->cache.cbm_len) - 1);
	r->cache.shareable_bits = ebx & r->default_ctrl;
	r->data_width = (int)(r->cache.cbm_len + 3) / 4;
	r->alloc_capable = true;
	r->alloc_enabled = true;
}

/* The data and code halves of a level: half the classes each, enabled only by a mount option. */
static void rdt_get_cdp_config(int level, int type)
{
	struct rdt_resource *r_l = &rdt_resources_all[level];
	struct rdt_resource *r = &rdt_resources_all[type];
	r->num_closid = r_l->num_closid / 2;
	r->cache.cbm_len = r_l->cache.cbm_len;
	r->default_ctrl = r_l->default_ctrl;
	r->cache.shareable_bits = r_l->cache.shareable_bits;
	r->data_width = (int)(r->cache.cbm_len + 3) / 4;
	r->alloc_capable = true;
	r->alloc_enabled = false;
}

static bool __get_mem_config_intel(const struct rdt_hw *hw, struct rdt_resource *r)
{
	u32 eax, ebx, ecx, edx;
	hw->cpuid_count(0x10, 3, &eax, &ebx, &ecx, &edx);
	r->num_closid = (int)(edx & 0xffff) + 1;
	r->membw.max_delay = (eax & 0xfff) + 1;
	r->default_ctrl = 100;
	r->membw.mbm_width = 24;
	if (ecx & (1U << 2)) {
		r->membw.delay_linear = true;
		r->membw.min_bw = 100 - r->membw.max_delay;
		r->membw.bw_gran = 100 - r->membw.max_delay;
	} else {
		pr_info("MBA b/w map not implemented for cpu:%d, model:%d", hw->family, hw->model);
		return false;
	}
	r->data_width = 3;
	r->alloc_capable = true;
	r->alloc_enabled = true;
	return true;
}

static bool __rdt_get_mem_config_amd(const struct rdt_hw *hw, struct rdt_resource *r)
{
	u32 eax, ebx, ecx, edx;
	hw->cpuid_count(0x80000020, 1, &eax, &ebx, &ecx, &edx);
	r->num_closid = (int)(edx & 0xffff) + 1;
	r->default_ctrl = 1 << 11;
	r->membw.delay_linear = false;
	r->membw.min_bw = 0;
	r->membw.bw_gran = 1;
	r->membw.mbm_width = 44;
	r->data_width = 4;
	r->alloc_capable = true;
	r->alloc_enabled = true;
	return true;
}

static bool get_rdt_alloc_resources(const struct rdt_hw *hw)
{
	bool ret = false;
	if (rdt_alloc_capable)
		return true;
	if (!hw->has_feature(X86_FEATURE_RDT_A))
		return false;
	if (rdt_cpu_has(hw, X86_FEATURE_CAT_L3)) {
		rdt_get_cache_alloc_cfg(hw, 1, &rdt_resources_all[RDT_RESOURCE_L3]);
		if (rdt_cpu_has(hw, X86_FEATURE_CDP_L3)) {
			rdt_get_cdp_config(RDT_RESOURCE_L3, RDT_RESOURCE_L3DATA);
			rdt_get_cdp_config(RDT_RESOURCE_L3, RDT_RESOURCE_L3CODE);
		}
		ret = true;
	}
	if (rdt_cpu_has(hw, X86_FEATURE_CAT_L2)) {
		rdt_get_cache_alloc_cfg(hw, 2, &rdt_resources_all[RDT_RESOURCE_L2]);
		if (rdt_cpu_has(hw, X86_FEATURE_CDP_L2)) {
			rdt_get_cdp_config(RDT_RESOURCE_L2, RDT_RESOURCE_L2DATA);
			rdt_get_cdp_config(RDT_RESOURCE_L2, RDT_RESOURCE_L2CODE);
		}
		ret = true;
	}
	if (rdt_cpu_has(hw, X86_FEATURE_MBA)) {
		struct rdt_resource *r = &rdt_resources_all[RDT_RESOURCE_MBA];
		if (hw->vendor == X86_VENDOR_INTEL ? __get_mem_config_intel(hw, r) : __rdt_get_mem_config_amd(hw, r))
			ret = true;
	}
	return ret;
}

static int rdt_get_mon_l3_config(const struct rdt_hw *hw, struct rdt_resource *r)
{
	r->mon_scale = (unsigned int)hw->cache_occ_scale;
	r->num_rmid = hw->cache_max_rmid + 1;
	if (!r->mon_scale || r->num_rmid <= 0)
		return -EINVAL;
	resctrl_cqm_threshold = hw->cache_size_kb * 1024 / (unsigned int)r->num_rmid / r->mon_scale;
	r->mon_capable = true;
	r->mon_enabled = true;
	return 0;
}

static bool get_rdt_mon_resources(const struct rdt_hw *hw)
{
	if (rdt_cpu_has(hw, X86_FEATURE_CQM_OCCUP_LLC))
		rdt_mon_features |= 1UL << QOS_EVENT_L3_OCCUP;
	if (rdt_cpu_has(hw, X86_FEATURE_CQM_MBM_TOTAL))
		rdt_mon_features |= 1UL << QOS_EVENT_L3_MBM_TOTAL;
	if (rdt_cpu_has(hw, X86_FEATURE_CQM_MBM_LOCAL))
		rdt_mon_features |= 1UL << QOS_EVENT_L3_MBM_LOCAL;
	if (!rdt_mon_features)
		return false;
	return !rdt_get_mon_l3_config(hw, &rdt_resources_all[RDT_RESOURCE_L3]);
}

/* Haswell server: no CPUID enumeration, but the first L3 mask register answers a probe. */
static void cache_alloc_hsw_probe(void)
{
	struct rdt_resource *r = &rdt_resources_all[RDT_RESOURCE_L3];
	u32 l, h, max_cbm = (1U << 20) - 1;
	if (wrmsr_safe(0xc90, max_cbm, 0))
		return;
	if (rdmsr_safe(0xc90, &l, &h) || l != max_cbm)
		return;
	r->num_closid = 4;
	r->default_ctrl = max_cbm;
	r->cache.cbm_len = 20;
	r->cache.shareable_bits = 0xc0000;
	r->cache.min_cbm_bits = 2;
	r->alloc_capable = true;
	r->alloc_enabled = true;
	rdt_alloc_capable = true;
}

static void rdt_quirks(const struct rdt_hw *hw)
{
	if (hw->vendor != X86_VENDOR_INTEL || hw->family != 6)
		return;
	switch (hw->model) {
	case 0x3f: /* Haswell server */
		if (!rdt_options[3].force_off)
			cache_alloc_hsw_probe();
		break;
	case 0x55: { /* Skylake server: monitoring is unreliable on early steppings */
		char opts_early[] = "!cmt,!mbmtotal,!mbmlocal,!l3cat";
		char opts_late[] = "!l3cat";
		(void)set_rdt_options(hw->stepping <= 4 ? opts_early : opts_late);
		break;
	}
	default:
		break;
	}
}

static void rdt_init_padding(void)
{
	for (struct rdt_resource &r : rdt_resources_all) {
		if (!r.alloc_capable)
			continue;
		int cl = (int)strlen(r.name);
		if (cl > max_name_width)
			max_name_width = cl;
		if (r.data_width > max_data_width)
			max_data_width = r.data_width;
	}
}

int rdt_discover(const struct rdt_hw *hw)
{
	rdt_vendor = hw->vendor;
	rdt_l3_size_bytes = hw->cache_size_kb * 1024;
	rdt_quirks(hw);
	rdt_alloc_capable = get_rdt_alloc_resources(hw);
	rdt_mon_capable = get_rdt_mon_resources(hw);
	if (!rdt_alloc_capable && !rdt_mon_capable)
		return -ENODEV;
	rdt_init_padding();
	return 0;
}

void rdt_reset_resources(void)
{
	for (struct rdt_resource &r : rdt_resources_all) {
		r.alloc_enabled = r.mon_enabled = r.alloc_capable = r.mon_capable = false;
		r.num_closid = 0;
		r.default_ctrl = 0;
		r.data_width = 0;
		r.num_rmid = 0;
		r.mon_scale = 0;
		r.cache.cbm_len = 0;
		r.cache.shareable_bits = 0;
		r.cache.min_cbm_bits = 1;
		memset(&r.membw, 0, sizeof(r.membw));
	}
	for (struct rdt_options &o : rdt_options)
		o.force_on = o.force_off = false;
	rdt_alloc_capable = rdt_mon_capable = false;
	rdt_mon_features = 0;
	resctrl_cqm_threshold = 0;
	max_name_width = max_data_width = 0;
}

static bool boot_cpu_has_feature(int feature)
{
	return boot_cpu_has(feature);
}

static void native_cpuid_count(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	cpuid_count(leaf, subleaf, eax, ebx, ecx, edx);
}

static int __init resctrl_late_init(void)
{
	const struct rdt_hw hw = {
		.has_feature = boot_cpu_has_feature,
		.cpuid_count = native_cpuid_count,
		.vendor = boot_cpu_data.x86_vendor,
		.family = boot_cpu_data.x86,
		.model = boot_cpu_data.x86_model,
		.stepping = boot_cpu_data.x86_stepping,
		.cache_size_kb = boot_cpu_data.x86_cache_size,
		.cache_max_rmid = boot_cpu_data.x86_cache_max_rmid,
		.cache_occ_scale = boot_cpu_data.x86_cache_occ_scale,
	};
	int ret = rdt_discover(&hw);
	if (ret)
		return ret;
	for (const struct rdt_resource &r : rdt_resources_all)
		if (r.alloc_capable)
			pr_info("%s allocation detected\n", r.name);
	for (const struct rdt_resource &r : rdt_resources_all)
		if (r.mon_capable)
			pr_info("%s monitoring detected\n", r.name);
	return resctrl_register(cpu_online_mask);
}
late_initcall(resctrl_late_init);

int resctrl_register(const struct cpumask *cpus)
{
	int ret = rdt_domains_init(cpus);
	if (!ret)
		ret = rdtgroup_init();
	if (ret)
		rdt_domains_free();
	return ret;
}
