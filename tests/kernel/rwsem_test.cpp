/* Read-write and counting semaphores: count-word states through the uncontended paths. */
#include <quarn/ktest.h>
#include <quarn/rwsem.h>
#include <quarn/semaphore.h>
#include <quarn/sched.h>
#include <quarn/errno.h>
#include <quarn/percpu-rwsem.h>
#include <quarn/rcu_sync.h>

static unsigned long rw_count(struct rw_semaphore *s) { return (unsigned long)atomic_long_read(&s->count); }
static unsigned long rw_owner(struct rw_semaphore *s) { return (unsigned long)atomic_long_read(&s->owner); }

static void rwsem_uncontended_states(struct ktest *t)
{
	static DECLARE_RWSEM(sem);

	down_read(&sem);
	KEXPECT_EQ(t, rw_count(&sem), RWSEM_READER_BIAS);
	KEXPECT_EQ(t, rw_owner(&sem), (unsigned long)current | RWSEM_READER_OWNED);
	KEXPECT_TRUE(t, down_read_trylock(&sem));
	KEXPECT_EQ(t, rw_count(&sem), 2 * RWSEM_READER_BIAS);
	KEXPECT_FALSE(t, down_write_trylock(&sem));
	up_read(&sem);
	up_read(&sem);
	KEXPECT_EQ(t, rw_count(&sem), 0UL);

	down_write(&sem);
	KEXPECT_EQ(t, rw_count(&sem), RWSEM_WRITER_LOCKED);
	KEXPECT_EQ(t, rw_owner(&sem), (unsigned long)current);
	KEXPECT_FALSE(t, down_read_trylock(&sem));
	KEXPECT_FALSE(t, down_write_trylock(&sem));
	KEXPECT_EQ(t, rw_count(&sem), RWSEM_WRITER_LOCKED); /* failed trylocks leave no trace */

	/* Downgrade: one add turns the writer into a reader. */
	downgrade_write(&sem);
	KEXPECT_EQ(t, rw_count(&sem), RWSEM_READER_BIAS);
	KEXPECT_TRUE(t, rw_owner(&sem) & RWSEM_READER_OWNED);
	up_read(&sem);
	KEXPECT_EQ(t, rw_count(&sem), 0UL);

	KEXPECT_EQ(t, down_write_killable(&sem), 0);
	up_write(&sem);
	KEXPECT_EQ(t, rw_owner(&sem), 0UL);
	KEXPECT_EQ(t, down_read_killable(&sem), 0);
	KEXPECT_EQ(t, down_read_interruptible(&sem), 0);
	up_read(&sem);
	up_read(&sem);
	KEXPECT_EQ(t, rw_count(&sem), 0UL);
}

static void rwsem_handoff_blocks_readers(struct ktest *t)
{
	struct rw_semaphore sem;
	init_rwsem(&sem);
	/* A reserved semaphore refuses trylocks of both kinds. */
	atomic_long_set(&sem.count, (long)(RWSEM_FLAG_HANDOFF | RWSEM_FLAG_WAITERS));
	KEXPECT_FALSE(t, down_read_trylock(&sem));
	KEXPECT_FALSE(t, down_write_trylock(&sem));
	KEXPECT_EQ(t, rw_count(&sem), RWSEM_FLAG_HANDOFF | RWSEM_FLAG_WAITERS);
}

static void semaphore_counting(struct ktest *t)
{
	struct semaphore sem;
	sema_init(&sem, 0);
	KEXPECT_EQ(t, down_trylock(&sem), 1);
	KEXPECT_EQ(t, sem.count, 0U);
	KEXPECT_EQ(t, down_timeout(&sem, 0), -ETIME); /* no sleep at all */
	KEXPECT_EQ(t, sem.count, 0U);
	up(&sem);
	KEXPECT_EQ(t, sem.count, 1U);
	KEXPECT_EQ(t, down_trylock(&sem), 0);
	KEXPECT_EQ(t, sem.count, 0U);
	up(&sem);
	up(&sem);
	down(&sem);
	KEXPECT_EQ(t, down_interruptible(&sem), 0);
	KEXPECT_EQ(t, sem.count, 0U);
	KEXPECT_TRUE(t, list_empty(&sem.wait_list));
}

static void rcu_sync_transitions(struct ktest *t)
{
	static struct rcu_sync rs;
	rcu_sync_init(&rs);
	KEXPECT_TRUE(t, rcu_sync_is_idle(&rs));
	rcu_sync_enter(&rs); /* first writer: waits a grace period itself */
	KEXPECT_EQ(t, rs.gp_state, (int)GP_PASSED);
	rcu_sync_enter(&rs); /* second writer: already passed, no wait */
	KEXPECT_EQ(t, rs.gp_count, 2);
	rcu_sync_exit(&rs);
	KEXPECT_EQ(t, rs.gp_state, (int)GP_PASSED);
	rcu_sync_exit(&rs);
	KEXPECT_EQ(t, rs.gp_state, (int)GP_EXIT); /* readers stay slow until a grace period */
	rcu_barrier();
	KEXPECT_EQ(t, rs.gp_state, (int)GP_IDLE);

	/* A writer arriving while the exit grace period is pending waits for its callback. */
	rcu_sync_enter(&rs);
	rcu_sync_exit(&rs);
	KEXPECT_EQ(t, rs.gp_state, (int)GP_EXIT);
	rcu_sync_enter(&rs);
	KEXPECT_EQ(t, rs.gp_state, (int)GP_PASSED);
	rcu_sync_exit(&rs);
	rcu_sync_dtor(&rs);
	KEXPECT_EQ(t, rs.gp_state, (int)GP_IDLE);
}

DEFINE_STATIC_PERCPU_RWSEM(test_pcpu_rwsem);

static void percpu_rwsem_paths(struct ktest *t)
{
	struct percpu_rw_semaphore *sem = &test_pcpu_rwsem;
	percpu_down_read(sem);
	KEXPECT_EQ(t, *this_cpu_ptr(sem->read_count), 1U);
	percpu_up_read(sem);
	KEXPECT_EQ(t, *this_cpu_ptr(sem->read_count), 0U);

	percpu_down_write(sem);
	KEXPECT_EQ(t, sem->readers_block, 1);
	KEXPECT_FALSE(t, percpu_down_read_trylock(sem));
	KEXPECT_EQ(t, *this_cpu_ptr(sem->read_count), 0U); /* the failed reader took its count back */
	percpu_up_write(sem);
	KEXPECT_EQ(t, sem->readers_block, 0);
	KEXPECT_FALSE(t, rcu_sync_is_idle(&sem->rss)); /* slow path until a grace period passes */
	KEXPECT_TRUE(t, percpu_down_read_trylock(sem));
	percpu_up_read(sem);
	rcu_barrier();
	KEXPECT_TRUE(t, rcu_sync_is_idle(&sem->rss));

	struct percpu_rw_semaphore dyn;
	KASSERT_EQ(t, percpu_init_rwsem(&dyn), 0);
	percpu_down_read(&dyn);
	percpu_up_read(&dyn);
	percpu_free_rwsem(&dyn);
	percpu_free_rwsem(&dyn); /* harmless twice */
	KEXPECT_TRUE(t, dyn.read_count == nullptr);
}

KTEST_SUITE(rwsem, KTEST_CASE(rcu_sync_transitions), KTEST_CASE(percpu_rwsem_paths), KTEST_CASE(rwsem_uncontended_states), KTEST_CASE(rwsem_handoff_blocks_readers),
	    KTEST_CASE(semaphore_counting));
