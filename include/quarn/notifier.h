/*
 * Notifier chains: priority-ordered lists of callbacks that one subsystem calls to tell others
 * about an event. Atomic chains may be called from any context, blocking chains where sleeping
 * is allowed, raw chains leave all locking to the caller, SRCU chains give sleeping callbacks a
 * cheap read side.
 *
 * Blocking chains are guarded by a read-write semaphore (walkers share it, writers exclude
 * them); SRCU chains by a mutex for writers and an SRCU domain that removal waits on. Both
 * sleep, so a walker's callback may sleep without starving a writer on its CPU.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/spinlock.h>
#include <quarn/errno.h>
#include <quarn/rwsem.h>
#include <quarn/mutex.h>
#include <quarn/srcu.h>

struct notifier_block;
typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action, void *data);

struct notifier_block {
	notifier_fn_t notifier_call;
	struct notifier_block *next;
	int priority; /* larger runs earlier */
};

struct atomic_notifier_head {
	spinlock_t lock;
	struct notifier_block *head;
};

struct blocking_notifier_head {
	struct rw_semaphore rwsem;
	struct notifier_block *head;
};

struct raw_notifier_head {
	struct notifier_block *head;
};

struct srcu_notifier_head {
	struct mutex mutex;
	struct srcu_struct srcu;
	struct notifier_block *head;
};

#define ATOMIC_NOTIFIER_INIT(name) { __SPIN_LOCK_UNLOCKED(name.lock), nullptr }
#define BLOCKING_NOTIFIER_INIT(name) { __RWSEM_INITIALIZER((name).rwsem), nullptr }
#define RAW_NOTIFIER_INIT(name) { nullptr }

#define ATOMIC_NOTIFIER_HEAD(name) struct atomic_notifier_head name = ATOMIC_NOTIFIER_INIT(name)
#define BLOCKING_NOTIFIER_HEAD(name) struct blocking_notifier_head name = BLOCKING_NOTIFIER_INIT(name)
#define RAW_NOTIFIER_HEAD(name) struct raw_notifier_head name = RAW_NOTIFIER_INIT(name)

static inline void ATOMIC_INIT_NOTIFIER_HEAD(struct atomic_notifier_head *nh)
{
	spin_lock_init(&nh->lock);
	nh->head = nullptr;
}
static inline void BLOCKING_INIT_NOTIFIER_HEAD(struct blocking_notifier_head *nh)
{
	init_rwsem(&nh->rwsem);
	nh->head = nullptr;
}
static inline void RAW_INIT_NOTIFIER_HEAD(struct raw_notifier_head *nh) { nh->head = nullptr; }

/* Callback results: bit 15 stops the walk. */
#define NOTIFY_DONE      0x0000 /* no interest */
#define NOTIFY_OK        0x0001 /* handled, go on */
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD       (NOTIFY_STOP_MASK | 0x0002) /* veto */
#define NOTIFY_STOP      (NOTIFY_OK | NOTIFY_STOP_MASK)

/* An error number travels through a chain as NOTIFY_STOP_MASK | (1 - err); 0 becomes NOTIFY_OK. */
static inline int notifier_from_errno(int err)
{
	if (err)
		return NOTIFY_STOP_MASK | (NOTIFY_OK - err);
	return NOTIFY_OK;
}

static inline int notifier_to_errno(int ret)
{
	ret &= ~NOTIFY_STOP_MASK;
	return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

/* Priorities used by callers that must run before or after the rest. */
#define RESTART_HANDLER_DEFAULT_PRIORITY 128

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb);
int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *nb);
int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_cond_register(struct blocking_notifier_head *nh,
					  struct notifier_block *nb);

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb);
int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *nb);
int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *nb);

/* Walks: nr_to_call -1 means no limit; nr_calls, when given, counts the callbacks that ran. */
int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v);
int __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v,
				 int nr_to_call, int *nr_calls);
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v);
int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v,
				   int nr_to_call, int *nr_calls);
int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v);
int __raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v,
			      int nr_to_call, int *nr_calls);
int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v);
int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v,
			       int nr_to_call, int *nr_calls);

void srcu_init_notifier_head(struct srcu_notifier_head *nh);

/* The die chain: trap handlers report fatal and debug events to debuggers and probes. */
struct pt_regs;

struct die_args {
	struct pt_regs *regs;
	const char *str;
	long err;
	int trapnr;
	int signr;
};

enum die_val {
	DIE_OOPS = 1,
	DIE_INT3,
	DIE_DEBUG,
	DIE_PANIC,
	DIE_NMI,
	DIE_DIE,
	DIE_KERNELDEBUG,
	DIE_TRAP,
	DIE_GPF,
	DIE_CALL,
	DIE_PAGE_FAULT,
	DIE_NMIUNKNOWN,
};

int register_die_notifier(struct notifier_block *nb);
int unregister_die_notifier(struct notifier_block *nb);
int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap, int sig);
