/* The 32-bit compatibility system-call table, built from syscalls/syscall_32.tbl. */
#include <quarn/kernel.h>
#include <quarn/syscalls.h>
#include <asm/syscall.h>
#include "syscall_table.h"
#include <asm/syscall_entries.h>

extern "C" long ia32_sys_ni_stub(const struct pt_regs *regs)
{
	return sys_ni_syscall();
}

#define __SYSCALL_I386(nr, abi, name, entry)                 \
	extern "C" long entry(const struct pt_regs *regs);   \
	SYSCALL_WEAK_ENTRY(entry, ia32_sys_ni_stub)
#define __SYSCALL_I386_NI(nr, abi, name)
#include "syscalls/syscall_32.tbl"
#undef __SYSCALL_I386

static constexpr syscall_slots<IA32_NR_syscalls> build_ia32_sys_call_table()
{
	auto t = syscall_slots_filled<IA32_NR_syscalls>(__ia32_sys_ni_syscall);
#define __SYSCALL_I386(nr, abi, name, entry) t.slot[nr] = entry;
#include "syscalls/syscall_32.tbl"
#undef __SYSCALL_I386
	return t;
}

static constexpr auto ia32_sys_call_slots = build_ia32_sys_call_table();
extern "C" const sys_call_ptr_t ia32_sys_call_table[IA32_NR_syscalls] = {
	SYSCALL_SLOTS436(ia32_sys_call_slots)
};
