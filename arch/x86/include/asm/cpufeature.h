/*
 * Tests and updates of the capability words of a CPU record. Setting and clearing use locked
 * bit operations: a CPU's record is shared with the boot CPU's narrowing of boot_cpu_data.
 */
#pragma once
#include <quarn/types.h>
#include <asm/cpufeatures.h>

/* Capability words that mirror a CPUID register. */
enum cpuid_leafs {
	CPUID_1_EDX = 0,
	CPUID_8000_0001_EDX,
	CPUID_8086_0001_EDX,
	CPUID_LNX_1,
	CPUID_1_ECX,
	CPUID_C000_0001_EDX,
	CPUID_8000_0001_ECX,
	CPUID_LNX_2,
	CPUID_LNX_3,
	CPUID_7_0_EBX,
	CPUID_D_1_EAX,
	CPUID_LNX_4,
	CPUID_7_1_EAX,
	CPUID_8000_0008_EBX,
	CPUID_6_EAX,
	CPUID_8000_000A_EDX,
	CPUID_7_ECX,
	CPUID_8000_0007_EBX,
	CPUID_7_EDX,
};

struct cpuinfo_x86;

/* Name tables: an entry of nullptr means the bit is not shown to users. */
template <unsigned N> struct x86_flag_names {
	const char *names[N];
	constexpr const char *operator[](unsigned int bit) const { return bit < N ? names[bit] : nullptr; }
	static constexpr unsigned int size() { return N; }
};
extern const x86_flag_names<NCAPINTS * 32> x86_cap_flags;
extern const x86_flag_names<NBUGINTS * 32> x86_bug_flags;
extern const x86_flag_names<32> x86_power_flags;

/* Forced-on and forced-off capabilities that every CPU record inherits. */
extern u32 cpu_caps_cleared[NCAPINTS + NBUGINTS];
extern u32 cpu_caps_set[NCAPINTS + NBUGINTS];

static __always_inline bool test_cap_bit(const u32 *words, unsigned int bit)
{
	return (READ_ONCE(words[bit / 32]) >> (bit % 32)) & 1;
}
static __always_inline void set_cap_bit(u32 *words, unsigned int bit)
{
	__atomic_fetch_or(&words[bit / 32], 1u << (bit % 32), __ATOMIC_SEQ_CST);
}
static __always_inline void clear_cap_bit(u32 *words, unsigned int bit)
{
	__atomic_fetch_and(&words[bit / 32], ~(1u << (bit % 32)), __ATOMIC_SEQ_CST);
}

#define cpu_has(c, bit)          test_cap_bit((c)->x86_capability, (bit))
#define this_cpu_has(bit)        cpu_has(&cpu_data(smp_processor_id()), (bit))
#define boot_cpu_has(bit)        cpu_has(&boot_cpu_data, (bit))
#define static_cpu_has(bit)      boot_cpu_has(bit)
#define cpu_feature_enabled(bit) boot_cpu_has(bit)
#define set_cpu_cap(c, bit)      set_cap_bit((c)->x86_capability, (bit))

/* Clears a feature and everything built on it; c == nullptr clears it for every CPU. */
void clear_cpu_cap(struct cpuinfo_x86 *c, unsigned int feature);
void setup_clear_cpu_cap(unsigned int feature);
void setup_force_cpu_cap(unsigned int feature);

#define setup_force_cpu_bug(bit) setup_force_cpu_cap(bit)
#define set_cpu_bug(c, bit)      set_cpu_cap(c, bit)
#define clear_cpu_bug(c, bit)    clear_cpu_cap(c, bit)
#define cpu_has_bug(c, bit)      cpu_has(c, bit)
#define boot_cpu_has_bug(bit)    cpu_has_bug(&boot_cpu_data, (bit))
