/* The stop taken when a checked string function detects a buffer overflow. */
#include <quarn/kernel.h>

extern "C" [[noreturn]] void fortify_panic(const char *name)
{
	pr_emerg("detected buffer overflow in %s\n", name);
	BUG();
}
