/*
 * The siginfo record at the user boundary (native and 32-bit forms) and the 32-bit layouts of
 * the signal calls' records. The signal state and its services are in <quarn/sched/signal.h>.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <quarn/string.h>
#include <quarn/signal_types.h>

/* --- 32-bit (and x32) user records ---------------------------------------------------------- */
typedef u32 compat_uptr_t;
typedef struct {
	u32 sig[2];
} compat_sigset_t;

typedef union compat_sigval {
	s32 sival_int;
	compat_uptr_t sival_ptr;
} compat_sigval_t;

/* The 128-byte siginfo of 32-bit and x32 processes. */
typedef struct compat_siginfo {
	int si_signo;
	int si_errno;
	int si_code;
	union {
		int _pad[128 / sizeof(int) - 3];
		struct {
			s32 _pid;
			u32 _uid;
		} _kill;
		struct {
			s32 _tid;
			int _overrun;
			compat_sigval_t _sigval;
		} _timer;
		struct {
			s32 _pid;
			u32 _uid;
			compat_sigval_t _sigval;
		} _rt;
		struct {
			s32 _pid;
			u32 _uid;
			int _status;
			s32 _utime;
			s32 _stime;
		} _sigchld;
		struct {
			s32 _pid;
			u32 _uid;
			int _status;
			s64 _utime;
			s64 _stime;
		} __attribute__((packed)) _sigchld_x32;
		struct {
			compat_uptr_t _addr;
			union {
				short _addr_lsb;
				struct {
					u32 _dummy_bnd;
					compat_uptr_t _lower;
					compat_uptr_t _upper;
				} _addr_bnd;
				struct {
					u32 _dummy_pkey;
					u32 _pkey;
				} _addr_pkey;
			};
		} _sigfault;
		struct {
			s32 _band;
			int _fd;
		} _sigpoll;
		struct {
			compat_uptr_t _call_addr;
			int _syscall;
			unsigned int _arch;
		} _sigsys;
	} _sifields;
} compat_siginfo_t;
static_assert(sizeof(compat_siginfo_t) == 128, "compat siginfo layout");

struct compat_sigaction {
	compat_uptr_t sa_handler;
	u32 sa_flags;
	compat_uptr_t sa_restorer;
	compat_sigset_t sa_mask;
};
static_assert(sizeof(struct compat_sigaction) == 20, "compat_sigaction layout");

struct compat_old_sigaction {
	compat_uptr_t sa_handler;
	u32 sa_mask;
	u32 sa_flags;
	compat_uptr_t sa_restorer;
};

typedef struct compat_sigaltstack {
	compat_uptr_t ss_sp;
	int ss_flags;
	u32 ss_size;
} compat_stack_t;
static_assert(sizeof(compat_stack_t) == 12, "compat_stack_t layout");

/* --- the record ------------------------------------------------------------------------------ */
static inline void clear_siginfo(kernel_siginfo_t *info) { memset(info, 0, sizeof(*info)); }
static inline void copy_siginfo(kernel_siginfo_t *to, const kernel_siginfo_t *from)
{
	memcpy(to, from, sizeof(*to));
}

enum siginfo_layout siginfo_layout(unsigned int sig, int si_code);
bool known_siginfo_layout(unsigned int sig, int si_code);

[[nodiscard]] int copy_siginfo_to_user(user_ptr<siginfo_t> to, const kernel_siginfo_t *from);
[[nodiscard]] int copy_siginfo_from_user(kernel_siginfo_t *to, user_ptr<const siginfo_t> from);
[[nodiscard]] int __copy_siginfo_from_user(int signo, kernel_siginfo_t *to, user_ptr<const siginfo_t> from);

/* Builds the compat record without touching user memory (the conversions' core). */
void to_compat_siginfo(compat_siginfo_t *to, const kernel_siginfo_t *from, bool x32_ABI);
[[nodiscard]] int __copy_siginfo_to_user32(user_ptr<compat_siginfo_t> to, const kernel_siginfo_t *from,
					   bool x32_ABI);
[[nodiscard]] int copy_siginfo_to_user32(user_ptr<compat_siginfo_t> to, const kernel_siginfo_t *from);
int post_copy_siginfo_from_user32(kernel_siginfo_t *to, const compat_siginfo_t *from);
[[nodiscard]] int copy_siginfo_from_user32(kernel_siginfo_t *to, user_ptr<const compat_siginfo_t> from);
[[nodiscard]] int __copy_siginfo_from_user32(int signo, kernel_siginfo_t *to,
					     user_ptr<const compat_siginfo_t> from);
[[nodiscard]] int copy_siginfo_from_user_any(kernel_siginfo_t *kinfo, user_ptr<const siginfo_t> info);

/* Signal sets in the two-word compat form. */
[[nodiscard]] int get_compat_sigset(sigset_t *set, user_ptr<const compat_sigset_t> compat);
[[nodiscard]] int put_compat_sigset(user_ptr<compat_sigset_t> compat, const sigset_t *set, unsigned int size);
