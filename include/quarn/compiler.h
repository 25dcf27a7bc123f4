/* Compiler attributes and small building blocks used by every file of the kernel. */
#pragma once

#define __section(s)        __attribute__((__section__(s)))
#define __used              __attribute__((__used__))
#define __maybe_unused      __attribute__((__unused__))
#define __always_inline     inline __attribute__((__always_inline__))
#define noinline            __attribute__((__noinline__))
#define __noreturn          __attribute__((__noreturn__))
#define __packed            __attribute__((__packed__))
#define __aligned(x)        __attribute__((__aligned__(x)))
#define __weak              __attribute__((__weak__))
#define __printf(a, b)      __attribute__((__format__(printf, a, b)))
#define __scanf(a, b)       __attribute__((__format__(scanf, a, b)))
#define __cold              __attribute__((__cold__))
#define __pure              __attribute__((__pure__))
#define __must_check        __attribute__((__warn_unused_result__))
#define __malloc            __attribute__((__malloc__))
/* Marks memory-mapped I/O addresses; they are read and written only through the MMIO accessors. */
#define __iomem
#define __visible           __attribute__((__externally_visible__))
#define __no_stack_protector __attribute__((__no_stack_protector__))
#define asmlinkage          extern "C"

#define likely(x)           __builtin_expect(!!(x), 1)
#define unlikely(x)         __builtin_expect(!!(x), 0)
#define barrier()           __asm__ __volatile__("" ::: "memory")
#define unreachable()       __builtin_unreachable()

#define __stringify_1(x...) #x
#define __stringify(x...)   __stringify_1(x)
#define ___PASTE(a, b)      a##b
#define __PASTE(a, b)       ___PASTE(a, b)
#define __UNIQUE_ID(prefix) __PASTE(__PASTE(__UNIQUE_ID_, prefix), __COUNTER__)

#ifndef __ASSEMBLY__

#define ARRAY_SIZE(arr)     (sizeof(arr) / sizeof((arr)[0]))

#define container_of(ptr, type, member) \
	((type *)((char *)(ptr) - __builtin_offsetof(type, member)))

#define offsetof(type, member) __builtin_offsetof(type, member)

/*
 * The byte offset of the data member a pointer to member names (offsetof for templates that
 * take the member as &T::field). Measured on storage that holds no T and is never read, so no
 * address is formed from a null pointer; the compiler folds it to a constant.
 */
template <typename T, typename M> static __always_inline unsigned long member_offset(M T::*member)
{
	union holder {
		char none;
		T obj;
		holder() : none(0) {}
		~holder() {}
	} h;
	return (unsigned long)((const char *)&(h.obj.*member) - (const char *)&h);
}

template <typename T> static __always_inline T read_once_impl(const volatile T &x) { return x; }
#define READ_ONCE(x)        read_once_impl(x)
#define WRITE_ONCE(x, val)  do { *(volatile __typeof__(x) *)&(x) = (val); } while (0)

#define BUILD_BUG_ON(cond)  static_assert(!(cond), "BUILD_BUG_ON: " #cond)

#endif
