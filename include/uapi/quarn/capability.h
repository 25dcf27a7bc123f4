/* Capability sets as capget(2) and capset(2) exchange them, and the secure-mode bits. */
#pragma once
#include <stdint.h>

#define _QUARN_CAPABILITY_VERSION_1 0x19980330U
#define _QUARN_CAPABILITY_U32S_1    1
#define _QUARN_CAPABILITY_VERSION_2 0x20071026U /* deprecated: use version 3 */
#define _QUARN_CAPABILITY_U32S_2    2
#define _QUARN_CAPABILITY_VERSION_3 0x20080522U
#define _QUARN_CAPABILITY_U32S_3    2

typedef struct __user_cap_header_struct {
	uint32_t version;
	int pid; /* 0: the calling thread */
} *cap_user_header_t;

typedef struct __user_cap_data_struct {
	uint32_t effective;
	uint32_t permitted;
	uint32_t inheritable;
} *cap_user_data_t;

static_assert(sizeof(struct __user_cap_header_struct) == 8, "capability header layout");
static_assert(sizeof(struct __user_cap_data_struct) == 12, "capability data layout");

/* Capability numbers. */
#define CAP_CHOWN            0
#define CAP_DAC_OVERRIDE     1
#define CAP_DAC_READ_SEARCH  2
#define CAP_FOWNER           3
#define CAP_FSETID           4
#define CAP_KILL             5
#define CAP_SETGID           6
#define CAP_SETUID           7
#define CAP_SETPCAP          8
#define CAP_QUARN_IMMUTABLE  9
#define CAP_NET_BIND_SERVICE 10
#define CAP_NET_BROADCAST    11
#define CAP_NET_ADMIN        12
#define CAP_NET_RAW          13
#define CAP_IPC_LOCK         14
#define CAP_IPC_OWNER        15
#define CAP_SYS_MODULE       16
#define CAP_SYS_RAWIO        17
#define CAP_SYS_CHROOT       18
#define CAP_SYS_PTRACE       19
#define CAP_SYS_PACCT        20
#define CAP_SYS_ADMIN        21
#define CAP_SYS_BOOT         22
#define CAP_SYS_NICE         23
#define CAP_SYS_RESOURCE     24
#define CAP_SYS_TIME         25
#define CAP_SYS_TTY_CONFIG   26
#define CAP_MKNOD            27
#define CAP_LEASE            28
#define CAP_AUDIT_WRITE      29
#define CAP_AUDIT_CONTROL    30
#define CAP_SETFCAP          31
#define CAP_MAC_OVERRIDE     32
#define CAP_MAC_ADMIN        33
#define CAP_SYSLOG           34
#define CAP_WAKE_ALARM       35
#define CAP_BLOCK_SUSPEND    36
#define CAP_AUDIT_READ       37
#define CAP_LAST_CAP         CAP_AUDIT_READ
#define cap_valid(x)         ((x) >= 0 && (x) <= CAP_LAST_CAP)

/* The "security.capability" extended attribute. */
#define XATTR_CAPS_SUFFIX         "capability"
#define XATTR_NAME_CAPS           "security.capability"
#define VFS_CAP_REVISION_MASK     0xFF000000U
#define VFS_CAP_REVISION_SHIFT    24
#define VFS_CAP_FLAGS_MASK        (~VFS_CAP_REVISION_MASK)
#define VFS_CAP_FLAGS_EFFECTIVE   0x000001U
#define VFS_CAP_REVISION_1        0x01000000U
#define VFS_CAP_U32_1             1
#define XATTR_CAPS_SZ_1           (sizeof(uint32_t) * (1 + 2 * VFS_CAP_U32_1))
#define VFS_CAP_REVISION_2        0x02000000U
#define VFS_CAP_U32_2             2
#define XATTR_CAPS_SZ_2           (sizeof(uint32_t) * (1 + 2 * VFS_CAP_U32_2))
#define VFS_CAP_REVISION_3        0x03000000U
#define VFS_CAP_U32_3             2
#define XATTR_CAPS_SZ_3           (sizeof(uint32_t) * (2 + 2 * VFS_CAP_U32_3))
#define XATTR_CAPS_SZ             XATTR_CAPS_SZ_3
#define VFS_CAP_U32               VFS_CAP_U32_3

struct vfs_cap_data {
	uint32_t magic_etc;
	struct {
		uint32_t permitted;
		uint32_t inheritable;
	} data[VFS_CAP_U32];
};

struct vfs_ns_cap_data {
	uint32_t magic_etc;
	struct {
		uint32_t permitted;
		uint32_t inheritable;
	} data[VFS_CAP_U32];
	uint32_t rootid;
};
static_assert(sizeof(struct vfs_cap_data) == 20, "version 2 attribute layout");
static_assert(sizeof(struct vfs_ns_cap_data) == 24, "version 3 attribute layout");

/* Secure-mode bits: each flag has a lock one bit above it. */
#define SECURE_NOROOT                 0
#define SECURE_NOROOT_LOCKED          1
#define SECURE_NO_SETUID_FIXUP        2
#define SECURE_NO_SETUID_FIXUP_LOCKED 3
#define SECURE_KEEP_CAPS              4
#define SECURE_KEEP_CAPS_LOCKED       5
#define SECURE_NO_CAP_AMBIENT_RAISE   6
#define SECURE_NO_CAP_AMBIENT_RAISE_LOCKED 7
#define issecure_mask(X)              (1U << (X))
#define SECURE_ALL_BITS  (issecure_mask(SECURE_NOROOT) | issecure_mask(SECURE_NO_SETUID_FIXUP) | \
			  issecure_mask(SECURE_KEEP_CAPS) | issecure_mask(SECURE_NO_CAP_AMBIENT_RAISE))
#define SECURE_ALL_LOCKS (SECURE_ALL_BITS << 1)
