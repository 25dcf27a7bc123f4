/*
 * Sleep-state data and the soft-off entry, without an AML interpreter.
 *
 * The firmware describes each sleep state Sx by a package named \_Sx_ in the DSDT or an SSDT;
 * its first two integers are the SLP_TYP values for the PM1a and PM1b control registers.
 * Such a package is a constant in every firmware we meet, so reading the byte code of the
 * definition is enough: NameOp, the name, PackageOp, the package length and element count,
 * then integer constants. Entering a state is writing SLP_TYP and then SLP_EN into the
 * control registers. The interpreter steps around it (_PTS, _TTS, _SST, _WAK, GPEs) are not run.
 */
#include <quarn/kernel.h>
#include <asm/processor.h>
#include <quarn/string.h>
#include <quarn/printk.h>
#include <quarn/io.h>
#include <quarn/acpi.h>

namespace {

constexpr u8 AML_ZERO_OP = 0x00, AML_ONE_OP = 0x01, AML_NAME_OP = 0x08, AML_BYTE_PREFIX = 0x0a,
	     AML_WORD_PREFIX = 0x0b, AML_DWORD_PREFIX = 0x0c, AML_QWORD_PREFIX = 0x0e,
	     AML_PACKAGE_OP = 0x12, AML_ROOT_PREFIX = 0x5c, AML_ONES_OP = 0xff;

/* PM1 control: SLP_TYP in bits 10-12, SLP_EN bit 13; PM1 status: WAK_STS bit 15. */
constexpr u32 ACPI_SLP_TYP_SHIFT = 10, ACPI_SLP_TYP_MASK = 0x1c00, ACPI_SLP_EN = 0x2000;
constexpr u32 ACPI_WAK_STS = 0x8000;

/* One integer constant at *pos; false when the byte code there is not one or runs out. */
bool aml_integer(const u8 *aml, u32 len, u32 *pos, u64 *value)
{
	u32 p = *pos, size;
	if (p >= len)
		return false;
	switch (aml[p]) {
	case AML_ZERO_OP:
		*value = 0;
		*pos = p + 1;
		return true;
	case AML_ONE_OP:
		*value = 1;
		*pos = p + 1;
		return true;
	case AML_ONES_OP:
		*value = ~0ULL;
		*pos = p + 1;
		return true;
	case AML_BYTE_PREFIX:
		size = 1;
		break;
	case AML_WORD_PREFIX:
		size = 2;
		break;
	case AML_DWORD_PREFIX:
		size = 4;
		break;
	case AML_QWORD_PREFIX:
		size = 8;
		break;
	default:
		return false;
	}
	if (len - p - 1 < size)
		return false;
	u64 v = 0;
	for (u32 i = 0; i < size; i++)
		v |= (u64)aml[p + 1 + i] << (8 * i);
	*value = v;
	*pos = p + 1 + size;
	return true;
}

/* The package definition that follows a name, at *pos. */
acpi_status aml_sleep_package(const u8 *aml, u32 len, u32 pos, u8 *type_a, u8 *type_b)
{
	if (pos >= len || aml[pos] != AML_PACKAGE_OP)
		return AE_AML_OPERAND_TYPE;
	pos++;
	if (pos >= len)
		return AE_AML_OPERAND_TYPE;
	/* Package length: bits 6-7 of the lead byte count the bytes that follow it. */
	u32 follow = aml[pos] >> 6, pkg_len;
	if (len - pos <= follow)
		return AE_AML_OPERAND_TYPE;
	if (!follow) {
		pkg_len = aml[pos] & 0x3f;
	} else {
		pkg_len = aml[pos] & 0x0f;
		for (u32 i = 0; i < follow; i++)
			pkg_len |= (u32)aml[pos + 1 + i] << (4 + 8 * i);
	}
	u32 end = pos + pkg_len; /* the length counts itself */
	if (pkg_len < follow + 2 || end > len)
		return AE_AML_OPERAND_TYPE;
	pos += follow + 1;
	u32 count = aml[pos++];
	u64 a = 0, b = 0;
	if (count == 0 || !aml_integer(aml, end, &pos, &a))
		return AE_AML_OPERAND_TYPE;
	if (count == 1) {
		/* An old form: both values in one integer, PM1a's in the low byte. */
		*type_a = (u8)(a & 0x7);
		*type_b = (u8)((a >> 8) & 0x7);
		return AE_OK;
	}
	if (!aml_integer(aml, end, &pos, &b))
		return AE_AML_OPERAND_TYPE;
	*type_a = (u8)(a & 0x7);
	*type_b = (u8)(b & 0x7);
	return AE_OK;
}

/* Reads or writes one PM1 register block through its extended address or the legacy port. */
bool pm1_block(const struct acpi_generic_address *x, u32 legacy, u8 *space, u64 *addr)
{
	if (x->address && !acpi_gbl_use32_bit_fadt_addresses) {
		*space = x->space_id;
		*addr = x->address;
	} else {
		*space = ACPI_ADR_SPACE_SYSTEM_IO;
		*addr = legacy;
	}
	return *addr != 0;
}

u32 pm1_read(const struct acpi_generic_address *x, u32 legacy)
{
	u8 space;
	u64 addr, v = 0;
	if (!pm1_block(x, legacy, &space, &addr))
		return 0;
	if (space == ACPI_ADR_SPACE_SYSTEM_IO) {
		u32 p = 0;
		acpi_os_read_port(addr, &p, 16);
		return p;
	}
	acpi_os_read_memory(addr, &v, 16);
	return (u32)v;
}

void pm1_write(const struct acpi_generic_address *x, u32 legacy, u32 value)
{
	u8 space;
	u64 addr;
	if (!pm1_block(x, legacy, &space, &addr))
		return;
	if (space == ACPI_ADR_SPACE_SYSTEM_IO)
		acpi_os_write_port(addr, value, 16);
	else
		acpi_os_write_memory(addr, value, 16);
}

} // namespace

acpi_status acpi_aml_find_sleep_type(const u8 *aml, u32 len, u8 sleep_state, u8 *type_a,
				     u8 *type_b)
{
	if (!aml || sleep_state > ACPI_S_STATES_MAX)
		return AE_BAD_PARAMETER;
	const char name[4] = { '_', 'S', (char)('0' + sleep_state), '_' };
	for (u32 i = 0; i + 5 < len; i++) {
		if (aml[i] != AML_NAME_OP)
			continue;
		u32 p = i + 1;
		if (aml[p] == AML_ROOT_PREFIX)
			p++;
		if (len - p < 4 || memcmp(aml + p, name, 4))
			continue;
		if (aml_sleep_package(aml, len, p + 4, type_a, type_b) == AE_OK)
			return AE_OK;
	}
	return AE_NOT_FOUND;
}

acpi_status acpi_get_sleep_type_data(u8 sleep_state, u8 *sleep_type_a, u8 *sleep_type_b)
{
	if (sleep_state > ACPI_S_STATES_MAX || !sleep_type_a || !sleep_type_b)
		return AE_BAD_PARAMETER;
	static const char *const sigs[] = { ACPI_SIG_DSDT, ACPI_SIG_SSDT };
	for (const char *sig : sigs) {
		for (u32 instance = 1;; instance++) {
			struct acpi_table_header *t;
			if (ACPI_FAILURE(acpi_get_table(sig, instance, &t)) || !t)
				break;
			acpi_status st = AE_NOT_FOUND;
			if (t->length > sizeof(*t))
				st = acpi_aml_find_sleep_type((const u8 *)(t + 1), t->length - sizeof(*t),
							      sleep_state, sleep_type_a, sleep_type_b);
			acpi_put_table(t);
			if (st == AE_OK)
				return AE_OK;
			if (sig == sigs[0])
				break; /* one DSDT */
		}
	}
	return AE_NOT_FOUND;
}

acpi_status acpi_enter_sleep_state_prep(u8 sleep_state)
{
	u8 a, b;
	/* What remains without an interpreter: the state must be described. */
	return acpi_get_sleep_type_data(sleep_state, &a, &b);
}

acpi_status acpi_enter_sleep_state(u8 sleep_state)
{
	const struct acpi_table_fadt *f = &acpi_gbl_FADT;
	u8 type_a, type_b;

	if (acpi_gbl_reduced_hardware)
		return AE_NOT_EXIST; /* the sleep control register path needs the interpreter's data */
	acpi_status st = acpi_get_sleep_type_data(sleep_state, &type_a, &type_b);
	if (ACPI_FAILURE(st))
		return st;
	/* Clear the wake status, then SLP_TYP first and SLP_EN second, as the hardware wants. */
	pm1_write(&f->xpm1a_event_block, f->pm1a_event_block, ACPI_WAK_STS);
	pm1_write(&f->xpm1b_event_block, f->pm1b_event_block, ACPI_WAK_STS);
	u32 cnt_a = pm1_read(&f->xpm1a_control_block, f->pm1a_control_block);
	u32 cnt_b = pm1_read(&f->xpm1b_control_block, f->pm1b_control_block);
	cnt_a &= ~(ACPI_SLP_TYP_MASK | ACPI_SLP_EN);
	cnt_b &= ~(ACPI_SLP_TYP_MASK | ACPI_SLP_EN);
	cnt_a |= (u32)type_a << ACPI_SLP_TYP_SHIFT;
	cnt_b |= (u32)type_b << ACPI_SLP_TYP_SHIFT;
	pm1_write(&f->xpm1a_control_block, f->pm1a_control_block, cnt_a);
	pm1_write(&f->xpm1b_control_block, f->pm1b_control_block, cnt_b);
	pm1_write(&f->xpm1a_control_block, f->pm1a_control_block, cnt_a | ACPI_SLP_EN);
	pm1_write(&f->xpm1b_control_block, f->pm1b_control_block, cnt_b | ACPI_SLP_EN);
	/*
	 * The platform takes a while to act on the write: wait here until it wakes us (the wake
	 * status) or, for S5, until the power goes, instead of running on into the caller.
	 */
	while (!((pm1_read(&f->xpm1a_event_block, f->pm1a_event_block) |
		  pm1_read(&f->xpm1b_event_block, f->pm1b_event_block)) & ACPI_WAK_STS))
		cpu_relax();
	return AE_OK;
}
