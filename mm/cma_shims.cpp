/*
 * Stand-ins for the DMA layer's use of the contiguous allocator; the owner's definitions
 * replace them. Without a configured size nothing is reserved.
 */
#include <quarn/kernel.h>
#include <quarn/cma.h>

__weak void dma_contiguous_reserve(phys_addr_t limit)
{
}
