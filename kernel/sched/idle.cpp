/*
 * The idle loop.
 * Until the subsystem lands this holds the least its callers need: the start-up steps below
 * run in their place in the boot order and do nothing yet.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>

[[noreturn]] void cpu_startup_entry(int state)
{
	for (;;)
		__asm__ __volatile__("sti; hlt");
}
