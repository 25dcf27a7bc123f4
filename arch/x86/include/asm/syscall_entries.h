/*
 * Every system-call entry point of the three x86 tables, declared once from the table lists
 * (arch/x86/entry/syscalls/): each takes the saved user registers and returns the result.
 */
#pragma once
#include <asm/ptrace.h>

extern "C" {
long __x64_sys_ni_syscall(const struct pt_regs *regs);
long __ia32_sys_ni_syscall(const struct pt_regs *regs);

#define __SYSCALL_64(nr, abi, name, entry) long entry(const struct pt_regs *regs);
#define __SYSCALL_64_NI(nr, abi, name)
#include "../../entry/syscalls/syscall_64.tbl"
#undef __SYSCALL_64
#undef __SYSCALL_64_NI

#define __SYSCALL_I386(nr, abi, name, entry) long entry(const struct pt_regs *regs);
#define __SYSCALL_I386_NI(nr, abi, name)
#include "../../entry/syscalls/syscall_32.tbl"
#undef __SYSCALL_I386
#undef __SYSCALL_I386_NI

/* Entry forms the time code defines beyond the tables' choices (reached by the tests). */
long __ia32_sys_nanosleep(const struct pt_regs *regs);
long __x32_compat_sys_getitimer(const struct pt_regs *regs);
long __x32_compat_sys_gettimeofday(const struct pt_regs *regs);
long __x32_compat_sys_setitimer(const struct pt_regs *regs);
long __x32_compat_sys_settimeofday(const struct pt_regs *regs);
long __x64_sys_adjtimex_time32(const struct pt_regs *regs);
long __x64_sys_clock_adjtime32(const struct pt_regs *regs);
long __x64_sys_clock_getres_time32(const struct pt_regs *regs);
long __x64_sys_clock_gettime32(const struct pt_regs *regs);
long __x64_sys_clock_nanosleep_time32(const struct pt_regs *regs);
long __x64_sys_clock_settime32(const struct pt_regs *regs);
long __x64_sys_nanosleep_time32(const struct pt_regs *regs);
long __x64_sys_time32(const struct pt_regs *regs);
long __x64_sys_timer_gettime32(const struct pt_regs *regs);
long __x64_sys_timer_settime32(const struct pt_regs *regs);
}
