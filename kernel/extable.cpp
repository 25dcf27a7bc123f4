/* The kernel's exception table and text-address queries. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>

void __init sort_main_extable(void)
{
}
