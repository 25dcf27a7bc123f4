/* eventfd: a 64-bit counter behind a descriptor, signalled by user space or the kernel. */
#pragma once
#include <quarn/types.h>
#include <quarn/wait.h>
#include <quarn/kref.h>

#define EVFD_SEMAPHORE 1
#define EVFD_NONBLOCK  0x800
#define EVFD_CLOEXEC   0x80000
#define EVFD_FLAGS_SET (EVFD_SEMAPHORE | EVFD_NONBLOCK | EVFD_CLOEXEC)

struct file;
struct eventfd_ctx;

struct file *eventfd_fget(int fd);
struct eventfd_ctx *eventfd_ctx_fdget(int fd);
struct eventfd_ctx *eventfd_ctx_fileget(struct file *file);
void eventfd_ctx_put(struct eventfd_ctx *ctx);
u64 eventfd_signal(struct eventfd_ctx *ctx, u64 n);
int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, wait_queue_entry_t *wait, u64 *cnt);
