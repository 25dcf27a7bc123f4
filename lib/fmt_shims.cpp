/*
 * Stand-ins for services the formatting and parsing code needs before their owners exist: the
 * symbol printers. Each is weak, so the owner's strong definition replaces it at link time.
 */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/kallsyms.h>

/* Without a symbol table a code address prints as itself. */
extern "C" __weak int sprint_symbol(char *buffer, unsigned long address)
{
	return sprintf(buffer, "0x%lx", address);
}

extern "C" __weak int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
	return sprintf(buffer, "0x%lx", address);
}

extern "C" __weak int sprint_backtrace(char *buffer, unsigned long address)
{
	return sprintf(buffer, "0x%lx", address);
}
