/*
 * userfaultfd: the handshake and registration with their refusals, missing faults of private and
 * shared memory resolved by another thread (copy and zero page), SIGBUS mode, fork giving the
 * child ordinary memory, and closing the descriptor releasing waiters.
 */
#include "../rt/rt.h"
#include <quarn/mman.h>
#include <quarn/sched.h>
#include <quarn/futex.h>
#include <quarn/userfaultfd.h>

static const unsigned long PAGE = 4096;

static long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
	return rt_syscall(nr, a, b, c, d, e);
}
static long map(unsigned long len, unsigned long flags, unsigned long prot = PROT_READ | PROT_WRITE)
{
	return rt_syscall(__NR_mmap, 0, (long)len, (long)prot, (long)flags, -1, 0);
}

static int uffd_open(unsigned long features = 0, int flags = O_CLOEXEC | O_NONBLOCK)
{
	long fd = sys(__NR_userfaultfd, flags);
	UCHECK(fd >= 0);
	struct uffdio_api api = { UFFD_API, features, 0 };
	UCHECK_EQ(sys(__NR_ioctl, fd, UFFDIO_API, (long)&api), 0);
	UCHECK_EQ(api.features, UFFD_API_FEATURES);
	UCHECK_EQ(api.ioctls, UFFD_API_IOCTLS);
	return (int)fd;
}
static long uffd_register(int fd, unsigned long start, unsigned long len, unsigned long long *ioctls = nullptr)
{
	struct uffdio_register reg = { { start, len }, UFFDIO_REGISTER_MODE_MISSING, 0 };
	long r = sys(__NR_ioctl, fd, UFFDIO_REGISTER, (long)&reg);
	if (ioctls)
		*ioctls = reg.ioctls;
	return r;
}

/* A thread sharing the address space; join waits for its tid word to clear. */
struct thread {
	char stack[16384] __attribute__((aligned(16)));
	int tid;
};
static long start_thread(struct thread *t, int (*fn)(void *), void *arg)
{
	unsigned long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
			      CLONE_SYSVSEM | CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID;
	t->tid = -1;
	register long r10 asm("r10") = (long)&t->tid;
	register long r8 asm("r8") = 0;
	register long r9 asm("r9") = (long)fn;
	register long r12 asm("r12") = (long)arg;
	long ret;
	asm volatile("syscall\n\t"
		     "testq %%rax, %%rax\n\t"
		     "jnz 1f\n\t"
		     "xorl %%ebp, %%ebp\n\t"
		     "movq %%r12, %%rdi\n\t"
		     "callq *%%r9\n\t"
		     "movl %%eax, %%edi\n\t"
		     "movl $60, %%eax\n\t"
		     "syscall\n\t"
		     "ud2\n"
		     "1:"
		     : "=a"(ret)
		     : "a"((long)__NR_clone), "D"(flags), "S"(t->stack + sizeof(t->stack)), "d"(0L),
		       "r"(r10), "r"(r8), "r"(r9), "r"(r12)
		     : "rcx", "r11", "memory");
	return ret;
}
static void join_thread(struct thread *t)
{
	for (;;) {
		int v = __atomic_load_n(&t->tid, __ATOMIC_ACQUIRE);
		if (v == 0)
			return;
		sys(__NR_futex, (long)&t->tid, FUTEX_WAIT, v, 0, 0);
	}
}

/* Blocks in poll until the descriptor has a message, then reads exactly one. */
static void read_msg(int fd, struct uffd_msg *msg)
{
	for (;;) {
		long r = sys(__NR_read, fd, (long)msg, sizeof(*msg));
		if (r == (long)sizeof(*msg))
			return;
		UCHECK_EQ(r, -EAGAIN);
		struct {
			int fd;
			short events, revents;
		} p = { fd, 1, 0 };
		long pr = sys(__NR_poll, (long)&p, 1, -1);
		UCHECK(pr == 1 || pr == -EINTR);
	}
}

UCASE(uffd, handshake_and_registration_refusals)
{
	UCHECK_EQ(sys(__NR_userfaultfd, 1), -EINVAL);
	long fd = sys(__NR_userfaultfd, O_CLOEXEC | O_NONBLOCK);
	UCHECK(fd >= 0);
	char buf[64];
	/* Nothing works before the handshake. */
	UCHECK_EQ(sys(__NR_read, fd, (long)buf, sizeof(buf)), -EINVAL);
	struct uffdio_range range = { 0x100000, PAGE };
	UCHECK_EQ(sys(__NR_ioctl, fd, UFFDIO_WAKE, (long)&range), -EINVAL);
	struct uffdio_api api = { 0xAB, 0, 0 };
	UCHECK_EQ(sys(__NR_ioctl, fd, UFFDIO_API, (long)&api), -EINVAL);
	UCHECK_EQ(api.features, 0);
	api = { UFFD_API, 1, 0 };
	UCHECK_EQ(sys(__NR_ioctl, fd, UFFDIO_API, (long)&api), -EINVAL);
	api = { UFFD_API, 0, 0 };
	UCHECK_EQ(sys(__NR_ioctl, fd, UFFDIO_API, (long)&api), 0);
	UCHECK_EQ(sys(__NR_ioctl, fd, UFFDIO_API, (long)&api), -EINVAL); /* only once */

	long a = map(4 * PAGE, MAP_PRIVATE | MAP_ANONYMOUS);
	UCHECK(a > 0);
	unsigned long addr = (unsigned long)a;
	struct {
		unsigned long start, len, mode;
		long ret;
	} rows[] = {
		{ addr + 1, PAGE, UFFDIO_REGISTER_MODE_MISSING, -EINVAL },
		{ addr, PAGE + 1, UFFDIO_REGISTER_MODE_MISSING, -EINVAL },
		{ addr, 0, UFFDIO_REGISTER_MODE_MISSING, -EINVAL },
		{ addr, PAGE, 0, -EINVAL },
		{ addr, PAGE, 4, -EINVAL },
		{ addr, PAGE, UFFDIO_REGISTER_MODE_WP, -EINVAL },
		{ 0x7ffffffff000UL, 2 * PAGE, UFFDIO_REGISTER_MODE_MISSING, -EINVAL },
		{ 0, PAGE, UFFDIO_REGISTER_MODE_MISSING, -EINVAL },
	};
	for (auto &r : rows) {
		struct uffdio_register reg = { { r.start, r.len }, r.mode, 0 };
		UCHECK_EQ(sys(__NR_ioctl, fd, UFFDIO_REGISTER, (long)&reg), r.ret);
	}
	unsigned long long ioctls = 0;
	UCHECK_EQ(uffd_register((int)fd, addr, 4 * PAGE, &ioctls), 0);
	UCHECK_EQ(ioctls, UFFD_API_RANGE_IOCTLS);
	UCHECK_EQ(uffd_register((int)fd, addr, 4 * PAGE), 0); /* again: nothing changes */
	/* Another descriptor may not take the range. */
	int fd2 = uffd_open();
	UCHECK_EQ(uffd_register(fd2, addr, PAGE), -EBUSY);

	/* Reads: a short buffer, and nothing queued on a non-blocking descriptor. */
	UCHECK_EQ(sys(__NR_read, fd, (long)buf, 31), -EINVAL);
	UCHECK_EQ(sys(__NR_read, fd, (long)buf, sizeof(buf)), -EAGAIN);
	/* Fills: a copy whose source wraps, an unknown mode, a range not registered. */
	struct uffdio_copy copy = { addr, ~0ul - 16, PAGE, 0, 0 };
	UCHECK_EQ(sys(__NR_ioctl, fd, UFFDIO_COPY, (long)&copy), -EINVAL);
	copy = { addr, (unsigned long)buf, PAGE, 2, 0 };
	UCHECK_EQ(sys(__NR_ioctl, fd, UFFDIO_COPY, (long)&copy), -EINVAL);
	long other = map(PAGE, MAP_PRIVATE | MAP_ANONYMOUS);
	UCHECK(other > 0);
	struct uffdio_zeropage zp = { { (unsigned long)other, PAGE }, 0, 0 };
	UCHECK_EQ(sys(__NR_ioctl, fd, UFFDIO_ZEROPAGE, (long)&zp), -ENOENT);
	UCHECK_EQ(zp.zeropage, -ENOENT);

	struct uffdio_range un = { addr, 4 * PAGE };
	UCHECK_EQ(sys(__NR_ioctl, fd, UFFDIO_UNREGISTER, (long)&un), 0);
	UCHECK_EQ(uffd_register(fd2, addr, PAGE), 0); /* free again */
	sys(__NR_close, fd);
	sys(__NR_close, fd2);
}

struct toucher {
	unsigned long addr;
	int pages;
	bool write;
	unsigned long sum;
};
static int touch_fn(void *p)
{
	struct toucher *t = (struct toucher *)p;
	unsigned long sum = 0;
	for (int i = 0; i < t->pages; i++) {
		volatile unsigned char *c = (volatile unsigned char *)(t->addr + (unsigned long)i * PAGE);
		if (t->write)
			*c = 0x55; /* a store alone: the fault is a write fault */
		sum += *c + c[PAGE - 1];
	}
	t->sum = sum;
	return 0;
}

/*
 * A thread touches registered pages one after another; each touch waits until this thread,
 * the monitor, reads the fault and fills the page. Private and shared memory alike.
 */
static void serve_faults(unsigned long map_flags, bool write)
{
	const int n = 4;
	int fd = uffd_open();
	long a = map(n * PAGE, map_flags);
	UCHECK(a > 0);
	unsigned long addr = (unsigned long)a;
	UCHECK_EQ(uffd_register(fd, addr, n * PAGE), 0);

	static struct thread th;
	static struct toucher t;
	t = { addr, n, write, 0 };
	UCHECK(start_thread(&th, touch_fn, &t) > 0);

	static unsigned char src[PAGE] __attribute__((aligned(4096)));
	unsigned long expect = 0;
	for (int i = 0; i < n; i++) {
		struct uffd_msg msg;
		read_msg(fd, &msg);
		UCHECK_EQ(msg.event, UFFD_EVENT_PAGEFAULT);
		UCHECK_EQ(msg.arg.pagefault.address, addr + (unsigned long)i * PAGE);
		UCHECK_EQ(msg.arg.pagefault.flags & UFFD_PAGEFAULT_FLAG_WRITE,
			  write ? UFFD_PAGEFAULT_FLAG_WRITE : 0);
		if (i == 2) {
			/* The zero page (a shared mapping gets a zeroed page of its own). */
			struct uffdio_zeropage zp = { { msg.arg.pagefault.address, PAGE }, 0, 0 };
			UCHECK_EQ(sys(__NR_ioctl, fd, UFFDIO_ZEROPAGE, (long)&zp), 0);
			UCHECK_EQ(zp.zeropage, (long)PAGE);
			expect += write ? 0x55 : 0;
			continue;
		}
		for (unsigned long k = 0; k < PAGE; k++)
			src[k] = (unsigned char)(i * 7 + 1);
		struct uffdio_copy copy = { msg.arg.pagefault.address, (unsigned long)src, PAGE, 0, 0 };
		UCHECK_EQ(sys(__NR_ioctl, fd, UFFDIO_COPY, (long)&copy), 0);
		UCHECK_EQ(copy.copy, (long)PAGE);
		/* A page already there is never overwritten. */
		UCHECK_EQ(sys(__NR_ioctl, fd, UFFDIO_COPY, (long)&copy), -EEXIST);
		UCHECK_EQ(copy.copy, -EEXIST);
		unsigned int v = (unsigned int)(i * 7 + 1);
		expect += write ? 0x55 + v : 2 * v;
	}
	join_thread(&th);
	UCHECK_EQ(t.sum, expect);
	UCHECK_EQ(*(volatile unsigned char *)(addr + 3 * PAGE + 5), (unsigned char)22);
	sys(__NR_close, fd);
	rt_syscall(__NR_munmap, a, (long)(n * PAGE));
}

UCASE(uffd, missing_faults_private_served_by_copy)
{
	serve_faults(MAP_PRIVATE | MAP_ANONYMOUS, false);
	serve_faults(MAP_PRIVATE | MAP_ANONYMOUS, true);
}

UCASE(uffd, missing_faults_shared_memory)
{
	serve_faults(MAP_SHARED | MAP_ANONYMOUS, true);
}

/* A fill that runs into a present page stops there and reports what it filled. */
UCASE(uffd, partial_copy_and_wake)
{
	int fd = uffd_open();
	long a = map(4 * PAGE, MAP_PRIVATE | MAP_ANONYMOUS);
	UCHECK(a > 0);
	unsigned long addr = (unsigned long)a;
	*(volatile char *)(addr + 2 * PAGE) = 9; /* present before registration */
	UCHECK_EQ(uffd_register(fd, addr, 4 * PAGE), 0);
	static char src[4 * PAGE];
	memset(src, 'q', sizeof(src));
	struct uffdio_copy copy = { addr, (unsigned long)src, 4 * PAGE, UFFDIO_COPY_MODE_DONTWAKE, 0 };
	UCHECK_EQ(sys(__NR_ioctl, fd, UFFDIO_COPY, (long)&copy), -EAGAIN);
	UCHECK_EQ(copy.copy, (long)(2 * PAGE));
	UCHECK_EQ(*(volatile char *)(addr + PAGE), 'q');
	UCHECK_EQ(*(volatile char *)(addr + 2 * PAGE), 9);
	/* An unreadable source. */
	copy = { addr + 3 * PAGE, 0x1000, PAGE, 0, 0 };
	UCHECK_EQ(sys(__NR_ioctl, fd, UFFDIO_COPY, (long)&copy), -EFAULT);
	struct uffdio_range r = { addr, 0 };
	UCHECK_EQ(sys(__NR_ioctl, fd, UFFDIO_WAKE, (long)&r), -EINVAL); /* length 0 */
	r.len = 4 * PAGE;
	UCHECK_EQ(sys(__NR_ioctl, fd, UFFDIO_WAKE, (long)&r), 0);
	sys(__NR_close, fd);
}

/* SIGBUS mode fails the access at once; a forked child's memory is not registered. */
UCASE(uffd, sigbus_mode_and_fork)
{
	int fd = uffd_open(UFFD_FEATURE_SIGBUS);
	long a = map(PAGE, MAP_PRIVATE | MAP_ANONYMOUS);
	UCHECK(a > 0);
	UCHECK_EQ(uffd_register(fd, (unsigned long)a, PAGE), 0);
	long pid = rt_fork();
	if (pid == 0)
		rt_exit(*(volatile char *)a == 0 ? 0 : 1); /* served normally in the child */
	UCHECK(pid > 0);
	int status = -1;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status, 0);

	pid = rt_fork();
	if (pid == 0) {
		/* A descriptor of the child's own, in SIGBUS mode. */
		int cfd = uffd_open(UFFD_FEATURE_SIGBUS);
		long b = map(PAGE, MAP_PRIVATE | MAP_ANONYMOUS);
		if (uffd_register(cfd, (unsigned long)b, PAGE) != 0)
			rt_exit(4);
		(void)*(volatile char *)b;
		rt_exit(5);
	}
	UCHECK(pid > 0);
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status & 0x7f, 7); /* SIGBUS */
	sys(__NR_close, fd);
}

/* Closing the descriptor wakes a waiting fault, which is then served normally. */
static int close_fn(void *p)
{
	sys(__NR_close, *(int *)p);
	return 0;
}
UCASE(uffd, close_releases_waiters)
{
	static int fd;
	fd = uffd_open();
	long a = map(PAGE, MAP_PRIVATE | MAP_ANONYMOUS);
	UCHECK(a > 0);
	UCHECK_EQ(uffd_register(fd, (unsigned long)a, PAGE), 0);
	static struct thread th;
	static struct toucher t;
	t = { (unsigned long)a, 1, true, 0 };
	UCHECK(start_thread(&th, touch_fn, &t) > 0);
	struct uffd_msg msg;
	read_msg(fd, &msg);
	UCHECK_EQ(msg.arg.pagefault.address, (unsigned long)a);
	/* Close from another thread too: the descriptor table is shared. */
	static struct thread closer;
	UCHECK(start_thread(&closer, close_fn, &fd) > 0);
	join_thread(&closer);
	join_thread(&th);
	UCHECK_EQ(t.sum, 0x55);
}

/* --- non-cooperative events --------------------------------------------------------------------- */

struct layout_change {
	int op; /* 0 madvise DONTNEED, 1 mremap to a fixed place, 2 munmap */
	unsigned long addr, len, to;
	long ret;
};
static int layout_fn(void *p)
{
	struct layout_change *c = (struct layout_change *)p;
	if (c->op == 0)
		c->ret = sys(__NR_madvise, (long)c->addr, (long)c->len, MADV_DONTNEED);
	else if (c->op == 1)
		c->ret = rt_syscall(__NR_mremap, (long)c->addr, (long)c->len, (long)c->len,
				    MREMAP_MAYMOVE | MREMAP_FIXED, (long)c->to);
	else
		c->ret = sys(__NR_munmap, (long)c->addr, (long)c->len);
	return 0;
}

/*
 * Discarding, moving and unmapping a registered range each wait until the monitor has read the
 * event that describes them; a context without the remap event lets a moved range go.
 */
UCASE(uffd, remove_remap_unmap_events)
{
	int fd = uffd_open(UFFD_FEATURE_EVENT_REMAP | UFFD_FEATURE_EVENT_REMOVE | UFFD_FEATURE_EVENT_UNMAP);
	long a = map(4 * PAGE, MAP_PRIVATE | MAP_ANONYMOUS);
	long b = map(4 * PAGE, MAP_PRIVATE | MAP_ANONYMOUS);
	UCHECK(a > 0 && b > 0);
	UCHECK_EQ(uffd_register(fd, (unsigned long)a, 4 * PAGE), 0);

	static struct thread th;
	static struct layout_change c;
	struct {
		int op;
		unsigned long addr, len, to;
		unsigned char event;
		unsigned long long w0, w1, w2;
	} rows[] = {
		{ 0, (unsigned long)a + PAGE, PAGE, 0, UFFD_EVENT_REMOVE, (unsigned long)a + PAGE,
		  (unsigned long)a + 2 * PAGE, 0 },
		{ 1, (unsigned long)a, 4 * PAGE, (unsigned long)b, UFFD_EVENT_REMAP, (unsigned long)a,
		  (unsigned long)b, 4 * PAGE },
		{ 2, (unsigned long)b + 3 * PAGE, PAGE, 0, UFFD_EVENT_UNMAP, (unsigned long)b + 3 * PAGE,
		  (unsigned long)b + 4 * PAGE, 0 },
	};
	for (auto &r : rows) {
		c = { r.op, r.addr, r.len, r.to, -1 };
		UCHECK(start_thread(&th, layout_fn, &c) > 0);
		struct uffd_msg msg;
		read_msg(fd, &msg);
		join_thread(&th);
		UCHECK_EQ(msg.event, r.event);
		UCHECK_EQ(msg.arg.reserved.reserved1, r.w0);
		UCHECK_EQ(msg.arg.reserved.reserved2, r.w1);
		UCHECK_EQ(msg.arg.reserved.reserved3, r.w2);
		UCHECK_EQ(c.ret, r.op == 1 ? b : 0);
	}
	/* Nothing else was queued. */
	struct uffd_msg extra;
	UCHECK_EQ(sys(__NR_read, fd, (long)&extra, sizeof(extra)), -EAGAIN);
	/* With every event read, fills work again (none is refused as in flight). */
	static char src[PAGE];
	src[0] = 7;
	struct uffdio_copy cp = { (unsigned long)b, (unsigned long)src, PAGE, 0, 0 };
	UCHECK_EQ(sys(__NR_ioctl, fd, UFFDIO_COPY, (long)&cp), 0);
	UCHECK_EQ(*(volatile char *)b, 7);
	sys(__NR_close, fd);

	/* Without the remap event a moved range is ordinary memory at its new place. */
	fd = uffd_open();
	long d = map(PAGE, MAP_PRIVATE | MAP_ANONYMOUS);
	long e = map(PAGE, MAP_PRIVATE | MAP_ANONYMOUS);
	UCHECK_EQ(uffd_register(fd, (unsigned long)d, PAGE), 0);
	UCHECK_EQ(rt_syscall(__NR_mremap, d, PAGE, PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, e), e);
	UCHECK_EQ(*(volatile char *)e, 0);
	sys(__NR_close, fd);
}

struct forker {
	unsigned long addr;
	long pid;
};
static int fork_fn(void *p)
{
	struct forker *f = (struct forker *)p;
	long pid = rt_fork();
	if (pid == 0)
		rt_exit(*(volatile char *)f->addr == 'X' ? 0 : 1);
	f->pid = pid;
	return 0;
}

/*
 * With the fork event, the child's registered range stays registered with a context of its
 * own: the event hands the monitor a descriptor for it, through which the child's fault is
 * served. Two ranges of one context give one event.
 */
UCASE(uffd, fork_event_hands_over_child)
{
	int fd = uffd_open(UFFD_FEATURE_EVENT_FORK);
	long a = map(PAGE, MAP_PRIVATE | MAP_ANONYMOUS);
	long g = map(3 * PAGE, MAP_PRIVATE | MAP_ANONYMOUS);
	UCHECK(a > 0 && g > 0);
	UCHECK_EQ(sys(__NR_munmap, g + PAGE, PAGE), 0); /* two separate areas */
	UCHECK_EQ(uffd_register(fd, (unsigned long)a, PAGE), 0);
	UCHECK_EQ(uffd_register(fd, (unsigned long)g, PAGE), 0);

	static struct thread th;
	static struct forker f;
	f = { (unsigned long)a, 0 };
	UCHECK(start_thread(&th, fork_fn, &f) > 0);
	struct uffd_msg msg;
	read_msg(fd, &msg);
	UCHECK_EQ(msg.event, UFFD_EVENT_FORK);
	int cfd = (int)msg.arg.fork.ufd;
	UCHECK(cfd > fd);
	join_thread(&th);
	UCHECK(f.pid > 0);
	UCHECK_EQ(sys(__NR_read, fd, (long)&msg, sizeof(msg)), -EAGAIN);

	/* The child's fault arrives on the new descriptor, not on the parent's. */
	read_msg(cfd, &msg);
	UCHECK_EQ(msg.event, UFFD_EVENT_PAGEFAULT);
	UCHECK_EQ(msg.arg.pagefault.address, (unsigned long)a);
	static char src[PAGE];
	src[0] = 'X';
	struct uffdio_copy cp = { (unsigned long)a, (unsigned long)src, PAGE, 0, 0 };
	UCHECK_EQ(sys(__NR_ioctl, cfd, UFFDIO_COPY, (long)&cp), 0);
	int status = -1;
	UCHECK_EQ(rt_wait4(f.pid, &status, 0, nullptr), f.pid);
	UCHECK_EQ(status, 0);
	sys(__NR_close, cfd);
	sys(__NR_close, fd);
}
