/* The opcode attribute tables, built at compile time from the opcode map written out in inat-tables.cpp. */
#pragma once
#include <asm/inat.h>

extern const insn_attr_t inat_primary_table[256];
extern const insn_attr_t *const inat_escape_tables[INAT_ESC_MAX + 1][INAT_LSTPFX_MAX + 1];
extern const insn_attr_t *const inat_group_tables[INAT_GRP_MAX + 1][INAT_LSTPFX_MAX + 1];
extern const insn_attr_t *const inat_avx_tables[X86_VEX_M_MAX + 1][INAT_LSTPFX_MAX + 1];
