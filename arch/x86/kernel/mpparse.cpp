/*
 * MultiProcessor configuration table: start-up steps and the default table hooks.
 * Until the subsystem lands this holds the least its callers need: the start-up steps below
 * run in their place in the boot order and do nothing yet. They are weak so that the
 * subsystem's own definitions win wherever they are written.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <asm/setup.h>
#include <asm/x86_init.h>

__weak int default_mpc_apic_id(struct mpc_cpu *m)
{
	return 0;
}

__weak void default_smp_read_mpc_oem(struct mpc_table *mpc)
{
}

__weak void default_mpc_oem_bus_info(struct mpc_bus *m, char *name)
{
}

__weak void default_find_smp_config(void)
{
}

__weak void default_get_smp_config(unsigned int early)
{
}

__weak void early_reserve_e820_mpc_new(void)
{
}
