/* TLB flushing policy shared by the kernel-mapping flushes. */
#include <quarn/kernel.h>
#include <asm/tlbflush.h>

/* Range flushes of more pages than this become one full flush. */
unsigned long tlb_single_page_flush_ceiling = 33;
