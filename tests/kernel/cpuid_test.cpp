/*
 * CPU identification: the capability words against the running CPU, identification of made-up
 * processors (through the CPUID hook), feature dependencies, the feature-clearing options,
 * CPU match tables, the cpuinfo text, and the vendor, cache and topology decoders.
 */
#include <quarn/ktest.h>
#include <asm/processor.h>
#include <asm/cpu_device_id.h>
#include <asm/hypervisor.h>
#include "../../arch/x86/kernel/cpu/cpu.h"

/* --- fixtures ------------------------------------------------------------------------------ */

namespace {

/* Everything identification may change globally, put back when the case ends. */
struct cpu_state_snapshot {
	struct cpuinfo_x86 boot;
	u32 set[NCAPINTS + NBUGINTS], cleared[NCAPINTS + NBUGINTS];
	int siblings;
	u16 llc0;
	u16 leaves;
	bool leaves_counted;
	u16 tlb[7];
	unsigned int max_die;
	bool pku, rdrand_f;
	const struct cpu_dev *dev;
	/*
	 * Identifying a made-up CPU runs the CR4 feature set-up on the real one: pinning is lifted
	 * meanwhile (a made-up CPU without SMEP clears it on purpose), and the register restored.
	 */
	unsigned long cr4;
	bool pinning;

	cpu_state_snapshot()
	{
		boot = boot_cpu_data;
		memcpy(set, cpu_caps_set, sizeof(set));
		memcpy(cleared, cpu_caps_cleared, sizeof(cleared));
		siblings = smp_num_siblings;
		llc0 = per_cpu(cpu_llc_id, 0);
		leaves = num_cache_leaves;
		leaves_counted = intel_cache_leaves_counted;
		u16 t[7] = { tlb_lli_4k, tlb_lli_2m, tlb_lli_4m, tlb_lld_4k, tlb_lld_2m, tlb_lld_4m, tlb_lld_1g };
		memcpy(tlb, t, sizeof(tlb));
		max_die = __max_die_per_package;
		pku = pku_disabled;
		rdrand_f = rdrand_force;
		dev = this_cpu;
		cr4 = native_read_cr4();
		pinning = cr_pinning;
		cr_pinning = false;
	}
	~cpu_state_snapshot()
	{
		native_write_cr4(cr4);
		cr_pinning = pinning;
		this_cpu_write(cpu_tlbstate_cr4, cr4);
		boot_cpu_data = boot;
		memcpy(cpu_caps_set, set, sizeof(set));
		memcpy(cpu_caps_cleared, cleared, sizeof(cleared));
		smp_num_siblings = siblings;
		per_cpu(cpu_llc_id, 0) = llc0;
		num_cache_leaves = leaves;
		intel_cache_leaves_counted = leaves_counted;
		tlb_lli_4k = tlb[0], tlb_lli_2m = tlb[1], tlb_lli_4m = tlb[2], tlb_lld_4k = tlb[3];
		tlb_lld_2m = tlb[4], tlb_lld_4m = tlb[5], tlb_lld_1g = tlb[6];
		__max_die_per_package = max_die;
		pku_disabled = pku;
		rdrand_force = rdrand_f;
		this_cpu = dev;
	}
};

/* A made-up processor: CPUID answers from a table, zeros for anything else. */
constexpr u32 ANY_SUB = 0xffffffff;
struct fake_leaf {
	u32 leaf, sub;
	u32 eax, ebx, ecx, edx;
};

const fake_leaf *fake_leaves;
size_t fake_count;

void fake_cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	u32 leaf = *eax, sub = *ecx;
	for (size_t i = 0; i < fake_count; i++) {
		const fake_leaf &f = fake_leaves[i];
		if (f.leaf == leaf && (f.sub == ANY_SUB || f.sub == sub)) {
			*eax = f.eax, *ebx = f.ebx, *ecx = f.ecx, *edx = f.edx;
			return;
		}
	}
	*eax = *ebx = *ecx = *edx = 0;
}

struct fake_cpu {
	void (*old)(u32 *, u32 *, u32 *, u32 *);
	template <size_t N> explicit fake_cpu(const fake_leaf (&table)[N])
	{
		fake_leaves = table;
		fake_count = N;
		old = cpuid_op;
		cpuid_op = fake_cpuid;
	}
	~fake_cpu() { cpuid_op = old; }
};

constexpr u32 str4(const char *s)
{
	return (u32)(u8)s[0] | (u32)(u8)s[1] << 8 | (u32)(u8)s[2] << 16 | (u32)(u8)s[3] << 24;
}

/* Leaf 0 with a vendor string (EBX, EDX, ECX order). */
constexpr fake_leaf vendor_leaf(u32 level, const char *v)
{
	return { 0, ANY_SUB, level, str4(v), str4(v + 8), str4(v + 4) };
}

/* Brand-string leaves 0x80000002..4 from a 48-character text. */
constexpr fake_leaf brand_leaf(u32 n, const char *b)
{
	const char *p = b + 16 * n;
	return { 0x80000002 + n, ANY_SUB, str4(p), str4(p + 4), str4(p + 8), str4(p + 12) };
}

/* Leaf-4 image: type, level, threads sharing, line size, ways, sets. */
constexpr fake_leaf cache_leaf(u32 sub, u32 type, u32 level, u32 threads, u32 line, u32 ways, u32 sets)
{
	return { 4, sub, type | level << 5 | (threads - 1) << 14, (line - 1) | (ways - 1) << 22, sets - 1, 0 };
}

struct cpuinfo_x86 scratch_record(void)
{
	struct cpuinfo_x86 c = {};
	c.cpu_index = 0;
	return c;
}

} // namespace

/* --- the running CPU ------------------------------------------------------------------------ */

static void caps_match_cpuid(struct ktest *t)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;
	u32 a, b, cx, d;
	struct word {
		unsigned int index;
		u32 hw;
	} words[16];
	unsigned int n = 0;

	cpuid(1, &a, &b, &cx, &d);
	words[n++] = { CPUID_1_EDX, d };
	words[n++] = { CPUID_1_ECX, cx };
	cpuid(0x80000001, &a, &b, &cx, &d);
	words[n++] = { CPUID_8000_0001_EDX, d };
	words[n++] = { CPUID_8000_0001_ECX, cx };
	if (c->cpuid_level >= 6)
		words[n++] = { CPUID_6_EAX, cpuid_eax(6) };
	if (c->cpuid_level >= 7) {
		cpuid_count(7, 0, &a, &b, &cx, &d);
		words[n++] = { CPUID_7_0_EBX, b };
		words[n++] = { CPUID_7_ECX, cx };
		words[n++] = { CPUID_7_EDX, d };
	}
	if (c->cpuid_level >= 0xd) {
		cpuid_count(0xd, 1, &a, &b, &cx, &d);
		words[n++] = { CPUID_D_1_EAX, a };
	}
	if (c->extended_cpuid_level >= 0x80000007)
		words[n++] = { CPUID_8000_0007_EBX, cpuid_ebx(0x80000007) };
	if (c->extended_cpuid_level >= 0x80000008)
		words[n++] = { CPUID_8000_0008_EBX, cpuid_ebx(0x80000008) };
	if (c->extended_cpuid_level >= 0x8000000a)
		words[n++] = { CPUID_8000_000A_EDX, cpuid_edx(0x8000000a) };

	for (unsigned int i = 0; i < n; i++) {
		unsigned int w = words[i].index;
		/* Bits forced either way, and the documented vendor corrections, may differ. */
		u32 may_differ = cpu_caps_cleared[w] | cpu_caps_set[w];
		bool amd = c->x86_vendor == X86_VENDOR_AMD || c->x86_vendor == X86_VENDOR_HYGON;
		if (w == CPUID_1_EDX && amd)
			may_differ |= 1u << 31; /* 3DNow! alias of PBE */
		if (w == CPUID_8000_0001_ECX && amd)
			may_differ |= 1u << (X86_FEATURE_3DNOWPREFETCH % 32);
		if (w == CPUID_8000_0008_EBX && cpu_has(c, X86_FEATURE_AMD_SSBD))
			may_differ |= 1u << (X86_FEATURE_VIRT_SSBD % 32);
		if (w == CPUID_1_ECX)
			may_differ |= 1u << (X86_FEATURE_RDRAND % 32); /* the RDRAND self-test */
		if (!KEXPECT_EQ(t, c->x86_capability[w] & ~may_differ, words[i].hw & ~may_differ))
			printk(KERN_INFO "ktest:     capability word %u differs\n", w);
	}
	/* Kernel-defined bits every CPU gets, and five-level paging kept off. */
	KEXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_CPUID));
	KEXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_ALWAYS));
	KEXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_NOPL));
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_LA57));
	KEXPECT_TRUE(t, c->initialized);
}

static void identity_matches_cpuid(struct ktest *t)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;
	u32 a, b, cx, d;
	cpuid(0, &a, &b, &cx, &d);
	char vendor[13];
	memcpy(vendor, &b, 4);
	memcpy(vendor + 4, &d, 4);
	memcpy(vendor + 8, &cx, 4);
	vendor[12] = '\0';
	KEXPECT_STREQ(t, c->x86_vendor_id, vendor);
	KEXPECT_EQ(t, c->cpuid_level, (int)a);

	u32 sig = cpuid_eax(1);
	unsigned int fam = (sig >> 8) & 0xf;
	unsigned int model = (sig >> 4) & 0xf;
	if (fam == 0xf)
		fam += (sig >> 20) & 0xff;
	if (fam >= 6)
		model |= ((sig >> 16) & 0xf) << 4;
	KEXPECT_EQ(t, (unsigned int)c->x86, fam);
	KEXPECT_EQ(t, (unsigned int)c->x86_model, model);
	KEXPECT_EQ(t, (unsigned int)c->x86_stepping, sig & 0xf);

	if (!strcmp(vendor, "AuthenticAMD"))
		KEXPECT_EQ(t, c->x86_vendor, X86_VENDOR_AMD);
	else if (!strcmp(vendor, "GenuineIntel"))
		KEXPECT_EQ(t, c->x86_vendor, X86_VENDOR_INTEL);

	/* The brand string is stored without blanks around it. */
	size_t len = strlen(c->x86_model_id);
	KASSERT_TRUE(t, len > 0);
	KEXPECT_NE(t, c->x86_model_id[0], ' ');
	KEXPECT_NE(t, c->x86_model_id[len - 1], ' ');

	if (c->extended_cpuid_level >= 0x80000008) {
		u32 eax = cpuid_eax(0x80000008);
		KEXPECT_EQ(t, (unsigned int)c->x86_phys_bits, eax & 0xff);
		KEXPECT_EQ(t, (unsigned int)c->x86_virt_bits, (eax >> 8) & 0xff);
	}
	/* Only the L1TF rule may widen the cache-address bits beyond the physical ones. */
	if (boot_cpu_has_bug(X86_BUG_L1TF))
		KEXPECT_GE(t, c->x86_cache_bits, c->x86_phys_bits);
	else
		KEXPECT_EQ(t, c->x86_cache_bits, c->x86_phys_bits);
}

/* The boot banner's CPU line (checked against each QEMU model by the boot tests). */
static void cpu_banner_line(struct ktest *t)
{
	char line[160];
	int len = format_cpu_info(line, sizeof(line), &boot_cpu_data);
	KEXPECT_GT(t, len, 0);
	KEXPECT_TRUE(t, strstr(line, " (family: 0x") != nullptr);
	pr_info("CPU0: ");
	print_cpu_info(&boot_cpu_data);
}

/* The CR4 shadow follows the register, and exactly the switched-on protection bits are pinned. */
static void cr4_shadow_tracks_cr4(struct ktest *t)
{
	KEXPECT_EQ(t, cr4_read_shadow(), native_read_cr4());
	KEXPECT_TRUE(t, cr_pinning);
	KEXPECT_EQ(t, cr4_pinned_bits, native_read_cr4() & 0x310800UL);
}

/* A CR4 write that drops a pinned bit is corrected at once. */
static void cr4_pinned_bit_survives_write(struct ktest *t)
{
	if (!boot_cpu_has(X86_FEATURE_SMEP))
		return; /* cannot set a bit the CPU lacks */
	unsigned long saved_pins = cr4_pinned_bits;
	bool was_on = native_read_cr4() & X86_CR4_SMEP;
	cr4_set_bits(X86_CR4_SMEP);
	cr4_pinned_bits = saved_pins | X86_CR4_SMEP;
	ktest_expect_warnings(t, "arch/x86/kernel/cpu/common.cpp", 1);

	native_write_cr4(native_read_cr4() & ~X86_CR4_SMEP);
	KEXPECT_TRUE(t, native_read_cr4() & X86_CR4_SMEP);

	cr4_pinned_bits = saved_pins;
	/* SMEP that identification switched on stays on and pinned; only a test-set bit goes. */
	if (!was_on) {
		cr4_clear_bits(X86_CR4_SMEP);
		KEXPECT_FALSE(t, native_read_cr4() & X86_CR4_SMEP);
	}
	KEXPECT_EQ(t, cr4_read_shadow(), native_read_cr4());
}

KTEST_SUITE(cpuid_caps,
	    KTEST_CASE(caps_match_cpuid),
	    KTEST_CASE(identity_matches_cpuid),
	    KTEST_CASE(cpu_banner_line),
	    KTEST_CASE(cr4_shadow_tracks_cr4),
	    KTEST_CASE(cr4_pinned_bit_survives_write));

/* --- made-up processors ------------------------------------------------------------------- */

static void ident_no_cpuid_leaves(struct ktest *t)
{
	cpu_state_snapshot snap;
	static const fake_leaf cpu[] = { vendor_leaf(0, "QuarnTestCPU") };
	fake_cpu fake(cpu);
	struct cpuinfo_x86 c = scratch_record();

	identify_cpu(&c);
	KEXPECT_EQ(t, c.cpuid_level, 0);
	KEXPECT_EQ(t, (int)c.x86, 4);
	KEXPECT_EQ(t, c.x86_vendor, X86_VENDOR_UNKNOWN);
	u32 any = 0;
	for (unsigned int i = 0; i < NCAPINTS; i++)
		any |= c.x86_capability[i] & ~cpu_caps_set[i];
	KEXPECT_EQ(t, any, 0u);
	/* No brand string: the model name is made of family and model. */
	KEXPECT_STREQ(t, c.x86_model_id, "04/00");
}

static void ident_brand_string_trimmed(struct ktest *t)
{
	static const char brand[49] = "    Quarn  Test   Processor        \t        ";
	static const fake_leaf cpu[] = {
		vendor_leaf(1, "GenuineIntel"),
		{ 1, ANY_SUB, 0x000906ea, 0, 0, 0 },
		{ 0x80000000, ANY_SUB, 0x80000004, 0, 0, 0 },
		brand_leaf(0, brand), brand_leaf(1, brand), brand_leaf(2, brand),
	};
	fake_cpu fake(cpu);
	struct cpuinfo_x86 c = scratch_record();
	cpu_detect(&c);
	get_cpu_cap(&c);
	get_model_name(&c);
	KEXPECT_STREQ(t, c.x86_model_id, "Quarn  Test   Processor");
	/* 0x906ea: family 6, extended model 9, model 0xe, stepping 0xa. */
	KEXPECT_EQ(t, (int)c.x86, 6);
	KEXPECT_EQ(t, (int)c.x86_model, 0x9e);
	KEXPECT_EQ(t, (int)c.x86_stepping, 0xa);
}

static void ident_vendor_choice(struct ktest *t)
{
	cpu_state_snapshot snap;
	static const struct {
		const char *id;
		int vendor;
	} cases[] = {
		{ "GenuineIntel", X86_VENDOR_INTEL }, { "AuthenticAMD", X86_VENDOR_AMD },
		{ "HygonGenuine", X86_VENDOR_HYGON }, { "CentaurHauls", X86_VENDOR_CENTAUR },
		{ "  Shanghai  ", X86_VENDOR_ZHAOXIN }, { "QuarnTestCPU", X86_VENDOR_UNKNOWN },
		{ " Shanghai   ", X86_VENDOR_UNKNOWN },
	};
	for (const auto &k : cases) {
		struct cpuinfo_x86 c = scratch_record();
		strcpy(c.x86_vendor_id, k.id);
		get_cpu_vendor(&c);
		KEXPECT_EQ(t, (int)c.x86_vendor, k.vendor);
		KEXPECT_EQ(t, this_cpu->c_x86_vendor, k.vendor);
	}
}

/* XSAVE needs leaf 0xD: with the highest leaf 0xC it goes, and AVX with it. */
static void ident_filter_needs_leaf(struct ktest *t)
{
	struct cpuinfo_x86 c = scratch_record();
	c.cpuid_level = 0xc;
	set_cpu_cap(&c, X86_FEATURE_XSAVE);
	set_cpu_cap(&c, X86_FEATURE_AVX);
	set_cpu_cap(&c, X86_FEATURE_MWAIT);
	set_cpu_cap(&c, X86_FEATURE_DCA);
	filter_cpuid_features(&c, true);
	KEXPECT_FALSE(t, cpu_has(&c, X86_FEATURE_XSAVE));
	KEXPECT_FALSE(t, cpu_has(&c, X86_FEATURE_AVX));
	KEXPECT_TRUE(t, cpu_has(&c, X86_FEATURE_MWAIT));
	KEXPECT_TRUE(t, cpu_has(&c, X86_FEATURE_DCA));
}

static void ident_speculation_summary(struct ktest *t)
{
	static const fake_leaf cpu[] = {
		vendor_leaf(7, "AuthenticAMD"),
		{ 0x80000000, ANY_SUB, 0x80000008, 0, 0, 0 },
		/* AMD IBPB, STIBP, SSBD and the virtual SSBD at once. */
		{ 0x80000008, ANY_SUB, 0x3030, (1u << 12) | (1u << 15) | (1u << 24) | (1u << 25), 0, 0 },
	};
	fake_cpu fake(cpu);
	struct cpuinfo_x86 c = scratch_record();
	cpu_detect(&c);
	get_cpu_cap(&c);
	KEXPECT_TRUE(t, cpu_has(&c, X86_FEATURE_IBPB));
	KEXPECT_TRUE(t, cpu_has(&c, X86_FEATURE_STIBP));
	KEXPECT_TRUE(t, cpu_has(&c, X86_FEATURE_SSBD));
	KEXPECT_TRUE(t, cpu_has(&c, X86_FEATURE_MSR_SPEC_CTRL));
	KEXPECT_FALSE(t, cpu_has(&c, X86_FEATURE_IBRS));
	/* The AMD SSBD supersedes the virtual one. */
	KEXPECT_FALSE(t, cpu_has(&c, X86_FEATURE_VIRT_SSBD));
	get_cpu_address_sizes(&c);
	KEXPECT_EQ(t, (int)c.x86_phys_bits, 0x30);
	KEXPECT_EQ(t, (int)c.x86_virt_bits, 0x30);
	/* No resource monitoring leaf. */
	KEXPECT_EQ(t, c.x86_cache_max_rmid, -1);
}

/* A secondary CPU narrows the boot record's features and inherits its bugs. */
static void ident_secondary_narrows_boot(struct ktest *t)
{
	cpu_state_snapshot snap;
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_XMM2);
	set_cpu_bug(&boot_cpu_data, X86_BUG_SPECTRE_V1);
	static const fake_leaf cpu[] = {
		vendor_leaf(1, "QuarnTestCPU"),
		{ 1, ANY_SUB, 0x00000f41, 0, 0, 1u << 0 /* fpu only */ },
	};
	fake_cpu fake(cpu);
	struct cpuinfo_x86 c = scratch_record();
	identify_cpu(&c);
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_XMM2));
	KEXPECT_TRUE(t, cpu_has_bug(&c, X86_BUG_SPECTRE_V1));
	KEXPECT_TRUE(t, cpu_has(&c, X86_FEATURE_FPU));
}

KTEST_SUITE(cpuid_ident,
	    KTEST_CASE(ident_no_cpuid_leaves),
	    KTEST_CASE(ident_brand_string_trimmed),
	    KTEST_CASE(ident_vendor_choice),
	    KTEST_CASE(ident_filter_needs_leaf),
	    KTEST_CASE(ident_speculation_summary),
	    KTEST_CASE(ident_secondary_narrows_boot));

/* --- feature dependencies ------------------------------------------------------------------ */

static void all_bits(struct cpuinfo_x86 *c)
{
	memset(c->x86_capability, 0xff, sizeof(c->x86_capability));
}

static void deps_clear_avx_cascades(struct ktest *t)
{
	struct cpuinfo_x86 c = scratch_record();
	all_bits(&c);
	clear_cpu_cap(&c, X86_FEATURE_AVX);
	static const unsigned int gone[] = {
		X86_FEATURE_AVX, X86_FEATURE_FMA, X86_FEATURE_AVX2, X86_FEATURE_AVX512F,
		X86_FEATURE_AVX512VL, X86_FEATURE_AVX512BW, X86_FEATURE_AVX512_VBMI2, X86_FEATURE_GFNI,
		X86_FEATURE_VAES, X86_FEATURE_AVX512_BF16, X86_FEATURE_AVX512_VP2INTERSECT,
		X86_FEATURE_AVX512_4FMAPS, X86_FEATURE_AVX512_VPOPCNTDQ,
	};
	for (unsigned int f : gone)
		KEXPECT_FALSE(t, cpu_has(&c, f));
	KEXPECT_TRUE(t, cpu_has(&c, X86_FEATURE_XSAVE));
	KEXPECT_TRUE(t, cpu_has(&c, X86_FEATURE_XMM2));
	KEXPECT_TRUE(t, cpu_has(&c, X86_FEATURE_SHA_NI));
}

static void deps_clear_fpu_cascades(struct ktest *t)
{
	struct cpuinfo_x86 c = scratch_record();
	all_bits(&c);
	clear_cpu_cap(&c, X86_FEATURE_FPU);
	static const unsigned int gone[] = {
		X86_FEATURE_FXSR, X86_FEATURE_XMM, X86_FEATURE_XMM2, X86_FEATURE_XMM3, X86_FEATURE_CMOV,
		X86_FEATURE_MMXEXT, X86_FEATURE_XSAVE, X86_FEATURE_XSAVES, X86_FEATURE_PKU,
		X86_FEATURE_AES, X86_FEATURE_AVX512_BF16,
	};
	for (unsigned int f : gone)
		KEXPECT_FALSE(t, cpu_has(&c, f));
	KEXPECT_TRUE(t, cpu_has(&c, X86_FEATURE_TSC));
	KEXPECT_TRUE(t, cpu_has(&c, X86_FEATURE_CQM_LLC));
}

/* Clearing globally records every cleared bit, so later CPUs inherit the decision. */
static void deps_global_clear_is_inherited(struct ktest *t)
{
	cpu_state_snapshot snap;
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_CQM_LLC);
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_CQM_MBM_LOCAL);
	setup_clear_cpu_cap(X86_FEATURE_CQM_LLC);
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_CQM_MBM_LOCAL));
	struct cpuinfo_x86 c = scratch_record();
	all_bits(&c);
	apply_forced_caps(&c);
	KEXPECT_FALSE(t, cpu_has(&c, X86_FEATURE_CQM_LLC));
	KEXPECT_FALSE(t, cpu_has(&c, X86_FEATURE_CQM_MBM_TOTAL));
	KEXPECT_TRUE(t, cpu_has(&c, X86_FEATURE_FPU));
}

KTEST_SUITE(cpuid_deps,
	    KTEST_CASE(deps_clear_avx_cascades),
	    KTEST_CASE(deps_clear_fpu_cascades),
	    KTEST_CASE(deps_global_clear_is_inherited));

/* --- feature options ----------------------------------------------------------------------- */

static void opt_handlers_clear_globally(struct ktest *t)
{
	cpu_state_snapshot snap;
	all_bits(&boot_cpu_data);
	KEXPECT_EQ(t, setup_disable_smap(nullptr), 1);
	KEXPECT_EQ(t, setup_noclflush(nullptr), 1);
	KEXPECT_EQ(t, x86_rdrand_setup(nullptr), 1);
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_SMAP));
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_CLFLUSH));
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_CLFLUSHOPT));
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_RDRAND));
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_RDSEED));
	KEXPECT_TRUE(t, test_cap_bit(cpu_caps_cleared, X86_FEATURE_SMAP));
	KEXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_SMEP));

	/* Without SMEP, MPX goes too (the erratum check runs after "nosmep"). */
	KEXPECT_EQ(t, setup_disable_smep(nullptr), 1);
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_SMEP));
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_MPX));

	KEXPECT_EQ(t, setup_disable_pku(nullptr), 1);
	KEXPECT_TRUE(t, pku_disabled);
}

static void opt_values_and_arguments(struct ktest *t)
{
	cpu_state_snapshot snap;
	all_bits(&boot_cpu_data);
	char value[] = "1";
	KEXPECT_EQ(t, x86_nopcid_setup(value), -EINVAL);
	KEXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_PCID));
	KEXPECT_EQ(t, x86_nopcid_setup(nullptr), 0);
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_PCID));
	KEXPECT_EQ(t, x86_noinvpcid_setup(nullptr), 0);
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_INVPCID));

	/* "nompx" followed by more text is another option: not consumed, nothing cleared. */
	char more[] = "foo";
	KEXPECT_EQ(t, x86_mpx_setup(more), 0);
	KEXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_MPX));
	char empty[] = "";
	KEXPECT_EQ(t, x86_mpx_setup(empty), 1);
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_MPX));

	char force[] = "force", other[] = "on";
	KEXPECT_EQ(t, rdrand_cmdline(other), -EINVAL);
	KEXPECT_EQ(t, rdrand_cmdline(nullptr), -EINVAL);
	KEXPECT_FALSE(t, rdrand_force);
	KEXPECT_EQ(t, rdrand_cmdline(force), 0);
	KEXPECT_TRUE(t, rdrand_force);
}

static void opt_early_clear_list(struct ktest *t)
{
	cpu_state_snapshot snap;
	all_bits(&boot_cpu_data);
	/* smep, 154 = 4*32+26 is xsave (clears avx ...), 700 is out of range, the range stops. */
	parse_cpu_feature_clear_options("quiet clearcpuid=0x127,700,128,5-7,2 noxsaveopt");
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_SMEP));
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_XMM3));
	KEXPECT_TRUE(t, boot_cpu_has(5));
	KEXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_DE));
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_XSAVEOPT));
	KEXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_XSAVE));

	/* "noxsaves" counts only as a whole word. */
	parse_cpu_feature_clear_options("xnoxsaves noxsaves=1");
	KEXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_XSAVES));

	parse_cpu_feature_clear_options("noxsave");
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_XSAVE));
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_XSAVES));
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_AVX2));
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_PKU));
	KEXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_FXSR));
}

/* A list of 128 characters or more loses its last (possibly cut) item. */
static void opt_clear_list_cut(struct ktest *t)
{
	cpu_state_snapshot snap;
	all_bits(&boot_cpu_data);
	char line[256] = "clearcpuid=";
	for (int i = 0; i < 62; i++)
		strcat(line, "3,");
	/* The buffer ends inside "12345": the cut item "123" (amd_dcm) must not be cleared. */
	strcat(line, "12345");
	parse_cpu_feature_clear_options(line);
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_PSE));
	KEXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_AMD_DCM));
}

KTEST_SUITE(cpuid_options,
	    KTEST_CASE(opt_handlers_clear_globally),
	    KTEST_CASE(opt_values_and_arguments),
	    KTEST_CASE(opt_early_clear_list),
	    KTEST_CASE(opt_clear_list_cut));

/* --- the options given on the command line at boot ------------------------------------------- */

static void boot_options_took_effect(struct ktest *t)
{
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_SMAP));
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_XSAVE));
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_XSAVEOPT));
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_PKU));
	KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_RDTSCP));
	KEXPECT_TRUE(t, pku_disabled);
	KEXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_SMEP));
	KEXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_FPU));
}

KTEST_SUITE(cpuid_boot_options, KTEST_CASE(boot_options_took_effect));

/* --- match tables ------------------------------------------------------------------------------ */

static void match_tables(struct ktest *t)
{
	cpu_state_snapshot snap;
	struct cpuinfo_x86 &c = boot_cpu_data;
	c.x86_vendor = X86_VENDOR_INTEL;
	c.x86 = 6;
	c.x86_model = 0x5e;
	c.x86_stepping = 3;
	set_cpu_cap(&c, X86_FEATURE_SMEP);
	clear_cap_bit(c.x86_capability, X86_FEATURE_SMAP);

	static const struct x86_cpu_id any[] = {
		X86_MATCH_VENDOR_FAM_MODEL(X86_VENDOR_ANY, 0, 0, 7), {},
	};
	KEXPECT_EQ(t, x86_match_cpu(any), &any[0]);

	static const struct x86_cpu_id table[] = {
		X86_MATCH_VENDOR_FAM_MODEL(X86_VENDOR_AMD, 6, 0x5e, 1),
		X86_MATCH_VENDOR_FAM_MODEL(X86_VENDOR_INTEL, 6, 0x4e, 2),
		X86_MATCH_VENDOR_FAM_MODEL_STEPPINGS_FEATURE(X86_VENDOR_INTEL, 6, 0x5e, 1u << 4, 0, 3),
		X86_MATCH_VENDOR_FAM_MODEL_FEATURE(X86_VENDOR_INTEL, 6, 0x5e, X86_FEATURE_SMAP, 4),
		X86_MATCH_VENDOR_FAM_MODEL_STEPPINGS_FEATURE(X86_VENDOR_INTEL, 6, 0x5e, 1u << 3, X86_FEATURE_SMEP, 5),
		X86_MATCH_VENDOR_FAM(X86_VENDOR_INTEL, 6, 6),
		{},
	};
	const struct x86_cpu_id *m = x86_match_cpu(table);
	KASSERT_TRUE(t, m != nullptr);
	KEXPECT_EQ(t, m->driver_data, 5ul);
	KEXPECT_TRUE(t, cpu_matches(table, 4));
	KEXPECT_FALSE(t, cpu_matches(table, 2));

	static const struct x86_cpu_id none[] = { X86_MATCH_VENDOR_FAM(X86_VENDOR_AMD, 0x17, 1), {} };
	KEXPECT_EQ(t, x86_match_cpu(none), (const struct x86_cpu_id *)nullptr);

	c.microcode = 0xc6;
	static const struct x86_cpu_desc revs[] = {
		INTEL_CPU_DESC(0x4e, 3, 0x10), INTEL_CPU_DESC(0x5e, 3, 0xc6), {},
	};
	KEXPECT_TRUE(t, x86_cpu_has_min_microcode_rev(revs));
	c.microcode = 0xc5;
	KEXPECT_FALSE(t, x86_cpu_has_min_microcode_rev(revs));
	c.x86_model = 0x55;
	KEXPECT_FALSE(t, x86_cpu_has_min_microcode_rev(revs));
}

KTEST_SUITE(cpuid_match, KTEST_CASE(match_tables));

/* --- the cpuinfo text and the banner ----------------------------------------------------------- */

static char cpuinfo_buf[4096];

static struct cpuinfo_x86 sample_record(void)
{
	struct cpuinfo_x86 c = scratch_record();
	strcpy(c.x86_vendor_id, "GenuineIntel");
	strcpy(c.x86_model_id, "Test CPU @ 2.00GHz");
	c.x86_vendor = X86_VENDOR_INTEL;
	c.x86 = 6;
	c.x86_model = 0x5e;
	c.x86_stepping = 3;
	c.cpuid_level = 0x16;
	c.microcode = 0xc6;
	c.x86_cache_size = 8192;
	c.loops_per_jiffy = 4012345;
	c.x86_clflush_size = 64;
	c.x86_cache_alignment = 64;
	c.x86_phys_bits = 39;
	c.x86_virt_bits = 48;
	c.phys_proc_id = 0;
	c.cpu_core_id = 2;
	c.booted_cores = 4;
	c.apicid = 4;
	c.initial_apicid = 4;
	c.x86_power = (1 << 0) | (1 << 8) | (1 << 13);
	set_cpu_cap(&c, X86_FEATURE_FPU);
	set_cpu_cap(&c, X86_FEATURE_TSC);
	set_cpu_cap(&c, X86_FEATURE_XMM2);
	set_cpu_cap(&c, X86_FEATURE_HYPERVISOR);
	set_cpu_cap(&c, X86_FEATURE_LFENCE_RDTSC); /* no user-visible name */
	set_cpu_bug(&c, X86_BUG_SPECTRE_V1);
	set_cpu_bug(&c, X86_BUG(9)); /* no name */
	return c;
}

static void cpuinfo_text_fields(struct ktest *t)
{
	struct cpuinfo_x86 c = sample_record();
	size_t len = show_cpuinfo_buf(cpuinfo_buf, sizeof(cpuinfo_buf), &c);
	KASSERT_TRUE(t, len < sizeof(cpuinfo_buf));
	KEXPECT_EQ(t, strlen(cpuinfo_buf), len);
	static const char *const expected[] = {
		"processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 94\n"
		"model name\t: Test CPU @ 2.00GHz\nstepping\t: 3\nmicrocode\t: 0xc6\ncpu MHz\t\t: ",
		"cache size\t: 8192 KB\nphysical id\t: 0\nsiblings\t: 1\ncore id\t\t: 2\ncpu cores\t: 4\n"
		"apicid\t\t: 4\ninitial apicid\t: 4\nfpu\t\t: yes\nfpu_exception\t: yes\ncpuid level\t: 22\n"
		"wp\t\t: yes\nflags\t\t: fpu tsc sse2 hypervisor\nbugs\t\t: spectre_v1\n"
		"bogomips\t: 2006.17\nclflush size\t: 64\ncache_alignment\t: 64\n"
		"address sizes\t: 39 bits physical, 48 bits virtual\npower management: ts [13]\n\n",
	};
	const char *p = cpuinfo_buf;
	for (const char *e : expected) {
		const char *hit = strstr(p, e);
		if (!KEXPECT_TRUE(t, hit != nullptr))
			printk(KERN_INFO "ktest:     missing: %s\n---\n%s\n", e, cpuinfo_buf);
		else
			p = hit + strlen(e);
	}
	KEXPECT_EQ(t, (size_t)(p - cpuinfo_buf), len); /* nothing after the power line */
	KEXPECT_TRUE(t, strstr(cpuinfo_buf, "TLB size") == nullptr);

	/* A short buffer still reports the whole length, and stays terminated. */
	char small[32];
	KEXPECT_EQ(t, show_cpuinfo_buf(small, sizeof(small), &c), len);
	KEXPECT_EQ(t, strlen(small), sizeof(small) - 1);
}

static void cpuinfo_text_unknowns(struct ktest *t)
{
	struct cpuinfo_x86 c = scratch_record();
	c.cpuid_level = -1;
	c.x86 = 4;
	c.x86_tlbsize = 1024;
	show_cpuinfo_buf(cpuinfo_buf, sizeof(cpuinfo_buf), &c);
	KEXPECT_TRUE(t, strstr(cpuinfo_buf, "vendor_id\t: unknown\n") != nullptr);
	KEXPECT_TRUE(t, strstr(cpuinfo_buf, "model name\t: unknown\n") != nullptr);
	KEXPECT_TRUE(t, strstr(cpuinfo_buf, "stepping\t: unknown\n") != nullptr);
	KEXPECT_TRUE(t, strstr(cpuinfo_buf, "TLB size\t: 1024 4K pages\n") != nullptr);
	KEXPECT_TRUE(t, strstr(cpuinfo_buf, "microcode") == nullptr);
	KEXPECT_TRUE(t, strstr(cpuinfo_buf, "cpu MHz") == nullptr);
	KEXPECT_TRUE(t, strstr(cpuinfo_buf, "cache size") == nullptr);
	KEXPECT_TRUE(t, strstr(cpuinfo_buf, "flags\t\t:\nbugs\t\t:\n") != nullptr);
}

static void cpuinfo_text_boot_cpu(struct ktest *t)
{
	size_t len = show_cpuinfo_buf(cpuinfo_buf, sizeof(cpuinfo_buf), &boot_cpu_data);
	KASSERT_TRUE(t, len < sizeof(cpuinfo_buf));
	char want[64];
	snprintf(want, sizeof(want), "vendor_id\t: %s\n", boot_cpu_data.x86_vendor_id);
	KEXPECT_TRUE(t, strstr(cpuinfo_buf, want) != nullptr);
	snprintf(want, sizeof(want), "model name\t: %s\n", boot_cpu_data.x86_model_id);
	KEXPECT_TRUE(t, strstr(cpuinfo_buf, want) != nullptr);
	KEXPECT_TRUE(t, strstr(cpuinfo_buf, "flags\t\t: fpu ") != nullptr);
	KEXPECT_TRUE(t, strstr(cpuinfo_buf, " cpuid") != nullptr);
	KEXPECT_TRUE(t, len >= 2 && !strcmp(cpuinfo_buf + len - 2, "\n\n"));
}

static void banner_line_forms(struct ktest *t)
{
	char line[160];
	struct cpuinfo_x86 c = sample_record();
	format_cpu_info(line, sizeof(line), &c);
	KEXPECT_STREQ(t, line, "Intel Test CPU @ 2.00GHz (family: 0x6, model: 0x5e, stepping: 0x3)\n");

	strcpy(c.x86_model_id, "Intel(R) Core(TM) i5");
	format_cpu_info(line, sizeof(line), &c);
	KEXPECT_STREQ(t, line, "Intel(R) Core(TM) i5 (family: 0x6, model: 0x5e, stepping: 0x3)\n");

	c.x86_model_id[0] = '\0';
	format_cpu_info(line, sizeof(line), &c);
	KEXPECT_STREQ(t, line, "Intel 686 (family: 0x6, model: 0x5e, stepping: 0x3)\n");

	c.x86_vendor = X86_VENDOR_UNKNOWN;
	strcpy(c.x86_vendor_id, "QuarnTestCPU");
	format_cpu_info(line, sizeof(line), &c);
	KEXPECT_STREQ(t, line, "QuarnTestCPU 686 (family: 0x6, model: 0x5e, stepping: 0x3)\n");

	c.cpuid_level = -1;
	c.x86_stepping = 0;
	c.x86 = 4;
	c.x86_model = 0;
	format_cpu_info(line, sizeof(line), &c);
	KEXPECT_STREQ(t, line, "486 (family: 0x4, model: 0x0)\n");
}

KTEST_SUITE(cpuid_cpuinfo,
	    KTEST_CASE(cpuinfo_text_fields),
	    KTEST_CASE(cpuinfo_text_unknowns),
	    KTEST_CASE(cpuinfo_text_boot_cpu),
	    KTEST_CASE(banner_line_forms));

/* --- vendor, cache and topology decoders ------------------------------------------------------ */

static void vendor_amd_erratum_ranges(struct ktest *t)
{
	struct cpuinfo_x86 c = scratch_record();
	c.x86 = 0xf;
	c.x86_model = 0x41;
	c.x86_stepping = 2;
	KEXPECT_TRUE(t, cpu_has_amd_erratum(&c, amd_erratum_400));
	c.x86_stepping = 1;
	KEXPECT_FALSE(t, cpu_has_amd_erratum(&c, amd_erratum_400));
	c.x86 = 0x10;
	c.x86_model = 0x2;
	c.x86_stepping = 1;
	KEXPECT_TRUE(t, cpu_has_amd_erratum(&c, amd_erratum_400));
	KEXPECT_TRUE(t, cpu_has_amd_erratum(&c, amd_erratum_383));
	c.x86 = 0x17;
	c.x86_model = 0x2f;
	c.x86_stepping = 0xf;
	KEXPECT_TRUE(t, cpu_has_amd_erratum(&c, amd_erratum_1054));
	c.x86_model = 0x30;
	c.x86_stepping = 0;
	KEXPECT_FALSE(t, cpu_has_amd_erratum(&c, amd_erratum_1054));
}

static void vendor_intel_bad_microcode(struct ktest *t)
{
	struct cpuinfo_x86 c = scratch_record();
	c.x86 = 6;
	c.x86_model = 0x9e;
	c.x86_stepping = 10;
	c.microcode = 0x80;
	KEXPECT_TRUE(t, bad_spectre_microcode(&c));
	c.microcode = 0x84;
	KEXPECT_FALSE(t, bad_spectre_microcode(&c));
	c.x86_model = 0x2d;
	c.x86_stepping = 7;
	c.microcode = 0x712;
	KEXPECT_TRUE(t, bad_spectre_microcode(&c));
	set_cpu_cap(&c, X86_FEATURE_HYPERVISOR);
	KEXPECT_FALSE(t, bad_spectre_microcode(&c));
}

static bool always_mapped(unsigned long, unsigned long) { return true; }
static bool never_mapped(unsigned long, unsigned long) { return false; }

/* An emulated CPU reads TSEG as 0: page frame 0 must not be split (nor anything unmapped). */
static void amd_tseg_zero_not_split(struct ktest *t)
{
	KEXPECT_FALSE(t, amd_tseg_split(0, always_mapped));
	KEXPECT_FALSE(t, amd_tseg_split(0x7e00000, never_mapped));
	KEXPECT_TRUE(t, amd_tseg_split(0x7e00000, always_mapped));
}

static void vendor_intel_tlb_descriptors(struct ktest *t)
{
	cpu_state_snapshot snap;
	/* EAX and EBX have bit 31 set (ignored); ECX is used; EDX is used despite bit 31. */
	static const fake_leaf cpu[] = {
		vendor_leaf(2, "GenuineIntel"),
		{ 2, ANY_SUB, 0x80006301, 0x800000b1, 0x0000005b, 0x800000ca },
	};
	fake_cpu fake(cpu);
	tlb_lli_4k = tlb_lli_2m = tlb_lli_4m = tlb_lld_4k = tlb_lld_2m = tlb_lld_4m = tlb_lld_1g = 0;
	struct cpuinfo_x86 c = scratch_record();
	c.cpuid_level = 2;
	intel_detect_tlb(&c);
	KEXPECT_EQ(t, tlb_lld_1g, 0);
	KEXPECT_EQ(t, tlb_lli_2m, 0);
	KEXPECT_EQ(t, tlb_lld_4m, 64);
	KEXPECT_EQ(t, tlb_lld_4k, 512);
	KEXPECT_EQ(t, tlb_lli_4k, 512);
}

static void vendor_amd_tlb_fam15(struct ktest *t)
{
	cpu_state_snapshot snap;
	static const fake_leaf cpu[] = {
		{ 0x80000005, ANY_SUB, 0xff20ff18, 0, 0, 0 },
		{ 0x80000006, ANY_SUB, 0x02000000, 0x04000200, 0, 0 },
	};
	fake_cpu fake(cpu);
	struct cpuinfo_x86 c = scratch_record();
	c.x86 = 0x15;
	c.x86_model = 0x1f;
	c.extended_cpuid_level = 0x80000008;
	cpu_detect_tlb_amd(&c);
	KEXPECT_EQ(t, tlb_lli_2m, 1024);
	KEXPECT_EQ(t, tlb_lli_4m, 512);
	KEXPECT_EQ(t, tlb_lld_2m, 0x200);
	KEXPECT_EQ(t, tlb_lld_4m, 0x100);
	KEXPECT_EQ(t, tlb_lld_4k, 0x400);
	KEXPECT_EQ(t, tlb_lli_4k, 0x200);
	c.x86_model = 0x20; /* later models take the L1 leaf's count */
	cpu_detect_tlb_amd(&c);
	KEXPECT_EQ(t, tlb_lli_2m, 0x18);
}

static void cache_intel_leaves(struct ktest *t)
{
	cpu_state_snapshot snap;
	boot_cpu_data.x86_vendor = X86_VENDOR_INTEL;
	static const fake_leaf cpu[] = {
		vendor_leaf(4, "GenuineIntel"),
		cache_leaf(0, 1, 1, 1, 64, 8, 64),     /* L1d 32K */
		cache_leaf(1, 2, 1, 1, 64, 8, 64),     /* L1i 32K */
		cache_leaf(2, 3, 2, 2, 64, 4, 1024),   /* L2 256K, 2 threads */
		cache_leaf(3, 3, 3, 16, 64, 16, 8192), /* L3 8M, 16 threads */
	};
	fake_cpu fake(cpu);
	intel_cache_leaves_counted = false;
	per_cpu(cpu_llc_id, 0) = 0xffff;
	struct cpuinfo_x86 c = scratch_record();
	c.cpuid_level = 4;
	c.x86 = 6;
	c.apicid = 5;
	init_intel_cacheinfo(&c);
	KEXPECT_EQ(t, num_cache_leaves, 4);
	KEXPECT_EQ(t, c.x86_cache_size, 8192u);
	KEXPECT_EQ(t, per_cpu(cpu_llc_id, 0), 0);

	struct _cpuid4_info_regs leaf = {};
	KEXPECT_EQ(t, cpuid4_cache_lookup_regs(2, &leaf), 0);
	KEXPECT_EQ(t, leaf.size, 256ul * 1024);
	KEXPECT_EQ(t, cpuid4_cache_lookup_regs(4, &leaf), -EIO);
}

static void cache_intel_descriptors_only(struct ktest *t)
{
	cpu_state_snapshot snap;
	boot_cpu_data.x86_vendor = X86_VENDOR_INTEL;
	static const fake_leaf cpu[] = {
		vendor_leaf(2, "GenuineIntel"),
		{ 2, ANY_SUB, 0x00002c01, 0x00000030, 0, 0 },
	};
	fake_cpu fake(cpu);
	intel_cache_leaves_counted = false;
	num_cache_leaves = 0;
	per_cpu(cpu_llc_id, 0) = 0xffff;
	struct cpuinfo_x86 c = scratch_record();
	c.cpuid_level = 2;
	c.x86 = 6;
	c.phys_proc_id = 3;
	init_intel_cacheinfo(&c);
	KEXPECT_EQ(t, c.x86_cache_size, 64u);
	KEXPECT_EQ(t, per_cpu(cpu_llc_id, 0), 3);
}

static void cache_amd_emulated_l3(struct ktest *t)
{
	cpu_state_snapshot snap;
	boot_cpu_data.x86_vendor = X86_VENDOR_AMD;
	clear_cap_bit(boot_cpu_data.x86_capability, X86_FEATURE_TOPOEXT);
	clear_cap_bit(boot_cpu_data.x86_capability, X86_FEATURE_AMD_DCM);
	/* L3: 12 * 512 KB, 16 ways (code 8), one line per tag, 64-byte lines. */
	static const fake_leaf cpu[] = {
		{ 0x80000005, ANY_SUB, 0, 0, 0x40020140, 0x40020140 },
		{ 0x80000006, ANY_SUB, 0, 0, 0x02006140, (12u << 18) | (8u << 12) | (1u << 8) | 64 },
	};
	fake_cpu fake(cpu);
	struct cpuinfo_x86 c = scratch_record();
	c.x86 = 0x10;
	c.extended_cpuid_level = 0x80000008;
	init_amd_cacheinfo(&c);
	KEXPECT_EQ(t, num_cache_leaves, 4);

	struct _cpuid4_info_regs leaf = {};
	KASSERT_EQ(t, cpuid4_cache_lookup_regs(3, &leaf), 0);
	KEXPECT_EQ(t, leaf.size, 6144ul * 1024);
	KEXPECT_EQ(t, (leaf.eax >> 5) & 7, 3u);
	set_cap_bit(boot_cpu_data.x86_capability, X86_FEATURE_AMD_DCM);
	KASSERT_EQ(t, cpuid4_cache_lookup_regs(3, &leaf), 0);
	KEXPECT_EQ(t, leaf.size, 3072ul * 1024);
	KASSERT_EQ(t, cpuid4_cache_lookup_regs(0, &leaf), 0);
	KEXPECT_EQ(t, leaf.size, 64ul * 1024);
	KEXPECT_EQ(t, cpuid4_cache_lookup_regs(4, &leaf), -EIO);
}

static void cache_amd_l3_indices(struct ktest *t)
{
	struct amd_l3_cache l3 = {};
	amd_calc_l3_indices(&l3, 0, 0x15);
	for (u8 s : l3.subcaches)
		KEXPECT_EQ(t, s, 2);
	KEXPECT_EQ(t, l3.indices, 2047u);
	amd_calc_l3_indices(&l3, (1u << 0) | (1u << 8) | (1u << 9) | (1u << 12), 0x10);
	KEXPECT_EQ(t, l3.subcaches[0], 0);
	KEXPECT_EQ(t, l3.subcaches[1], 1);
	KEXPECT_EQ(t, l3.subcaches[2], 0);
	KEXPECT_EQ(t, l3.subcaches[3], 1);
	KEXPECT_EQ(t, l3.indices, 1023u);
}

static void topology_leaf_b(struct ktest *t)
{
	cpu_state_snapshot snap;
	static const fake_leaf cpu[] = {
		{ 0xb, 0, 1, 2, (1u << 8) | 0, 0x13 },
		{ 0xb, 1, 4, 8, (2u << 8) | 1, 0x13 },
		{ 0xb, 2, 0, 0, 2, 0x13 },
	};
	fake_cpu fake(cpu);
	struct cpuinfo_x86 c = scratch_record();
	c.cpuid_level = 0xb;
	KASSERT_EQ(t, detect_extended_topology(&c), 0);
	KEXPECT_EQ(t, c.initial_apicid, 0x13);
	KEXPECT_EQ(t, c.cpu_core_id, 1);
	KEXPECT_EQ(t, c.cpu_die_id, 0);
	KEXPECT_EQ(t, c.phys_proc_id, 1);
	KEXPECT_EQ(t, c.x86_max_cores, 4);
	KEXPECT_EQ(t, smp_num_siblings, 2);
	KEXPECT_EQ(t, __max_die_per_package, 1u);

	/* Below leaf 0xB there is no topology leaf. */
	c.cpuid_level = 0xa;
	KEXPECT_EQ(t, detect_extended_topology(&c), -1);
	KEXPECT_EQ(t, detect_extended_topology_early(&c), -1);
	KEXPECT_FALSE(t, cpu_has(&c, X86_FEATURE_XTOPOLOGY));
}

static u32 pri_five(void) { return 5; }
static u32 pri_three(void) { return 3; }
static u32 pri_none(void) { return 0; }

static void hypervisor_choice(struct ktest *t)
{
	static const struct hypervisor_x86 a = { "A", pri_three, X86_HYPER_KVM, {}, {}, false };
	static const struct hypervisor_x86 b = { "B", pri_five, X86_HYPER_VMWARE, {}, {}, false };
	static const struct hypervisor_x86 c = { "C", pri_five, X86_HYPER_XEN_HVM, {}, {}, true };
	static const struct hypervisor_x86 d = { "D", pri_none, X86_HYPER_ACRN, {}, {}, true };
	static const struct hypervisor_x86 *const table[] = { &a, &b, &c, &d };
	KEXPECT_EQ(t, detect_hypervisor_vendor(table, 4, false), &b);
	KEXPECT_EQ(t, detect_hypervisor_vendor(table, 4, true), &c);
	KEXPECT_EQ(t, detect_hypervisor_vendor(table + 3, 1, false), (const struct hypervisor_x86 *)nullptr);
	/* QEMU's own accelerator is no hypervisor of the table. */
	KEXPECT_EQ(t, x86_hyper_type, X86_HYPER_NATIVE);
}

static void acrn_signature(struct ktest *t)
{
	static const fake_leaf cpu[] = {
		{ 0x40000000, ANY_SUB, 0, str4("TCGT"), str4("CGTC"), str4("GTCG") },
		{ 0x40000200, ANY_SUB, 0, str4("ACRN"), str4("ACRN"), str4("ACRN") },
	};
	fake_cpu fake(cpu);
	KEXPECT_EQ(t, acrn_detect(), 0x40000200u);
	KEXPECT_FALSE(t, acrn_x2apic_available());
}

static void perfctr_reservation(struct ktest *t)
{
	unsigned int ctr;
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD)
		ctr = MSR_K7_PERFCTR0 + 3;
	else if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_has(X86_FEATURE_ARCH_PERFMON))
		ctr = MSR_ARCH_PERFMON_PERFCTR0 + 3;
	else
		return;
	KEXPECT_EQ(t, reserve_perfctr_nmi(ctr), 1);
	KEXPECT_EQ(t, reserve_perfctr_nmi(ctr), 0);
	release_perfctr_nmi(ctr);
	KEXPECT_EQ(t, reserve_perfctr_nmi(ctr), 1);
	release_perfctr_nmi(ctr);
	/* Beyond the managed range everybody may use the counter. */
	KEXPECT_EQ(t, reserve_perfctr_nmi(ctr + 100), 1);
	KEXPECT_EQ(t, reserve_perfctr_nmi(ctr + 100), 1);
}

KTEST_SUITE(cpuid_vendor,
	    KTEST_CASE(vendor_amd_erratum_ranges),
	    KTEST_CASE(vendor_intel_bad_microcode),
	    KTEST_CASE(amd_tseg_zero_not_split),
	    KTEST_CASE(vendor_intel_tlb_descriptors),
	    KTEST_CASE(vendor_amd_tlb_fam15),
	    KTEST_CASE(cache_intel_leaves),
	    KTEST_CASE(cache_intel_descriptors_only),
	    KTEST_CASE(cache_amd_emulated_l3),
	    KTEST_CASE(cache_amd_l3_indices),
	    KTEST_CASE(topology_leaf_b),
	    KTEST_CASE(hypervisor_choice),
	    KTEST_CASE(acrn_signature),
	    KTEST_CASE(perfctr_reservation));
