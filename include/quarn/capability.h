/*
 * Capabilities: the capability-set type, its set operations and the permission checks that every
 * privileged operation makes (kernel/capability.cpp). The decision itself is the security
 * modules' (security_capable); these functions fix which credentials are asked and record use.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <uapi/quarn/capability.h>

#define _KERNEL_CAPABILITY_VERSION _QUARN_CAPABILITY_VERSION_3
#define _KERNEL_CAPABILITY_U32S    _QUARN_CAPABILITY_U32S_3
#define _USER_CAP_HEADER_SIZE      (sizeof(struct __user_cap_header_struct))
#define _KERNEL_CAP_T_SIZE         (sizeof(kernel_cap_t))

/* Capability n is bit n % 32 of word n / 32; word 1 has only its low 6 bits in use. */
typedef struct kernel_cap_struct {
	u32 cap[_KERNEL_CAPABILITY_U32S];
} kernel_cap_t;

#define CAP_LAST_U32            ((_KERNEL_CAPABILITY_U32S) - 1)
#define CAP_LAST_U32_VALID_MASK (((1U << (CAP_LAST_CAP + 1 - 32 * CAP_LAST_U32))) - 1)
#define CAP_TO_INDEX(x)         ((x) >> 5)
#define CAP_TO_MASK(x)          (1U << ((x) & 31))

/* Options of a capability check. */
#define CAP_OPT_NONE    0x0U
#define CAP_OPT_NOAUDIT 0x2U
#define CAP_OPT_INSETID 0x4U

/* Capabilities that follow the file-system user ID to and from root. */
#define CAP_FS_MASK_B0 (CAP_TO_MASK(CAP_CHOWN) | CAP_TO_MASK(CAP_MKNOD) | CAP_TO_MASK(CAP_DAC_OVERRIDE) | \
			CAP_TO_MASK(CAP_DAC_READ_SEARCH) | CAP_TO_MASK(CAP_FOWNER) |                     \
			CAP_TO_MASK(CAP_FSETID) | CAP_TO_MASK(CAP_QUARN_IMMUTABLE))
#define CAP_FS_MASK_B1 (CAP_TO_MASK(CAP_MAC_OVERRIDE))
static_assert(CAP_FS_MASK_B0 == 0x0800021fU && CAP_FS_MASK_B1 == 0x1U, "file-system capability subset");

extern const kernel_cap_t __cap_empty_set;
extern int file_caps_enabled;

static constexpr kernel_cap_t CAP_EMPTY_SET = {{0, 0}};
static constexpr kernel_cap_t CAP_FULL_SET = {{~0U, CAP_LAST_U32_VALID_MASK}};
static constexpr kernel_cap_t CAP_FS_SET = {{CAP_FS_MASK_B0, CAP_FS_MASK_B1}};

static inline void cap_clear(kernel_cap_t &c) { c = CAP_EMPTY_SET; }
static inline void cap_raise(kernel_cap_t &c, int flag) { c.cap[CAP_TO_INDEX(flag)] |= CAP_TO_MASK(flag); }
static inline void cap_lower(kernel_cap_t &c, int flag) { c.cap[CAP_TO_INDEX(flag)] &= ~CAP_TO_MASK(flag); }
static inline bool cap_raised(const kernel_cap_t &c, int flag)
{
	return (c.cap[CAP_TO_INDEX(flag)] & CAP_TO_MASK(flag)) != 0;
}

static inline kernel_cap_t cap_combine(const kernel_cap_t a, const kernel_cap_t b)
{
	kernel_cap_t dest;
	for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
		dest.cap[i] = a.cap[i] | b.cap[i];
	return dest;
}
static inline kernel_cap_t cap_intersect(const kernel_cap_t a, const kernel_cap_t b)
{
	kernel_cap_t dest;
	for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
		dest.cap[i] = a.cap[i] & b.cap[i];
	return dest;
}
static inline kernel_cap_t cap_drop(const kernel_cap_t a, const kernel_cap_t drop)
{
	kernel_cap_t dest;
	for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
		dest.cap[i] = a.cap[i] & ~drop.cap[i];
	return dest;
}
static inline bool cap_isclear(const kernel_cap_t a)
{
	for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
		if (a.cap[i])
			return false;
	return true;
}
/* Whether a is a subset of set. */
static inline bool cap_issubset(const kernel_cap_t a, const kernel_cap_t set)
{
	return cap_isclear(cap_drop(a, set));
}
static inline bool cap_isfull(const kernel_cap_t a)
{
	return a.cap[0] == ~0U && (a.cap[1] & CAP_LAST_U32_VALID_MASK) == CAP_LAST_U32_VALID_MASK;
}
static inline bool cap_equal(const kernel_cap_t a, const kernel_cap_t b)
{
	return a.cap[0] == b.cap[0] && a.cap[1] == b.cap[1];
}
static inline kernel_cap_t cap_drop_fs_set(const kernel_cap_t a) { return cap_drop(a, CAP_FS_SET); }
static inline kernel_cap_t cap_raise_fs_set(const kernel_cap_t a, const kernel_cap_t permitted)
{
	return cap_combine(a, cap_intersect(permitted, CAP_FS_SET));
}

struct task_struct;
struct user_namespace;
struct inode;
struct file;

/* The checks. The current-task forms set PF_SUPERPRIV when they succeed. */
bool capable(int cap);
bool ns_capable(struct user_namespace *ns, int cap);
bool ns_capable_noaudit(struct user_namespace *ns, int cap);
bool ns_capable_setid(struct user_namespace *ns, int cap);
bool has_capability(struct task_struct *t, int cap);
bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap);
bool has_capability_noaudit(struct task_struct *t, int cap);
bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap);
bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap);
bool privileged_wrt_inode_uidgid(struct user_namespace *ns, const struct inode *inode);
bool capable_wrt_inode_uidgid(const struct inode *inode, int cap);
bool ptracer_capable(struct task_struct *tsk, struct user_namespace *ns);

/* capget/capset's version check: 0 with the element count in *tocopy, or a negative error. */
[[nodiscard]] int cap_validate_magic(user_ptr<struct __user_cap_header_struct> header, unsigned *tocopy);
