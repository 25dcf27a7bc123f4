/*
 * The records every signal path works on: signal sets, the kernel's siginfo record, pending
 * queues and their entries, actions and the signal about to be handled.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <uapi/quarn/signal.h>

struct user_struct;

/* The kernel keeps the first 48 bytes of the user siginfo record. */
typedef struct kernel_siginfo {
	int si_signo;
	int si_errno;
	int si_code;
	int __pad0;
	union __sifields _sifields; /* the user record's, without its padding */
} kernel_siginfo_t;
#define si_sys_private _sifields._timer._sys_private
static_assert(sizeof(struct kernel_siginfo) == 48, "kernel siginfo is the user record's head");
static_assert(__builtin_offsetof(struct kernel_siginfo, si_utime) == 32 &&
	      __builtin_offsetof(struct kernel_siginfo, si_lower) == 32 &&
	      __builtin_offsetof(struct kernel_siginfo, si_pkey) == 32 &&
	      __builtin_offsetof(struct kernel_siginfo, si_addr_lsb) == 24 &&
	      __builtin_offsetof(struct kernel_siginfo, si_arch) == 28,
	      "siginfo field offsets");

/* Special values of a siginfo argument to the senders. */
#define SEND_SIG_NOINFO ((struct kernel_siginfo *)0) /* kill(): built from the sender */
#define SEND_SIG_PRIV   ((struct kernel_siginfo *)1) /* the kernel: SI_KERNEL */

/* Layouts of siginfo_layout(). */
enum siginfo_layout {
	SIL_KILL,
	SIL_TIMER,
	SIL_POLL,
	SIL_FAULT,
	SIL_FAULT_MCEERR,
	SIL_FAULT_BNDERR,
	SIL_FAULT_PKUERR,
	SIL_CHLD,
	SIL_RT,
	SIL_SYS,
};

/* A queued signal. */
struct sigqueue {
	struct list_head list; /* empty when not queued */
	int flags;
	kernel_siginfo_t info;
	struct user_struct *user; /* the user charged for the entry */
};
#define SIGQUEUE_PREALLOC 1 /* owned by a POSIX timer: never freed by dequeue or flush */

/* Signals pending for a thread or a thread group. */
struct sigpending {
	struct list_head list; /* sigqueue entries in arrival order */
	sigset_t signal;
};

/* Kernel-thread-only handler values. */
#define SIG_KTHREAD        2ul /* accept every signal */
#define SIG_KTHREAD_KERNEL 3ul /* accept only signals the kernel forces */

/* Flags the kernel adds to an action to remember the ABI that installed it. */
#define SA_X32_ABI  0x01000000u
#define SA_IA32_ABI 0x02000000u

struct k_sigaction {
	struct sigaction sa;
};

/* A signal about to be handled: the action, the record and the number. */
struct ksignal {
	struct k_sigaction ka;
	kernel_siginfo_t info;
	int sig;
};

/* --- signal sets: one 64-bit word, bit n-1 for signal n ------------------------------------ */
static inline unsigned long sigmask(int sig) { return 1UL << (sig - 1); }
static inline void sigaddset(sigset_t *set, int sig) { set->sig[0] |= sigmask(sig); }
static inline void sigdelset(sigset_t *set, int sig) { set->sig[0] &= ~sigmask(sig); }
static inline bool sigismember(const sigset_t *set, int sig) { return set->sig[0] & sigmask(sig); }
static inline void sigaddsetmask(sigset_t *set, unsigned long mask) { set->sig[0] |= mask; }
static inline void sigdelsetmask(sigset_t *set, unsigned long mask) { set->sig[0] &= ~mask; }
static inline bool sigtestsetmask(const sigset_t *set, unsigned long mask) { return set->sig[0] & mask; }
static inline void sigemptyset(sigset_t *set) { set->sig[0] = 0; }
static inline void sigfillset(sigset_t *set) { set->sig[0] = ~0UL; }
static inline void siginitset(sigset_t *set, unsigned long mask) { set->sig[0] = mask; }
static inline void siginitsetinv(sigset_t *set, unsigned long mask) { set->sig[0] = ~mask; }
static inline bool sigisemptyset(const sigset_t *set) { return set->sig[0] == 0; }
static inline bool sigequalsets(const sigset_t *a, const sigset_t *b) { return a->sig[0] == b->sig[0]; }
static inline void sigorsets(sigset_t *r, const sigset_t *a, const sigset_t *b) { r->sig[0] = a->sig[0] | b->sig[0]; }
static inline void sigandsets(sigset_t *r, const sigset_t *a, const sigset_t *b) { r->sig[0] = a->sig[0] & b->sig[0]; }
static inline void sigandnsets(sigset_t *r, const sigset_t *a, const sigset_t *b) { r->sig[0] = a->sig[0] & ~b->sig[0]; }
static inline void signotset(sigset_t *set) { set->sig[0] = ~set->sig[0]; }

static inline void init_sigpending(struct sigpending *sig)
{
	sigemptyset(&sig->signal);
	INIT_LIST_HEAD(&sig->list);
}

/* --- signal classes (standard signals only) ------------------------------------------------ */
#define SIG_KERNEL_ONLY_MASK     0x40100UL
#define SIG_KERNEL_STOP_MASK     0x3c0000UL
#define SIG_KERNEL_IGNORE_MASK   0x8430000UL
#define SIG_KERNEL_COREDUMP_MASK 0x418004fcUL
#define SYNCHRONOUS_MASK         0x400004d8UL

static inline bool valid_signal(unsigned long sig) { return sig <= _NSIG; }
static inline bool siginmask(int sig, unsigned long mask)
{
	return sig > 0 && sig < SIGRTMIN && (sigmask(sig) & mask);
}
static inline bool sig_kernel_only(int sig) { return siginmask(sig, SIG_KERNEL_ONLY_MASK); }
static inline bool sig_kernel_coredump(int sig) { return siginmask(sig, SIG_KERNEL_COREDUMP_MASK); }
static inline bool sig_kernel_ignore(int sig) { return siginmask(sig, SIG_KERNEL_IGNORE_MASK); }
static inline bool sig_kernel_stop(int sig) { return siginmask(sig, SIG_KERNEL_STOP_MASK); }
