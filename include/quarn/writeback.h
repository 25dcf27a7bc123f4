/* Dirty-page writeback: the per-node dirty limits. */
#pragma once
#include <quarn/types.h>

struct pglist_data;

bool node_dirty_ok(struct pglist_data *pgdat);
