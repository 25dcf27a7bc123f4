/*
 * System-call handlers. Each entry point takes the saved register frame and reads its
 * arguments from it: di, si, dx, r10, r8, r9 for the 64-bit ABI, bx, cx, dx, si, di, bp for
 * the 32-bit one. Entry points are C names (the tables in arch/x86/entry name them).
 *
 * A handler is written with typed parameters and its entry points are generated from them:
 *
 *	static long do_sys_example(int fd, user_ptr<struct timespec> uts, unsigned int flags);
 *	SYSCALL_ENTRY64(__x64_sys_example, do_sys_example)
 *	SYSCALL_ENTRY32(__ia32_sys_example, do_sys_example)
 *
 * Each register becomes the parameter's type: an integer or enumeration is cut to its width,
 * a user_ptr<T> is built from the address (zero-extended for the 32-bit door). Memory named by
 * an argument is then reachable only through the user-copy primitives.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <asm/ptrace.h>

/* The handler of every unused slot: -ENOSYS. */
long sys_ni_syscall(void);

/* Arguments of a 64-bit call, in order. */
static inline unsigned long syscall_arg64(const struct pt_regs *regs, unsigned int i)
{
	switch (i) {
	case 0: return regs->di;
	case 1: return regs->si;
	case 2: return regs->dx;
	case 3: return regs->r10;
	case 4: return regs->r8;
	default: return regs->r9;
	}
}

/* Arguments of a 32-bit call, in order (the upper halves are not part of the ABI). */
static inline u32 syscall_arg32(const struct pt_regs *regs, unsigned int i)
{
	switch (i) {
	case 0: return (u32)regs->bx;
	case 1: return (u32)regs->cx;
	case 2: return (u32)regs->dx;
	case 3: return (u32)regs->si;
	case 4: return (u32)regs->di;
	default: return (u32)regs->bp;
	}
}

/*
 * A register that holds a user address, before it has a type: converts to any user_ptr<T>
 * (the handler's parameter decides) and to nothing else.
 */
struct syscall_uaddr {
	unsigned long addr;
	template <typename T> constexpr operator user_ptr<T>() const { return user_ptr<T>(addr); }
};
static inline syscall_uaddr syscall_uptr64(const struct pt_regs *regs, unsigned int i)
{
	return syscall_uaddr{ syscall_arg64(regs, i) };
}
static inline syscall_uaddr syscall_uptr32(const struct pt_regs *regs, unsigned int i)
{
	return syscall_uaddr{ (unsigned long)syscall_arg32(regs, i) };
}

namespace syscall_detail {
template <typename P> static __always_inline P param(unsigned long reg)
{
	if constexpr (is_user_ptr_v<P>)
		return P(reg);
	else
		return (P)reg;
}
template <unsigned long... I> struct index {};
template <typename R, typename... A, unsigned long... I>
static __always_inline long call64(R (*fn)(A...), const struct pt_regs *regs, index<I...>)
{
	(void)regs; /* a call without arguments reads no register */
	return (long)fn(param<A>(syscall_arg64(regs, I))...);
}
template <typename R, typename... A, unsigned long... I>
static __always_inline long call32(R (*fn)(A...), const struct pt_regs *regs, index<I...>)
{
	(void)regs; /* a call without arguments reads no register */
	return (long)fn(param<A>((unsigned long)syscall_arg32(regs, I))...);
}
} // namespace syscall_detail

/* Calls fn with its parameters read from a 64-bit (or 32-bit) call's registers. */
template <typename R, typename... A>
static __always_inline long syscall_call64(R (*fn)(A...), const struct pt_regs *regs)
{
	static_assert(sizeof...(A) <= 6, "a system call has at most six arguments");
	return syscall_detail::call64(fn, regs, syscall_detail::index<__integer_pack(sizeof...(A))...>{});
}
template <typename R, typename... A>
static __always_inline long syscall_call32(R (*fn)(A...), const struct pt_regs *regs)
{
	static_assert(sizeof...(A) <= 6, "a system call has at most six arguments");
	return syscall_detail::call32(fn, regs, syscall_detail::index<__integer_pack(sizeof...(A))...>{});
}

/* Entry points named as the system-call tables name them, calling the typed handler fn. */
#define SYSCALL_ENTRY64(entry, fn)                                      \
	extern "C" long entry(const struct pt_regs *regs);              \
	extern "C" long entry(const struct pt_regs *regs) { return syscall_call64(fn, regs); }
#define SYSCALL_ENTRY32(entry, fn)                                      \
	extern "C" long entry(const struct pt_regs *regs);              \
	extern "C" long entry(const struct pt_regs *regs) { return syscall_call32(fn, regs); }
