/*
 * CPU identification: the boot CPU is identified early (before memory management) and again
 * fully; every other CPU identifies itself as it starts and narrows the boot record to the
 * features all CPUs share. Also the forced/cleared capability masks, the CR4 shadow and
 * pinning, and the boot options that switch features off.
 */
#include "cpu.h"
#include <quarn/init.h>
#include <quarn/string.h>
#include <asm/irqflags.h>
#include <asm/cmdline.h>
#include <asm/cpu_device_id.h>
#include <asm/fpu/internal.h>
#include <quarn/perf_event.h>
#include <asm/apic.h>

struct cpuinfo_x86 boot_cpu_data;
DEFINE_PER_CPU(struct cpuinfo_x86, cpu_info);
DEFINE_PER_CPU(unsigned long, cpu_tlbstate_cr4);

u32 cpu_caps_cleared[NCAPINTS + NBUGINTS];
u32 cpu_caps_set[NCAPINTS + NBUGINTS];

int smp_num_siblings = 1;
u16 tlb_lli_4k, tlb_lli_2m, tlb_lli_4m, tlb_lld_4k, tlb_lld_2m, tlb_lld_4m, tlb_lld_1g;
bool pku_disabled;
bool rdrand_force;
bool ring3mwait_disabled;

static void native_cpuid_op(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	native_cpuid(eax, ebx, ecx, edx);
}
void (*cpuid_op)(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx) = native_cpuid_op;

/* --- vendor records ----------------------------------------------------------------- */

static const struct cpu_dev default_cpu = {
	.c_vendor = "Unknown",
	.c_ident = { nullptr, nullptr },
	.c_early_init = nullptr,
	.c_bsp_init = nullptr,
	.c_init = default_init,
	.c_identify = nullptr,
	.c_detect_tlb = nullptr,
	.c_x86_vendor = X86_VENDOR_UNKNOWN,
};

/* The supported vendors, in the order they are announced and matched. */
const struct cpu_dev *cpu_devs[X86_VENDOR_SLOTS] = {
	&intel_cpu_dev, &amd_cpu_dev, &hygon_cpu_dev, &centaur_cpu_dev, &zhaoxin_cpu_dev,
};
const struct cpu_dev *this_cpu = &default_cpu;

void default_init(struct cpuinfo_x86 *c)
{
	cpu_detect_cache_sizes(c);
}

/* --- CR4 shadow and pinning --------------------------------------------------------- */

static constexpr unsigned long cr4_pinned_mask = X86_CR4_SMEP | X86_CR4_SMAP | X86_CR4_UMIP | X86_CR4_FSGSBASE;
static_assert(cr4_pinned_mask == 0x310800);
/* Pinning starts once the boot CPU is identified; the required values of the pinned bits. */
bool cr_pinning;
unsigned long cr4_pinned_bits;

void native_write_cr0(unsigned long val)
{
	unsigned long bits_missing = 0;
set_register:
	__asm__ __volatile__("mov %0, %%cr0" : "+r"(val) : : "memory");
	if (READ_ONCE(cr_pinning)) {
		if (unlikely((val & X86_CR0_WP) != X86_CR0_WP)) {
			bits_missing = X86_CR0_WP;
			val |= bits_missing;
			goto set_register;
		}
		/* Warn after the write so that the register is already corrected. */
		WARN_ONCE(bits_missing, "CR0 WP bit went missing!?\n");
	}
}

void native_write_cr4(unsigned long val)
{
	unsigned long bits_changed = 0;
set_register:
	__asm__ __volatile__("mov %0, %%cr4" : "+r"(val) : : "memory");
	if (READ_ONCE(cr_pinning)) {
		if (unlikely((val & cr4_pinned_mask) != cr4_pinned_bits)) {
			bits_changed = (val & cr4_pinned_mask) ^ cr4_pinned_bits;
			val = (val & ~cr4_pinned_mask) | cr4_pinned_bits;
			goto set_register;
		}
		WARN_ONCE(bits_changed, "pinned CR4 bits changed: 0x%lx!?\n", bits_changed);
	}
}

void cr4_init_shadow(void)
{
	this_cpu_write(cpu_tlbstate_cr4, native_read_cr4());
}

static void cr4_update_irqsoff(unsigned long set, unsigned long clear)
{
	unsigned long cr4 = this_cpu_read(cpu_tlbstate_cr4);
	unsigned long newval = (cr4 | set) & ~clear;
	if (newval != cr4) {
		this_cpu_write(cpu_tlbstate_cr4, newval);
		native_write_cr4(newval);
	}
}

void cr4_set_bits(unsigned long mask)
{
	unsigned long flags;
	local_irq_save(flags);
	cr4_update_irqsoff(mask, 0);
	local_irq_restore(flags);
}

void cr4_clear_bits(unsigned long mask)
{
	unsigned long flags;
	local_irq_save(flags);
	cr4_update_irqsoff(0, mask);
	local_irq_restore(flags);
}

/* CR4 of a starting secondary CPU: PCID as on the boot CPU, then the pinned bits. */
void cr4_init(void)
{
	unsigned long cr4 = native_read_cr4();
	if (boot_cpu_has(X86_FEATURE_PCID))
		cr4 |= X86_CR4_PCIDE;
	if (READ_ONCE(cr_pinning))
		cr4 = (cr4 & ~cr4_pinned_mask) | cr4_pinned_bits;
	this_cpu_write(cpu_tlbstate_cr4, cr4);
	native_write_cr4(cr4);
}

static void __init setup_cr_pinning(void)
{
	cr4_pinned_bits = native_read_cr4() & cr4_pinned_mask;
	WRITE_ONCE(cr_pinning, true);
}

/* --- control-register features ------------------------------------------------------ */

/*
 * SMEP, SMAP, UMIP and protection keys are decided from the record here but switched on by the
 * caller of setup_cr4_features once the user-access window primitives and the FPU's initial
 * state exist; identification itself leaves these CR4 bits alone.
 */
void setup_smep(struct cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_SMEP))
		cr4_set_bits(X86_CR4_SMEP);
}

void setup_smap(struct cpuinfo_x86 *c)
{
	/* AC must be clear: with SMAP on, a set AC would open user memory to the kernel. */
	BUG_ON(native_save_fl() & X86_EFLAGS_AC);
	if (cpu_has(c, X86_FEATURE_SMAP))
		cr4_set_bits(X86_CR4_SMAP);
}

void setup_umip(struct cpuinfo_x86 *c)
{
	if (boot_cpu_has(X86_FEATURE_UMIP) && cpu_has(c, X86_FEATURE_UMIP)) {
		cr4_set_bits(X86_CR4_UMIP);
		pr_info_once("x86/cpu: User Mode Instruction Prevention (UMIP) activated\n");
		return;
	}
	/* A previous kernel may have left it set. */
	cr4_clear_bits(X86_CR4_UMIP);
}

extern u32 init_pkru_value;

void setup_pku(struct cpuinfo_x86 *c)
{
	if (!boot_cpu_has(X86_FEATURE_PKU) || !cpu_has(c, X86_FEATURE_PKU) || pku_disabled)
		return;
	cr4_set_bits(X86_CR4_PKE);
	set_init_pkru_fpstate(init_pkru_value);
	set_cpu_cap(c, X86_FEATURE_OSPKE);
}

void setup_cr4_features(struct cpuinfo_x86 *c)
{
	setup_smep(c);
	setup_smap(c);
	setup_umip(c);
	setup_pku(c);
}

/* --- identification steps ----------------------------------------------------------- */

void cpu_detect(struct cpuinfo_x86 *c)
{
	struct cpuid_regs r = cpuid_leaf(0);
	c->cpuid_level = (int)r.eax;
	memcpy(&c->x86_vendor_id[0], &r.ebx, 4);
	memcpy(&c->x86_vendor_id[4], &r.edx, 4);
	memcpy(&c->x86_vendor_id[8], &r.ecx, 4);
	c->x86_vendor_id[12] = '\0';

	c->x86 = 4;
	if (c->cpuid_level >= 1) {
		r = cpuid_leaf(1);
		c->x86 = (u8)x86_family(r.eax);
		c->x86_model = (u8)x86_model(r.eax);
		c->x86_stepping = (u8)x86_stepping(r.eax);
		if (r.edx & (1u << 19)) {
			c->x86_clflush_size = (u16)(((r.ebx >> 8) & 0xff) * 8);
			c->x86_cache_alignment = c->x86_clflush_size;
		}
	}
}

void get_cpu_vendor(struct cpuinfo_x86 *c)
{
	for (const struct cpu_dev *dev : cpu_devs) {
		if (!dev)
			continue;
		if (!strcmp(c->x86_vendor_id, dev->c_ident[0]) ||
		    (dev->c_ident[1] && !strcmp(c->x86_vendor_id, dev->c_ident[1]))) {
			this_cpu = dev;
			c->x86_vendor = (u8)dev->c_x86_vendor;
			return;
		}
	}
	pr_err_once("CPU: vendor_id '%s' unknown, using generic init.\n"
		    "CPU: Your system may be unstable.\n", c->x86_vendor_id);
	c->x86_vendor = X86_VENDOR_UNKNOWN;
	this_cpu = &default_cpu;
}

void apply_forced_caps(struct cpuinfo_x86 *c)
{
	for (unsigned int i = 0; i < NCAPINTS + NBUGINTS; i++) {
		c->x86_capability[i] &= ~cpu_caps_cleared[i];
		c->x86_capability[i] |= cpu_caps_set[i];
	}
}

/* The speculation-control summary bits, derived from the vendors' own enumerations. */
static void init_speculation_control(struct cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_SPEC_CTRL)) {
		set_cpu_cap(c, X86_FEATURE_IBRS);
		set_cpu_cap(c, X86_FEATURE_IBPB);
		set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
	}
	if (cpu_has(c, X86_FEATURE_INTEL_STIBP))
		set_cpu_cap(c, X86_FEATURE_STIBP);
	if (cpu_has(c, X86_FEATURE_SPEC_CTRL_SSBD) || cpu_has(c, X86_FEATURE_VIRT_SSBD))
		set_cpu_cap(c, X86_FEATURE_SSBD);
	if (cpu_has(c, X86_FEATURE_AMD_IBRS)) {
		set_cpu_cap(c, X86_FEATURE_IBRS);
		set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
	}
	if (cpu_has(c, X86_FEATURE_AMD_IBPB))
		set_cpu_cap(c, X86_FEATURE_IBPB);
	if (cpu_has(c, X86_FEATURE_AMD_STIBP)) {
		set_cpu_cap(c, X86_FEATURE_STIBP);
		set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
	}
	if (cpu_has(c, X86_FEATURE_AMD_SSBD)) {
		set_cpu_cap(c, X86_FEATURE_SSBD);
		set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
		clear_cpu_cap(c, X86_FEATURE_VIRT_SSBD);
	}
}

static void init_cqm(struct cpuinfo_x86 *c)
{
	if (!cpu_has(c, X86_FEATURE_CQM_LLC)) {
		c->x86_cache_max_rmid = -1;
		c->x86_cache_occ_scale = -1;
		return;
	}
	c->x86_cache_max_rmid = (int)cpuid_leaf(0xf, 0).ebx;
	if (cpu_has(c, X86_FEATURE_CQM_OCCUP_LLC) || cpu_has(c, X86_FEATURE_CQM_MBM_TOTAL) ||
	    cpu_has(c, X86_FEATURE_CQM_MBM_LOCAL)) {
		struct cpuid_regs r = cpuid_leaf(0xf, 1);
		c->x86_cache_max_rmid = (int)r.ecx;
		c->x86_cache_occ_scale = (int)r.ebx;
	}
}

void get_cpu_cap(struct cpuinfo_x86 *c)
{
	struct cpuid_regs r;

	if (c->cpuid_level >= 0x00000001) {
		r = cpuid_leaf(1);
		c->x86_capability[CPUID_1_ECX] = r.ecx;
		c->x86_capability[CPUID_1_EDX] = r.edx;
	}
	if (c->cpuid_level >= 0x00000006)
		c->x86_capability[CPUID_6_EAX] = cpuid_leaf(6).eax;
	if (c->cpuid_level >= 0x00000007) {
		r = cpuid_leaf(7, 0);
		c->x86_capability[CPUID_7_0_EBX] = r.ebx;
		c->x86_capability[CPUID_7_ECX] = r.ecx;
		c->x86_capability[CPUID_7_EDX] = r.edx;
		if (r.eax >= 1)
			c->x86_capability[CPUID_7_1_EAX] = cpuid_leaf(7, 1).eax;
	}
	if (c->cpuid_level >= 0x0000000d)
		c->x86_capability[CPUID_D_1_EAX] = cpuid_leaf(0xd, 1).eax;

	u32 xlvl = cpuid_leaf(0x80000000).eax;
	c->extended_cpuid_level = xlvl;
	if ((xlvl & 0xffff0000) == 0x80000000 && xlvl > 0x80000000) {
		r = cpuid_leaf(0x80000001);
		c->x86_capability[CPUID_8000_0001_ECX] = r.ecx;
		c->x86_capability[CPUID_8000_0001_EDX] = r.edx;
	}
	if (c->extended_cpuid_level >= 0x80000007) {
		r = cpuid_leaf(0x80000007);
		c->x86_capability[CPUID_8000_0007_EBX] = r.ebx;
		c->x86_power = (int)r.edx;
	}
	if (c->extended_cpuid_level >= 0x80000008)
		c->x86_capability[CPUID_8000_0008_EBX] = cpuid_leaf(0x80000008).ebx;
	if (c->extended_cpuid_level >= 0x8000000a)
		c->x86_capability[CPUID_8000_000A_EDX] = cpuid_leaf(0x8000000a).edx;

	init_scattered_cpuid_features(c);
	init_speculation_control(c);
	init_cqm(c);
	apply_forced_caps(c);
}

void get_cpu_address_sizes(struct cpuinfo_x86 *c)
{
	if (c->extended_cpuid_level >= 0x80000008) {
		u32 eax = cpuid_leaf(0x80000008).eax;
		c->x86_virt_bits = (u8)((eax >> 8) & 0xff);
		c->x86_phys_bits = (u8)(eax & 0xff);
	}
	c->x86_cache_bits = c->x86_phys_bits;
}

/* Features that need a minimum CPUID leaf to be usable. */
static const struct cpuid_dependent_feature {
	u32 feature;
	u32 level;
} cpuid_dependent_features[] = {
	{ X86_FEATURE_MWAIT, 0x00000005 },
	{ X86_FEATURE_DCA, 0x00000009 },
	{ X86_FEATURE_XSAVE, 0x0000000d },
	{ 0, 0 },
};

void filter_cpuid_features(struct cpuinfo_x86 *c, bool warn)
{
	for (const cpuid_dependent_feature *df = cpuid_dependent_features; df->feature; df++) {
		if (!cpu_has(c, df->feature))
			continue;
		/* An extended leaf is checked against the extended level. */
		if (!((s32)df->level < 0 ? df->level > c->extended_cpuid_level
					 : (s32)df->level > c->cpuid_level))
			continue;
		clear_cpu_cap(c, df->feature);
		if (!warn)
			continue;
		const char *name = x86_cap_flags[df->feature];
		pr_warn("CPU: CPU feature %s disabled, no CPUID level 0x%x\n", name ? name : "?", df->level);
	}
}

void cpu_detect_cache_sizes(struct cpuinfo_x86 *c)
{
	unsigned int n = c->extended_cpuid_level;
	if (n >= 0x80000005) {
		struct cpuid_regs r = cpuid_leaf(0x80000005);
		c->x86_cache_size = (r.ecx >> 24) + (r.edx >> 24);
		c->x86_tlbsize = 0;
	}
	if (n < 0x80000006)
		return;
	struct cpuid_regs r = cpuid_leaf(0x80000006);
	c->x86_cache_size = r.ecx >> 16;
	c->x86_tlbsize += (int)((r.ebx & 0xfff) + ((r.ebx >> 16) & 0xfff));
}

void detect_num_cpu_cores(struct cpuinfo_x86 *c)
{
	c->x86_max_cores = 1;
	if (c->cpuid_level < 4)
		return;
	u32 eax = cpuid_leaf(4, 0).eax;
	if (eax & 0x1f)
		c->x86_max_cores = (u16)((eax >> 26) + 1);
}

int detect_ht_early(struct cpuinfo_x86 *c)
{
	if (!cpu_has(c, X86_FEATURE_HT) || cpu_has(c, X86_FEATURE_CMP_LEGACY) ||
	    cpu_has(c, X86_FEATURE_XTOPOLOGY))
		return -1;
	smp_num_siblings = (int)((cpuid_leaf(1).ebx >> 16) & 0xff);
	if (smp_num_siblings == 1)
		pr_info_once("CPU0: Hyper-Threading is disabled\n");
	return 0;
}

void detect_ht(struct cpuinfo_x86 *c)
{
	if (detect_ht_early(c) < 0)
		return;
	unsigned int index_msb = count_order((unsigned int)smp_num_siblings);
	c->phys_proc_id = (u16)apic->phys_pkg_id(c->initial_apicid, (int)index_msb);

	if (c->x86_max_cores)
		smp_num_siblings = smp_num_siblings / c->x86_max_cores;
	index_msb = count_order((unsigned int)smp_num_siblings);
	unsigned int core_bits = count_order(c->x86_max_cores);
	c->cpu_core_id = (u16)(apic->phys_pkg_id(c->initial_apicid, (int)index_msb) & ((1u << core_bits) - 1));
}

void check_null_seg_clears_base(struct cpuinfo_x86 *c)
{
	if (c->extended_cpuid_level >= 0x80000021 && (cpuid_leaf(0x80000021).eax & (1u << 6)))
		return;
	if (cpu_has(c, X86_FEATURE_HYPERVISOR)) {
		set_cpu_bug(c, X86_BUG_NULL_SEG);
		return;
	}
	if (c->x86 == 0x17 || c->x86 == 0x18) {
		u64 old_base, tmp;
		if (!rdmsrl_safe(MSR_FS_BASE, &old_base)) {
			wrmsrl(MSR_FS_BASE, 1);
			__asm__ __volatile__("mov %0, %%fs" : : "r"(0) : "memory");
			tmp = rdmsrl(MSR_FS_BASE);
			wrmsrl(MSR_FS_BASE, old_base);
			if (tmp == 0)
				return;
		}
	}
	set_cpu_bug(c, X86_BUG_NULL_SEG);
}

/* Copies the brand string and strips the blanks around it. */
void get_model_name(struct cpuinfo_x86 *c)
{
	if (c->extended_cpuid_level < 0x80000004)
		return;
	u32 *v = (u32 *)c->x86_model_id;
	for (u32 leaf = 0x80000002; leaf <= 0x80000004; leaf++) {
		struct cpuid_regs r = cpuid_leaf(leaf);
		*v++ = r.eax;
		*v++ = r.ebx;
		*v++ = r.ecx;
		*v++ = r.edx;
	}
	c->x86_model_id[48] = '\0';

	char *p = c->x86_model_id;
	while (*p == ' ')
		p++;
	char *q = c->x86_model_id;
	char *s = nullptr;
	while (*p) {
		*q = *p;
		if (*p > ' ')
			s = q;
		p++;
		q++;
	}
	/* Cut after the last character that is not white space. */
	if (s)
		s[1] = '\0';
	else
		c->x86_model_id[0] = '\0';
}

void identify_cpu(struct cpuinfo_x86 *c)
{
	c->loops_per_jiffy = loops_per_jiffy;
	c->x86_cache_size = 0;
	c->x86_vendor = X86_VENDOR_UNKNOWN;
	c->x86_model = c->x86_stepping = 0;
	c->x86_vendor_id[0] = '\0';
	c->x86_model_id[0] = '\0';
	c->x86_max_cores = 1;
	c->x86_coreid_bits = 0;
	c->cu_id = 0xff;
	c->x86_virt_bits = 48;
	c->x86_phys_bits = 36;
	c->x86_clflush_size = 64;
	c->x86_cache_alignment = c->x86_clflush_size;
	memset(c->x86_capability, 0, sizeof(c->x86_capability));

	cpu_detect(c);
	get_cpu_vendor(c);
	get_cpu_cap(c);
	get_cpu_address_sizes(c);

	if (c->cpuid_level >= 0x00000001) {
		c->initial_apicid = (u16)((cpuid_leaf(1).ebx >> 24) & 0xff);
		c->phys_proc_id = c->initial_apicid;
	}
	get_model_name(c);

	if (this_cpu->c_identify)
		this_cpu->c_identify(c);
	apply_forced_caps(c);
	c->apicid = (u16)apic->phys_pkg_id(c->initial_apicid, 0);

	if (this_cpu->c_init)
		this_cpu->c_init(c);

	/* Capabilities cleared by options are already gone from c: only advertised bits are set. */
	setup_smep(c);
	setup_smap(c);
	setup_umip(c);

	filter_cpuid_features(c, true);
	if (!c->x86_model_id[0])
		snprintf(c->x86_model_id, sizeof(c->x86_model_id), "%02x/%02x", c->x86, c->x86_model);

	detect_ht(c);
	x86_init_rdrand(c);

	if (c != &boot_cpu_data)
		boot_cpu_data.x86_cache_max_rmid = min(boot_cpu_data.x86_cache_max_rmid, c->x86_cache_max_rmid);

	setup_pku(c);

	apply_forced_caps(c);

	/* Features are narrowed to what every CPU has; bugs are replicated to every CPU. */
	if (c != &boot_cpu_data) {
		for (unsigned int i = 0; i < NCAPINTS; i++)
			boot_cpu_data.x86_capability[i] &= c->x86_capability[i];
		for (unsigned int i = NCAPINTS; i < NCAPINTS + NBUGINTS; i++)
			c->x86_capability[i] |= boot_cpu_data.x86_capability[i];
	}

	mcheck_cpu_init(c);
	select_idle_routine(c);
	numa_add_cpu(smp_processor_id());
	c->initialized = 1;
}

static void __init early_identify_cpu(struct cpuinfo_x86 *c)
{
	c->x86_clflush_size = 64;
	c->x86_phys_bits = 36;
	c->x86_virt_bits = 48;
	c->x86_cache_alignment = c->x86_clflush_size;
	memset(c->x86_capability, 0, sizeof(c->x86_capability));
	c->extended_cpuid_level = 0;

	cpu_detect(c);
	get_cpu_vendor(c);
	get_cpu_cap(c);
	get_cpu_address_sizes(c);
	setup_force_cpu_cap(X86_FEATURE_CPUID);

	if (this_cpu->c_early_init)
		this_cpu->c_early_init(c);
	c->cpu_index = 0;
	filter_cpuid_features(c, false);
	if (this_cpu->c_bsp_init)
		this_cpu->c_bsp_init(c);

	setup_force_cpu_cap(X86_FEATURE_ALWAYS);
	cpu_set_bug_bits(c);
	fpu__init_system(c);
	/* Five-level paging is not used. */
	setup_clear_cpu_cap(X86_FEATURE_LA57);
	setup_force_cpu_cap(X86_FEATURE_NOPL);
}

void __init early_cpu_init(void)
{
	cr4_init_shadow();
	pr_info("KERNEL supported cpus:\n");
	for (const struct cpu_dev *dev : cpu_devs) {
		if (!dev)
			continue;
		pr_info("  %s %s\n", dev->c_vendor, dev->c_ident[0]);
		if (dev->c_ident[1])
			pr_info("  %s %s\n", dev->c_vendor, dev->c_ident[1]);
	}
	early_identify_cpu(&boot_cpu_data);
}

void setup_force_cpu_cap(unsigned int feature)
{
	set_cap_bit(boot_cpu_data.x86_capability, feature);
	set_cap_bit(cpu_caps_set, feature);
}

void __init identify_boot_cpu(void)
{
	cr4_init_shadow();
	identify_cpu(&boot_cpu_data);
	if (this_cpu->c_detect_tlb)
		this_cpu->c_detect_tlb(&boot_cpu_data);
	pr_info("Last level iTLB entries: 4KB %d, 2MB %d, 4MB %d\n", tlb_lli_4k, tlb_lli_2m, tlb_lli_4m);
	pr_info("Last level dTLB entries: 4KB %d, 2MB %d, 4MB %d, 1GB %d\n", tlb_lld_4k, tlb_lld_2m,
		tlb_lld_4m, tlb_lld_1g);
	setup_cr_pinning();
	tsx_init();
}

void identify_secondary_cpu(struct cpuinfo_x86 *c)
{
	BUG_ON(c == &boot_cpu_data);
	identify_cpu(c);
	mtrr_ap_init();

	unsigned int cpu = smp_processor_id();
	int apicid = apic->cpu_present_to_apicid((int)cpu);
	if (apicid != c->apicid)
		pr_err("[Firmware Bug]: CPU%u: APIC id mismatch. Firmware: %x APIC: %x\n", cpu, apicid,
		       c->initial_apicid);
	BUG_ON(topology_update_package_map(c->phys_proc_id, cpu));
	BUG_ON(topology_update_die_map(c->cpu_die_id, cpu));
	x86_spec_ctrl_setup_ap();
	update_srbds_msr();
}

void arch_smt_update(void)
{
	cpu_bugs_smt_update();
	apic_smt_update();
}

bool cpu_matches(const struct x86_cpu_id *table, unsigned long which)
{
	const struct x86_cpu_id *m = x86_match_cpu(table);
	return m && (m->driver_data & which);
}

u64 x86_read_arch_cap_msr(void)
{
	return boot_cpu_has(X86_FEATURE_ARCH_CAPABILITIES) ? rdmsrl(MSR_IA32_ARCH_CAPABILITIES) : 0;
}

void microcode_check(void)
{
	perf_check_microcode();

	/* Copy the software-defined bits so that only what CPUID reports can differ. */
	struct cpuinfo_x86 info = {};
	info.cpuid_level = (int)cpuid_leaf(0).eax;
	memcpy(info.x86_capability, boot_cpu_data.x86_capability, sizeof(info.x86_capability));
	get_cpu_cap(&info);
	if (!memcmp(info.x86_capability, boot_cpu_data.x86_capability, sizeof(info.x86_capability)))
		return;
	pr_warn("x86/CPU: CPU features have changed after loading microcode, but might not take effect.\n");
	pr_warn("x86/CPU: Please consider either early loading through initrd/built-in or a potential BIOS update.\n");
}

/* --- the boot banner line ----------------------------------------------------------- */

static const struct cpu_dev *vendor_record(const struct cpuinfo_x86 *c)
{
	for (const struct cpu_dev *dev : cpu_devs)
		if (dev && dev->c_x86_vendor == c->x86_vendor)
			return dev;
	return nullptr;
}

int format_cpu_info(char *buf, size_t size, const struct cpuinfo_x86 *c)
{
	const char *vendor = nullptr;
	int len = 0;

	if (c->x86_vendor < X86_VENDOR_NUM) {
		const struct cpu_dev *dev = vendor_record(c);
		vendor = dev ? dev->c_vendor : nullptr;
	} else if (c->cpuid_level >= 0) {
		vendor = c->x86_vendor_id;
	}
	if (vendor && *vendor && !strstr(c->x86_model_id, vendor))
		len += scnprintf(buf + len, size - len, "%s ", vendor);
	if (c->x86_model_id[0])
		len += scnprintf(buf + len, size - len, "%s", c->x86_model_id);
	else
		len += scnprintf(buf + len, size - len, "%d86", c->x86);
	len += scnprintf(buf + len, size - len, " (family: 0x%x, model: 0x%x", c->x86, c->x86_model);
	if (c->x86_stepping || c->cpuid_level >= 0)
		len += scnprintf(buf + len, size - len, ", stepping: 0x%x)\n", c->x86_stepping);
	else
		len += scnprintf(buf + len, size - len, ")\n");
	return len;
}

void print_cpu_info(struct cpuinfo_x86 *c)
{
	char line[160];
	format_cpu_info(line, sizeof(line), c);
	pr_cont("%s", line);
}

/* --- boot options that switch features off ------------------------------------------ */

int __init setup_disable_smap(char *arg)
{
	setup_clear_cpu_cap(X86_FEATURE_SMAP);
	return 1;
}
__setup("nosmap", setup_disable_smap);

int __init setup_disable_smep(char *arg)
{
	setup_clear_cpu_cap(X86_FEATURE_SMEP);
	/* MPX is only safe with SMEP. */
	check_mpx_erratum(&boot_cpu_data);
	return 1;
}
__setup("nosmep", setup_disable_smep);

int __init setup_disable_pku(char *arg)
{
	pku_disabled = true;
	pr_info("x86: 'nopku' specified, disabling Memory Protection Keys\n");
	return 1;
}
__setup("nopku", setup_disable_pku);

int __init setup_noclflush(char *arg)
{
	setup_clear_cpu_cap(X86_FEATURE_CLFLUSH);
	setup_clear_cpu_cap(X86_FEATURE_CLFLUSHOPT);
	return 1;
}
__setup("noclflush", setup_noclflush);

int __init x86_mpx_setup(char *s)
{
	/* "nompx" must stand alone; "nompxfoo" is someone else's option. */
	if (s && *s)
		return 0;
	if (!boot_cpu_has(X86_FEATURE_MPX))
		return 1;
	setup_clear_cpu_cap(X86_FEATURE_MPX);
	pr_info("nompx: Intel Memory Protection Extensions (MPX) disabled\n");
	return 1;
}
__setup("nompx", x86_mpx_setup);

int __init x86_nopcid_setup(char *s)
{
	if (s)
		return -EINVAL;
	if (!boot_cpu_has(X86_FEATURE_PCID))
		return 0;
	setup_clear_cpu_cap(X86_FEATURE_PCID);
	pr_info("nopcid: PCID feature disabled\n");
	return 0;
}
early_param("nopcid", x86_nopcid_setup);

int __init x86_noinvpcid_setup(char *s)
{
	if (s)
		return -EINVAL;
	if (!boot_cpu_has(X86_FEATURE_INVPCID))
		return 0;
	setup_clear_cpu_cap(X86_FEATURE_INVPCID);
	pr_info("noinvpcid: INVPCID feature disabled\n");
	return 0;
}
early_param("noinvpcid", x86_noinvpcid_setup);

int __init x86_rdrand_setup(char *s)
{
	setup_clear_cpu_cap(X86_FEATURE_RDRAND);
	setup_clear_cpu_cap(X86_FEATURE_RDSEED);
	return 1;
}
__setup("nordrand", x86_rdrand_setup);

int __init rdrand_cmdline(char *str)
{
	if (!str || strcmp(str, "force"))
		return -EINVAL;
	rdrand_force = true;
	return 0;
}
early_param("rdrand", rdrand_cmdline);

int __init ring3mwait_disable(char *arg)
{
	ring3mwait_disabled = true;
	return 0;
}
__setup("ring3mwait=disable", ring3mwait_disable);

/* The value was acted on with the early feature options; the option is only accepted here. */
int __init setup_clearcpuid(char *arg)
{
	return 1;
}
__setup("clearcpuid=", setup_clearcpuid);

void __init parse_cpu_feature_clear_options(const char *cmdline)
{
	if (cmdline_find_option_bool(cmdline, "noxsave") > 0)
		setup_clear_cpu_cap(X86_FEATURE_XSAVE);
	if (cmdline_find_option_bool(cmdline, "noxsaveopt") > 0)
		setup_clear_cpu_cap(X86_FEATURE_XSAVEOPT);
	if (cmdline_find_option_bool(cmdline, "noxsaves") > 0)
		setup_clear_cpu_cap(X86_FEATURE_XSAVES);

	char arg[128];
	int len = cmdline_find_option(cmdline, "clearcpuid", arg, sizeof(arg));
	if (len <= 0)
		return;
	if (len >= (int)sizeof(arg)) {
		/* The last item may have been cut: drop it. */
		char *comma = strrchr(arg, ',');
		if (comma)
			*comma = '\0';
		else
			arg[0] = '\0';
	}

	pr_info("Clearing CPUID bits:");
	const char *p = arg;
	while (*p >= '0' && *p <= '9') {
		char *end;
		unsigned long bit = simple_strtoul(p, &end, 0);
		if (*end == '-')
			break; /* ranges are not accepted */
		if (bit < NCAPBITS) {
			const char *name = x86_cap_flags[(unsigned int)bit];
			if (name)
				pr_cont(" %s", name);
			else
				pr_cont(" %lu", bit);
			setup_clear_cpu_cap((unsigned int)bit);
		}
		if (*end != ',')
			break;
		p = end + 1;
	}
	pr_cont("\n");
}
