/*
 * x86 user-space access: the address limit, the range rule and the fixed-size loads and
 * stores. Every access runs inside the user-access window (STAC/CLAC with SMAP) and has an
 * exception-table entry: a fault returns -EFAULT (or the bytes left undone) instead of oopsing.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/errno.h>
#include <asm/smap.h>

#ifndef __user
#define __user
#endif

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

#define access_ok(addr, size) \
	(likely(!__chk_range_not_ok((unsigned long)(addr), (unsigned long)(size), user_addr_max())))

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

#define get_user(x, ptr)                                                                    \
	({                                                                                  \
		static_assert(sizeof(*(ptr)) == 1 || sizeof(*(ptr)) == 2 ||                 \
				      sizeof(*(ptr)) == 4 || sizeof(*(ptr)) == 8,           \
			      "get_user of an unsupported size");                           \
		long __ret_gu;                                                              \
		unsigned long __val_gu;                                                     \
		register unsigned long __sp_gu asm("rsp");                                  \
		__asm__ __volatile__("call __get_user_%P[size]"                            \
				     : "=a"(__ret_gu), "=d"(__val_gu), "+r"(__sp_gu)         \
				     : "0"(ptr), [size] "i"(sizeof(*(ptr)))                  \
				     : "cc", "memory");                                      \
		(x) = (__typeof__(*(ptr)))__val_gu;                                         \
		(int)__builtin_expect(__ret_gu, 0);                                         \
	})

#define put_user(x, ptr)                                                                    \
	({                                                                                  \
		static_assert(sizeof(*(ptr)) == 1 || sizeof(*(ptr)) == 2 ||                 \
				      sizeof(*(ptr)) == 4 || sizeof(*(ptr)) == 8,           \
			      "put_user of an unsupported size");                           \
		int __ret_pu;                                                               \
		__typeof__(*(ptr)) __pu_val = (x);                                          \
		register unsigned long __sp_pu asm("rsp");                                  \
		__asm__ __volatile__("call __put_user_%P[size]"                            \
				     : "=c"(__ret_pu), "+r"(__sp_pu)                          \
				     : "a"((unsigned long)__pu_val), "0"(ptr),                 \
				       [size] "i"(sizeof(*(ptr)))                              \
				     : "ebx", "cc", "memory");                                \
		__builtin_expect(__ret_pu, 0);                                              \
	})

#define __get_user(x, ptr) get_user(x, ptr)
#define __put_user(x, ptr) put_user(x, ptr)

#include <asm/uaccess_64.h>
