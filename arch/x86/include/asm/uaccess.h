/*
 * x86 user-space access: the address limit, the range rule and the fixed-size loads and
 * stores. Every access runs inside the user-access window (STAC/CLAC with SMAP) and has an
 * exception-table entry: a fault returns -EFAULT (or the bytes left undone) instead of oopsing.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/errno.h>
#include <quarn/user_ptr.h>
#include <asm/smap.h>

/* The top of the user address space: 2^47 minus one page. */
#define USER_ADDR_MAX 0x7ffffffff000UL

typedef struct {
	unsigned long seg;
} mm_segment_t;

#define MAKE_MM_SEG(s) ((mm_segment_t){ (s) })
#define KERNEL_DS      MAKE_MM_SEG(~0UL)
#define USER_DS        MAKE_MM_SEG(USER_ADDR_MAX)

/*
 * The calling task's limit. Every task is a kernel thread with the same limit; the value moves
 * into the task's thread state with user processes. The fixed-size primitives read it from
 * assembly.
 */
extern "C" unsigned long task_addr_limit;

static inline mm_segment_t get_fs(void) { return MAKE_MM_SEG(task_addr_limit); }
static inline void set_fs(mm_segment_t fs) { task_addr_limit = fs.seg; }
static inline bool segment_eq(mm_segment_t a, mm_segment_t b) { return a.seg == b.seg; }
static inline unsigned long user_addr_max(void) { return task_addr_limit; }

/* True when [addr, addr + size) wraps or ends above limit. */
static __always_inline bool __chk_range_not_ok(unsigned long addr, unsigned long size,
					       unsigned long limit)
{
	unsigned long end;
	if (__builtin_add_overflow(addr, size, &end))
		return true;
	return end > limit;
}

/* Whether [p, p + size) lies below the task's limit without wrapping. */
template <typename T> static __always_inline bool access_ok(user_ptr<T> p, unsigned long size)
{
	return likely(!__chk_range_not_ok(p.addr(), size, user_addr_max()));
}

/*
 * Fixed-size primitives with their own register convention: address in RAX; loads return the
 * error in RAX and the value in RDX, stores take the value in RAX and return the error in ECX.
 */
extern "C" {
void __get_user_1(void);
void __get_user_2(void);
void __get_user_4(void);
void __get_user_8(void);
void __put_user_1(void);
void __put_user_2(void);
void __put_user_4(void);
void __put_user_8(void);
}

/* One object of 1, 2, 4 or 8 bytes from user memory into x; 0 or -EFAULT (and x = 0). */
template <typename X, typename T> static __always_inline int get_user(X &x, user_ptr<T> ptr)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8,
		      "get_user of an unsupported size");
	long ret;
	unsigned long val;
	register unsigned long sp asm("rsp");
	__asm__ __volatile__("call __get_user_%P[size]"
			     : "=a"(ret), "=d"(val), "+r"(sp)
			     : "0"(ptr.addr()), [size] "i"(sizeof(T))
			     : "cc", "memory");
	x = (T)val;
	return (int)__builtin_expect(ret, 0);
}

/* x stored as one object of 1, 2, 4 or 8 bytes in user memory; 0 or -EFAULT. */
template <typename X, typename T> static __always_inline int put_user(const X &x, user_ptr<T> ptr)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8,
		      "put_user of an unsupported size");
	static_assert(__is_same(T, typename uptr_detail::strip_const<T>::type),
		      "put_user through a pointer to const user memory");
	int ret;
	T v = x;
	register unsigned long sp asm("rsp");
	__asm__ __volatile__("call __put_user_%P[size]"
			     : "=c"(ret), "+r"(sp)
			     : "a"((unsigned long)v), "0"(ptr.addr()), [size] "i"(sizeof(T))
			     : "ebx", "cc", "memory");
	return __builtin_expect(ret, 0);
}


#define __get_user(x, ptr) get_user(x, ptr)
#define __put_user(x, ptr) put_user(x, ptr)

#include <asm/uaccess_64.h>
