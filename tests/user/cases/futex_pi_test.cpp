/*
 * Shared futexes keyed by what backs the page: two processes that map one memory file at
 * different addresses, or share an anonymous shared mapping, meet on the same word. And
 * priority-inheritance futexes: the word's states, hand-over between owners, errors, and an
 * owner that dies holding the lock.
 */
#include "../rt/rt.h"
#include <quarn/futex.h>
#include <quarn/mman.h>
#include <quarn/wait.h>

#define FUTEX_LOCK_PI_PRIVATE (FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG)
#define FUTEX_UNLOCK_PI_PRIVATE (FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG)
#define FUTEX_TRYLOCK_PI_PRIVATE (FUTEX_TRYLOCK_PI | FUTEX_PRIVATE_FLAG)
#define FUTEX_WAIT_REQUEUE_PI_PRIVATE (FUTEX_WAIT_REQUEUE_PI | FUTEX_PRIVATE_FLAG)

namespace {

long futex(volatile uint32_t *uaddr, int op, uint32_t val, long timeout = 0)
{
	return rt_syscall(__NR_futex, (long)uaddr, op, val, timeout, 0, 0);
}

void *map(long fd, int flags)
{
	return (void *)rt_syscall(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE, flags, fd, 0);
}

/* The parent sleeps on word (as it maps it); the child wakes it through its own mapping of the
 * same memory, retrying until the wake finds the sleeper. */
void meet(volatile uint32_t *word, volatile uint32_t *(*child_view)(void *), void *arg)
{
	*word = 0;
	long pid = rt_fork();
	if (pid == 0) {
		volatile uint32_t *w = child_view(arg);
		if (!w)
			rt_exit(2);
		while (futex(w, FUTEX_WAKE, 1) != 1)
			rt_syscall(__NR_sched_yield);
		rt_exit(0);
	}
	UCHECK(pid > 0);
	UCHECK_EQ(futex(word, FUTEX_WAIT, 0), 0);
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status, 0);
}

volatile uint32_t *remap_memfd(void *arg)
{
	long fd = (long)arg;
	/* A second mapping: another address in another address space, the same page. */
	void *m = map(fd, MAP_SHARED);
	if ((long)m < 0 && (long)m > -4096)
		return nullptr;
	return (volatile uint32_t *)((char *)m + 64);
}

volatile uint32_t *same_address(void *arg) { return (volatile uint32_t *)arg; }

} // namespace

UCASE(futex_shared, memfd_mapped_twice)
{
	long fd = rt_syscall(__NR_memfd_create, (long)"futex", 0);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_syscall(__NR_ftruncate, fd, 4096), 0);
	/* A throw-away mapping first, so the child's second mapping lands elsewhere. */
	void *pad = map(fd, MAP_SHARED);
	void *m = map(fd, MAP_SHARED);
	UCHECK((unsigned long)m < (unsigned long)-4096 && m != pad);
	meet((volatile uint32_t *)((char *)m + 64), remap_memfd, (void *)fd);
	rt_close((int)fd);
}

UCASE(futex_shared, shared_anonymous_mapping)
{
	void *m = map(-1, MAP_SHARED | MAP_ANONYMOUS);
	UCHECK((unsigned long)m < (unsigned long)-4096);
	meet((volatile uint32_t *)m, same_address, m);
}

UCASE(futex_shared, key_errors)
{
	static uint32_t word;
	/* Misaligned, kernel and unmapped words. */
	UCHECK_EQ(futex((uint32_t *)((char *)&word + 1), FUTEX_WAKE, 1), -EINVAL);
	UCHECK_EQ(futex((uint32_t *)0xffff800000000000ul, FUTEX_WAKE, 1), -EFAULT);
	UCHECK_EQ(futex((uint32_t *)0x1000, FUTEX_WAKE, 1), -EFAULT);
	/* A value that differs does not sleep. */
	word = 5;
	UCHECK_EQ(futex(&word, FUTEX_WAIT, 4), -EAGAIN);
	/* A read-only private page: a shared wake needs the page writable, a private one does not. */
	void *ro = (void *)rt_syscall(__NR_mmap, 0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UCHECK((unsigned long)ro < (unsigned long)-4096);
	UCHECK_EQ(futex((uint32_t *)ro, FUTEX_WAKE_PRIVATE, 1), 0);
	UCHECK_EQ(futex((uint32_t *)ro, FUTEX_WAKE, 1), -EFAULT);
}

namespace {

struct pi_lock_area {
	struct robust_list_head head;
	struct robust_list entry;
	uint32_t word; /* the lock, at entry + 8 */
	uint32_t pad;
};

pi_lock_area *shared_area()
{
	void *m = map(-1, MAP_SHARED | MAP_ANONYMOUS);
	UCHECK((unsigned long)m < (unsigned long)-4096);
	return (pi_lock_area *)m;
}

uint32_t gettid() { return (uint32_t)rt_syscall(__NR_gettid); }

/* A child that takes the lock, tells the parent, waits until the parent waits in the kernel,
 * then unlocks (or dies holding it, with the lock on its robust list). */
long locked_child(pi_lock_area *a, int fds[2], bool die)
{
	long pid = rt_fork();
	if (pid == 0) {
		if (die) {
			a->head.list.next = (struct robust_list *)((unsigned long)&a->entry | 1);
			a->head.futex_offset = (long)offsetof(pi_lock_area, word) - (long)offsetof(pi_lock_area, entry);
			a->head.list_op_pending = nullptr;
			a->entry.next = &a->head.list;
			if (rt_syscall(__NR_set_robust_list, (long)&a->head, sizeof(a->head)))
				rt_exit(10);
		}
		if (futex(&a->word, FUTEX_LOCK_PI, 0) != 0)
			rt_exit(11);
		char c = 'l';
		rt_write(fds[1], &c, 1);
		while (!(__atomic_load_n(&a->word, __ATOMIC_SEQ_CST) & FUTEX_WAITERS))
			rt_syscall(__NR_sched_yield);
		if (die)
			rt_exit(0);
		rt_exit(futex(&a->word, FUTEX_UNLOCK_PI, 0) == 0 ? 0 : 12);
	}
	UCHECK(pid > 0);
	char c;
	UCHECK_EQ(rt_read(fds[0], &c, 1), 1);
	return pid;
}

} // namespace

UCASE(futex_pi, uncontended_and_errors)
{
	static uint32_t word;
	uint32_t tid = gettid();
	word = 0;
	/* A free word is taken in user-visible state only: our TID, no waiters bit. */
	UCHECK_EQ(futex(&word, FUTEX_LOCK_PI_PRIVATE, 0), 0);
	UCHECK_EQ(word, tid);
	UCHECK_EQ(futex(&word, FUTEX_LOCK_PI_PRIVATE, 0), -EDEADLK);
	UCHECK_EQ(futex(&word, FUTEX_TRYLOCK_PI_PRIVATE, 0), -EDEADLK);
	UCHECK_EQ(futex(&word, FUTEX_UNLOCK_PI_PRIVATE, 0), 0);
	UCHECK_EQ(word, 0u);
	/* Not ours to unlock. */
	UCHECK_EQ(futex(&word, FUTEX_UNLOCK_PI_PRIVATE, 0), -EPERM);
	word = tid + 1000000;
	UCHECK_EQ(futex(&word, FUTEX_UNLOCK_PI_PRIVATE, 0), -EPERM);
	/* An owner that does not exist, and one that is a kernel thread. */
	word = 0x3ffffff0;
	UCHECK_EQ(futex(&word, FUTEX_LOCK_PI_PRIVATE, 0), -ESRCH);
	word = 2;
	UCHECK_EQ(futex(&word, FUTEX_LOCK_PI_PRIVATE, 0), -EPERM);
	/* A dead owner's free word: taken, keeping the died bit. */
	word = FUTEX_OWNER_DIED;
	UCHECK_EQ(futex(&word, FUTEX_LOCK_PI_PRIVATE, 0), 0);
	UCHECK_EQ(word, FUTEX_OWNER_DIED | tid);
	word = tid;
	UCHECK_EQ(futex(&word, FUTEX_UNLOCK_PI_PRIVATE, 0), 0);
	/* Bad addresses. */
	UCHECK_EQ(futex((uint32_t *)0x1000, FUTEX_LOCK_PI_PRIVATE, 0), -EFAULT);
	UCHECK_EQ(futex((uint32_t *)((char *)&word + 2), FUTEX_LOCK_PI_PRIVATE, 0), -EINVAL);
	/* A condition word that no longer holds the expected value returns at once. */
	UCHECK_EQ(futex(&word, FUTEX_WAIT_REQUEUE_PI_PRIVATE, 1), -EAGAIN);
}

UCASE(futex_pi, contended_handover)
{
	pi_lock_area *a = shared_area();
	int fds[2];
	UCHECK_EQ(rt_syscall(__NR_pipe, (long)fds), 0);
	long pid = locked_child(a, fds, false);
	/*
	 * The child holds it: a try fails without blocking. It leaves the waiters bit behind,
	 * on which the child may unlock at once: the lock below then finds it free.
	 */
	UCHECK_EQ(futex(&a->word, FUTEX_TRYLOCK_PI, 0), -EAGAIN);
	/* Now wait for it: the child's unlock hands it to us. */
	UCHECK_EQ(futex(&a->word, FUTEX_LOCK_PI, 0), 0);
	UCHECK_EQ(a->word & FUTEX_TID_MASK, gettid());
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status, 0);
	UCHECK_EQ(futex(&a->word, FUTEX_UNLOCK_PI, 0), 0);
	UCHECK_EQ(a->word, 0u);
}

UCASE(futex_pi, owner_dies_holding_lock)
{
	pi_lock_area *a = shared_area();
	int fds[2];
	UCHECK_EQ(rt_syscall(__NR_pipe, (long)fds), 0);
	long pid = locked_child(a, fds, true);
	/* The owner exits while we wait: we get the lock, marked as left by a dead owner. */
	UCHECK_EQ(futex(&a->word, FUTEX_LOCK_PI, 0), 0);
	UCHECK_EQ(a->word & FUTEX_TID_MASK, gettid());
	UCHECK(a->word & FUTEX_OWNER_DIED);
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status, 0);
	UCHECK_EQ(futex(&a->word, FUTEX_UNLOCK_PI, 0), 0);
}
