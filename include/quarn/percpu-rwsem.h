/*
 * Per-CPU read-write semaphores: readers cost one per-CPU increment; a writer first moves
 * readers to the slow path (rcu_sync), then takes the rw_semaphore and waits until the sum of
 * the per-CPU reader counts is zero. Guards, for one, the CPU hot-plug lock.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/percpu.h>
#include <quarn/rwsem.h>
#include <quarn/rcu_sync.h>
#include <quarn/rcuwait.h>
#include <quarn/preempt.h>

struct percpu_rw_semaphore {
	struct rcu_sync rss;
	unsigned int *read_count; /* per-CPU */
	struct rw_semaphore rw_sem;
	struct rcuwait writer;
	int readers_block;
};

#define __DEFINE_PERCPU_RWSEM(name, is_static)                                          \
	static DEFINE_PER_CPU(unsigned int, __percpu_rwsem_rc_##name);                  \
	is_static struct percpu_rw_semaphore name = {                                   \
		.rss = __RCU_SYNC_INITIALIZER(name.rss),                                 \
		.read_count = &__percpu_rwsem_rc_##name,                                 \
		.rw_sem = __RWSEM_INITIALIZER(name.rw_sem),                              \
		.writer = __RCUWAIT_INITIALIZER(name.writer),                            \
		.readers_block = 0,                                                      \
	}
#define DEFINE_PERCPU_RWSEM(name) __DEFINE_PERCPU_RWSEM(name, )
#define DEFINE_STATIC_PERCPU_RWSEM(name) __DEFINE_PERCPU_RWSEM(name, static)

int __percpu_init_rwsem(struct percpu_rw_semaphore *sem, const char *name, struct lock_class_key *key);
#define percpu_init_rwsem(sem) __percpu_init_rwsem((sem), #sem, nullptr)
void percpu_free_rwsem(struct percpu_rw_semaphore *sem);

bool __percpu_down_read(struct percpu_rw_semaphore *sem, bool try_only);
void __percpu_up_read(struct percpu_rw_semaphore *sem);
void percpu_down_write(struct percpu_rw_semaphore *sem);
void percpu_up_write(struct percpu_rw_semaphore *sem);

static inline void percpu_down_read(struct percpu_rw_semaphore *sem)
{
	/* The increment and the check stay on one CPU: nothing below may move us. */
	preempt_disable();
	(*this_cpu_ptr(sem->read_count))++;
	if (unlikely(!rcu_sync_is_idle(&sem->rss)))
		(void)__percpu_down_read(sem, false);
	preempt_enable();
}

static inline bool percpu_down_read_trylock(struct percpu_rw_semaphore *sem)
{
	bool ret = true;
	preempt_disable();
	(*this_cpu_ptr(sem->read_count))++;
	if (unlikely(!rcu_sync_is_idle(&sem->rss)))
		ret = __percpu_down_read(sem, true);
	preempt_enable();
	return ret;
}

static inline void percpu_up_read(struct percpu_rw_semaphore *sem)
{
	preempt_disable();
	if (likely(rcu_sync_is_idle(&sem->rss)))
		(*this_cpu_ptr(sem->read_count))--;
	else
		__percpu_up_read(sem);
	preempt_enable();
}
