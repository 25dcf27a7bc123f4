/*
 * eventfd: a counter that writes add to and reads take (all of it, or one unit in semaphore
 * mode). The wait queue's lock guards the counter, so the kernel may signal from any context.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/poll.h>
#include <quarn/eventfd.h>
#include <quarn/slab.h>
#include <quarn/idr.h>
#include <quarn/err.h>
#include <quarn/bug.h>
#include <quarn/percpu.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/seq_file.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>

#define EVFD_MAX 0xffffffffffffffffULL

struct eventfd_ctx {
	struct kref kref;
	wait_queue_head_t wqh;
	u64 count;
	unsigned int flags;
	int id;
};

static DEFINE_IDA(eventfd_ida);
static DEFINE_PER_CPU(int, eventfd_wake_count);

extern const struct file_operations eventfd_fops;

u64 eventfd_signal(struct eventfd_ctx *ctx, u64 n)
{
	unsigned long flags;
	/* A wake-up handler that signals again would recurse without end. */
	if (WARN_ON_ONCE(this_cpu_read(eventfd_wake_count)))
		return 0;
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	this_cpu_inc(eventfd_wake_count);
	if (EVFD_MAX - ctx->count < n)
		n = EVFD_MAX - ctx->count;
	ctx->count += n;
	if (waitqueue_active(&ctx->wqh))
		wake_up_locked_poll(&ctx->wqh, POLLIN);
	this_cpu_add(eventfd_wake_count, -1);
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return n;
}

static void eventfd_free_ctx(struct eventfd_ctx *ctx)
{
	if (ctx->id >= 0)
		ida_free(&eventfd_ida, ctx->id);
	kfree(ctx);
}

static void eventfd_free(struct kref *kref)
{
	eventfd_free_ctx(container_of(kref, struct eventfd_ctx, kref));
}

void eventfd_ctx_put(struct eventfd_ctx *ctx) { kref_put(&ctx->kref, eventfd_free); }

static int eventfd_release(struct inode *inode, struct file *file)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
	wake_up_poll(&ctx->wqh, POLLHUP);
	eventfd_ctx_put(ctx);
	return 0;
}

static __poll_t eventfd_poll(struct file *file, poll_table *wait)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
	__poll_t events = 0;
	poll_wait(file, &ctx->wqh, wait);
	u64 count = READ_ONCE(ctx->count);
	if (count > 0)
		events |= POLLIN;
	if (count == EVFD_MAX)
		events |= POLLERR;
	if (EVFD_MAX - 1 > count)
		events |= POLLOUT;
	return events;
}

static void eventfd_ctx_do_read(struct eventfd_ctx *ctx, u64 *cnt)
{
	*cnt = (ctx->flags & EVFD_SEMAPHORE) ? 1 : ctx->count;
	ctx->count -= *cnt;
}

int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, wait_queue_entry_t *wait, u64 *cnt)
{
	unsigned long flags;
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	eventfd_ctx_do_read(ctx, cnt);
	__remove_wait_queue(&ctx->wqh, wait);
	if (*cnt != 0 && waitqueue_active(&ctx->wqh))
		wake_up_locked_poll(&ctx->wqh, POLLOUT);
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return *cnt != 0 ? 0 : -EAGAIN;
}

/* Sleeps on the queue (lock held on entry and exit) until cond holds; -ERESTARTSYS on a signal. */
template <typename Cond> static int eventfd_wait_locked(struct eventfd_ctx *ctx, Cond cond)
{
	DECLARE_WAITQUEUE(wait, current);
	int res = 0;
	__add_wait_queue(&ctx->wqh, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (cond())
			break;
		if (signal_pending(current)) {
			res = -ERESTARTSYS;
			break;
		}
		spin_unlock_irq(&ctx->wqh.lock);
		schedule();
		spin_lock_irq(&ctx->wqh.lock);
	}
	__remove_wait_queue(&ctx->wqh, &wait);
	__set_current_state(TASK_RUNNING);
	return res;
}

static ssize_t eventfd_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
	u64 ucnt = 0;
	if (count < sizeof(ucnt))
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	if (!ctx->count) {
		if (file->f_flags & O_NONBLOCK) {
			spin_unlock_irq(&ctx->wqh.lock);
			return -EAGAIN;
		}
		int res = eventfd_wait_locked(ctx, [ctx] { return ctx->count != 0; });
		if (res) {
			spin_unlock_irq(&ctx->wqh.lock);
			return res;
		}
	}
	eventfd_ctx_do_read(ctx, &ucnt);
	if (waitqueue_active(&ctx->wqh))
		wake_up_locked_poll(&ctx->wqh, POLLOUT);
	spin_unlock_irq(&ctx->wqh.lock);
	if (copy_to_user(buf, &ucnt, sizeof(ucnt))) {
		/* Nobody received the value: give it back rather than lose it. */
		eventfd_signal(ctx, ucnt);
		return -EFAULT;
	}
	return sizeof(ucnt);
}

static ssize_t eventfd_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
	u64 ucnt;
	if (count < sizeof(ucnt))
		return -EINVAL;
	if (copy_from_user(&ucnt, buf, sizeof(ucnt)))
		return -EFAULT;
	if (ucnt == EVFD_MAX)
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	if (EVFD_MAX - ctx->count <= ucnt) {
		if (file->f_flags & O_NONBLOCK) {
			spin_unlock_irq(&ctx->wqh.lock);
			return -EAGAIN;
		}
		int res = eventfd_wait_locked(ctx, [ctx, ucnt] { return EVFD_MAX - ctx->count > ucnt; });
		if (res) {
			spin_unlock_irq(&ctx->wqh.lock);
			return res;
		}
	}
	ctx->count += ucnt;
	if (waitqueue_active(&ctx->wqh))
		wake_up_locked_poll(&ctx->wqh, POLLIN);
	spin_unlock_irq(&ctx->wqh.lock);
	return sizeof(ucnt);
}

static void eventfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)f->private_data;
	spin_lock_irq(&ctx->wqh.lock);
	seq_printf(m, "eventfd-count: %16llx\n", (unsigned long long)ctx->count);
	spin_unlock_irq(&ctx->wqh.lock);
	seq_printf(m, "eventfd-id: %d\n", ctx->id);
}

const struct file_operations eventfd_fops = {
	.llseek = noop_llseek,
	.read = eventfd_read,
	.write = eventfd_write,
	.poll = eventfd_poll,
	.release = eventfd_release,
	.show_fdinfo = eventfd_show_fdinfo,
};

struct file *eventfd_fget(int fd)
{
	struct file *file = fget(fd);
	if (!file)
		return (struct file *)ERR_PTR(-EBADF);
	if (file->f_op != &eventfd_fops) {
		fput(file);
		return (struct file *)ERR_PTR(-EINVAL);
	}
	return file;
}

struct eventfd_ctx *eventfd_ctx_fileget(struct file *file)
{
	if (file->f_op != &eventfd_fops)
		return (struct eventfd_ctx *)ERR_PTR(-EINVAL);
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
	kref_get(&ctx->kref);
	return ctx;
}

struct eventfd_ctx *eventfd_ctx_fdget(int fd)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return (struct eventfd_ctx *)ERR_PTR(-EBADF);
	struct eventfd_ctx *ctx = eventfd_ctx_fileget(f.file);
	fdput(f);
	return ctx;
}

static long do_eventfd(unsigned int count, int flags)
{
	if (flags & ~EVFD_FLAGS_SET)
		return -EINVAL;
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)kmalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	kref_init(&ctx->kref);
	init_waitqueue_head(&ctx->wqh);
	ctx->count = count;
	ctx->flags = flags;
	ctx->id = ida_alloc_range(&eventfd_ida, 0, 0x7fffffff, GFP_KERNEL);
	int fd = anon_inode_getfd("[eventfd]", &eventfd_fops, ctx,
				  O_RDWR | (flags & (O_NONBLOCK | O_CLOEXEC)));
	if (fd < 0)
		eventfd_free_ctx(ctx);
	return fd;
}

static long sys_eventfd2(unsigned int count, int flags) { return do_eventfd(count, flags); }
static long sys_eventfd(unsigned int count) { return do_eventfd(count, 0); }

SYSCALL_ENTRY64(__x64_sys_eventfd2, sys_eventfd2)
SYSCALL_ENTRY32(__ia32_sys_eventfd2, sys_eventfd2)
SYSCALL_ENTRY64(__x64_sys_eventfd, sys_eventfd)
SYSCALL_ENTRY32(__ia32_sys_eventfd, sys_eventfd)
