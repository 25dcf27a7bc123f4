/* Lookups in the opcode attribute tables of the instruction decoder. */
#include <asm/inat.h>
#include "inat-tables.h"

insn_attr_t inat_get_opcode_attribute(insn_byte_t opcode)
{
	return inat_primary_table[opcode];
}

int inat_get_last_prefix_id(insn_byte_t last_pfx)
{
	return inat_last_prefix_id(inat_get_opcode_attribute(last_pfx));
}

insn_attr_t inat_get_escape_attribute(insn_byte_t opcode, int lpfx_id, insn_attr_t esc_attr)
{
	int n = inat_escape_id(esc_attr);
	const insn_attr_t *table = inat_escape_tables[n][0];
	if (!table)
		return 0;
	if (inat_has_variant(table[opcode]) && lpfx_id) {
		table = inat_escape_tables[n][lpfx_id];
		if (!table)
			return 0;
	}
	return table[opcode];
}

insn_attr_t inat_get_group_attribute(insn_byte_t modrm, int lpfx_id, insn_attr_t grp_attr)
{
	int n = inat_group_id(grp_attr);
	insn_attr_t common = inat_group_common_attribute(grp_attr);
	const insn_attr_t *table = inat_group_tables[n][0];
	if (!table)
		return common;
	unsigned int reg = (modrm >> 3) & 7;
	if (inat_has_variant(table[reg]) && lpfx_id) {
		table = inat_group_tables[n][lpfx_id];
		if (!table)
			return common;
	}
	return table[reg] | common;
}

insn_attr_t inat_get_avx_attribute(insn_byte_t opcode, insn_byte_t vex_m, insn_byte_t vex_p)
{
	if (vex_m > X86_VEX_M_MAX || vex_p > INAT_LSTPFX_MAX)
		return 0;
	const insn_attr_t *table = inat_avx_tables[vex_m][0];
	if (!table)
		return 0;
	if (!inat_is_group(table[opcode]) && vex_p) {
		table = inat_avx_tables[vex_m][vex_p];
		if (!table)
			return 0;
	}
	return table[opcode];
}
