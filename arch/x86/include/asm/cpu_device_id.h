/* CPU match tables: drivers and mitigations select code by vendor, family, model and feature. */
#pragma once
#include <quarn/types.h>

#define X86_VENDOR_ANY   0xffff
#define X86_FAMILY_ANY   0
#define X86_MODEL_ANY    0
#define X86_STEPPING_ANY 0
#define X86_FEATURE_ANY  0 /* same as FPU, which every matched CPU has */

/* One table entry; a table ends with an entry whose vendor, family, model, steppings and feature are 0. */
struct x86_cpu_id {
	u16 vendor;
	u16 family;
	u16 model;
	u16 feature;
	unsigned long driver_data;
	u16 steppings;
};

/* Minimum-microcode table entry; a table ends with family and model both 0. */
struct x86_cpu_desc {
	u8 x86_family;
	u8 x86_vendor;
	u8 x86_model;
	u8 x86_stepping;
	u32 x86_microcode_rev;
};

#define X86_MATCH_VENDOR_FAM_MODEL_STEPPINGS_FEATURE(v, f, m, s, feat, data) \
	{ (u16)(v), (u16)(f), (u16)(m), (u16)(feat), (unsigned long)(data), (u16)(s) }
#define X86_MATCH_VENDOR_FAM_MODEL_FEATURE(v, f, m, feat, data) \
	X86_MATCH_VENDOR_FAM_MODEL_STEPPINGS_FEATURE(v, f, m, X86_STEPPING_ANY, feat, data)
#define X86_MATCH_VENDOR_FAM_MODEL(v, f, m, data) \
	X86_MATCH_VENDOR_FAM_MODEL_FEATURE(v, f, m, X86_FEATURE_ANY, data)
#define X86_MATCH_VENDOR_FAM(v, f, data) X86_MATCH_VENDOR_FAM_MODEL(v, f, X86_MODEL_ANY, data)
#define X86_MATCH_FEATURE(feat, data) \
	X86_MATCH_VENDOR_FAM_MODEL_FEATURE(X86_VENDOR_ANY, X86_FAMILY_ANY, X86_MODEL_ANY, feat, data)
#define X86_MATCH_INTEL_FAM6_MODEL(model, data) X86_MATCH_VENDOR_FAM_MODEL(0 /* Intel */, 6, model, data)

#define INTEL_CPU_DESC(model, stepping, revision) \
	{ 6, 0 /* Intel */, (model), (stepping), (revision) }

const struct x86_cpu_id *x86_match_cpu(const struct x86_cpu_id *match);
bool x86_cpu_has_min_microcode_rev(const struct x86_cpu_desc *table);
