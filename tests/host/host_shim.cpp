/*
 * What the kernel code of the host suites needs from the rest of the kernel: on the host there
 * is no user space to copy from, so a "user" buffer is ordinary memory.
 */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>

extern "C" unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	memcpy(to, (const void *)from, n);
	return 0;
}
