/* Secure computing: modes, filter results and the records user space exchanges with the kernel. */
#pragma once
#include <stdint.h>

#define SECCOMP_MODE_DISABLED 0
#define SECCOMP_MODE_STRICT   1
#define SECCOMP_MODE_FILTER   2

/* seccomp(2) operations and flags. */
#define SECCOMP_SET_MODE_STRICT   0
#define SECCOMP_SET_MODE_FILTER   1
#define SECCOMP_GET_ACTION_AVAIL  2
#define SECCOMP_GET_NOTIF_SIZES   3
#define SECCOMP_FILTER_FLAG_TSYNC        (1UL << 0)
#define SECCOMP_FILTER_FLAG_LOG          (1UL << 1)
#define SECCOMP_FILTER_FLAG_SPEC_ALLOW   (1UL << 2)
#define SECCOMP_FILTER_FLAG_NEW_LISTENER (1UL << 3)

/* Filter results: the action in the upper 16 bits, data in the lower. Smaller (signed) wins. */
#define SECCOMP_RET_KILL_PROCESS 0x80000000U
#define SECCOMP_RET_KILL_THREAD  0x00000000U
#define SECCOMP_RET_KILL         SECCOMP_RET_KILL_THREAD
#define SECCOMP_RET_TRAP         0x00030000U
#define SECCOMP_RET_ERRNO        0x00050000U
#define SECCOMP_RET_USER_NOTIF   0x7fc00000U
#define SECCOMP_RET_TRACE        0x7ff00000U
#define SECCOMP_RET_LOG          0x7ffc0000U
#define SECCOMP_RET_ALLOW        0x7fff0000U
#define SECCOMP_RET_ACTION_FULL  0xffff0000U
#define SECCOMP_RET_ACTION       0x7fff0000U
#define SECCOMP_RET_DATA         0x0000ffffU

#define SECCOMP_USER_NOTIF_FLAG_CONTINUE (1UL << 0)

/* The input of every filter. */
struct seccomp_data {
	int nr;
	uint32_t arch;
	uint64_t instruction_pointer;
	uint64_t args[6];
};
static_assert(sizeof(struct seccomp_data) == 64, "seccomp_data layout");

struct seccomp_notif_sizes {
	uint16_t seccomp_notif;
	uint16_t seccomp_notif_resp;
	uint16_t seccomp_data;
};

struct seccomp_notif {
	uint64_t id;
	uint32_t pid;
	uint32_t flags;
	struct seccomp_data data;
};
static_assert(sizeof(struct seccomp_notif) == 80, "seccomp_notif layout");

struct seccomp_notif_resp {
	uint64_t id;
	int64_t val;
	int32_t error;
	uint32_t flags;
};
static_assert(sizeof(struct seccomp_notif_resp) == 24, "seccomp_notif_resp layout");

struct seccomp_metadata {
	uint64_t filter_off;
	uint64_t flags;
};

#define SECCOMP_IOCTL_NOTIF_RECV      0xc0502100U
#define SECCOMP_IOCTL_NOTIF_SEND      0xc0182101U
#define SECCOMP_IOCTL_NOTIF_ID_VALID  0x40082102U
#define SECCOMP_IOCTL_NOTIF_ID_VALID_WRONG_DIR 0x80082102U

#ifndef AUDIT_ARCH_X86_64
#define AUDIT_ARCH_X86_64  0xC000003EU
#define AUDIT_ARCH_I386    0x40000003U
#endif
