/*
 * Restartable sequences: a thread registers a record in which the kernel keeps its CPU number
 * and through which it names the critical section it is in. A thread preempted, migrated or
 * signalled inside a section resumes at the section's abort handler.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/ratelimit.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/signal.h>
#include <quarn/uaccess.h>
#include <quarn/syscalls.h>
#include <quarn/rseq.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <asm/syscall.h>
#include <asm/stacktrace.h>

#define RSEQ_CS_PREEMPT_MIGRATE_FLAGS \
	(RSEQ_CS_FLAG_NO_RESTART_ON_MIGRATE | RSEQ_CS_FLAG_NO_RESTART_ON_PREEMPT)

static unsigned long rseq_user_limit(void)
{
	return TASK_SIZE_MAX;
}

static int rseq_update_cpu_id(struct task_struct *t)
{
	u32 cpu_id = raw_smp_processor_id();
	user_ptr<struct rseq> r = t->rseq;

	if (put_user(cpu_id, user_ptr<u32>(r.addr() + offsetof(struct rseq, cpu_id_start))))
		return -EFAULT;
	if (put_user(cpu_id, user_ptr<u32>(r.addr() + offsetof(struct rseq, cpu_id))))
		return -EFAULT;
	return 0;
}

static int rseq_reset_rseq_cpu_id(struct task_struct *t)
{
	u32 start = 0, cpu = (u32)RSEQ_CPU_ID_UNINITIALIZED;
	user_ptr<struct rseq> r = t->rseq;

	if (put_user(start, user_ptr<u32>(r.addr() + offsetof(struct rseq, cpu_id_start))))
		return -EFAULT;
	if (put_user(cpu, user_ptr<u32>(r.addr() + offsetof(struct rseq, cpu_id))))
		return -EFAULT;
	return 0;
}

static int rseq_get_rseq_cs(struct task_struct *t, struct rseq_cs *rseq_cs)
{
	unsigned long limit = rseq_user_limit();
	u64 ptr;
	u32 sig;

	if (get_user(ptr, user_ptr<u64>(t->rseq.addr() + offsetof(struct rseq, rseq_cs))))
		return -EFAULT;
	if (!ptr) {
		memset(rseq_cs, 0, sizeof(*rseq_cs));
		return 0;
	}
	if (ptr >= limit)
		return -EINVAL;
	if (copy_from_user(rseq_cs, user_ptr<const void>(ptr), sizeof(*rseq_cs)))
		return -EFAULT;

	if (rseq_cs->start_ip >= limit || rseq_cs->start_ip + rseq_cs->post_commit_offset >= limit ||
	    rseq_cs->abort_ip >= limit || rseq_cs->version > 0)
		return -EINVAL;
	/* The section must not wrap, and the abort handler must lie outside it. */
	if (rseq_cs->start_ip + rseq_cs->post_commit_offset < rseq_cs->start_ip)
		return -EINVAL;
	if (rseq_cs->abort_ip - rseq_cs->start_ip < rseq_cs->post_commit_offset)
		return -EINVAL;

	if (get_user(sig, user_ptr<u32>(rseq_cs->abort_ip - sizeof(u32))))
		return -EFAULT;
	if (sig != t->rseq_sig) {
		static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
		if (__ratelimit(&rs))
			pr_warn("Possible attack attempt. Unexpected rseq signature 0x%x, expecting 0x%x (pid=%d, addr=%p).\n",
				   				sig, t->rseq_sig, t->pid, (void *)(rseq_cs->abort_ip - sizeof(u32)));
		return -EINVAL;
	}
	return 0;
}

static int rseq_need_restart(struct task_struct *t, u32 cs_flags)
{
	u32 flags;
	unsigned long event_mask;

	if (get_user(flags, user_ptr<u32>(t->rseq.addr() + offsetof(struct rseq, flags))))
		return -EFAULT;
	flags |= cs_flags;

	/* Not restarting on signal needs not restarting on preemption and migration too. */
	if (unlikely((flags & RSEQ_CS_FLAG_NO_RESTART_ON_SIGNAL) &&
		     (flags & RSEQ_CS_PREEMPT_MIGRATE_FLAGS) != RSEQ_CS_PREEMPT_MIGRATE_FLAGS))
		return -EINVAL;

	preempt_disable();
	event_mask = t->rseq_event_mask;
	t->rseq_event_mask = 0;
	preempt_enable();

	return !!(event_mask & ~(unsigned long)flags);
}

static int clear_rseq_cs(struct task_struct *t)
{
	u64 zero = 0;

	if (put_user(zero, user_ptr<u64>(t->rseq.addr() + offsetof(struct rseq, rseq_cs))))
		return -EFAULT;
	return 0;
}

static int rseq_ip_fixup(struct pt_regs *regs)
{
	unsigned long ip = regs->ip;
	struct task_struct *t = current;
	struct rseq_cs rseq_cs;
	int ret;

	ret = rseq_get_rseq_cs(t, &rseq_cs);
	if (ret)
		return ret;

	/* Outside the section: just forget the descriptor. */
	if (ip - rseq_cs.start_ip >= rseq_cs.post_commit_offset)
		return clear_rseq_cs(t);
	ret = rseq_need_restart(t, rseq_cs.flags);
	if (ret <= 0)
		return ret;
	ret = clear_rseq_cs(t);
	if (ret)
		return ret;
	regs->ip = rseq_cs.abort_ip;
	return 0;
}

void __rseq_handle_notify_resume(struct ksignal *ksig, struct pt_regs *regs)
{
	struct task_struct *t = current;
	int ret, sig;

	if (unlikely(t->flags & PF_EXITING) || !t->rseq)
		return;
	if (unlikely(!access_ok(t->rseq, sizeof(struct rseq))))
		goto error;
	ret = rseq_ip_fixup(regs);
	if (unlikely(ret < 0))
		goto error;
	if (unlikely(rseq_update_cpu_id(t)))
		goto error;
	return;

error:
	sig = ksig ? ksig->sig : 0;
	force_sigsegv(sig);
}

void rseq_preempt(struct task_struct *t)
{
	if (!t->rseq)
		return;
	__set_bit(RSEQ_EVENT_PREEMPT_BIT, &t->rseq_event_mask);
	set_tsk_thread_flag(t, TIF_NOTIFY_RESUME);
}

void rseq_migrate(struct task_struct *t)
{
	if (!t->rseq)
		return;
	__set_bit(RSEQ_EVENT_MIGRATE_BIT, &t->rseq_event_mask);
	set_tsk_thread_flag(t, TIF_NOTIFY_RESUME);
}

void rseq_signal_deliver(struct ksignal *ksig, struct pt_regs *regs)
{
	if (!current->rseq)
		return;
	preempt_disable();
	__set_bit(RSEQ_EVENT_SIGNAL_BIT, &current->rseq_event_mask);
	preempt_enable();
	__rseq_handle_notify_resume(ksig, regs);
}

void rseq_execve(struct task_struct *t)
{
	t->rseq = nullptr;
	t->rseq_sig = 0;
	t->rseq_event_mask = 0;
}

static long do_sys_rseq(user_ptr<struct rseq> rseq, u32 rseq_len, int flags, u32 sig)
{
	struct task_struct *t = current;
	int ret;

	if (flags & RSEQ_FLAG_UNREGISTER) {
		if (!t->rseq || rseq != t->rseq || rseq_len != sizeof(struct rseq))
			return -EINVAL;
		if (t->rseq_sig != sig)
			return -EPERM;
		ret = rseq_reset_rseq_cpu_id(t);
		if (ret)
			return ret;
		t->rseq = nullptr;
		t->rseq_sig = 0;
		return 0;
	}
	if (unlikely(flags))
		return -EINVAL;

	if (t->rseq) {
		if (rseq != t->rseq || rseq_len != sizeof(struct rseq))
			return -EINVAL;
		if (t->rseq_sig != sig)
			return -EPERM;
		return -EBUSY;
	}

	if (!IS_ALIGNED(rseq.addr(), __alignof__(struct rseq)) || rseq_len != sizeof(struct rseq))
		return -EINVAL;
	if (!access_ok(rseq, rseq_len))
		return -EFAULT;
	t->rseq = rseq;
	t->rseq_sig = sig;
	/* Fill in the CPU number before the return to user mode. */
	if (rseq)
		rseq_preempt(t);
	return 0;
}

SYSCALL_ENTRY64(__x64_sys_rseq, do_sys_rseq)
SYSCALL_ENTRY32(__ia32_sys_rseq, do_sys_rseq)
