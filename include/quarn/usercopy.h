/*
 * Hardened user copies: every copy between kernel and user memory whose size is not known at
 * compile time shows its kernel buffer to __check_object_size first, which stops copies that
 * wrap, start at a null pointer, straddle stack frames, leave a slab object's user-copy window
 * or touch kernel text. Also the fault-tolerant probes of kernel and user memory.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/user_ptr.h>

struct page;

/* Verdicts of check_stack_object. */
enum {
	BAD_STACK = -1,
	NOT_STACK = 0,
	GOOD_FRAME,
	GOOD_STACK,
};

/*
 * Returns only when copying n bytes at ptr is allowed (to_user: the bytes are exposed). The
 * bytes themselves are not read, so the buffer may still be uninitialised.
 */
__attribute__((access(none, 1))) void __check_object_size(const void *ptr, unsigned long n,
							   bool to_user);
/* The slab part of the check, for an object in the slab page `page`. */
void __check_heap_object(const void *ptr, unsigned long n, struct page *page, bool to_user);
int check_stack_object(const void *obj, unsigned long len);

[[noreturn]] void usercopy_abort(const char *name, const char *detail, bool to_user,
				 unsigned long offset, unsigned long len);
void usercopy_warn(const char *name, const char *detail, bool to_user, unsigned long offset,
		   unsigned long len);

/*
 * The decision of __check_object_size without its consequence: null when the copy is allowed,
 * else the refusal's name, with its detail and offset. Tests probe the rules through it.
 */
struct usercopy_refusal {
	const char *name;
	const char *detail;
	unsigned long offset;
	unsigned long len;
};
bool usercopy_check_verdict(const void *ptr, unsigned long n, bool to_user,
			    struct usercopy_refusal *why);

extern bool usercopy_fallback;

/* Constant sizes are checked at compile time by the types; only the others are checked here. */
static __always_inline void check_object_size(const void *ptr, unsigned long n, bool to_user)
{
	if (!__builtin_constant_p(n))
		__check_object_size(ptr, n, to_user);
}

/* Copies that never take a page fault: 0, or -EFAULT when any byte could not be copied. */
long __probe_kernel_read(void *dst, const void *src, size_t size);
long probe_kernel_read(void *dst, const void *src, size_t size);
long __probe_kernel_write(void *dst, const void *src, size_t size);
long probe_kernel_write(void *dst, const void *src, size_t size);
long __probe_user_read(void *dst, user_ptr<const void> src, size_t size);
long probe_user_read(void *dst, user_ptr<const void> src, size_t size);
long __probe_user_write(user_ptr<void> dst, const void *src, size_t size);
long probe_user_write(user_ptr<void> dst, const void *src, size_t size);

/* Strings from addresses nobody vouches for (tracing, BPF): never sleep, never fault. */
long strncpy_from_unsafe(char *dst, const void *unsafe_addr, long count);
long strncpy_from_unsafe_user(char *dst, user_ptr<const void> unsafe_addr, long count);
long strnlen_unsafe_user(user_ptr<const void> unsafe_addr, long count);
