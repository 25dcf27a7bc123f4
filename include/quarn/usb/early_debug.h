/*
 * USB debug-port and xHCI debug-capability early consoles. Weak references: the early console
 * option parser tests whether a driver is built in.
 */
#pragma once
#include <quarn/types.h>

int early_dbgp_init(char *s) __weak;
int early_xdbc_parse_parameter(char *s) __weak;
