/* Exception fix-ups: the early handler's decision before the real IDT exists. */
#include <quarn/kernel.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <asm/setup.h>

extern "C" void early_fixup_exception(struct pt_regs *regs, int trapnr)
{
	if (trapnr == 2)
		return;
	if (early_recursion_flag > 2)
		halt_forever();
	printk(KERN_EMERG "PANIC: early exception 0x%02x IP %lx:%lx error %lx cr2 0x%lx\n", trapnr,
	       regs->cs, regs->ip, regs->orig_ax, native_read_cr2());
	halt_forever();
}
