/*
 * The submission polling thread "io_uring-sq": consumes the submission ring without system
 * calls, busy-polls for sq_thread_idle jiffies after its last work and then sleeps with the
 * need-wake-up bit set in the ring.
 */
#include <quarn/io_uring_types.h>
#include <quarn/cred.h>
#include <quarn/jiffies.h>
#include <quarn/kthread.h>
#include <quarn/mmu_context.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/sched/signal.h>

int io_sq_thread(void *data)
{
	struct io_ring_ctx *ctx = (struct io_ring_ctx *)data;
	struct io_rings *rings = ctx->rings;
	struct mm_struct *cur_mm = nullptr;
	unsigned int inflight = 0;
	unsigned long timeout = jiffies;

	complete(&ctx->sqo_thread_started);
	const struct cred *old_cred = override_creds(ctx->creds);

	while (!kthread_should_park()) {
		/* Nothing is ever polled for completion here: what was submitted is done. */
		if (inflight) {
			inflight = 0;
			timeout = jiffies + ctx->sq_thread_idle;
		}

		unsigned int to_submit = smp_load_acquire(&rings->sq_tail) - ctx->cached_sq_head;
		if (!to_submit) {
			if (cur_mm) {
				unuse_mm(cur_mm);
				mmput(cur_mm);
				cur_mm = nullptr;
			}
			if (!time_after(jiffies, timeout)) {
				cond_resched();
				continue;
			}
			DEFINE_WAIT(wait);
			prepare_to_wait(&ctx->sqo_wait, &wait, TASK_INTERRUPTIBLE);
			WRITE_ONCE(rings->sq_flags, READ_ONCE(rings->sq_flags) | IORING_SQ_NEED_WAKEUP);
			smp_mb();
			to_submit = smp_load_acquire(&rings->sq_tail) - ctx->cached_sq_head;
			if (!to_submit) {
				if (kthread_should_park()) {
					finish_wait(&ctx->sqo_wait, &wait);
					break;
				}
				if (signal_pending(current))
					flush_signals(current);
				schedule();
				finish_wait(&ctx->sqo_wait, &wait);
				WRITE_ONCE(rings->sq_flags, READ_ONCE(rings->sq_flags) & ~IORING_SQ_NEED_WAKEUP);
				continue;
			}
			finish_wait(&ctx->sqo_wait, &wait);
			WRITE_ONCE(rings->sq_flags, READ_ONCE(rings->sq_flags) & ~IORING_SQ_NEED_WAKEUP);
		}

		bool mm_fault = false;
		if (!cur_mm) {
			mm_fault = !mmget_not_zero(ctx->sqo_mm);
			if (!mm_fault) {
				use_mm(ctx->sqo_mm);
				cur_mm = ctx->sqo_mm;
			}
		}
		to_submit = min(to_submit, ctx->sq_entries);
		/* uring_lock keeps registration from changing the file table under the thread. */
		mutex_lock(&ctx->uring_lock);
		inflight += io_submit_sqes(ctx, to_submit, cur_mm != nullptr, mm_fault);
		mutex_unlock(&ctx->uring_lock);
	}

	if (cur_mm) {
		unuse_mm(cur_mm);
		mmput(cur_mm);
	}
	revert_creds(old_cred);
	kthread_parkme();
	return 0;
}
