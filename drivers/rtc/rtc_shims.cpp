/*
 * Stand-ins for what the RTC code needs from layers that are not there yet: the character
 * device and /proc registration, capabilities, the ACPI fixed RTC event and the timekeeper's
 * sleep accounting. Each is weak: the owner's definition replaces it.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/timekeeping.h>
#include <quarn/rtc.h>
#include "rtc-core.h"
#include "rtc-cmos.h"



/* The table-only ACPI layer has no fixed events: installation reports "not configured". */
__weak u32 acpi_install_fixed_event_handler(u32 event, acpi_event_handler handler, void *context) { return 0x1C; }
__weak u32 acpi_clear_event(u32 event) { return 0x1C; }
__weak u32 acpi_enable_event(u32 event, u32 flags) { return 0x1C; }
__weak u32 acpi_disable_event(u32 event, u32 flags) { return 0x1C; }

/* Sleep accounting of the timekeeper: without suspend there is never a sleep to inject. */
__weak bool timekeeping_rtc_skipsuspend(void) { return persistent_clock_exists; }
__weak bool timekeeping_rtc_skipresume(void) { return false; }
__weak void timekeeping_inject_sleeptime64(const struct timespec64 *delta) {}
