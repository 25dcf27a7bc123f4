/* Transparent huge pages: one PMD entry maps a 2 MiB compound page. */
#pragma once
#include <quarn/mm_types.h>
#include <asm/page_types.h>

#define HPAGE_PMD_SHIFT PMD_SHIFT
#define HPAGE_PMD_SIZE  (1UL << HPAGE_PMD_SHIFT)
#define HPAGE_PMD_MASK  (~(HPAGE_PMD_SIZE - 1))
#define HPAGE_PMD_ORDER (HPAGE_PMD_SHIFT - PAGE_SHIFT)
#define HPAGE_PMD_NR    (1 << HPAGE_PMD_ORDER)
