/* Stand-ins for services the unpacker needs before their owners provide them. */
#include <quarn/kernel.h>
#include <quarn/pending_init.h>

/* Nothing defers file releases before the file-system core exists. */
__weak void flush_delayed_fput(void)
{
}
