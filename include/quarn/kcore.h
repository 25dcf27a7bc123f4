/* /proc/kcore: the hook that marks page frames which must read as zeros. */
#pragma once

/* Installs the RAM test for /proc/kcore reads: 0, or -EBUSY when one is installed already. */
int register_mem_pfn_is_ram(int (*fn)(unsigned long pfn));
