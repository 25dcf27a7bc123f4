/*
 * Memory access that never takes a page fault: fixed-size probes of kernel and user memory
 * and string copies from addresses nobody vouches for. Page faults are disabled around each
 * access, so a fault is resolved through the exception table into an error, in any context.
 *
 * The address limit is not widened for the kernel variants: the fault-tolerant copy routine is
 * used directly on the kernel addresses, and the user variants check their range against the
 * user limit themselves, so no other task ever sees a wider limit.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/uaccess.h>
#include <quarn/usercopy.h>
#include <asm/extable.h>
#include <asm/uaccess.h>

/* Bytes of [src, src + size) not copied to dst; the pointers may be kernel or user addresses. */
static unsigned long copy_nofault(void *dst, const void *src, size_t size)
{
	pagefault_disable();
	unsigned long left = 0;
	while (size) {
		unsigned int len = size > (1U << 30) ? (1U << 30) : (unsigned int)size;
		left = copy_user_generic(dst, src, len);
		size -= len - left;
		if (left)
			break;
		dst = (u8 *)dst + len;
		src = (const u8 *)src + len;
	}
	pagefault_enable();
	return left ? size : 0;
}

static bool user_range_ok(unsigned long addr, size_t size)
{
	unsigned long end;
	return !__builtin_add_overflow(addr, size, &end) && end <= USER_ADDR_MAX;
}

long __probe_kernel_read(void *dst, const void *src, size_t size)
{
	check_object_size(dst, size, false);
	return copy_nofault(dst, src, size) ? -EFAULT : 0;
}

long probe_kernel_read(void *dst, const void *src, size_t size)
{
	return __probe_kernel_read(dst, src, size);
}

long __probe_kernel_write(void *dst, const void *src, size_t size)
{
	check_object_size(src, size, true);
	return copy_nofault(dst, src, size) ? -EFAULT : 0;
}

long probe_kernel_write(void *dst, const void *src, size_t size)
{
	return __probe_kernel_write(dst, src, size);
}

long __probe_user_read(void *dst, user_ptr<const void> src, size_t size)
{
	if (!user_range_ok(src.addr(), size))
		return -EFAULT;
	check_object_size(dst, size, false);
	return copy_nofault(dst, (const void *)src.addr(), size) ? -EFAULT : 0;
}

long probe_user_read(void *dst, user_ptr<const void> src, size_t size)
{
	return __probe_user_read(dst, src, size);
}

long __probe_user_write(user_ptr<void> dst, const void *src, size_t size)
{
	if (!user_range_ok(dst.addr(), size))
		return -EFAULT;
	check_object_size(src, size, true);
	return copy_nofault((void *)dst.addr(), src, size) ? -EFAULT : 0;
}

long probe_user_write(user_ptr<void> dst, const void *src, size_t size)
{
	return __probe_user_write(dst, src, size);
}

long strncpy_from_unsafe(char *dst, const void *unsafe_addr, long count)
{
	if (unlikely(count <= 0))
		return 0;
	const u8 *src = (const u8 *)unsafe_addr;
	char *d = dst;
	bool ok;
	u8 c;
	pagefault_disable();
	do {
		ok = get_kernel_nofault_u8((unsigned long)src++, &c);
		*d++ = (char)c;
	} while (ok && c && d - dst < count);
	pagefault_enable();
	d[-1] = '\0';
	return ok ? d - dst : -EFAULT;
}

long strncpy_from_unsafe_user(char *dst, user_ptr<const void> unsafe_addr, long count)
{
	if (unlikely(count <= 0))
		return 0;
	pagefault_disable();
	long ret = strncpy_from_user(dst, user_ptr<const char>(unsafe_addr.addr()), count);
	pagefault_enable();
	if (ret >= count) {
		ret = count;
		dst[ret - 1] = '\0';
	} else if (ret > 0) {
		ret++;
	}
	return ret;
}

long strnlen_unsafe_user(user_ptr<const void> unsafe_addr, long count)
{
	pagefault_disable();
	long ret = strnlen_user(user_ptr<const char>(unsafe_addr.addr()), count);
	pagefault_enable();
	return ret;
}
