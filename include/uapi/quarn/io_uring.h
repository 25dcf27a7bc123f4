/* io_uring: the set-up record, the ring offsets, the entry formats and the call constants. */
#pragma once
#include <stdint.h>

/* Submission entry, written by user space into the entry array (64 bytes). */
struct io_uring_sqe {
	uint8_t opcode;
	uint8_t flags;
	uint16_t ioprio;
	int32_t fd;
	uint64_t off;
	uint64_t addr;
	uint32_t len;
	union {
		uint32_t rw_flags;
		uint32_t fsync_flags;
		uint16_t poll_events;
		uint32_t sync_range_flags;
		uint32_t msg_flags;
		uint32_t timeout_flags;
	};
	uint64_t user_data;
	union {
		uint16_t buf_index;
		uint64_t __pad2[3];
	};
};
static_assert(sizeof(struct io_uring_sqe) == 64, "io_uring_sqe is 64 bytes");

/* Submission flags. */
#define IOSQE_FIXED_FILE (1U << 0)
#define IOSQE_IO_DRAIN   (1U << 1)
#define IOSQE_IO_LINK    (1U << 2)

/* Set-up flags. */
#define IORING_SETUP_IOPOLL (1U << 0)
#define IORING_SETUP_SQPOLL (1U << 1)
#define IORING_SETUP_SQ_AFF (1U << 2)

/* Operations. */
#define IORING_OP_NOP             0
#define IORING_OP_READV           1
#define IORING_OP_WRITEV          2
#define IORING_OP_FSYNC           3
#define IORING_OP_READ_FIXED      4
#define IORING_OP_WRITE_FIXED     5
#define IORING_OP_POLL_ADD        6
#define IORING_OP_POLL_REMOVE     7
#define IORING_OP_SYNC_FILE_RANGE 8
#define IORING_OP_SENDMSG         9
#define IORING_OP_RECVMSG         10
#define IORING_OP_TIMEOUT         11
#define IORING_OP_LAST            12

/* fsync_flags */
#define IORING_FSYNC_DATASYNC (1U << 0)

/* Completion entry (16 bytes). */
struct io_uring_cqe {
	uint64_t user_data;
	int32_t res;
	uint32_t flags;
};
static_assert(sizeof(struct io_uring_cqe) == 16, "io_uring_cqe is 16 bytes");

/* Mapping offsets of the ring file. */
#define IORING_OFF_SQ_RING 0ULL
#define IORING_OFF_CQ_RING 0x8000000ULL
#define IORING_OFF_SQES    0x10000000ULL

struct io_sqring_offsets {
	uint32_t head;
	uint32_t tail;
	uint32_t ring_mask;
	uint32_t ring_entries;
	uint32_t flags;
	uint32_t dropped;
	uint32_t array;
	uint32_t resv1;
	uint64_t resv2;
};
static_assert(sizeof(struct io_sqring_offsets) == 40, "io_sqring_offsets is 40 bytes");

/* sq_flags: the polling thread sleeps and wants a wake-up. */
#define IORING_SQ_NEED_WAKEUP (1U << 0)

struct io_cqring_offsets {
	uint32_t head;
	uint32_t tail;
	uint32_t ring_mask;
	uint32_t ring_entries;
	uint32_t overflow;
	uint32_t cqes;
	uint64_t resv[2];
};
static_assert(sizeof(struct io_cqring_offsets) == 40, "io_cqring_offsets is 40 bytes");

/* io_uring_enter flags. */
#define IORING_ENTER_GETEVENTS (1U << 0)
#define IORING_ENTER_SQ_WAKEUP (1U << 1)

/* The set-up record (120 bytes). */
struct io_uring_params {
	uint32_t sq_entries;
	uint32_t cq_entries;
	uint32_t flags;
	uint32_t sq_thread_cpu;
	uint32_t sq_thread_idle;
	uint32_t features;
	uint32_t resv[4];
	struct io_sqring_offsets sq_off;
	struct io_cqring_offsets cq_off;
};
static_assert(sizeof(struct io_uring_params) == 120, "io_uring_params is 120 bytes");

/* Feature bits. */
#define IORING_FEAT_SINGLE_MMAP (1U << 0)

/* io_uring_register opcodes. */
#define IORING_REGISTER_BUFFERS   0
#define IORING_UNREGISTER_BUFFERS 1
#define IORING_REGISTER_FILES     2
#define IORING_UNREGISTER_FILES   3
#define IORING_REGISTER_EVENTFD   4
#define IORING_UNREGISTER_EVENTFD 5

/* Limits of registration. */
#define IORING_MAX_ENTRIES     32768
#define IORING_MAX_FIXED_FILES 1024
#define IORING_MAX_BUFFERS     1024
