/*
 * Early PCI quirks run from setup_arch before the PCI core exists.
 * This holds the least its callers need: the start-up steps below run in their place in the
 * boot order and do nothing; the subsystem's own code replaces them. They are weak so that the
 * subsystem's own definitions win wherever they are written.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <asm/setup.h>
#include <asm/x86_init.h>

__weak void early_quirks(void)
{
}
