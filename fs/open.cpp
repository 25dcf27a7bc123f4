/* Opening files. No file system yet: every lookup fails with -ENOENT. */
#include <quarn/kernel.h>
#include <quarn/fs.h>

long ksys_access(const char *filename, int mode)
{
	return -ENOENT;
}

long ksys_open(const char *filename, int flags, umode_t mode)
{
	return -ENOENT;
}

long ksys_dup(unsigned int fildes)
{
	return -EBADF;
}
