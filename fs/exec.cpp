/* Program execution. No file system yet: nothing can be found to execute. */
#include <quarn/kernel.h>
#include <quarn/fs.h>

int do_execve(const char *filename, const char *const *argv, const char *const *envp)
{
	return -ENOENT;
}
