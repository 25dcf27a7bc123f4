/*
 * Resource-control discovery on made-up processors: CPUID leaf 0x10 and 0x80000020 answers, the
 * model quirks and the "rdt" option. This machine offers none of it, so "resctrl" is not there.
 */
#include <quarn/ktest.h>
#include <quarn/fs.h>
#include <quarn/string.h>
#include <asm/resctrl.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>

static struct {
	u64 features[2]; /* bit n of the feature numbers listed in fake_bits */
	u32 l3[4], l2[4], mb[4], amd_mb[4];
} fake;

static const int fake_bits[] = { X86_FEATURE_RDT_A,	    X86_FEATURE_CAT_L3,	       X86_FEATURE_CDP_L3,
				  X86_FEATURE_CAT_L2,	    X86_FEATURE_CDP_L2,	       X86_FEATURE_MBA,
				  X86_FEATURE_CQM_OCCUP_LLC, X86_FEATURE_CQM_MBM_TOTAL, X86_FEATURE_CQM_MBM_LOCAL };

static bool fake_has(int feature)
{
	for (unsigned int i = 0; i < ARRAY_SIZE(fake_bits); i++)
		if (fake_bits[i] == feature)
			return fake.features[0] & (1ULL << i);
	return false;
}

static void fake_cpuid(u32 leaf, u32 sub, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	const u32 *r = nullptr;
	static const u32 zero[4] = {};
	if (leaf == 0x10)
		r = sub == 1 ? fake.l3 : sub == 2 ? fake.l2 : sub == 3 ? fake.mb : zero;
	else if (leaf == 0x80000020 && sub == 1)
		r = fake.amd_mb;
	else
		r = zero;
	*eax = r[0];
	*ebx = r[1];
	*ecx = r[2];
	*edx = r[3];
}

template <typename... T> static u64 bits(T... feature_list)
{
	const int features[] = { feature_list... };
	u64 v = 0;
	for (int f : features)
		for (unsigned int i = 0; i < ARRAY_SIZE(fake_bits); i++)
			if (fake_bits[i] == f)
				v |= 1ULL << i;
	return v;
}

static struct rdt_hw fake_hw(u8 vendor, u8 model, u8 stepping)
{
	struct rdt_hw hw = {};
	hw.has_feature = fake_has;
	hw.cpuid_count = fake_cpuid;
	hw.vendor = vendor;
	hw.family = 6;
	hw.model = model;
	hw.stepping = stepping;
	hw.cache_size_kb = 1024;
	hw.cache_max_rmid = 143;
	hw.cache_occ_scale = 64;
	return hw;
}

static void resctrl_discovery(struct ktest *t)
{
	/* This processor announces nothing: no file system to mount. */
	KEXPECT_FALSE(t, rdt_alloc_capable);
	KEXPECT_FALSE(t, rdt_mon_capable);
	(void)ksys_mkdir("/ktest-resctrl", 0755);
	KEXPECT_EQ(t, ksys_mount("resctrl", "/ktest-resctrl", "resctrl", 0, nullptr), (long)-ENODEV);

	const struct rdt_resource *l3 = &rdt_resources_all[RDT_RESOURCE_L3];
	const struct rdt_resource *l3d = &rdt_resources_all[RDT_RESOURCE_L3DATA];
	const struct rdt_resource *mb = &rdt_resources_all[RDT_RESOURCE_MBA];

	/* L3 allocation with CDP and linear memory-bandwidth allocation. */
	memset(&fake, 0, sizeof(fake));
	fake.features[0] = bits(X86_FEATURE_RDT_A, X86_FEATURE_CAT_L3, X86_FEATURE_CDP_L3, X86_FEATURE_MBA);
	u32 l3_answer[4] = { 0x0a, 0x600, 0, 15 };
	memcpy(fake.l3, l3_answer, sizeof(l3_answer));
	u32 mb_answer[4] = { 89, 0, 1 << 2, 7 };
	memcpy(fake.mb, mb_answer, sizeof(mb_answer));
	struct rdt_hw hw = fake_hw(X86_VENDOR_INTEL, 0x4f, 1);
	rdt_reset_resources();
	KEXPECT_EQ(t, rdt_discover(&hw), 0);
	KEXPECT_TRUE(t, l3->alloc_enabled);
	KEXPECT_EQ(t, l3->num_closid, 16);
	KEXPECT_EQ(t, l3->cache.cbm_len, 11u);
	KEXPECT_EQ(t, l3->default_ctrl, 0x7ffu);
	KEXPECT_EQ(t, l3->cache.shareable_bits, 0x600u);
	KEXPECT_EQ(t, l3->data_width, 3);
	KEXPECT_TRUE(t, l3d->alloc_capable);
	KEXPECT_FALSE(t, l3d->alloc_enabled);
	KEXPECT_EQ(t, l3d->num_closid, 8);
	KEXPECT_TRUE(t, mb->alloc_enabled);
	KEXPECT_EQ(t, mb->membw.min_bw, 10u);
	KEXPECT_EQ(t, mb->membw.bw_gran, 10u);
	KEXPECT_EQ(t, mb->default_ctrl, 100u);
	KEXPECT_EQ(t, max_name_width, 6);
	KEXPECT_FALSE(t, rdt_mon_capable);

	/* Without linear delay, Intel bandwidth allocation is not offered. */
	fake.mb[2] = 0;
	rdt_reset_resources();
	KEXPECT_EQ(t, rdt_discover(&hw), 0);
	KEXPECT_FALSE(t, mb->alloc_capable);

	/* rdt=!l3cat with nothing else: nothing is left. */
	fake.features[0] = bits(X86_FEATURE_RDT_A, X86_FEATURE_CAT_L3);
	rdt_reset_resources();
	char off[] = "!l3cat";
	set_rdt_options(off);
	KEXPECT_EQ(t, rdt_discover(&hw), -ENODEV);
	KEXPECT_FALSE(t, l3->alloc_enabled);

	/* Skylake servers lose L3 allocation to the quirk; rdt=l3cat wins over it. */
	struct rdt_hw skx = fake_hw(X86_VENDOR_INTEL, 0x55, 5);
	rdt_reset_resources();
	KEXPECT_EQ(t, rdt_discover(&skx), -ENODEV);
	rdt_reset_resources();
	char on[] = "=l3cat";
	set_rdt_options(on);
	KEXPECT_EQ(t, rdt_discover(&skx), 0);
	KEXPECT_TRUE(t, l3->alloc_enabled);

	/* AMD bandwidth allocation: values up to 2048. */
	memset(&fake, 0, sizeof(fake));
	fake.features[0] = bits(X86_FEATURE_RDT_A, X86_FEATURE_MBA);
	u32 amd_answer[4] = { 0, 0, 0, 15 };
	memcpy(fake.amd_mb, amd_answer, sizeof(amd_answer));
	struct rdt_hw amd = fake_hw(X86_VENDOR_AMD, 1, 0);
	rdt_reset_resources();
	KEXPECT_EQ(t, rdt_discover(&amd), 0);
	KEXPECT_EQ(t, mb->default_ctrl, 2048u);
	KEXPECT_EQ(t, mb->num_closid, 16);
	KEXPECT_EQ(t, mb->membw.bw_gran, 1u);

	/* L3 monitoring alone: events, RMIDs and the occupancy threshold. */
	memset(&fake, 0, sizeof(fake));
	fake.features[0] = bits(X86_FEATURE_CQM_OCCUP_LLC, X86_FEATURE_CQM_MBM_LOCAL);
	rdt_reset_resources();
	KEXPECT_EQ(t, rdt_discover(&hw), 0);
	KEXPECT_FALSE(t, rdt_alloc_capable);
	KEXPECT_TRUE(t, rdt_mon_capable);
	KEXPECT_EQ(t, rdt_mon_features, (1UL << 1) | (1UL << 3));
	KEXPECT_EQ(t, l3->num_rmid, 144);
	KEXPECT_EQ(t, resctrl_cqm_threshold, 1024u * 1024 / 144 / 64);

	rdt_reset_resources();
}

KTEST_SUITE(resctrl, KTEST_CASE(resctrl_discovery));
