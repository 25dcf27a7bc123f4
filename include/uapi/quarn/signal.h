/*
 * The signal records of the user ABI (x86-64 layouts): the signal set, the action of
 * rt_sigaction, the alternate-stack record, the 128-byte siginfo, the signal context and the
 * ucontext of a handler frame. Addresses are plain integers here so that the kernel can share
 * the layouts without ever holding a dereferenceable user pointer.
 */
#pragma once
#include <quarn/signal-defs.h>

typedef struct {
	unsigned long sig[_NSIG_WORDS];
} sigset_t;

#define SIG_DFL 0ul
#define SIG_IGN 1ul
#define SIG_ERR (~0ul)

/* rt_sigaction's record: 32 bytes. */
struct sigaction {
	unsigned long sa_handler; /* SIG_DFL, SIG_IGN or the handler's address */
	unsigned long sa_flags;
	unsigned long sa_restorer;
	sigset_t sa_mask;
};
static_assert(sizeof(struct sigaction) == 32, "sigaction layout");

/* sigaltstack's record: 24 bytes. */
typedef struct sigaltstack {
	unsigned long ss_sp;
	int ss_flags;
	int __pad;
	unsigned long ss_size;
} stack_t;
static_assert(sizeof(stack_t) == 24, "stack_t layout");

typedef union sigval {
	int sival_int;
	unsigned long sival_ptr;
} sigval_t;

/* The fields after the siginfo head: which member holds depends on the signal and si_code. */
union __sifields {
	struct {
		int _pid;
		unsigned int _uid;
	} _kill;
	struct {
		int _tid;
		int _overrun;
		sigval_t _sigval;
		int _sys_private; /* kernel-only: cleared before user space sees it */
	} _timer;
	struct {
		int _pid;
		unsigned int _uid;
		sigval_t _sigval;
	} _rt;
	struct {
		int _pid;
		unsigned int _uid;
		int _status;
		long _utime;
		long _stime;
	} _sigchld;
	struct {
		unsigned long _addr;
		union {
			short _addr_lsb;
			struct {
				char _dummy_bnd[8];
				unsigned long _lower;
				unsigned long _upper;
			} _addr_bnd;
			struct {
				char _dummy_pkey[8];
				unsigned int _pkey;
			} _addr_pkey;
		};
	} _sigfault;
	struct {
		long _band;
		int _fd;
	} _sigpoll;
	struct {
		unsigned long _call_addr;
		int _syscall;
		unsigned int _arch;
	} _sigsys;
};

/* The 128-byte siginfo record. */
#define SI_MAX_SIZE 128
typedef struct siginfo {
	int si_signo;
	int si_errno;
	int si_code;
	int __pad0;
	union __sifields _sifields;
	char _pad[SI_MAX_SIZE - 16 - sizeof(union __sifields)];
} siginfo_t;
static_assert(sizeof(siginfo_t) == SI_MAX_SIZE, "siginfo layout");

#define si_pid      _sifields._kill._pid
#define si_uid      _sifields._kill._uid
#define si_tid      _sifields._timer._tid
#define si_overrun  _sifields._timer._overrun
#define si_value    _sifields._rt._sigval
#define si_int      _sifields._rt._sigval.sival_int
#define si_ptr      _sifields._rt._sigval.sival_ptr
#define si_status   _sifields._sigchld._status
#define si_utime    _sifields._sigchld._utime
#define si_stime    _sifields._sigchld._stime
#define si_addr     _sifields._sigfault._addr
#define si_addr_lsb _sifields._sigfault._addr_lsb
#define si_lower    _sifields._sigfault._addr_bnd._lower
#define si_upper    _sifields._sigfault._addr_bnd._upper
#define si_pkey     _sifields._sigfault._addr_pkey._pkey
#define si_band     _sifields._sigpoll._band
#define si_fd       _sifields._sigpoll._fd
#define si_call_addr _sifields._sigsys._call_addr
#define si_syscall  _sifields._sigsys._syscall
#define si_arch     _sifields._sigsys._arch

/* The 64-bit signal context: 256 bytes. */
struct sigcontext {
	unsigned long r8, r9, r10, r11, r12, r13, r14, r15;
	unsigned long di, si, bp, bx, dx, ax, cx, sp, ip, flags;
	unsigned short cs, gs, fs, ss;
	unsigned long err, trapno, oldmask, cr2;
	unsigned long fpstate; /* user address of the FPU area, or 0 */
	unsigned long reserved1[8];
};
static_assert(sizeof(struct sigcontext) == 256, "sigcontext layout");

struct ucontext {
	unsigned long uc_flags;
	unsigned long uc_link;
	stack_t uc_stack;
	struct sigcontext uc_mcontext;
	sigset_t uc_sigmask;
};
static_assert(sizeof(struct ucontext) == 304, "ucontext layout");
