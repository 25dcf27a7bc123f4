/*
 * System sleep states: which S-states the firmware describes, and the soft-off (S5) path that
 * becomes the system's power-off hooks. Suspend and hibernation have no platform framework to
 * hand their operations to yet; their states are still found and reported.
 */
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <asm/irqflags.h>
#include <quarn/reboot.h>
#include <quarn/acpi.h>

bool acpi_no_s5;

namespace {

u8 sleep_states[ACPI_S_STATES_MAX + 1];
u32 acpi_target_sleep_state = ACPI_STATE_S0;

void flush_cpu_cache(void)
{
	asm volatile("wbinvd" ::: "memory");
}

int acpi_sleep_prepare(u32 acpi_state)
{
	flush_cpu_cache();
	pr_info("ACPI: Preparing to enter system sleep state S%d\n", acpi_state);
	/* Arming wake-up devices and _PTS need the interpreter; what is left is the check. */
	acpi_enter_sleep_state_prep((u8)acpi_state);
	return 0;
}

} // namespace

u32 acpi_target_system_state(void)
{
	return acpi_target_sleep_state;
}

bool acpi_sleep_state_supported(u8 sleep_state)
{
	u8 type_a, type_b;

	if (ACPI_FAILURE(acpi_get_sleep_type_data(sleep_state, &type_a, &type_b)))
		return false;
	return !acpi_gbl_reduced_hardware ||
	       (acpi_gbl_FADT.sleep_control.address && acpi_gbl_FADT.sleep_status.address);
}

void acpi_power_off_prepare(void)
{
	acpi_target_sleep_state = ACPI_STATE_S5;
	acpi_sleep_prepare(ACPI_STATE_S5);
}

void acpi_power_off(void)
{
	pr_debug("%s called\n", __func__);
	local_irq_disable();
	acpi_enter_sleep_state(ACPI_STATE_S5);
}

int acpi_sleep_init(void)
{
	char supported[ACPI_S_STATES_MAX * 3 + 4] = "";
	char *pos = supported;

	sleep_states[ACPI_STATE_S0] = 1;
	for (u8 i = ACPI_STATE_S1; i <= ACPI_STATE_S3; i++)
		if (acpi_sleep_state_supported(i))
			sleep_states[i] = 1;
	if (acpi_sleep_state_supported(ACPI_STATE_S4))
		sleep_states[ACPI_STATE_S4] = 1;
	if (acpi_sleep_state_supported(ACPI_STATE_S5)) {
		sleep_states[ACPI_STATE_S5] = 1;
		pm_power_off_prepare = acpi_power_off_prepare;
		pm_power_off = acpi_power_off;
	} else {
		acpi_no_s5 = true;
	}
	for (int i = 0; i <= ACPI_S_STATES_MAX; i++) {
		if (sleep_states[i])
			pos += snprintf(pos, supported + sizeof(supported) - pos, " S%d", i);
	}
	pr_info("ACPI: (supports%s)\n", supported);
	return 0;
}
