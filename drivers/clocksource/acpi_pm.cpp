/*
 * The ACPI power-management timer: a 3.579545 MHz, 24-bit free-running counter in an I/O
 * port, registered as a clock source and read by the TSC and APIC timer calibrations.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/kstrtox.h>
#include <quarn/delay.h>
#include <quarn/clocksource.h>
#include <quarn/acpi_pmtmr.h>
#include <asm/io.h>

u32 pmtmr_ioport;
int acpi_pm_good;

static inline u32 read_pmtmr(void)
{
	/* Only 24 bits are used, also where the chipset has a 32-bit timer. */
	return inl((u16)pmtmr_ioport) & ACPI_PM_MASK;
}

u32 acpi_pm_read_verified(void)
{
	u32 v1, v2, v3;

	/* Some chipsets do not latch the counter: take the middle of three ordered readings. */
	do {
		v1 = read_pmtmr();
		v2 = read_pmtmr();
		v3 = read_pmtmr();
	} while ((v1 > v2 && v1 < v3) || (v2 > v3 && v2 < v1) || (v3 > v1 && v3 < v2));
	return v2;
}

u64 acpi_pm_read(struct clocksource *cs)
{
	return (u64)read_pmtmr();
}

u64 acpi_pm_read_slow(struct clocksource *cs)
{
	return (u64)acpi_pm_read_verified();
}

struct clocksource clocksource_acpi_pm = {
	.read = acpi_pm_read,
	.mask = ACPI_PM_MASK,
	.name = "acpi_pm",
	.rating = 200,
	.flags = CS_CONTINUOUS,
};

static int __init acpi_pm_good_setup(char *str)
{
	acpi_pm_good = 1;
	return 1;
}
__setup("acpi_pm_good", acpi_pm_good_setup);

int parse_pmtmr(char *arg)
{
	unsigned int base;
	int ret = kstrtouint(arg, 16, &base);
	if (ret)
		return ret;
	pr_info("PMTMR IOPort override: 0x%04x -> 0x%04x\n", pmtmr_ioport, base);
	pmtmr_ioport = base;
	return 1;
}
__setup("pmtmr=", parse_pmtmr);

int acpi_pm_check_consistency(void)
{
	if (!pmtmr_ioport)
		return -ENODEV;

	/* The counter must move forward (or wrap) within a few thousand reads. */
	for (int j = 0; j < 10; j++) {
		u64 value1, value2;
		int i;

		udelay(100 * j);
		value1 = clocksource_acpi_pm.read(&clocksource_acpi_pm);
		for (i = 0; i < 10000; i++) {
			value2 = clocksource_acpi_pm.read(&clocksource_acpi_pm);
			if (value2 == value1)
				continue;
			if (value2 > value1)
				break;
			if (value2 < value1 && value2 < 0xfff)
				break;
			pr_info("PM-Timer had inconsistent results: %#llx, %#llx - aborting.\n",
				(unsigned long long)value1, (unsigned long long)value2);
			pmtmr_ioport = 0;
			return -EINVAL;
		}
		if (i == 10000) {
			pr_info("PM-Timer failed consistency check  (%#llx) - aborting.\n", (unsigned long long)value1);
			pmtmr_ioport = 0;
			return -ENODEV;
		}
	}
	return 0;
}

static int __init init_acpi_pm_clocksource(void)
{
	int ret = acpi_pm_check_consistency();
	if (ret)
		return ret;
	return clocksource_register_hz(&clocksource_acpi_pm, PMTMR_TICKS_PER_SEC);
}
fs_initcall(init_acpi_pm_clocksource);
