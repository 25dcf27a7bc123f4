/*
 * CPU support interfaces used outside the identification code: the MSR accessors it relies
 * on, the boot options' state and CPU-local helpers.
 */
#pragma once
#include <quarn/types.h>
#include <asm/processor.h>
struct x86_cpu_id;

/* Unprotected MSR access (the MSR must exist). */
static __always_inline u64 rdmsrl(u32 msr) { return native_read_msr(msr); }
#define rdmsr(msr, lo, hi)                                          \
	do {                                                        \
		u64 __v = native_read_msr(msr);                     \
		(lo) = (u32)__v;                                    \
		(hi) = (u32)(__v >> 32);                            \
	} while (0)
#define wrmsr(msr, lo, hi) native_write_msr((msr), (lo), (hi))

/*
 * Fault-protected MSR access: 0 on success, -EIO when the access faults. msr_set_bit and
 * msr_clear_bit return 1 when they changed the bit, 0 when it already had the value, and a
 * negative errno on a fault.
 */
int rdmsrl_safe(u32 msr, u64 *val);
int wrmsrl_safe(u32 msr, u64 val);
int msr_set_bit(u32 msr, u8 bit);
int msr_clear_bit(u32 msr, u8 bit);

/* Capability-clearing option handlers, callable directly (they also run as boot options). */
int setup_disable_smap(char *arg);
int setup_disable_smep(char *arg);
int setup_disable_pku(char *arg);
int setup_noclflush(char *arg);
int x86_mpx_setup(char *s);
int x86_nopcid_setup(char *s);
int x86_noinvpcid_setup(char *s);
int x86_rdrand_setup(char *s);
int rdrand_cmdline(char *str);
int ring3mwait_disable(char *arg);
int setup_clearcpuid(char *arg);
/* The early feature options read from the raw command line: "noxsave", "clearcpuid=" ... */
void parse_cpu_feature_clear_options(const char *cmdline);

void arch_smt_update(void);
bool cpu_matches(const struct x86_cpu_id *table, unsigned long which);
int pconfig_target_supported(int target);
int reserve_perfctr_nmi(unsigned int msr);
void release_perfctr_nmi(unsigned int msr);
int reserve_evntsel_nmi(unsigned int msr);
void release_evntsel_nmi(unsigned int msr);
