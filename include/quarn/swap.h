/* Page reclaim: per-node reclaim. */
#pragma once
#include <quarn/types.h>

struct pglist_data;

int node_reclaim(struct pglist_data *pgdat, gfp_t mask, unsigned int order);
