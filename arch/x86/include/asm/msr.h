/*
 * Model-specific register access. The unchecked accessors carry exception-table entries whose
 * handlers warn once and go on (a faulting read yields 0); the safe ones turn a fault into
 * -EIO. Cross-CPU forms run on the chosen CPU through a waiting cross-CPU call.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/errno.h>
#include <asm/asm.h>
#include <asm/cpu.h>
#include <asm/msr-index.h>

struct cpumask;

struct msr {
	union {
		struct {
			u32 l;
			u32 h;
		};
		u64 q;
	};
};

struct msr_info {
	u32 msr_no;
	struct msr reg;
	struct msr *msrs;
	int err;
};

struct msr_regs_info {
	u32 *regs;
	int err;
};

/* Unchecked read: a fault is reported once by the exception handler and reads as 0. */
static __always_inline u64 __rdmsr(unsigned int msr)
{
	u32 low, high;
	__asm__ __volatile__("1: rdmsr\n"
			     "2:\n" _ASM_EXTABLE_HANDLE(1b, 2b, ex_handler_rdmsr_unsafe)
			     : "=a"(low), "=d"(high)
			     : "c"(msr));
	return ((u64)high << 32) | low;
}

static __always_inline void __wrmsr(unsigned int msr, u32 low, u32 high)
{
	__asm__ __volatile__("1: wrmsr\n"
			     "2:\n" _ASM_EXTABLE_HANDLE(1b, 2b, ex_handler_wrmsr_unsafe)
			     :
			     : "c"(msr), "a"(low), "d"(high)
			     : "memory");
}

/*
 * The protected access: insn runs with ECX = msr (and EDX:EAX for writes); a fault resumes
 * at a fix-up that stores -EIO (and a zero value for reads). Kept as one template so that
 * every protected MSR instruction shares the same recovery.
 */
#define __MSR_SAFE_READ(insn, msr, err, low, high)                                         \
	__asm__ __volatile__("2: " insn "\n\t"                                              \
			     "xorl %[e], %[e]\n"                                             \
			     "1:\n\t"                                                         \
			     ".pushsection .fixup,\"ax\"\n"                                   \
			     "3:	movl %[fault], %[e]\n\t"                              \
			     "xorl %%eax, %%eax\n\t"                                         \
			     "xorl %%edx, %%edx\n\t"                                         \
			     "jmp 1b\n\t"                                                    \
			     ".popsection\n" _ASM_EXTABLE(2b, 3b)                             \
			     : [e] "=r"(err), "=a"(low), "=d"(high)                          \
			     : "c"(msr), [fault] "i"(-EIO))

#define __MSR_SAFE_WRITE(insn, msr, err, low, high)                                        \
	__asm__ __volatile__("2: " insn "\n\t"                                              \
			     "xorl %[e], %[e]\n"                                             \
			     "1:\n\t"                                                         \
			     ".pushsection .fixup,\"ax\"\n"                                   \
			     "3:	movl %[fault], %[e]\n\t"                              \
			     "jmp 1b\n\t"                                                    \
			     ".popsection\n" _ASM_EXTABLE(2b, 3b)                             \
			     : [e] "=a"(err)                                                  \
			     : "c"(msr), "0"(low), "d"(high), [fault] "i"(-EIO)              \
			     : "memory")

static __always_inline u64 native_read_msr_safe(unsigned int msr, int *err)
{
	u32 low, high;
	__MSR_SAFE_READ("rdmsr", msr, *err, low, high);
	return ((u64)high << 32) | low;
}

[[nodiscard]] static __always_inline int native_write_msr_safe(unsigned int msr, u32 low, u32 high)
{
	int err;
	__MSR_SAFE_WRITE("wrmsr", msr, err, low, high);
	return err;
}

/* Through the paravirtual table; natively the protected instructions above. */
[[nodiscard]] int rdmsr_safe(unsigned int msr, u32 *low, u32 *high);
[[nodiscard]] int wrmsr_safe(unsigned int msr, u32 low, u32 high);
/* rdmsrl_safe, wrmsrl_safe, msr_set_bit, msr_clear_bit: see asm/cpu.h. */

int msr_read(u32 msr, struct msr *m);
int msr_write(u32 msr, struct msr *m);

/* Register-image forms: EAX, ECX, EDX, EBX, (unused), EBP, ESI, EDI. */
extern "C" {
int rdmsr_safe_regs(u32 regs[8]);
int wrmsr_safe_regs(u32 regs[8]);
}

/* On a chosen CPU. */
int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
int rdmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 *q);
int wrmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 q);
int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 *q);
int wrmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 q);
int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]);
int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]);
void rdmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs);
void wrmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs);

/* Trace hooks of MSR accesses; they return at once while their events are off. */
void do_trace_read_msr(unsigned int msr, u64 val, int failed);
void do_trace_write_msr(unsigned int msr, u64 val, int failed);
void do_trace_rdpmc(unsigned int msr, u64 val, int failed);
