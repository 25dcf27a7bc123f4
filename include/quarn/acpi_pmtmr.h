/* The ACPI PM timer: 3,579,545 Hz, 24 bits, in the I/O port that the FADT (or "pmtmr=") names. */
#pragma once
#include <quarn/types.h>

struct clocksource;

#define PMTMR_TICKS_PER_SEC 3579545
#define ACPI_PM_MASK 0xFFFFFFU

/* I/O port of the timer; 0 = none. */
extern u32 pmtmr_ioport;
extern int acpi_pm_good;
extern struct clocksource clocksource_acpi_pm;

/* A reading that survives chipsets which do not latch the counter. */
u32 acpi_pm_read_verified(void);
u64 acpi_pm_read(struct clocksource *cs);
u64 acpi_pm_read_slow(struct clocksource *cs);
/* The start-up consistency check: 0, -ENODEV (no or stuck timer) or -EINVAL (goes back). */
int acpi_pm_check_consistency(void);
int parse_pmtmr(char *arg);
