/* Legacy asynchronous I/O: the control block, the event and the mapped ring header. */
#pragma once
#include <stdint.h>

typedef unsigned long aio_context_t;

/* Operations of a control block. */
enum {
	IOCB_CMD_PREAD = 0,
	IOCB_CMD_PWRITE = 1,
	IOCB_CMD_FSYNC = 2,
	IOCB_CMD_FDSYNC = 3,
	IOCB_CMD_POLL = 5,
	IOCB_CMD_NOOP = 6,
	IOCB_CMD_PREADV = 7,
	IOCB_CMD_PWRITEV = 8,
};

/* aio_flags */
#define IOCB_FLAG_RESFD  (1U << 0) /* signal the eventfd aio_resfd on completion */
#define IOCB_FLAG_IOPRIO (1U << 1) /* aio_reqprio is an I/O priority */

/* One completion event (32 bytes). */
struct io_event {
	uint64_t data;
	uint64_t obj;
	int64_t res;
	int64_t res2;
};
static_assert(sizeof(struct io_event) == 32, "io_event is 32 bytes");

/* One control block (64 bytes). */
struct iocb {
	uint64_t aio_data;
	uint32_t aio_key;
	int32_t aio_rw_flags;
	uint16_t aio_lio_opcode;
	int16_t aio_reqprio;
	uint32_t aio_fildes;
	uint64_t aio_buf;
	uint64_t aio_nbytes;
	int64_t aio_offset;
	uint64_t aio_reserved2;
	uint32_t aio_flags;
	uint32_t aio_resfd;
};
static_assert(sizeof(struct iocb) == 64, "iocb is 64 bytes");

/* Header of the event ring mapped at the context id. */
#define AIO_RING_MAGIC                 0xa10a10a1
#define AIO_RING_COMPAT_FEATURES       1
#define AIO_RING_INCOMPAT_FEATURES     0
struct aio_ring {
	uint32_t id;
	uint32_t nr;
	uint32_t head;
	uint32_t tail;
	uint32_t magic;
	uint32_t compat_features;
	uint32_t incompat_features;
	uint32_t header_length;
	struct io_event io_events[];
};

/* The signal-set argument of io_pgetevents. */
struct __aio_sigset {
	uint64_t sigmask; /* user address of the signal set */
	uint64_t sigsetsize;
};
