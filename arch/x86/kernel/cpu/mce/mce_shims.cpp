/* Stand-ins for services the machine-check code uses before their owners provide them. */
#include "internal.h"
#include "amd.h"
#include <quarn/compiler.h>
#include <quarn/errno.h>

/* The CPU taking a crash dump; -1 while none is. */
__weak int crashing_cpu = -1;

/* Memory-failure handling: without it a poisoned page cannot be isolated. */

/* Corrected-error collector: not present, so nothing is absorbed. */
__weak int cec_add_elem(u64 pfn) { return -ENODEV; }

/* Persistent error store: not present. */
__weak int apei_write_mce(struct mce *m) { return -ENODEV; }

/* The node's shared bank-4 slot in its northbridge record; none known yet. */
__weak struct threshold_bank **amd_nb_bank4_slot(struct amd_northbridge *nb) { return nullptr; }

