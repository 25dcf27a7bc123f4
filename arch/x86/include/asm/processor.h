/* Direct processor access: CPUID, control registers, MSRs, halting. */
#pragma once
#include <quarn/types.h>
#include <quarn/percpu.h>
#include <asm/cpufeature.h>
#include <asm/msr-index.h>

static __always_inline void native_cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	__asm__ __volatile__("cpuid" : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx) : "0"(*eax), "2"(*ecx) : "memory");
}
static inline void cpuid_count(u32 op, u32 count, u32 *a, u32 *b, u32 *c, u32 *d)
{
	*a = op; *c = count;
	native_cpuid(a, b, c, d);
}
static inline void cpuid(u32 op, u32 *a, u32 *b, u32 *c, u32 *d) { cpuid_count(op, 0, a, b, c, d); }
static inline u32 cpuid_eax(u32 op) { u32 a, b, c, d; cpuid(op, &a, &b, &c, &d); return a; }
static inline u32 cpuid_ebx(u32 op) { u32 a, b, c, d; cpuid(op, &a, &b, &c, &d); return b; }
static inline u32 cpuid_ecx(u32 op) { u32 a, b, c, d; cpuid(op, &a, &b, &c, &d); return c; }
static inline u32 cpuid_edx(u32 op) { u32 a, b, c, d; cpuid(op, &a, &b, &c, &d); return d; }

static __always_inline unsigned long native_read_cr0(void) { unsigned long v; __asm__ __volatile__("mov %%cr0, %0" : "=r"(v)); return v; }
static __always_inline unsigned long native_read_cr2(void) { unsigned long v; __asm__ __volatile__("mov %%cr2, %0" : "=r"(v)); return v; }
static __always_inline unsigned long native_read_cr3(void) { unsigned long v; __asm__ __volatile__("mov %%cr3, %0" : "=r"(v)); return v; }
static __always_inline unsigned long native_read_cr4(void) { unsigned long v; __asm__ __volatile__("mov %%cr4, %0" : "=r"(v)); return v; }
static __always_inline void native_write_cr3(unsigned long v) { __asm__ __volatile__("mov %0, %%cr3" ::"r"(v) : "memory"); }
/* CR0 and CR4 writes keep the pinned security bits (WP, SMEP, SMAP, UMIP, FSGSBASE) set. */
void native_write_cr0(unsigned long val);
void native_write_cr4(unsigned long val);
#define read_cr2 native_read_cr2
#define read_cr3_pa() (native_read_cr3() & 0x7ffffffffffff000UL)

static __always_inline u64 native_read_msr(u32 msr)
{
	u32 lo, hi;
	__asm__ __volatile__("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
	return ((u64)hi << 32) | lo;
}
static __always_inline void native_write_msr(u32 msr, u32 lo, u32 hi)
{
	__asm__ __volatile__("wrmsr" ::"c"(msr), "a"(lo), "d"(hi) : "memory");
}
static __always_inline void wrmsrl(u32 msr, u64 v) { native_write_msr(msr, (u32)v, (u32)(v >> 32)); }
static __always_inline u64 rdtsc(void)
{
	u32 lo, hi;
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
	return ((u64)hi << 32) | lo;
}
static __always_inline u64 rdtsc_ordered(void)
{
	__asm__ __volatile__("lfence" ::: "memory");
	return rdtsc();
}

static __always_inline void cpu_relax(void) { __asm__ __volatile__("pause" ::: "memory"); }
static __always_inline void native_halt(void) { __asm__ __volatile__("hlt" ::: "memory"); }
static __always_inline void native_irq_disable(void) { __asm__ __volatile__("cli" ::: "memory"); }
static __always_inline void native_irq_enable(void) { __asm__ __volatile__("sti" ::: "memory"); }
static __always_inline unsigned long native_save_fl(void)
{
	unsigned long f;
	__asm__ __volatile__("pushf; pop %0" : "=rm"(f)::"memory");
	return f;
}
static __always_inline void native_restore_fl(unsigned long f)
{
	__asm__ __volatile__("push %0; popf" ::"g"(f) : "memory", "cc");
}
#define X86_EFLAGS_IF 0x200UL


[[noreturn]] static inline void halt_forever(void)
{
	for (;;) {
		native_irq_disable();
		native_halt();
	}
}

/* Control-register bits. */
#define X86_CR0_EM       (1UL << 2)
#define X86_CR0_TS       (1UL << 3)
#define X86_CR0_WP       (1UL << 16)
#define X86_CR4_VME      (1UL << 0)
#define X86_CR4_PVI      (1UL << 1)
#define X86_CR4_TSD      (1UL << 2)
#define X86_CR4_DE       (1UL << 3)
#define X86_CR4_MCE      (1UL << 6)
#define X86_CR4_OSFXSR   (1UL << 9)
#define X86_CR4_OSXMMEXCPT (1UL << 10)
#define X86_CR4_PGE      (1UL << 7)
#define X86_CR4_UMIP     (1UL << 11)
#define X86_CR4_FSGSBASE (1UL << 16)
#define X86_CR4_PCIDE    (1UL << 17)
#define X86_CR4_OSXSAVE  (1UL << 18)
#define X86_CR4_SMEP     (1UL << 20)
#define X86_CR4_SMAP     (1UL << 21)
#define X86_CR4_PKE      (1UL << 22)
#define X86_EFLAGS_AC    (1UL << 18)

/*
 * The per-CPU CR4 shadow: every CR4 write goes through these helpers (interrupts off) so the
 * shadow always equals what was written last.
 */
DECLARE_PER_CPU(unsigned long, cpu_tlbstate_cr4);
static inline unsigned long cr4_read_shadow(void) { return this_cpu_read(cpu_tlbstate_cr4); }
void cr4_init_shadow(void);
void cr4_set_bits(unsigned long mask);
void cr4_clear_bits(unsigned long mask);

/* CPUID signature decoders (leaf 1 EAX). */
unsigned int x86_family(unsigned int sig);
unsigned int x86_model(unsigned int sig);
unsigned int x86_stepping(unsigned int sig);

/* Vendor numbers of cpuinfo_x86.x86_vendor. */
#define X86_VENDOR_INTEL    0
#define X86_VENDOR_CYRIX    1
#define X86_VENDOR_AMD      2
#define X86_VENDOR_UMC      3
#define X86_VENDOR_CENTAUR  5
#define X86_VENDOR_TRANSMETA 7
#define X86_VENDOR_NSC      8
#define X86_VENDOR_HYGON    9
#define X86_VENDOR_ZHAOXIN  10
#define X86_VENDOR_NUM      11
#define X86_VENDOR_UNKNOWN  0xff

/* One record per CPU describing what it is and what it can do. */
struct cpuinfo_x86 {
	u8 x86;              /* family */
	u8 x86_vendor;
	u8 x86_model;
	u8 x86_stepping;
	int x86_tlbsize;
	u8 x86_virt_bits;
	u8 x86_phys_bits;
	u8 x86_coreid_bits;
	u8 cu_id;            /* AMD compute unit, 0xff = none */
	u32 extended_cpuid_level;
	int cpuid_level;     /* -1 = no CPUID */
	u32 x86_capability[NCAPINTS + NBUGINTS];
	char x86_vendor_id[16];
	char x86_model_id[64];
	unsigned int x86_cache_size; /* KB */
	int x86_cache_alignment;
	int x86_cache_max_rmid;
	int x86_cache_occ_scale;
	int x86_power;
	unsigned long loops_per_jiffy;
	u16 x86_max_cores;
	u16 apicid;
	u16 initial_apicid;
	u16 x86_clflush_size;
	u16 booted_cores;
	u16 phys_proc_id;
	u16 logical_proc_id;
	u16 cpu_core_id;
	u16 cpu_die_id;
	u16 logical_die_id;
	u16 cpu_index;
	u32 microcode;
	u8 x86_cache_bits;
	unsigned initialized : 1;
};

extern struct cpuinfo_x86 boot_cpu_data;
DECLARE_PER_CPU(struct cpuinfo_x86, cpu_info);
#define cpu_data(cpu) per_cpu(cpu_info, cpu)

extern int smp_num_siblings;
extern unsigned int __max_die_per_package;
extern u16 tlb_lli_4k, tlb_lli_2m, tlb_lli_4m, tlb_lld_4k, tlb_lld_2m, tlb_lld_4m, tlb_lld_1g;

void early_cpu_init(void);
void identify_boot_cpu(void);
void identify_secondary_cpu(struct cpuinfo_x86 *c);
void print_cpu_info(struct cpuinfo_x86 *c);
void cr4_init(void);
u64 x86_read_arch_cap_msr(void);
void microcode_check(void);
void set_dr_addr_mask(unsigned long mask, int dr);

[[noreturn]] void stop_this_cpu(void *dummy);

/* The idle routines and the "idle=" choice among them. */
enum idle_boot_override { IDLE_NO_OVERRIDE = 0, IDLE_HALT, IDLE_NOMWAIT, IDLE_POLL };
extern enum idle_boot_override boot_option_idle_override;
void default_idle(void);
void mwait_idle(void);
void amd_e400_idle(void);
bool xen_set_default_idle(void);
void amd_e400_c1e_apic_setup(void);
