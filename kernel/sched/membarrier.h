/* The membarrier system call's commands, registration states and its engine over the run queues. */
#pragma once
#include <quarn/types.h>
#include <quarn/atomic.h>

#define MEMBARRIER_CMD_QUERY                                0
#define MEMBARRIER_CMD_GLOBAL                               (1 << 0)
#define MEMBARRIER_CMD_SHARED                               MEMBARRIER_CMD_GLOBAL
#define MEMBARRIER_CMD_GLOBAL_EXPEDITED                     (1 << 1)
#define MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED            (1 << 2)
#define MEMBARRIER_CMD_PRIVATE_EXPEDITED                    (1 << 3)
#define MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED           (1 << 4)
#define MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE          (1 << 5)
#define MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE (1 << 6)
#define MEMBARRIER_CMD_BITMASK                              0x7f

#define MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY           0x01
#define MEMBARRIER_STATE_PRIVATE_EXPEDITED                 0x02
#define MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY            0x04
#define MEMBARRIER_STATE_GLOBAL_EXPEDITED                  0x08
#define MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE_READY 0x10
#define MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE       0x20

#define MEMBARRIER_FLAG_SYNC_CORE 0x1

struct mm_struct;
struct rq;

/*
 * What a command needs of the caller's address space: the address space the run queues' current
 * tasks are compared with, its registration state and its count of users. A caller without one
 * (state null) is never registered and cannot register.
 */
struct membarrier_target {
	struct mm_struct *mm;
	atomic_t *state;
	int users;
};

long membarrier_cmd(int cmd, unsigned int flags, struct membarrier_target *target);
long sys_membarrier(int cmd, unsigned int flags);
void membarrier_exec_mmap(struct mm_struct *mm);
/* The context switch: the run-queue copy follows the address space of the task now running. */
void membarrier_switch_mm(struct rq *rq, struct mm_struct *prev_mm, struct mm_struct *next_mm);
