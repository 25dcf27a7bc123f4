/* Stand-ins for the x86 memory code's block size, until memory hot-plug is built. */
#include <quarn/kernel.h>
#include <quarn/memory.h>

__weak unsigned long memory_block_size_bytes(void)
{
	return MIN_MEMORY_BLOCK_SIZE;
}
