/* Memory hot-plug: bringing a memory node online. */
#pragma once
#include <quarn/types.h>

int try_online_node(int nid);
