/* io_uring: the registered eventfd and asynchronous notification of completions. */
#include <quarn/io_uring_types.h>
#include <quarn/errno.h>
#include <quarn/uaccess.h>
#include <quarn/signal.h>
#include <quarn/eventfd.h>
#include <quarn/err.h>

int io_eventfd_register(struct io_ring_ctx *ctx, user_ptr<void> arg)
{
	s32 fd;

	if (ctx->cq_ev_fd)
		return -EBUSY;
	if (copy_from_user(&fd, user_ptr<s32>(arg.addr()), sizeof(fd)))
		return -EFAULT;
	struct eventfd_ctx *ev = eventfd_ctx_fdget(fd);
	if (IS_ERR(ev))
		return (int)PTR_ERR(ev);
	ctx->cq_ev_fd = ev;
	return 0;
}

int io_eventfd_unregister(struct io_ring_ctx *ctx)
{
	if (!ctx->cq_ev_fd)
		return -ENXIO;
	io_eventfd_put(ctx);
	return 0;
}

void io_eventfd_put(struct io_ring_ctx *ctx)
{
	if (ctx->cq_ev_fd) {
		eventfd_ctx_put(ctx->cq_ev_fd);
		ctx->cq_ev_fd = nullptr;
	}
}

void io_eventfd_signal(struct io_ring_ctx *ctx)
{
	if (ctx->cq_ev_fd)
		eventfd_signal(ctx->cq_ev_fd, 1);
}

void io_kill_fasync(struct io_ring_ctx *ctx)
{
	kill_fasync(&ctx->cq_fasync, SIGIO, POLL_IN);
}

int io_uring_fasync(int fd, struct file *file, int on)
{
	struct io_ring_ctx *ctx = (struct io_ring_ctx *)file->private_data;
	return fasync_helper(fd, file, on, &ctx->cq_fasync);
}
