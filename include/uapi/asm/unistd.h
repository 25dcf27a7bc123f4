/*
 * System-call numbers, from the same lists the tables are built from: __NR_<name> for the
 * 64-bit ABI, __NR_x32_<name> for the x32-only calls (without the x32 bit) and
 * __NR_ia32_<name> for the 32-bit ABI.
 */
#pragma once

enum : unsigned int {
#define __SYSCALL_64(nr, abi, name, entry) __SYSCALL_64_NUMBER_##abi(nr, name)
#define __SYSCALL_64_NI(nr, abi, name) __SYSCALL_64_NUMBER_##abi(nr, name)
#define __SYSCALL_64_NUMBER_common(nr, name) __NR_##name = nr,
#define __SYSCALL_64_NUMBER_64(nr, name) __NR_##name = nr,
#define __SYSCALL_64_NUMBER_x32(nr, name) __NR_x32_##name = nr,
#include "../../../arch/x86/entry/syscalls/syscall_64.tbl"
#undef __SYSCALL_64
#undef __SYSCALL_64_NI
};

enum : unsigned int {
#define __SYSCALL_I386(nr, abi, name, entry) __NR_ia32_##name = nr,
#define __SYSCALL_I386_NI(nr, abi, name) __NR_ia32_##name = nr,
#include "../../../arch/x86/entry/syscalls/syscall_32.tbl"
#undef __SYSCALL_I386
#undef __SYSCALL_I386_NI
};
