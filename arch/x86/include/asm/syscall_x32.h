/*
 * Entry points of the x32 table's own calls: the arguments come in the 64-bit argument
 * registers, but every one is a 32-bit value (an int, a 32-bit long or a 32-bit pointer), so
 * only the low half of each register counts; a pointer is zero-extended from it.
 */
#pragma once
#include <quarn/syscalls.h>

namespace syscall_detail {
template <typename R, typename... A, unsigned long... I>
static __always_inline long call_x32(R (*fn)(A...), const struct pt_regs *regs, index<I...>)
{
	(void)regs; /* a call without arguments reads no register */
	return (long)fn(param<A>((unsigned long)(u32)syscall_arg64(regs, I))...);
}
} // namespace syscall_detail

template <typename R, typename... A>
static __always_inline long syscall_call_x32(R (*fn)(A...), const struct pt_regs *regs)
{
	static_assert(sizeof...(A) <= 6, "a system call has at most six arguments");
	return syscall_detail::call_x32(fn, regs, syscall_detail::index<__integer_pack(sizeof...(A))...>{});
}

#define SYSCALL_ENTRY_X32(entry, fn)                                    \
	extern "C" long entry(const struct pt_regs *regs);              \
	extern "C" long entry(const struct pt_regs *regs) { return syscall_call_x32(fn, regs); }
