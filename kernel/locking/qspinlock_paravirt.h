/*
 * The paravirtual queued spin lock's view of a queue node and its lock hash table, shared with
 * the hypervisor guest code that installs it.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/spinlock.h>
#include "mcs_spinlock.h"

enum vcpu_state : u8 {
	vcpu_running = 0,
	vcpu_halted = 1, /* used only in pv_wait_node */
	vcpu_hashed = 2, /* = pv_hash'ed + vcpu_halted */
};

/* A queue node as the paravirtual lock sees it: the CPU that owns it and whether it halted. */
struct pv_node {
	struct mcs_spinlock mcs;
	int cpu;
	u8 state;
};

struct pv_hash_entry {
	struct qspinlock *lock; /* null: free */
	struct pv_node *node;
};

extern struct pv_hash_entry *pv_lock_hash;
extern unsigned int pv_lock_hash_bits;

void __pv_init_lock_hash(void);
struct pv_hash_entry *pv_hash(struct qspinlock *lock, struct pv_node *node);
void __pv_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val);
extern "C" void __pv_queued_spin_unlock(struct qspinlock *lock);
extern "C" void __pv_queued_spin_unlock_slowpath(struct qspinlock *lock, u8 locked);
/* The register-preserving release installed in pv_ops.lock.queued_spin_unlock. */
extern "C" void __raw_callee_save___pv_queued_spin_unlock(struct qspinlock *lock);
