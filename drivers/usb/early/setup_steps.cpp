/*
 * Early USB debug console (xHCI debug capability): set-up steps run from setup_arch.
 * This holds the least its callers need: the start-up steps below run in their place in the
 * boot order and do nothing; the subsystem's own code replaces them. They are weak so that the
 * subsystem's own definitions win wherever they are written.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <asm/setup.h>
#include <asm/x86_init.h>

/* Nonzero: no debug capability was set up, so no console is registered. */
__weak int early_xdbc_setup_hardware(void)
{
	return -ENODEV;
}

__weak void early_xdbc_register_console(void)
{
}
