/* POSIX message queues. */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/ipc_namespace.h>

int mq_init_ns(struct ipc_namespace *) { return 0; }
void mq_put_mnt(struct ipc_namespace *) {}
