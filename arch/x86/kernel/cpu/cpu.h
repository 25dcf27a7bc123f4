/* Shared between the CPU identification core and the vendor, cache and topology code. */
#pragma once
#include <quarn/kernel.h>
#include <asm/processor.h>
#include <asm/irqflags.h>
#include <asm/cpufeature.h>
#include <asm/msr-index.h>
#include <asm/cpu.h>
#include <asm/pci-direct.h>

/*
 * Every CPUID read of the identification code goes through cpuid_op: the seat of the
 * paravirtual cpuid operation, and where a test substitutes a made-up processor.
 */
struct cpuid_regs {
	u32 eax, ebx, ecx, edx;
};
extern void (*cpuid_op)(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
static inline struct cpuid_regs cpuid_leaf(u32 leaf, u32 sub = 0)
{
	struct cpuid_regs r = { leaf, 0, sub, 0 };
	cpuid_op(&r.eax, &r.ebx, &r.ecx, &r.edx);
	return r;
}

/* A vendor's identification hooks; each operation is optional. */
struct cpu_dev {
	const char *c_vendor;
	const char *c_ident[2];
	void (*c_early_init)(struct cpuinfo_x86 *c);
	void (*c_bsp_init)(struct cpuinfo_x86 *c);
	void (*c_init)(struct cpuinfo_x86 *c);
	void (*c_identify)(struct cpuinfo_x86 *c);
	void (*c_detect_tlb)(struct cpuinfo_x86 *c);
	int c_x86_vendor;
};

#define X86_VENDOR_SLOTS 11

extern const struct cpu_dev intel_cpu_dev, amd_cpu_dev, hygon_cpu_dev, centaur_cpu_dev, zhaoxin_cpu_dev;
extern const struct cpu_dev *cpu_devs[X86_VENDOR_SLOTS];
extern const struct cpu_dev *this_cpu;

/* Number of bits needed to count n values (0 for n <= 1). */
static constexpr unsigned int count_order(unsigned int n)
{
	return n <= 1 ? 0 : 32 - __builtin_clz(n - 1);
}

/* Identification steps, also run again by vendor code. */
void cpu_detect(struct cpuinfo_x86 *c);
void get_cpu_vendor(struct cpuinfo_x86 *c);
void get_cpu_cap(struct cpuinfo_x86 *c);
void get_cpu_address_sizes(struct cpuinfo_x86 *c);
void filter_cpuid_features(struct cpuinfo_x86 *c, bool warn);
void cpu_detect_cache_sizes(struct cpuinfo_x86 *c);
void detect_num_cpu_cores(struct cpuinfo_x86 *c);
int detect_ht_early(struct cpuinfo_x86 *c);
void detect_ht(struct cpuinfo_x86 *c);
void identify_cpu(struct cpuinfo_x86 *c);
void init_scattered_cpuid_features(struct cpuinfo_x86 *c);
void apply_forced_caps(struct cpuinfo_x86 *c);
void check_null_seg_clears_base(struct cpuinfo_x86 *c);
void default_init(struct cpuinfo_x86 *c);
void do_clear_cpu_cap(struct cpuinfo_x86 *c, unsigned int feature);

/* Control-register features, each decided from the record (see common.cpp). */
void setup_smep(struct cpuinfo_x86 *c);
void setup_smap(struct cpuinfo_x86 *c);
void setup_umip(struct cpuinfo_x86 *c);
void setup_pku(struct cpuinfo_x86 *c);

/* Vendor pieces shared between files. */
void check_mpx_erratum(struct cpuinfo_x86 *c);
void init_vmx_caps(struct cpuinfo_x86 *c, bool intel);
void init_arch_perfmon(struct cpuinfo_x86 *c);
void x86_init_rdrand(struct cpuinfo_x86 *c);
extern bool pku_disabled;
extern bool rdrand_force;
extern bool ring3mwait_disabled;
extern bool cr_pinning;
extern unsigned long cr4_pinned_bits;

/* Cache and topology (cacheinfo.cpp, topology.cpp). */
void init_intel_cacheinfo(struct cpuinfo_x86 *c);
void init_amd_cacheinfo(struct cpuinfo_x86 *c);
void init_hygon_cacheinfo(struct cpuinfo_x86 *c);
void cacheinfo_amd_init_llc_id(struct cpuinfo_x86 *c, int cpu);
void cacheinfo_hygon_init_llc_id(struct cpuinfo_x86 *c, int cpu);
int detect_extended_topology_early(struct cpuinfo_x86 *c);
int detect_extended_topology(struct cpuinfo_x86 *c);
extern u16 num_cache_leaves;

/* Services of other subsystems that identification calls (weak placeholders in cpu_shims.cpp). */
void fpu__init_system(struct cpuinfo_x86 *c);
void cpu_set_bug_bits(struct cpuinfo_x86 *c);
void tsx_init(void);
void mcheck_cpu_init(struct cpuinfo_x86 *c);
void select_idle_routine(const struct cpuinfo_x86 *c);
void numa_add_cpu(int cpu);
void mtrr_ap_init(void);
void x86_spec_ctrl_setup_ap(void);
void update_srbds_msr(void);
void cpu_bugs_smt_update(void);
void apic_smt_update(void);
int topology_update_package_map(unsigned int pkg, unsigned int cpu);
int topology_update_die_map(unsigned int die, unsigned int cpu);
u32 hard_smp_processor_id(void);
int set_memory_4k(unsigned long addr, int numpages);
bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn);
unsigned long pfn_to_direct_map(unsigned long pfn);
void use_mwaitx_delay(void);
int numa_cpu_node(int cpu);
void numa_set_node(int cpu, int node);
bool node_online(int node);
int cpu_to_node(int cpu);
extern unsigned long loops_per_jiffy;
extern unsigned int cpu_khz;
extern unsigned long elf_hwcap2;
extern int node_reclaim_distance;

void setup_cr4_features(struct cpuinfo_x86 *c);
int format_cpu_info(char *buf, size_t size, const struct cpuinfo_x86 *c);

DECLARE_PER_CPU(u16, cpu_llc_id);
void get_model_name(struct cpuinfo_x86 *c);

/* AMD errata: an OSVW identifier (-1 = none) and family/model/stepping ranges ended by 0. */
struct amd_erratum {
	int osvw_id;
	u32 ranges[4];
};
extern const struct amd_erratum amd_erratum_400, amd_erratum_383, amd_erratum_1054;
bool cpu_has_amd_erratum(const struct cpuinfo_x86 *c, const struct amd_erratum &e);
bool amd_tseg_split(u64 tseg, bool (*mapped)(unsigned long start_pfn, unsigned long end_pfn));
void clear_rdrand_cpuid_bit(struct cpuinfo_x86 *c);
void cpu_detect_tlb_amd(struct cpuinfo_x86 *c);
void cpu_detect_tlb_hygon(struct cpuinfo_x86 *c);
void intel_detect_tlb(struct cpuinfo_x86 *c);
bool bad_spectre_microcode(const struct cpuinfo_x86 *c);
u16 amd_get_nb_id(int cpu);
u32 amd_get_nodes_per_socket(void);
extern u64 x86_amd_ls_cfg_base, x86_amd_ls_cfg_ssbd_mask;
/* NUMA node of an AMD or Hygon CPU from firmware tables, its LLC or a nearby APIC ID. */
void amd_srat_detect_node(struct cpuinfo_x86 *c);

/* A deterministic cache leaf (leaf-4 layout) and its size in bytes. */
struct amd_northbridge;
struct _cpuid4_info_regs {
	u32 eax;
	u32 ebx;
	u32 ecx;
	unsigned int id;
	unsigned long size;
	struct amd_northbridge *nb;
};
struct amd_l3_cache {
	unsigned int indices;
	u8 subcaches[4];
};
int cpuid4_cache_lookup_regs(int index, struct _cpuid4_info_regs *this_leaf);
int find_num_cache_leaves(struct cpuinfo_x86 *c);
void amd_calc_l3_indices(struct amd_l3_cache *l3, u32 val, unsigned int family);
struct amd_northbridge *node_to_amd_nb(int node);
extern bool intel_cache_leaves_counted;
size_t show_cpuinfo_buf(char *buf, size_t size, const struct cpuinfo_x86 *c);

/* Effective frequency from APERF/MPERF in kHz (0 when the counters can't be used). */
unsigned int aperfmperf_get_khz(int cpu);
unsigned int arch_freq_get_on_cpu(int cpu);
void arch_freq_prepare_all(void);

/* TSX control: the "tsx=" words and the switches of the RTM/HLE features. */
int tsx_mode_from_option(const char *arg);
void tsx_enable(void);
void tsx_disable(void);
