/* x86 PCI quirks run during CPU identification. */
#pragma once
#include <quarn/types.h>

void check_enable_amd_mmconf_dmi(void);
void fam10h_check_enable_mmcfg(void);
