/* Transparent huge pages: the collapsing daemon's reserve. */
#pragma once
#include <quarn/types.h>

void khugepaged_min_free_kbytes_update(void);
