/*
 * The legacy vsyscall page: old 64-bit programs call gettimeofday, time and getcpu at fixed
 * addresses in the page at 0xffffffffff600000. No code of ours runs there: the page is not
 * mapped, the instruction fetch faults, and the fault handler asks emulate_vsyscall to make
 * the system call for the program and return as its RET would.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/ratelimit.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/signal.h>
#include <quarn/seccomp.h>
#include <quarn/uaccess.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <asm/syscall.h>
#include <asm/vsyscall.h>

#define VSYSCALL_ADDR 0xffffffffff600000UL

enum vsyscall_modes { EMULATE, XONLY, NONE };
static enum vsyscall_modes vsyscall_mode = XONLY;

static int __init vsyscall_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp("emulate", str))
		vsyscall_mode = EMULATE;
	else if (!strcmp("xonly", str))
		vsyscall_mode = XONLY;
	else if (!strcmp("none", str))
		vsyscall_mode = NONE;
	else
		return -EINVAL;
	return 0;
}
early_param("vsyscall", vsyscall_setup);

static void warn_bad_vsyscall(const char *level, struct pt_regs *regs, const char *message)
{
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);

	if (!__ratelimit(&rs))
		return;
	printk("%s%s[%d] %s ip:%lx cs:%lx sp:%lx ax:%lx si:%lx di:%lx\n", level, current->comm,
	       task_pid_nr(current), message, regs->ip, regs->cs, regs->sp, regs->ax, regs->si,
	       regs->di);
}

static int addr_to_vsyscall_nr(unsigned long addr)
{
	if ((addr & ~0xC00UL) != VSYSCALL_ADDR)
		return -EINVAL;
	int nr = (int)((addr & 0xC00UL) >> 10);
	if (nr >= 3)
		return -EINVAL;
	return nr;
}

/* An output pointer the call would write: reported as the page fault it would cause. */
static bool write_ok_or_segv(unsigned long ptr, size_t size)
{
	if (ptr <= TASK_SIZE_MAX - size)
		return true;
	struct thread_struct *thread = &current->thread;
	thread->cr2 = ptr;
	thread->error_code = 6; /* user write */
	thread->trap_nr = 14;   /* page fault */
	force_sig_fault(SIGSEGV, SEGV_MAPERR, (void *)ptr);
	return false;
}

bool emulate_vsyscall(unsigned long error_code, struct pt_regs *regs, unsigned long address)
{
	unsigned long caller;
	int vsyscall_nr, syscall_nr, tmp;
	long ret;
	unsigned long orig_dx;

	/* Only user-mode reads and fetches qualify. */
	if ((error_code & (X86_PF_WRITE_BIT | X86_PF_USER_BIT)) != X86_PF_USER_BIT)
		return false;
	/* A fetch: the fault says so, or (without no-execute paging) the address is the ip. */
	if (!(error_code & X86_PF_INSTR_BIT) && address != regs->ip) {
		if (vsyscall_mode == EMULATE)
			return false;
		warn_bad_vsyscall(KERN_INFO, regs,
				  "vsyscall read attempt denied -- look up the vsyscall kernel parameter if you need a workaround");
		return false;
	}
	if (vsyscall_mode == NONE) {
		warn_bad_vsyscall(KERN_INFO, regs, "vsyscall attempted with vsyscall=none");
		return false;
	}

	vsyscall_nr = addr_to_vsyscall_nr(address);
	if (vsyscall_nr < 0) {
		warn_bad_vsyscall(KERN_WARNING, regs,
				  "misaligned vsyscall (exploit attempt or buggy program) -- look up the vsyscall kernel parameter if you need a workaround");
		goto sigsegv;
	}

	if (get_user(caller, user_ptr<unsigned long>(regs->sp)) != 0) {
		warn_bad_vsyscall(KERN_WARNING, regs, "vsyscall with bad stack (exploit attempt?)");
		goto sigsegv;
	}

	switch (vsyscall_nr) {
	case 0:
		if (!write_ok_or_segv(regs->di, 16) || !write_ok_or_segv(regs->si, 8)) {
			ret = -EFAULT;
			goto check_fault;
		}
		syscall_nr = 96;
		break;
	case 1:
		if (!write_ok_or_segv(regs->di, 8)) {
			ret = -EFAULT;
			goto check_fault;
		}
		syscall_nr = 201;
		break;
	default:
		if (!write_ok_or_segv(regs->di, 4) || !write_ok_or_segv(regs->si, 4)) {
			ret = -EFAULT;
			goto check_fault;
		}
		syscall_nr = 309;
		break;
	}

	/* Seccomp sees the call as if the program had made it. */
	regs->orig_ax = (unsigned long)syscall_nr;
	regs->ax = (unsigned long)-ENOSYS;
	tmp = 0;
	if (test_tsk_thread_flag(current, TIF_SECCOMP))
		tmp = __secure_computing(nullptr);
	if ((!tmp && regs->orig_ax != (unsigned long)syscall_nr) || regs->ip != address) {
		warn_bad_vsyscall(KERN_DEBUG, regs, "seccomp tried to change syscall nr or ip");
		do_exit(SIGSYS);
	}
	regs->orig_ax = (unsigned long)-1;
	if (tmp)
		goto do_ret; /* seccomp skipped the call: ax holds its result */

	/* gettimeofday, time or getcpu through the 64-bit table, with the third argument 0. */
	orig_dx = regs->dx;
	regs->dx = 0;
	ret = sys_call_table[syscall_nr](regs);
	regs->dx = orig_dx;

check_fault:
	if (ret == -EFAULT) {
		warn_bad_vsyscall(KERN_INFO, regs, "vsyscall fault (exploit attempt?)");
		/* The faulting access already raised SIGSEGV when it was a pointer check. */
		if (!sigismember(&current->pending.signal, SIGBUS) &&
		    !sigismember(&current->pending.signal, SIGSEGV))
			force_sig(SIGSEGV);
		return true;
	}
	regs->ax = (unsigned long)ret;

do_ret:
	/* As the RET at the entry point would. */
	regs->ip = caller;
	regs->sp += 8;
	return true;

sigsegv:
	force_sig(SIGSEGV);
	return true;
}
