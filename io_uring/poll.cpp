/* io_uring poll requests: one-shot readiness on one wait queue, and their removal. */
#include <quarn/io_uring_types.h>
#include <quarn/errno.h>

int io_poll_add(struct io_kiocb *req, const struct io_uring_sqe *)
{
	(void)req;
	return -EINVAL;
}

int io_poll_remove(struct io_kiocb *req, const struct io_uring_sqe *)
{
	(void)req;
	return -EINVAL;
}

void io_poll_remove_all(struct io_ring_ctx *)
{
}
