/* userfaultfd: messages read from the descriptor and the arguments of its commands. */
#pragma once
#include <stdint.h>

#define UFFD_API ((uint64_t)0xAA)

#define UFFD_EVENT_PAGEFAULT 0x12
#define UFFD_EVENT_FORK      0x13
#define UFFD_EVENT_REMAP     0x14
#define UFFD_EVENT_REMOVE    0x15
#define UFFD_EVENT_UNMAP     0x16

#define UFFD_PAGEFAULT_FLAG_WRITE 0x1
#define UFFD_PAGEFAULT_FLAG_WP    0x2

#define UFFD_FEATURE_EVENT_FORK            0x2
#define UFFD_FEATURE_EVENT_REMAP           0x4
#define UFFD_FEATURE_EVENT_REMOVE          0x8
#define UFFD_FEATURE_MISSING_HUGETLBFS     0x10
#define UFFD_FEATURE_MISSING_SHMEM         0x20
#define UFFD_FEATURE_EVENT_UNMAP           0x40
#define UFFD_FEATURE_SIGBUS                0x80
#define UFFD_FEATURE_THREAD_ID             0x100
#define UFFD_API_FEATURES                  0x1feULL

#define _UFFDIO_REGISTER   0
#define _UFFDIO_UNREGISTER 1
#define _UFFDIO_WAKE       2
#define _UFFDIO_COPY       3
#define _UFFDIO_ZEROPAGE   4
#define _UFFDIO_API        63

#define UFFD_API_IOCTLS          0x8000000000000003ULL
#define UFFD_API_RANGE_IOCTLS    0x1cULL
#define UFFD_API_RANGE_IOCTLS_BASIC 0xcULL

#define UFFDIO_API        0xc018aa3fU
#define UFFDIO_REGISTER   0xc020aa00U
#define UFFDIO_UNREGISTER 0x8010aa01U
#define UFFDIO_WAKE       0x8010aa02U
#define UFFDIO_COPY       0xc028aa03U
#define UFFDIO_ZEROPAGE   0xc020aa04U

#define UFFDIO_REGISTER_MODE_MISSING 0x1ULL
#define UFFDIO_REGISTER_MODE_WP      0x2ULL
#define UFFDIO_COPY_MODE_DONTWAKE     0x1ULL
#define UFFDIO_ZEROPAGE_MODE_DONTWAKE 0x1ULL

struct uffd_msg {
	uint8_t event;
	uint8_t reserved1;
	uint16_t reserved2;
	uint32_t reserved3;
	union {
		struct {
			uint64_t flags;
			uint64_t address;
			union {
				uint32_t ptid;
			} feat;
		} __attribute__((packed)) pagefault;
		struct {
			uint32_t ufd;
		} __attribute__((packed)) fork;
		struct {
			uint64_t from;
			uint64_t to;
			uint64_t len;
		} __attribute__((packed)) remap;
		struct {
			uint64_t start;
			uint64_t end;
		} __attribute__((packed)) remove;
		struct {
			uint64_t reserved1;
			uint64_t reserved2;
			uint64_t reserved3;
		} __attribute__((packed)) reserved;
	} arg;
} __attribute__((packed));
static_assert(sizeof(struct uffd_msg) == 32);

struct uffdio_api {
	uint64_t api;
	uint64_t features;
	uint64_t ioctls;
};

struct uffdio_range {
	uint64_t start;
	uint64_t len;
};

struct uffdio_register {
	struct uffdio_range range;
	uint64_t mode;
	uint64_t ioctls;
};

struct uffdio_copy {
	uint64_t dst;
	uint64_t src;
	uint64_t len;
	uint64_t mode;
	int64_t copy;
};

struct uffdio_zeropage {
	struct uffdio_range range;
	uint64_t mode;
	int64_t zeropage;
};
