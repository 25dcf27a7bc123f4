/*
 * Read-write semaphores: sleeping locks held by many readers or one writer. The count word
 * carries the writer bit, the waiters and hand-off bits and the reader count (units of 0x100);
 * the owner word names the writer, or for readers the last one in (a hint only).
 */
#pragma once
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/osq_lock.h>

struct task_struct;
struct lock_class_key;

struct rw_semaphore {
	atomic_long_t count;
	atomic_long_t owner;
	struct optimistic_spin_queue osq;
	raw_spinlock_t wait_lock;
	struct list_head wait_list;
};

#define RWSEM_WRITER_LOCKED   (1UL << 0)
#define RWSEM_FLAG_WAITERS    (1UL << 1)
#define RWSEM_FLAG_HANDOFF    (1UL << 2)
#define RWSEM_FLAG_READFAIL   (1UL << 63)
#define RWSEM_READER_SHIFT    8
#define RWSEM_READER_BIAS     (1UL << RWSEM_READER_SHIFT)
#define RWSEM_READER_MASK     (~(RWSEM_READER_BIAS - 1))
#define RWSEM_WRITER_MASK     RWSEM_WRITER_LOCKED
#define RWSEM_LOCK_MASK       (RWSEM_WRITER_MASK | RWSEM_READER_MASK)
#define RWSEM_READ_FAILED_MASK (RWSEM_WRITER_MASK | RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF | RWSEM_FLAG_READFAIL)

#define RWSEM_READER_OWNED     (1UL << 0)
#define RWSEM_RD_NONSPINNABLE  (1UL << 1)
#define RWSEM_WR_NONSPINNABLE  (1UL << 2)
#define RWSEM_NONSPINNABLE     (RWSEM_RD_NONSPINNABLE | RWSEM_WR_NONSPINNABLE)
#define RWSEM_OWNER_FLAGS_MASK (RWSEM_READER_OWNED | RWSEM_NONSPINNABLE)

#define __RWSEM_INITIALIZER(name)                                                       \
	{ .count = { 0 }, .owner = { 0 }, .osq = OSQ_LOCK_UNLOCKED,                     \
	  .wait_lock = __RAW_SPIN_LOCK_UNLOCKED(name.wait_lock),                        \
	  .wait_list = LIST_HEAD_INIT((name).wait_list) }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key);
#define init_rwsem(sem) __init_rwsem((sem), #sem, nullptr)

static inline bool rwsem_is_locked(struct rw_semaphore *sem)
{
	return atomic_long_read(&sem->count) != 0;
}

void down_read(struct rw_semaphore *sem);
[[nodiscard]] int down_read_interruptible(struct rw_semaphore *sem);
[[nodiscard]] int down_read_killable(struct rw_semaphore *sem);
[[nodiscard]] int down_read_trylock(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
[[nodiscard]] int down_write_killable(struct rw_semaphore *sem);
[[nodiscard]] int down_write_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
void downgrade_write(struct rw_semaphore *sem);

/* The read side without the rescheduling point, for the per-CPU read-write semaphores. */
void __down_read(struct rw_semaphore *sem);
void __up_read(struct rw_semaphore *sem);
