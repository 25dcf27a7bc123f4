/* Kernel symbol names: symbol lookup for addresses. */
#pragma once
#include <quarn/types.h>

/* Room for "name+0xoff/0xsize [module]". */
#define KSYM_SYMBOL_LEN 512

extern "C" {
int sprint_symbol(char *buffer, unsigned long address);
int sprint_symbol_no_offset(char *buffer, unsigned long address);
int sprint_backtrace(char *buffer, unsigned long address);
}
