/* Stand-ins for services io_uring uses whose owners have not published them yet. */
#include <quarn/kernel.h>
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <quarn/pending_vm.h>

/* Range sync: the flags are checked and the whole range is written back as fsync would. */
__weak int sync_file_range(struct file *file, long long offset, long long nbytes, unsigned int flags)
{
	if (flags & ~7U)
		return -EINVAL;
	if (offset < 0 || nbytes < 0)
		return -EINVAL;
	long long end = nbytes ? offset + nbytes - 1 : LLONG_MAX;
	if (end < offset)
		end = LLONG_MAX;
	return vfs_fsync_range(file, offset, end, 1);
}
