/*
 * The page-fault handler, replaced by the virtual-memory subsystem's own: direct-map
 * pages are still built on demand by the early page tables, kernel faults with an
 * exception-table entry are fixed up, and anything else is a kernel oops.
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <asm/ptrace.h>
#include <asm/setup.h>
#include <asm/page_types.h>
#include <asm/extable.h>
#include <asm/traps.h>
#include <asm/stacktrace.h>

extern "C" __weak void do_page_fault(struct pt_regs *regs, unsigned long error_code,
				     unsigned long address)
{
	/* Not-present kernel access to the direct map: map its 2 MiB page and retry. */
	if (!user_mode(regs) && !(error_code & 1) && address >= __PAGE_OFFSET_BASE &&
	    !early_make_pgtable(address))
		return;

	if (!user_mode(regs) && fixup_exception(regs, X86_TRAP_PF, error_code, address))
		return;

	if (address < PAGE_SIZE && !user_mode(regs))
		printk(KERN_ALERT "BUG: kernel NULL pointer dereference, address: %px\n", (void *)address);
	else
		printk(KERN_ALERT "BUG: unable to handle page fault for address: %px\n", (void *)address);
	printk(KERN_ALERT "#PF: %s %s in %s mode\n", (error_code & 4) ? "user" : "supervisor",
	       (error_code & 16) ? "instruction fetch" : (error_code & 2) ? "write access" : "read access",
	       user_mode(regs) ? "user" : "kernel");
	current->thread.trap_nr = X86_TRAP_PF;
	/* An unresolved kernel fault kills the task outright. */
	unsigned long flags = oops_begin();
	int sig = SIGKILL_NR;
	if (__die("Oops", regs, (long)error_code))
		sig = 0;
	oops_end(flags, regs, sig);
}
