/*
 * Stand-ins for the file-system calls the unpacker and root mounting make that the file-system
 * core does not define yet.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>

__weak long do_utimes(int dfd, const char *filename, struct timespec64 *times, int flags)
{
	return -ENOENT;
}
