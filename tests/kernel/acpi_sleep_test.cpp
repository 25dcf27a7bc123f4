/*
 * The sleep-state reader on fabricated byte code: the name and package forms firmware uses,
 * and definitions that are cut short or are not constants, which must never be read past.
 */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/reboot.h>
#include <quarn/ktest.h>
#include <quarn/acpi.h>

namespace {

struct sleep_case {
	const char *what;
	u8 aml[32];
	u32 len;
	u8 state;
	acpi_status want;
	u8 a, b;
};

/* NameOp, optional root prefix, name, PackageOp, length, count, elements. */
const sleep_case cases[] = {
	{ "rooted name, byte constants",
	  { 0x08, 0x5c, '_', 'S', '5', '_', 0x12, 0x08, 0x04, 0x0a, 0x05, 0x0a, 0x07, 0x00, 0x00 }, 15, 5,
	  AE_OK, 5, 7 },
	{ "plain name, Zero and One",
	  { 0x08, '_', 'S', '3', '_', 0x12, 0x06, 0x04, 0x01, 0x00, 0x00, 0x00 }, 12, 3, AE_OK, 1, 0 },
	{ "one-element package holds both values",
	  { 0x08, '_', 'S', '4', '_', 0x12, 0x05, 0x01, 0x0b, 0x06, 0x02 }, 11, 4, AE_OK, 6, 2 },
	{ "two-byte package length",
	  { 0x08, '_', 'S', '1', '_', 0x12, 0x47, 0x00, 0x02, 0x0a, 0x03, 0x0a, 0x04 }, 13, 1, AE_OK, 3, 4 },
	{ "other state only", { 0x08, '_', 'S', '3', '_', 0x12, 0x04, 0x02, 0x00, 0x00 }, 10, 5,
	  AE_NOT_FOUND, 0, 0 },
	{ "method, not a package", { 0x08, '_', 'S', '5', '_', 0x14, 0x04, 0x00, 0x00, 0x00 }, 10, 5,
	  AE_NOT_FOUND, 0, 0 },
	{ "package length past the table", { 0x08, '_', 'S', '5', '_', 0x12, 0x3f, 0x02, 0x00 }, 9, 5,
	  AE_NOT_FOUND, 0, 0 },
	{ "element cut short", { 0x08, '_', 'S', '5', '_', 0x12, 0x05, 0x02, 0x0a, 0x05, 0x0b }, 11, 5,
	  AE_NOT_FOUND, 0, 0 },
	{ "empty package", { 0x08, '_', 'S', '5', '_', 0x12, 0x02, 0x00 }, 8, 5, AE_NOT_FOUND, 0, 0 },
	{ "name at the very end", { 0x00, 0x08, '_', 'S', '5' }, 5, 5, AE_NOT_FOUND, 0, 0 },
	{ "non-constant element", { 0x08, '_', 'S', '5', '_', 0x12, 0x05, 0x02, 0x60, 0x00, 0x00 }, 11, 5,
	  AE_NOT_FOUND, 0, 0 },
};

} // namespace

void acpi_sleep_type_forms(struct ktest *t)
{
	for (const sleep_case &c : cases) {
		/* A copy exactly as long as the case, so a read past it lands outside the object. */
		u8 *buf = (u8 *)kmalloc(c.len, GFP_KERNEL);
		KEXPECT_TRUE(t, buf != nullptr);
		if (!buf)
			return;
		memcpy(buf, c.aml, c.len);
		u8 a = 0xee, b = 0xee;
		acpi_status st = acpi_aml_find_sleep_type(buf, c.len, c.state, &a, &b);
		if (st != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: status %u, want %u", c.what, st, c.want);
		if (c.want == AE_OK && (a != c.a || b != c.b))
			ktest_fail(t, __FILE__, __LINE__, "%s: types %u/%u, want %u/%u", c.what, a, b, c.a, c.b);
		kfree(buf);
	}
}

/* A dword value keeps only the SLP_TYP bits; a state number past S5 is refused. */
void acpi_sleep_type_limits(struct ktest *t)
{
	static const u8 aml[] = { 0x08, '_', 'S', '5', '_', 0x12, 0x08, 0x02, 0x0c, 0xfd, 0xff, 0xff, 0xff, 0x01 };
	u8 a = 0, b = 0;
	KEXPECT_EQ(t, acpi_aml_find_sleep_type(aml, sizeof(aml), 5, &a, &b), AE_OK);
	KEXPECT_EQ(t, a, 5);
	KEXPECT_EQ(t, b, 1);
	KEXPECT_EQ(t, acpi_aml_find_sleep_type(aml, sizeof(aml), 6, &a, &b), AE_BAD_PARAMETER);
	KEXPECT_EQ(t, acpi_get_sleep_type_data(9, &a, &b), AE_BAD_PARAMETER);
}

/* QEMU's firmware describes soft-off, so the power-off hooks are ours. */
void acpi_sleep_s5_installed(struct ktest *t)
{
	u8 a, b;
	KEXPECT_EQ(t, acpi_get_sleep_type_data(ACPI_STATE_S5, &a, &b), AE_OK);
	KEXPECT_TRUE(t, acpi_sleep_state_supported(ACPI_STATE_S5));
	KEXPECT_TRUE(t, pm_power_off == acpi_power_off);
	KEXPECT_TRUE(t, pm_power_off_prepare == acpi_power_off_prepare);
	KEXPECT_FALSE(t, acpi_no_s5);
}

KTEST_SUITE(acpi_sleep, KTEST_CASE(acpi_sleep_type_forms), KTEST_CASE(acpi_sleep_type_limits),
	    KTEST_CASE(acpi_sleep_s5_installed));
