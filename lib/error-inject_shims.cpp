/* Stand-in without a kernel symbol table: no symbol sizes are known, so nothing resolves. */
#include <quarn/kernel.h>
#include <quarn/error-injection.h>

__weak bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
	return false;
}
