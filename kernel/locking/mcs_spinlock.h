/* The queue nodes of the queued spin lock: four per CPU, one per nesting context. */
#pragma once
#include <quarn/types.h>
#include <quarn/percpu.h>
#include <asm/paravirt.h>

struct mcs_spinlock {
	struct mcs_spinlock *next; /* successor, set by the successor itself */
	int locked;                /* 1 once this node is the queue head */
	int count;                 /* node 0 only: nodes of this CPU in use */
};

/* Task, soft-interrupt, hard-interrupt and NMI contexts may each queue once. */
struct qnode {
	struct mcs_spinlock mcs;
	long reserved[2]; /* the paravirtual lock's cpu and state */
};

static constexpr int MAX_NODES = 4;
DECLARE_PER_CPU(struct qnode[MAX_NODES], qnodes);

extern bool virt_spin_lock_key;
