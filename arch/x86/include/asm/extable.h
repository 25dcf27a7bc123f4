/* The x86 exception-table entry and the fix-up handlers that entries name. */
#pragma once
#include <quarn/types.h>
#include <asm/asm.h>

struct pt_regs;

/*
 * Three signed offsets, each counted from the address of the field itself: the instruction
 * that may fault, where execution resumes, and the handler that decides.
 */
struct exception_table_entry {
	int insn, fixup, handler;
};
static_assert(sizeof(struct exception_table_entry) == 12, "exception-table entry is 12 bytes");

#define ARCH_HAS_RELATIVE_EXTABLE

static inline unsigned long ex_insn_addr(const struct exception_table_entry *x)
{
	return (unsigned long)&x->insn + x->insn;
}
static inline unsigned long ex_fixup_addr(const struct exception_table_entry *x)
{
	return (unsigned long)&x->fixup + x->fixup;
}

/* A handler repairs the saved registers and returns true when it handled the trap. */
typedef bool (*ex_handler_t)(const struct exception_table_entry *, struct pt_regs *, int trapnr,
			     unsigned long error_code, unsigned long fault_addr);

static inline ex_handler_t ex_fixup_handler(const struct exception_table_entry *x)
{
	return (ex_handler_t)((unsigned long)&x->handler + x->handler);
}

/* Handlers are named from assembly, so they keep C names. */
extern "C" {
bool ex_handler_default(const struct exception_table_entry *, struct pt_regs *, int,
			unsigned long, unsigned long);
bool ex_handler_fault(const struct exception_table_entry *, struct pt_regs *, int, unsigned long,
		      unsigned long);
bool ex_handler_uaccess(const struct exception_table_entry *, struct pt_regs *, int,
			unsigned long, unsigned long);
bool ex_handler_rdmsr_unsafe(const struct exception_table_entry *, struct pt_regs *, int,
			     unsigned long, unsigned long);
bool ex_handler_wrmsr_unsafe(const struct exception_table_entry *, struct pt_regs *, int,
			     unsigned long, unsigned long);
bool ex_handler_ext(const struct exception_table_entry *, struct pt_regs *, int, unsigned long,
		    unsigned long);
bool ex_handler_clear_fs(const struct exception_table_entry *, struct pt_regs *, int,
			 unsigned long, unsigned long);
bool ex_handler_fprestore(const struct exception_table_entry *, struct pt_regs *, int,
			  unsigned long, unsigned long);
bool ex_handler_refcount(const struct exception_table_entry *, struct pt_regs *, int,
			 unsigned long, unsigned long);
bool ex_handler_rdmsr_fault(const struct exception_table_entry *, struct pt_regs *, int,
			    unsigned long, unsigned long);
bool ex_handler_wrmsr_fault(const struct exception_table_entry *, struct pt_regs *, int,
			    unsigned long, unsigned long);
}

/* The rate-limited report of a reference count that saturated. */
void refcount_error_report(struct pt_regs *regs, const char *err);

int fixup_exception(struct pt_regs *regs, int trapnr, unsigned long error_code,
		    unsigned long fault_addr);
bool ex_has_fault_handler(unsigned long ip);

/*
 * Read one byte of kernel memory that may not be mapped (or not canonical): a fault is fixed
 * up through the exception table and yields false instead of an oops.
 */
static inline bool get_kernel_nofault_u8(unsigned long addr, u8 *val)
{
	int err = 0;
	u8 v;
	__asm__ __volatile__("1:	movb (%[a]), %[v]\n"
			     "2:\n"
			     ".pushsection .fixup, \"ax\"\n"
			     "3:	movl $1, %[e]\n"
			     "	xorl %k[v], %k[v]\n"
			     "	jmp 2b\n"
			     ".popsection\n" _ASM_EXTABLE(1b, 3b)
			     : [v] "=q"(v), [e] "+r"(err)
			     : [a] "r"(addr)
			     : "memory");
	*val = v;
	return !err;
}
