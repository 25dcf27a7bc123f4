/* Stand-ins for the memory report's callees that other areas own. */
#include <quarn/kernel.h>
#include <quarn/swap.h>

/* The swap cache comes with swap devices; until then there is nothing to report. */
__weak void show_swap_cache_info(void)
{
}
