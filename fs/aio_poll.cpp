/* Legacy aio: one-shot poll requests and the completion eventfd. */
#include "aio_internal.h"
#include <quarn/err.h>
#include <quarn/errno.h>

int aio_poll(struct aio_kiocb *, const struct iocb *)
{
	return -EINVAL;
}

struct eventfd_ctx *aio_eventfd_get(int)
{
	return (struct eventfd_ctx *)ERR_PTR(-EBADF);
}

void aio_eventfd_put(struct eventfd_ctx *)
{
}

void aio_eventfd_signal(struct eventfd_ctx *)
{
}
