/* Stand-in for user page pinning: without user address spaces there is nothing to pin. */
#include <quarn/uio.h>
#include <quarn/mm.h>
#include <quarn/errno.h>

__weak int get_user_pages_fast(unsigned long, int, unsigned int, struct page **)
{
	return -EFAULT;
}
