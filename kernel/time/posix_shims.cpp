/*
 * Stand-ins for what the POSIX timers need from the signal and security code, which are not
 * there yet. Each is weak: the owner's definition replaces it. A queued timer signal is only
 * marked queued; nothing dequeues it, so periodic timers re-arm when a dequeue is simulated.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/hrtimer.h>
#include <quarn/posix-timers.h>

__weak struct sigqueue *sigqueue_alloc(void)
{
	struct sigqueue *q = (struct sigqueue *)kzalloc(sizeof(struct sigqueue), GFP_KERNEL);

	if (q) {
		INIT_LIST_HEAD(&q->list);
		q->flags = SIGQUEUE_PREALLOC;
	}
	return q;
}

static LIST_HEAD(posix_shim_queue);
__weak void sigqueue_free(struct sigqueue *q)
{
	list_del(&q->list);
	kfree(q);
}

/* A signal already queued stays queued once; 0 = queued, >0 = ignored. */
__weak int send_sigqueue(struct sigqueue *q, struct task_struct *target, enum pid_type type)
{
	if (list_empty(&q->list))
		list_add_tail(&q->list, &posix_shim_queue);
	return 0;
}

__weak int send_timer_signal(int sig, struct task_struct *target, enum pid_type type)
{
	return 0;
}

/* No descriptor table yet: no descriptor names a clock device. */
#include <quarn/posix-clock.h>
__weak struct posix_clock_file *posix_clock_fget(int fd) { return nullptr; }
__weak void posix_clock_fput(struct posix_clock_file *fp) {}
