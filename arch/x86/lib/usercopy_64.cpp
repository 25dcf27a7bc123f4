/*
 * User-copy entry points: the range check against the task's limit, the generic copy chosen
 * at boot, clearing, the zero test and the string helpers. Bulk operations return the bytes
 * left undone; callers turn a non-zero count into -EFAULT.
 */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <asm/asm.h>
#include <asm/smap.h>
#include <asm/uaccess.h>

extern "C" {
/* The calling task's address limit (see asm/uaccess.h). */
unsigned long task_addr_limit = USER_ADDR_MAX;
}

/* The generic copy takes a 32-bit length: longer requests go in pieces. */
static unsigned long copy_user_chunked(void *to, const void *from, unsigned long n)
{
	constexpr unsigned long chunk = 1UL << 30;
	while (n) {
		unsigned int len = n > chunk ? (unsigned int)chunk : (unsigned int)n;
		unsigned long left = copy_user_generic(to, from, len);
		n -= len - left;
		if (left)
			return n;
		to = (u8 *)to + len;
		from = (const u8 *)from + len;
	}
	return 0;
}

unsigned long _copy_from_user(void *to, user_ptr<const void> from, unsigned long n)
{
	unsigned long res = n;
	if (likely(access_ok(from, n)))
		res = copy_user_chunked(to, (const void *)from.addr(), n);
	/* Never leave stale kernel data where the user's bytes did not arrive. */
	if (unlikely(res))
		memset((u8 *)to + (n - res), 0, res);
	return res;
}

unsigned long _copy_to_user(user_ptr<void> to, const void *from, unsigned long n)
{
	if (likely(access_ok(to, n)))
		return copy_user_chunked((void *)to.addr(), from, n);
	return n;
}

/* Zero words (unaligned allowed), then bytes; a fault reports what was left. No range check. */
unsigned long __clear_user(user_ptr<void> addr, unsigned long size)
{
	unsigned long d0;
	stac();
	__asm__ __volatile__("	testq  %[size8], %[size8]\n"
			     "	jz     4f\n"
			     "0:	movq $0, (%[dst])\n"
			     "	addq   $8, %[dst]\n"
			     "	decq   %[size8]\n"
			     "	jnz    0b\n"
			     "4:	movq  %[size1], %[size8]\n"
			     "	testq  %[size8], %[size8]\n"
			     "	jz     2f\n"
			     "1:	movb   $0, (%[dst])\n"
			     "	incq   %[dst]\n"
			     "	decq   %[size8]\n"
			     "	jnz    1b\n"
			     "2:\n"
			     ".pushsection .fixup, \"ax\"\n"
			     "3:	leaq 0(%[size1], %[size8], 8), %[size8]\n"
			     "	jmp 2b\n"
			     ".popsection\n" _ASM_EXTABLE_UA(0b, 3b) _ASM_EXTABLE_UA(1b, 2b)
			     : [size8] "=&c"(size), [dst] "=&D"(d0)
			     : [size1] "r"(size & 7), "[size8]"(size / 8), "[dst]"(addr.addr())
			     : "memory");
	clac();
	return size;
}

unsigned long clear_user(user_ptr<void> to, unsigned long n)
{
	if (access_ok(to, n))
		return __clear_user(to, n);
	return n;
}

/* One load inside an open window; false when it faulted. */
template <typename T> static __always_inline bool user_load(user_ptr<const T> p, T *val)
{
	int err = 0;
	T v;
	__asm__ __volatile__("1:	mov (%[p]), %[v]\n"
			     "2:\n"
			     ".pushsection .fixup, \"ax\"\n"
			     "3:	movl $1, %[e]\n"
			     "	jmp 2b\n"
			     ".popsection\n" _ASM_EXTABLE_UA(1b, 3b)
			     : [v] "=q"(v), [e] "+r"(err)
			     : [p] "r"(p.addr())
			     : "memory");
	*val = err ? 0 : v;
	return !err;
}

/* 1 when every byte of the range is zero, 0 when one is not, -EFAULT on a bad range or fault. */
int check_zeroed_user(user_ptr<const void> from, size_t size)
{
	if (unlikely(size == 0))
		return 1;

	unsigned long align = from.addr() % sizeof(unsigned long);
	from = from.byte_offset(-(long)align);
	size += align;

	if (!access_ok(from, size))
		return -EFAULT;

	unsigned long val;
	stac();
	__asm__ __volatile__(ALTERNATIVE("", "lfence", X86_FEATURE_LFENCE_RDTSC) ::: "memory");
	if (!user_load(user_ptr<const unsigned long>(from), &val))
		goto err_fault;
	if (align)
		val &= ~0UL << (align * 8); /* the bytes before the range */

	while (size > sizeof(unsigned long)) {
		if (unlikely(val))
			goto done;
		from = from.byte_offset(sizeof(unsigned long));
		size -= sizeof(unsigned long);
		if (!user_load(user_ptr<const unsigned long>(from), &val))
			goto err_fault;
	}
	if (size < sizeof(unsigned long))
		val &= ~(~0UL << (size * 8)); /* the bytes after the range */

done:
	clac();
	return val == 0;
err_fault:
	clac();
	return -EFAULT;
}

/*
 * Copies the string at src, at most count bytes. Returns its length when the NUL came first,
 * count when count bytes were copied without one, -EFAULT on a fault or a string that runs into
 * the address limit.
 */
long strncpy_from_user(char *dst, user_ptr<const char> src, long count)
{
	if (count <= 0)
		return 0;
	unsigned long limit = user_addr_max();
	unsigned long s = src.addr();
	if (s >= limit)
		return -EFAULT;
	unsigned long max = limit - s;
	unsigned long want = (unsigned long)count;
	unsigned long n = want < max ? want : max;

	stac();
	for (unsigned long i = 0; i < n; i++) {
		u8 c;
		if (!user_load(user_ptr<const u8>(src + i), &c)) {
			clac();
			return -EFAULT;
		}
		dst[i] = (char)c;
		if (!c) {
			clac();
			return (long)i;
		}
	}
	clac();
	return n == want ? count : -EFAULT;
}

/*
 * Length of the user string including its NUL, at most count bytes examined. A longer string
 * gives count + 1; a fault or a string that runs into the address limit gives 0.
 */
long strnlen_user(user_ptr<const char> str, long count)
{
	if (count <= 0)
		return 0;
	unsigned long limit = user_addr_max();
	unsigned long s = str.addr();
	if (s >= limit)
		return 0;
	unsigned long max = limit - s;
	unsigned long want = (unsigned long)count;
	unsigned long n = want < max ? want : max;

	stac();
	for (unsigned long i = 0; i < n; i++) {
		u8 c;
		if (!user_load(user_ptr<const u8>(str + i), &c)) {
			clac();
			return 0;
		}
		if (!c) {
			clac();
			return (long)i + 1;
		}
	}
	clac();
	return n == want ? count + 1 : 0;
}
