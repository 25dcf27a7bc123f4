/*
 * The x32 system-call table, built from syscalls/syscall_64.tbl: the "common" calls keep
 * their 64-bit numbers and handlers, the "64" calls are unused here, and the x32 compatibility
 * handlers sit at 512 and up.
 */
#include <quarn/kernel.h>
#include <quarn/syscalls.h>
#include <asm/syscall.h>
#include "syscall_table.h"
#include <asm/syscall_entries.h>

extern "C" long x32_sys_ni_stub(const struct pt_regs *regs)
{
	return sys_ni_syscall();
}

/* Entry points by ABI: 64-bit handlers are declared (their stand-ins live with that table). */
#define X32_DECLARE_common(entry) extern "C" long entry(const struct pt_regs *regs);
#define X32_DECLARE_64(entry)
#define X32_DECLARE_x32(entry)                               \
	extern "C" long entry(const struct pt_regs *regs);   \
	SYSCALL_WEAK_ENTRY(entry, x32_sys_ni_stub)
#define __SYSCALL_64(nr, abi, name, entry) X32_DECLARE_##abi(entry)
#define __SYSCALL_64_NI(nr, abi, name)
#include "syscalls/syscall_64.tbl"
#undef __SYSCALL_64

#define X32_SLOT_common(nr, entry) t.slot[nr] = entry;
#define X32_SLOT_64(nr, entry)
#define X32_SLOT_x32(nr, entry) t.slot[nr] = entry;

static constexpr syscall_slots<X32_NR_syscalls> build_x32_sys_call_table()
{
	auto t = syscall_slots_filled<X32_NR_syscalls>(__x64_sys_ni_syscall);
#define __SYSCALL_64(nr, abi, name, entry) X32_SLOT_##abi(nr, entry)
#include "syscalls/syscall_64.tbl"
#undef __SYSCALL_64
	return t;
}

static constexpr auto x32_sys_call_slots = build_x32_sys_call_table();
extern "C" const sys_call_ptr_t x32_sys_call_table[X32_NR_syscalls] = {
	SYSCALL_SLOTS548(x32_sys_call_slots)
};
