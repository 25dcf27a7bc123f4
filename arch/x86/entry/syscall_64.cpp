/* The 64-bit system-call table, built from syscalls/syscall_64.tbl. */
#include <quarn/kernel.h>
#include <quarn/syscalls.h>
#include <asm/syscall.h>
#include "syscall_table.h"

extern "C" long __x64_sys_ni_syscall(const struct pt_regs *regs)
{
	return sys_ni_syscall();
}
/* The 32-bit tables name the same function. */
extern "C" long __ia32_sys_ni_syscall(const struct pt_regs *regs)
	__attribute__((alias("__x64_sys_ni_syscall")));

#define __SYSCALL_64(nr, abi, name, entry)                   \
	extern "C" long entry(const struct pt_regs *regs);   \
	SYSCALL_WEAK_ENTRY(entry, __x64_sys_ni_syscall)
#define __SYSCALL_64_NI(nr, abi, name)
#include "syscalls/syscall_64.tbl"
#undef __SYSCALL_64

static constexpr syscall_slots<NR_syscalls> build_sys_call_table()
{
	auto t = syscall_slots_filled<NR_syscalls>(__x64_sys_ni_syscall);
	/* The x32-only calls (512 and up) live in the x32 table alone. */
#define __SYSCALL_64(nr, abi, name, entry) \
	if constexpr ((nr) < NR_syscalls)  \
		t.slot[nr] = entry;
#include "syscalls/syscall_64.tbl"
#undef __SYSCALL_64
	return t;
}

static constexpr auto sys_call_slots = build_sys_call_table();
extern "C" const sys_call_ptr_t sys_call_table[NR_syscalls] = { SYSCALL_SLOTS436(sys_call_slots) };
