/*
 * The Simple Boot Flag: a CMOS byte, named by the ACPI BOOT table, through which the operating
 * system tells the firmware that it is plug-and-play aware and that the last boot completed,
 * so that the next boot may skip diagnostics.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/acpi.h>
#include <quarn/spinlock.h>
#include <quarn/mc146818rtc.h>
#include "bios_areas.h"

static bool parity_odd(u8 v)
{
	return __builtin_parity(v) != 0;
}

bool sbf_value_valid(u8 v)
{
	return !(v & SBF_RESERVED) && parity_odd(v);
}

static u8 sbf_read(void)
{
	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	u8 v = rtc_cmos_read((unsigned char)sbf_port);
	spin_unlock_irqrestore(&rtc_lock, flags);
	return v;
}

static void sbf_write(u8 v)
{
	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	rtc_cmos_write(v, (unsigned char)sbf_port);
	spin_unlock_irqrestore(&rtc_lock, flags);
}

int __init sbf_init(void)
{
	if (sbf_port == -1)
		return 0;
	u8 v = sbf_read();
	if (!sbf_value_valid(v))
		pr_warn("Simple Boot Flag value 0x%x read from CMOS RAM was invalid\n", v);
	/* This boot went well: no diagnostics next time, and the booting bit is cleared. */
	v &= SBF_PNPOS;
	if (!parity_odd(v))
		v |= SBF_PARITY;
	pr_info("Simple Boot Flag at 0x%x set to 0x%x\n", sbf_port, v);
	sbf_write(v);
	return 0;
}
arch_initcall(sbf_init);
