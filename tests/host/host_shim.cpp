/*
 * What the kernel code of the host suites needs from the rest of the kernel: on the host there
 * is no user space to copy from, so a "user" buffer is ordinary memory.
 */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>

/* Host buffers are never kernel objects: nothing to check. */
void __check_object_size(const void *ptr, unsigned long n, bool to_user) {}

unsigned long _copy_from_user(void *to, user_ptr<const void> from, unsigned long n)
{
	memcpy(to, (const void *)from.addr(), n);
	return 0;
}
