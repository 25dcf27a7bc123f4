/* Direct processor access: CPUID, control registers, MSRs, halting. */
#pragma once
#include <quarn/types.h>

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
static __always_inline void native_write_cr4(unsigned long v) { __asm__ __volatile__("mov %0, %%cr4" ::"r"(v) : "memory"); }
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

#define MSR_EFER         0xc0000080
#define MSR_FS_BASE      0xc0000100
#define MSR_GS_BASE      0xc0000101
#define MSR_KERNEL_GS_BASE 0xc0000102

[[noreturn]] static inline void halt_forever(void)
{
	for (;;) {
		native_irq_disable();
		native_halt();
	}
}
