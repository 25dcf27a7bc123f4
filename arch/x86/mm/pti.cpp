/*
 * Page-table isolation. Not built yet: isolation stays off, so kernel mappings may be global
 * and no user copy of the top-level tables exists. The steps below keep their place in the boot
 * order.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include "mm_internal.h"

void pti_check_boottime_disable(void)
{
}

void pti_init(void)
{
}

void pti_finalize(void)
{
}
