/*
 * Per-CPU read-write semaphores: the slow paths. Ordering: a reader's increment is followed by a
 * full barrier before it reads readers_block; the writer's store of readers_block is followed by
 * a full barrier before it sums the counters. So either the writer sees the reader's increment
 * or the reader sees the block and undoes it.
 */
#include <quarn/kernel.h>
#include <quarn/percpu-rwsem.h>
#include <quarn/percpu.h>
#include <quarn/cpumask.h>
#include <quarn/sched.h>
#include <quarn/errno.h>

int __percpu_init_rwsem(struct percpu_rw_semaphore *sem, const char *name, struct lock_class_key *key)
{
	sem->read_count = (unsigned int *)alloc_percpu(unsigned int);
	if (unlikely(!sem->read_count))
		return -ENOMEM;
	rcu_sync_init(&sem->rss);
	__init_rwsem(&sem->rw_sem, name, key);
	rcuwait_init(&sem->writer);
	sem->readers_block = 0;
	return 0;
}

void percpu_free_rwsem(struct percpu_rw_semaphore *sem)
{
	/* Harmless twice, and on a semaphore whose initialisation failed. */
	if (!sem->read_count)
		return;
	rcu_sync_dtor(&sem->rss);
	free_percpu(sem->read_count);
	sem->read_count = nullptr;
}

void __percpu_up_read(struct percpu_rw_semaphore *sem)
{
	smp_mb();
	(*this_cpu_ptr(sem->read_count))--;
	rcuwait_wake_up(&sem->writer);
}

bool __percpu_down_read(struct percpu_rw_semaphore *sem, bool try_only)
{
	smp_mb();
	if (likely(!smp_load_acquire(&sem->readers_block)))
		return true;

	/* A writer is in: take our increment back and queue behind it on the rw_semaphore. */
	__percpu_up_read(sem);
	if (try_only)
		return false;

	preempt_enable();
	__down_read(&sem->rw_sem);
	(*this_cpu_ptr(sem->read_count))++;
	__up_read(&sem->rw_sem);
	preempt_disable();
	return true;
}

static unsigned int readers_active_check(struct percpu_rw_semaphore *sem)
{
	unsigned int sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += *per_cpu_ptr(sem->read_count, cpu);
	if (sum)
		return 0;
	smp_mb();
	return 1;
}

void percpu_down_write(struct percpu_rw_semaphore *sem)
{
	/* Every reader from here on takes the slow path. */
	rcu_sync_enter(&sem->rss);
	down_write(&sem->rw_sem);
	WRITE_ONCE(sem->readers_block, 1);
	smp_mb();
	(void)rcuwait_wait_event(&sem->writer, readers_active_check(sem), TASK_UNINTERRUPTIBLE);
}

void percpu_up_write(struct percpu_rw_semaphore *sem)
{
	smp_store_release(&sem->readers_block, 0);
	up_write(&sem->rw_sem);
	/* Readers return to the fast path after a grace period. */
	rcu_sync_exit(&sem->rss);
}
