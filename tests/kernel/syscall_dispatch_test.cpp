/*
 * System-call dispatch with synthetic frames: numbers inside the tables reach their slot,
 * numbers outside them (too large, negative, x32 out of range) call nothing and leave
 * -ENOSYS; the tables name the entry points of their lists; the bound mask is branch-free
 * and exact.
 */
#include <quarn/ktest.h>
#include <quarn/errno.h>
#include <asm/irqflags.h>
#include <asm/syscall.h>
#include <asm/unistd.h>
#include <asm/segment.h>
#include <asm/syscall_entries.h>

extern "C" {
}

static struct pt_regs syscall_frame(unsigned long nr, unsigned long cs)
{
	struct pt_regs regs = {};
	regs.orig_ax = nr;
	regs.ax = (unsigned long)-ENOSYS;
	regs.cs = cs;
	regs.ss = __USER_DS;
	return regs;
}

/* The dispatchers return with interrupts off, ready for the exit to user mode. */
static long dispatch_64(unsigned long nr, unsigned long preset_ax = (unsigned long)-ENOSYS)
{
	struct pt_regs regs = syscall_frame(nr, __USER_CS);
	regs.ax = preset_ax;
	do_syscall_64(nr, &regs);
	local_irq_enable();
	return (long)regs.ax;
}

static long dispatch_int80(unsigned long orig_ax)
{
	struct pt_regs regs = syscall_frame(orig_ax, __USER32_CS);
	do_int80_syscall_32(&regs);
	local_irq_enable();
	return (long)regs.ax;
}

static void syscall_numbers_outside_tables(struct ktest *t)
{
	ktest_expect_warnings(t, "arch/x86/kernel/fpu/core.cpp", 1);
	static const unsigned long numbers[] = {
		NR_syscalls, NR_syscalls + 1, 511, 512, 547, 0x3fffffff, (unsigned long)-1,
		(unsigned long)-38, __X32_SYSCALL_BIT + X32_NR_syscalls, __X32_SYSCALL_BIT | ~0UL >> 2,
		0x8000000000000000UL,
	};
	for (unsigned long nr : numbers) {
		long ret = dispatch_64(nr);
		if (ret != -ENOSYS)
			ktest_fail(t, __FILE__, __LINE__, "nr %#lx returned %ld", nr, ret);
	}
	/* Nothing runs: a value a tracer stored in ax stays. */
	KEXPECT_EQ(t, dispatch_64(1000, 1234), 1234L);
	KEXPECT_EQ(t, dispatch_64((unsigned long)-1, 77), 77L);
	KEXPECT_FALSE(t, irqs_disabled());
}

static void syscall_numbers_inside_tables(struct ktest *t)
{
	/* Slots of calls whose subsystem has no handler yet answer -ENOSYS through their slot. */
	static const unsigned long numbers[] = {
		__NR_getpid, __NR_sched_yield, __NR_create_module, __NR_clone3,
		__X32_SYSCALL_BIT + __NR_rt_sigaction,      /* a 64-only call in the x32 table */
		__X32_SYSCALL_BIT + __NR_x32_pwritev2,      /* the last x32 slot */
	};
	for (unsigned long nr : numbers) {
		sys_call_ptr_t slot = nr < NR_syscalls ? sys_call_table[nr]
						       : x32_sys_call_table[nr & ~__X32_SYSCALL_BIT];
		/* A subsystem's real handler is not ours to call with a bare frame. */
		if (slot != __x64_sys_ni_syscall)
			continue;
		long ret = dispatch_64(nr);
		if (ret != -ENOSYS)
			ktest_fail(t, __FILE__, __LINE__, "nr %#lx returned %ld", nr, ret);
	}

	/* 32-bit: the upper half of RAX is ignored, 436 and above call nothing. */
	KEXPECT_EQ(t, dispatch_int80(0xffffffff00000000UL | IA32_NR_syscalls), (long)-ENOSYS);
	KEXPECT_EQ(t, dispatch_int80(0xffffffffUL), (long)-ENOSYS);
	KEXPECT_EQ(t, dispatch_int80(__NR_ia32_break), (long)-ENOSYS);
	KEXPECT_FALSE(t, irqs_disabled());
}

static void syscall_tables_follow_lists(struct ktest *t)
{
	KEXPECT_EQ(t, sys_call_table[0], __x64_sys_read);
	KEXPECT_EQ(t, sys_call_table[__NR_execve], __x64_sys_execve);
	KEXPECT_EQ(t, sys_call_table[231], __x64_sys_exit_group);
	KEXPECT_EQ(t, sys_call_table[NR_syscalls - 1], __x64_sys_clone3);
	KEXPECT_EQ(t, sys_call_table[335], __x64_sys_ni_syscall); /* unused range 335-423 */
	KEXPECT_EQ(t, sys_call_table[__NR_create_module], __x64_sys_ni_syscall);

	/* x32: common calls keep their handler, 64-only calls are unused, x32 calls sit at 512+. */
	KEXPECT_EQ(t, x32_sys_call_table[0], __x64_sys_read);
	KEXPECT_EQ(t, x32_sys_call_table[__NR_rt_sigaction], __x64_sys_ni_syscall);
	KEXPECT_EQ(t, x32_sys_call_table[__NR_x32_rt_sigaction], __x32_compat_sys_rt_sigaction);
	KEXPECT_EQ(t, x32_sys_call_table[X32_NR_syscalls - 1], __x32_compat_sys_pwritev64v2);
	KEXPECT_EQ(t, x32_sys_call_table[511], __x64_sys_ni_syscall);

	KEXPECT_EQ(t, ia32_sys_call_table[0], __ia32_sys_restart_syscall);
	KEXPECT_EQ(t, ia32_sys_call_table[__NR_ia32_execve], __ia32_compat_sys_execve);
	KEXPECT_EQ(t, ia32_sys_call_table[149], __ia32_compat_sys_sysctl);
	KEXPECT_EQ(t, ia32_sys_call_table[422], __ia32_sys_futex);
	KEXPECT_EQ(t, ia32_sys_call_table[IA32_NR_syscalls - 1], __ia32_sys_clone3);
	KEXPECT_EQ(t, ia32_sys_call_table[__NR_ia32_break], __ia32_sys_ni_syscall);

	/* Every slot holds a handler. */
	int null_slots = 0;
	for (auto fn : sys_call_table)
		null_slots += !fn;
	for (auto fn : x32_sys_call_table)
		null_slots += !fn;
	for (auto fn : ia32_sys_call_table)
		null_slots += !fn;
	KEXPECT_EQ(t, null_slots, 0);

	KEXPECT_EQ(t, (unsigned)__NR_read, 0u);
	KEXPECT_EQ(t, (unsigned)__NR_clone3, 435u);
	KEXPECT_EQ(t, (unsigned)__NR_ia32_execve, 11u);
	KEXPECT_EQ(t, (unsigned)__NR_x32_pwritev2, 547u);
}

static void syscall_index_mask(struct ktest *t)
{
	static const struct {
		unsigned long index, size, expect;
	} cases[] = {
		{ 0, 436, 0 },        { 435, 436, 435 },     { 436, 436, 0 },
		{ 437, 436, 0 },      { ~0UL, 436, 0 },      { 1UL << 63, 436, 0 },
		{ 547, 548, 547 },    { 548, 548, 0 },       { 5, 0, 0 },
	};
	for (const auto &c : cases) {
		unsigned long got = array_index_nospec(c.index, c.size);
		if (got != c.expect)
			ktest_fail(t, __FILE__, __LINE__, "index %#lx size %lu: %#lx", c.index, c.size, got);
	}
}

KTEST_SUITE(syscall_dispatch, KTEST_CASE(syscall_numbers_outside_tables),
	    KTEST_CASE(syscall_numbers_inside_tables), KTEST_CASE(syscall_tables_follow_lists),
	    KTEST_CASE(syscall_index_mask));
