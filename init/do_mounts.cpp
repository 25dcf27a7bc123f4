/* Root device naming and mounting. No block devices yet: nothing is mounted. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>

unsigned long initrd_start, initrd_end;
int initrd_below_start_ok;

void __init prepare_namespace(void)
{
}
