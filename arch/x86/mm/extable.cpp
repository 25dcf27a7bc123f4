/*
 * Exception fix-ups: the handlers that exception-table entries name, the search that applies
 * them, and the early handler's decision for exceptions taken before the real IDT exists.
 */
#include <quarn/kernel.h>
#include <quarn/extable.h>
#include <quarn/bug.h>
#include <quarn/panic.h>
#include <asm/extable.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/setup.h>
#include <asm/bug.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <asm/segment.h>
#include <asm/cpufeature.h>
#include <asm/fpu/internal.h>
#include <quarn/sched.h>
#include <quarn/printk.h>

static constexpr unsigned long KERNEL_CS_SELECTOR = 0x10;
/* The arithmetic flags a trapped reference-count operation left behind. */
static constexpr unsigned long FLAG_ZF = 1UL << 6, FLAG_SF = 1UL << 7, FLAG_OF = 1UL << 11;

extern "C" bool ex_handler_default(const struct exception_table_entry *fixup, struct pt_regs *regs,
				   int trapnr, unsigned long error_code, unsigned long fault_addr)
{
	regs->ip = ex_fixup_addr(fixup);
	return true;
}

/* As the default, and the trap number lands in the saved AX for the fix-up code to report. */
extern "C" bool ex_handler_fault(const struct exception_table_entry *fixup, struct pt_regs *regs,
				 int trapnr, unsigned long error_code, unsigned long fault_addr)
{
	regs->ip = ex_fixup_addr(fixup);
	regs->ax = trapnr;
	return true;
}

extern "C" bool ex_handler_uaccess(const struct exception_table_entry *fixup, struct pt_regs *regs,
				   int trapnr, unsigned long error_code, unsigned long fault_addr)
{
	WARN_ONCE(trapnr == X86_TRAP_GP, "General protection fault in user access. Non-canonical address?");
	regs->ip = ex_fixup_addr(fixup);
	return true;
}

/* An unchecked MSR read that faulted reads as 0. */
extern "C" bool ex_handler_rdmsr_unsafe(const struct exception_table_entry *fixup,
					struct pt_regs *regs, int trapnr, unsigned long error_code,
					unsigned long fault_addr)
{
	static bool reported;
	if (!reported) {
		reported = true;
		pr_warn("unchecked MSR access error: RDMSR from 0x%x at rIP: 0x%lx (%pS)\n",
			(unsigned int)regs->cx, regs->ip, (void *)regs->ip);
		show_stack_regs(regs);
	}
	regs->ax = 0;
	regs->dx = 0;
	regs->ip = ex_fixup_addr(fixup);
	return true;
}

/* An unchecked MSR write that faulted is dropped. */
extern "C" bool ex_handler_wrmsr_unsafe(const struct exception_table_entry *fixup,
					struct pt_regs *regs, int trapnr, unsigned long error_code,
					unsigned long fault_addr)
{
	static bool reported;
	if (!reported) {
		reported = true;
		pr_warn("unchecked MSR access error: WRMSR to 0x%x (tried to write 0x%08x%08x) at rIP: 0x%lx (%pS)\n",
			(unsigned int)regs->cx, (unsigned int)regs->dx, (unsigned int)regs->ax, regs->ip,
			(void *)regs->ip);
		show_stack_regs(regs);
	}
	regs->ip = ex_fixup_addr(fixup);
	return true;
}

/* A user access whose failure the caller reads from the thread instead of a return value. */
extern "C" bool ex_handler_ext(const struct exception_table_entry *fixup, struct pt_regs *regs,
			       int trapnr, unsigned long error_code, unsigned long fault_addr)
{
	current->thread.uaccess_err = 1;
	regs->ip = ex_fixup_addr(fixup);
	return true;
}

/* Loading FS faulted: it is left null (through a user selector first on CPUs that keep a base). */
extern "C" bool ex_handler_clear_fs(const struct exception_table_entry *fixup,
				   struct pt_regs *regs, int trapnr, unsigned long error_code,
				   unsigned long fault_addr)
{
	if (boot_cpu_has_bug(X86_BUG_NULL_SEG))
		loadsegment_fs(__USER_DS);
	loadsegment_fs(0);
	regs->ip = ex_fixup_addr(fixup);
	return true;
}

/* Restoring the FPU registers faulted: the registers start over from the initial state. */
extern "C" bool ex_handler_fprestore(const struct exception_table_entry *fixup,
				     struct pt_regs *regs, int trapnr, unsigned long error_code,
				     unsigned long fault_addr)
{
	regs->ip = ex_fixup_addr(fixup);
	WARN_ONCE(1, "Bad FPU state detected at %pB, reinitializing FPU registers.", (void *)regs->ip);
	copy_kernel_to_fpregs(&init_fpstate);
	return true;
}

/*
 * The overflow check of an inline reference-count operation trapped: the counter (addressed by
 * CX) is saturated so that it can never reach zero again, and the flags of the trapped
 * operation say what went wrong.
 */
extern "C" bool ex_handler_refcount(const struct exception_table_entry *fixup,
				    struct pt_regs *regs, int trapnr, unsigned long error_code,
				    unsigned long fault_addr)
{
	*(int *)regs->cx = (int)0xc0000000;
	regs->ip = ex_fixup_addr(fixup);
	if (regs->flags & (FLAG_OF | FLAG_ZF)) {
		refcount_error_report(regs, (regs->flags & FLAG_ZF) ? "hit zero" : "overflow");
	} else if (!(regs->flags & FLAG_SF)) {
		refcount_error_report(regs, "unexpected saturation");
	}
	return true;
}

/* The machine-check code's MSR accesses may not fault: a fault is an architectural violation. */
extern "C" bool ex_handler_rdmsr_fault(const struct exception_table_entry *fixup,
				       struct pt_regs *regs, int trapnr, unsigned long error_code,
				       unsigned long fault_addr)
{
	pr_emerg("mce: MSR access error: RDMSR from 0x%x at rIP: 0x%lx (%pS)\n",
		 (unsigned int)regs->cx, regs->ip, (void *)regs->ip);
	show_stack_regs(regs);
	panic("MCA architectural violation!\n");
}

extern "C" bool ex_handler_wrmsr_fault(const struct exception_table_entry *fixup,
				       struct pt_regs *regs, int trapnr, unsigned long error_code,
				       unsigned long fault_addr)
{
	pr_emerg("mce: MSR access error: WRMSR to 0x%x (tried to write 0x%08x%08x) at rIP: 0x%lx (%pS)\n",
		 (unsigned int)regs->cx, (unsigned int)regs->dx, (unsigned int)regs->ax, regs->ip,
		 (void *)regs->ip);
	show_stack_regs(regs);
	panic("MCA architectural violation!\n");
}

int fixup_exception(struct pt_regs *regs, int trapnr, unsigned long error_code,
		    unsigned long fault_addr)
{
	const struct exception_table_entry *e = search_exception_tables(regs->ip);
	if (!e)
		return 0;
	ex_handler_t handler = ex_fixup_handler(e);
	return handler(e, regs, trapnr, error_code, fault_addr);
}

bool ex_has_fault_handler(unsigned long ip)
{
	const struct exception_table_entry *e = search_exception_tables(ip);
	return e && ex_fixup_handler(e) == ex_handler_fault;
}

/*
 * Every exception before the real IDT lands here (page faults the early page tables could not
 * repair included). Returns to resume the interrupted code; otherwise it never returns.
 */
extern "C" void early_fixup_exception(struct pt_regs *regs, int trapnr)
{
	if (trapnr == X86_TRAP_NMI)
		return;
	if (early_recursion_flag > 2)
		goto halt_loop;

	/* Only kernel code may be fixed up (there is no paravirtual guest mode to allow more). */
	if (regs->cs != KERNEL_CS_SELECTOR)
		goto fail;

	if (fixup_exception(regs, trapnr, regs->orig_ax, 0))
		return;
	/* A WARN site resumes after its trap; a BUG site ends the context once reported. */
	if (trapnr == X86_TRAP_UD) {
		if (fixup_bug(regs, trapnr))
			return;
		if (is_valid_bugaddr(regs->ip) && find_bug(regs->ip))
			die("invalid opcode", regs, 0);
	}

fail:
	printk(KERN_EMERG "PANIC: early exception 0x%02x IP %lx:%lx error %lx cr2 0x%lx\n", trapnr,
	       regs->cs, regs->ip, regs->orig_ax, native_read_cr2());
	__show_regs(regs, SHOW_REGS_ALL);

halt_loop:
	halt_forever();
}
