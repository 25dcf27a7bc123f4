/*
 * Stand-ins for the file-system calls the unpacker and root mounting make that the file-system
 * core does not define yet.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>

__weak long ksys_unlink(const char *pathname)
{
	return -ENOENT;
}

__weak long ksys_mknod(const char *filename, umode_t mode, unsigned int dev)
{
	return -ENOENT;
}

__weak long do_utimes(int dfd, const char *filename, struct timespec64 *times, int flags)
{
	return -ENOENT;
}
