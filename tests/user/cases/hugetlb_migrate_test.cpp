/*
 * Huge-pool pages moving between nodes (move_pages, mbind with a move flag, migrate_pages):
 * the status names the new node, every base page of the data comes along, the mapping stays
 * writable, a forked sharer and a second mapping of the file see the moved page, and the pool
 * keeps its size. A poisoned huge page raises SIGBUS with the huge page's size in si_addr_lsb.
 * The cases need the two-node boot with a pool ("hugepages=").
 */
#include "../rt/rt.h"
#include "../rt/procfs.h"
#include "../rt/sysfs.h"
#include <quarn/mman.h>
#include <quarn/mempolicy.h>
#include <quarn/signal.h>

static const unsigned long HPAGE = 2UL << 20;
static const unsigned long PAGE = 4096;
static const unsigned long MAXNODE = 64;
static const char *const NR_SYSFS = "/sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages";
static const char *const FREE_SYSFS = "/sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages";

static long number_in(const char *path)
{
	char buf[64];
	long n = sysfs_read(path, buf, sizeof(buf));
	UCHECK(n > 0);
	return procfs_num(buf);
}

static bool two_nodes()
{
	unsigned long mask[16] = {};
	int mode = -1;
	UCHECK_EQ(rt_syscall(__NR_get_mempolicy, (long)&mode, (long)mask, (long)MAXNODE, 0,
			     MPOL_GET_MEMS_ALLOWED),
		  0);
	return (mask[0] & 3) == 3;
}

static long mbind(unsigned long addr, unsigned long len, int mode, unsigned long nodes,
		  unsigned int flags)
{
	unsigned long m[16] = { nodes };
	return rt_syscall(__NR_mbind, (long)addr, (long)len, mode, (long)m, (long)MAXNODE, flags);
}

/* The node of the page at addr (or the status error). */
static int node_of(unsigned long addr)
{
	void *pages[1] = { (void *)addr };
	int status = -1000;
	UCHECK_EQ(rt_syscall(__NR_move_pages, 0, 1, (long)pages, 0, (long)&status, 0), 0);
	return status;
}

/* Moves the page at addr to node: the call's answer, the status in *status. */
static long move_to(unsigned long addr, int node, int *status, int flags)
{
	void *pages[1] = { (void *)addr };
	*status = -1000;
	return rt_syscall(__NR_move_pages, 0, 1, (long)pages, (long)&node, (long)status, flags);
}

/* Every base page of a huge page gets its own bytes at both ends. */
static unsigned char pattern(unsigned long hp, unsigned long base, int end, unsigned char seed)
{
	return (unsigned char)(hp * 31 + base * 7 + (unsigned long)end * 3 + seed);
}
static void fill(unsigned char *m, unsigned long hp, unsigned char seed)
{
	for (unsigned long b = 0; b < HPAGE / PAGE; b++) {
		m[hp * HPAGE + b * PAGE] = pattern(hp, b, 0, seed);
		m[hp * HPAGE + b * PAGE + PAGE - 1] = pattern(hp, b, 1, seed);
	}
}
static bool intact(const volatile unsigned char *m, unsigned long hp, unsigned char seed)
{
	for (unsigned long b = 0; b < HPAGE / PAGE; b++) {
		if (m[hp * HPAGE + b * PAGE] != pattern(hp, b, 0, seed) ||
		    m[hp * HPAGE + b * PAGE + PAGE - 1] != pattern(hp, b, 1, seed))
			return false;
	}
	return true;
}

static unsigned char *map_huge(unsigned long len, int flags, long fd)
{
	long r = rt_syscall(__NR_mmap, 0, (long)len, PROT_READ | PROT_WRITE, flags, fd, 0);
	UCHECK(r > 0);
	return (unsigned char *)r;
}

/*
 * move_pages of a private and of a shared huge page: the page lands on the other node, the
 * data and the write permission come along, the pool keeps its size and free count.
 */
UCASE_SOLO(hugetlb_migrate, move_pages_private_and_shared, 60)
{
	if (!two_nodes())
		return;
	UCHECK_EQ(sysfs_mount(), 0);
	long nr = number_in(NR_SYSFS), free_before = number_in(FREE_SYSFS);
	UCHECK(nr >= 4);

	unsigned char *p = map_huge(2 * HPAGE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1);
	fill(p, 0, 1);
	fill(p, 1, 2);
	int from = node_of((unsigned long)p);
	UCHECK(from == 0 || from == 1);
	int status;
	UCHECK_EQ(move_to((unsigned long)p + 5 * PAGE, 1 - from, &status, 0), 0);
	UCHECK_EQ(status, 1 - from);
	UCHECK_EQ(node_of((unsigned long)p), 1 - from);
	UCHECK(intact(p, 0, 1));
	UCHECK(intact(p, 1, 2));
	p[77] = 0xab; /* still writable */
	UCHECK_EQ(p[77], 0xab);
	/* Moving it back, and a move to where it is already, report the node. */
	UCHECK_EQ(move_to((unsigned long)p, from, &status, 0), 0);
	UCHECK_EQ(status, from);
	UCHECK_EQ(move_to((unsigned long)p, from, &status, 0), 0);
	UCHECK_EQ(status, from);
	UCHECK_EQ(p[77], 0xab);
	/* Two pages in use; the pool keeps its size. */
	UCHECK_EQ(number_in(NR_SYSFS), nr);
	UCHECK_EQ(number_in(FREE_SYSFS), free_before - 2);

	/* A shared page of a hugetlbfs file: a second mapping sees the moved page. */
	rt_syscall(__NR_mkdirat, AT_FDCWD, (long)"/hugetlb_m", 0755);
	UCHECK_EQ(rt_syscall(__NR_mount, (long)"none", (long)"/hugetlb_m", (long)"hugetlbfs", 0, 0), 0);
	long fd = rt_open("/hugetlb_m/f", O_RDWR | O_CREAT, 0600);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_syscall(__NR_ftruncate, fd, (long)HPAGE), 0);
	unsigned char *s = map_huge(HPAGE, MAP_SHARED, fd);
	fill(s, 0, 9);
	int sfrom = node_of((unsigned long)s);
	UCHECK_EQ(move_to((unsigned long)s, 1 - sfrom, &status, 0), 0);
	UCHECK_EQ(status, 1 - sfrom);
	UCHECK(intact(s, 0, 9));
	unsigned char *s2 = map_huge(HPAGE, MAP_SHARED, fd);
	UCHECK(intact(s2, 0, 9));
	UCHECK_EQ(node_of((unsigned long)s2), 1 - sfrom);
	s[4096] = 0x5c;
	UCHECK_EQ(s2[4096], 0x5c);
	UCHECK_EQ(number_in(FREE_SYSFS), free_before - 3);

	UCHECK_EQ(rt_syscall(__NR_munmap, (long)s, (long)HPAGE), 0);
	UCHECK_EQ(rt_syscall(__NR_munmap, (long)s2, (long)HPAGE), 0);
	UCHECK_EQ(rt_syscall(__NR_munmap, (long)p, (long)(2 * HPAGE)), 0);
	rt_close((int)fd);
	UCHECK_EQ(rt_unlink("/hugetlb_m/f"), 0);
	UCHECK_EQ(rt_syscall(__NR_umount2, (long)"/hugetlb_m", 0), 0);
	UCHECK_EQ(number_in(FREE_SYSFS), free_before);
	UCHECK_EQ(number_in(NR_SYSFS), nr);
}

/*
 * A private huge page shared with a forked child: not moved without MPOL_MF_MOVE_ALL; with it
 * both processes find the page on the new node, with the data, and copy-on-write still
 * separates them afterwards.
 */
UCASE_SOLO(hugetlb_migrate, forked_sharer_follows_the_move, 60)
{
	if (!two_nodes())
		return;
	unsigned char *p = map_huge(HPAGE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1);
	fill(p, 0, 4);
	int from = node_of((unsigned long)p);
	int go[2], done[2];
	UCHECK_EQ(rt_syscall(__NR_pipe, (long)go), 0);
	UCHECK_EQ(rt_syscall(__NR_pipe, (long)done), 0);
	long pid = rt_fork();
	if (pid == 0) {
		char c;
		if (rt_syscall(__NR_read, go[0], (long)&c, 1) != 1)
			rt_exit(2);
		if (node_of((unsigned long)p) != 1 - from)
			rt_exit(3);
		if (!intact(p, 0, 4))
			rt_exit(4);
		p[9] = 0x11; /* the child's own copy from now on */
		rt_syscall(__NR_write, done[1], (long)&c, 1);
		rt_exit(p[9] == 0x11 ? 0 : 5);
	}
	UCHECK(pid > 0);
	int status;
	UCHECK_EQ(move_to((unsigned long)p, 1 - from, &status, 0), 0);
	UCHECK_EQ(status, -EACCES);
	UCHECK_EQ(move_to((unsigned long)p, 1 - from, &status, MBIND_MOVE_ALL), 0);
	UCHECK_EQ(status, 1 - from);
	char c = 'g';
	UCHECK_EQ(rt_syscall(__NR_write, go[1], (long)&c, 1), 1);
	UCHECK_EQ(rt_syscall(__NR_read, done[0], (long)&c, 1), 1);
	int st = -1;
	UCHECK_EQ(rt_wait4(pid, &st, 0, nullptr), pid);
	UCHECK_EQ(st, 0);
	UCHECK(intact(p, 0, 4));
	rt_close(go[0]);
	rt_close(go[1]);
	rt_close(done[0]);
	rt_close(done[1]);
	UCHECK_EQ(rt_syscall(__NR_munmap, (long)p, (long)HPAGE), 0);
}

/* mbind with a move flag and migrate_pages move huge pages whole, with their data. */
UCASE_SOLO(hugetlb_migrate, mbind_and_migrate_pages, 60)
{
	if (!two_nodes())
		return;
	const unsigned long n = 3;
	unsigned char *p = map_huge(n * HPAGE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1);
	UCHECK_EQ(mbind((unsigned long)p, n * HPAGE, MPOL_BIND, 1, 0), 0);
	for (unsigned long i = 0; i < n; i++)
		fill(p, i, 6);
	for (unsigned long i = 0; i < n; i++)
		UCHECK_EQ(node_of((unsigned long)p + i * HPAGE), 0);
	/* Misplaced pages without a move flag: strict refuses; with it they move. */
	UCHECK_EQ(mbind((unsigned long)p, n * HPAGE, MPOL_BIND, 2, MBIND_STRICT), -EIO);
	UCHECK_EQ(mbind((unsigned long)p, n * HPAGE, MPOL_BIND, 2, MBIND_MOVE | MBIND_STRICT), 0);
	for (unsigned long i = 0; i < n; i++) {
		UCHECK_EQ(node_of((unsigned long)p + i * HPAGE), 1);
		UCHECK(intact(p, i, 6));
	}
	/* migrate_pages brings every page of the process on node 1 back to node 0. */
	UCHECK_EQ(mbind((unsigned long)p, n * HPAGE, MPOL_DEFAULT, 0, 0), 0);
	unsigned long from[16] = { 2 }, to[16] = { 1 };
	UCHECK(rt_syscall(__NR_migrate_pages, 0, (long)MAXNODE, (long)from, (long)to) >= 0);
	for (unsigned long i = 0; i < n; i++) {
		UCHECK_EQ(node_of((unsigned long)p + i * HPAGE), 0);
		UCHECK(intact(p, i, 6));
	}
	UCHECK_EQ(rt_syscall(__NR_munmap, (long)p, (long)(n * HPAGE)), 0);
}

/* --- poisoned huge pages ------------------------------------------------------------------- */

extern "C" void hgm_restorer(void);
asm(".text\n"
    ".globl hgm_restorer\n"
    "hgm_restorer:\n"
    "\tmovl $15, %eax\n" /* rt_sigreturn */
    "\tsyscall\n"
    "\thlt\n");

static volatile unsigned long hgm_expected_addr;

/* Exit codes: 40 + the signal code when the address and the 2 MiB granule are right, 1 else. */
static void hgm_bus_handler(int, siginfo_t *info, void *)
{
	bool ok = (unsigned long)info->si_addr == hgm_expected_addr && info->si_addr_lsb == 21;
	rt_exit(ok ? 40 + info->si_code : 1);
}

static void hgm_catch_sigbus()
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = (unsigned long)hgm_bus_handler;
	sa.sa_flags = SA_SIGINFO | SA_RESTORER;
	sa.sa_restorer = (unsigned long)hgm_restorer;
	rt_syscall(__NR_rt_sigaction, SIGBUS, (long)&sa, 0, sizeof(sigset_t));
}

/*
 * Poisoning one base page of a mapped huge page takes the whole huge page from the mapping:
 * the neighbour huge page still reads, and a touch anywhere in the poisoned one raises SIGBUS
 * (action required) at the touched address with a 2 MiB granule.
 */
UCASE_SOLO(hugetlb_migrate, poisoned_huge_page_raises_sigbus, 60)
{
	long pid = rt_fork();
	if (pid == 0) {
		long r = rt_syscall(__NR_mmap, 0, (long)(2 * HPAGE), PROT_READ | PROT_WRITE,
				    MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
		if (r <= 0)
			rt_exit(2);
		unsigned char *p = (unsigned char *)r;
		fill(p, 0, 3);
		fill(p, 1, 3);
		hgm_catch_sigbus();
		if (rt_syscall(__NR_madvise, r + (long)(5 * PAGE), (long)PAGE, MADV_HWPOISON))
			rt_exit(3);
		if (!intact(p, 1, 3))
			rt_exit(4);
		hgm_expected_addr = (unsigned long)r + 300 * PAGE + 8;
		(void)((volatile unsigned char *)p)[300 * PAGE + 8];
		rt_exit(5);
	}
	UCHECK(pid > 0);
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 40 + BUS_MCEERR_AR);
}

/* --- copy-on-write without a free page ------------------------------------------------------ */

/*
 * The owner of a private huge-page mapping writes a page it shares with a forked child while
 * the pool is empty: the child loses the page (the owner keeps writing in place) and its next
 * touch of it raises SIGBUS.
 */
UCASE_SOLO(hugetlb_migrate, owner_cow_without_free_page_unmaps_child, 60)
{
	UCHECK_EQ(sysfs_mount(), 0);
	unsigned char *p = map_huge(HPAGE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1);
	p[0] = 0x31;
	long left = number_in(FREE_SYSFS);
	unsigned char *rest = nullptr;
	if (left > 0) {
		rest = map_huge((unsigned long)left * HPAGE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1);
		for (long i = 0; i < left; i++)
			rest[(unsigned long)i * HPAGE] = 1;
	}
	UCHECK_EQ(number_in(FREE_SYSFS), 0);
	int ready[2], go[2];
	UCHECK_EQ(rt_syscall(__NR_pipe, (long)ready), 0);
	UCHECK_EQ(rt_syscall(__NR_pipe, (long)go), 0);
	long pid = rt_fork();
	if (pid == 0) {
		char c = ((volatile unsigned char *)p)[0] == 0x31 ? 'r' : 'x';
		rt_syscall(__NR_write, ready[1], (long)&c, 1);
		if (rt_syscall(__NR_read, go[0], (long)&c, 1) != 1)
			rt_exit(2);
		(void)((volatile unsigned char *)p)[8]; /* SIGBUS: the page went to the owner */
		rt_exit(3);
	}
	UCHECK(pid > 0);
	char c = 0;
	UCHECK_EQ(rt_syscall(__NR_read, ready[0], (long)&c, 1), 1);
	UCHECK_EQ(c, 'r');
	p[0] = 0x32; /* no page for a copy: the owner keeps the page */
	UCHECK_EQ(p[0], 0x32);
	UCHECK_EQ(number_in(FREE_SYSFS), 0);
	UCHECK_EQ(rt_syscall(__NR_write, go[1], (long)&c, 1), 1);
	int st = 0;
	UCHECK_EQ(rt_wait4(pid, &st, 0, nullptr), pid);
	UCHECK(rt_wifsignaled(st));
	UCHECK_EQ(rt_wtermsig(st), SIGBUS);
	rt_close(ready[0]);
	rt_close(ready[1]);
	rt_close(go[0]);
	rt_close(go[1]);
	if (rest)
		UCHECK_EQ(rt_syscall(__NR_munmap, (long)rest, left * (long)HPAGE), 0);
	UCHECK_EQ(rt_syscall(__NR_munmap, (long)p, (long)HPAGE), 0);
	UCHECK_EQ(number_in(FREE_SYSFS), left + 1);
}

/*
 * A process keeps writing a shared huge page while another moves it between the nodes: its
 * faults wait for each move to finish, and no write is lost.
 */
UCASE_SOLO(hugetlb_migrate, writer_waits_for_moves, 120)
{
	if (!two_nodes())
		return;
	rt_syscall(__NR_mkdirat, AT_FDCWD, (long)"/hugetlb_w", 0755);
	UCHECK_EQ(rt_syscall(__NR_mount, (long)"none", (long)"/hugetlb_w", (long)"hugetlbfs", 0, 0), 0);
	long fd = rt_open("/hugetlb_w/f", O_RDWR | O_CREAT, 0600);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_syscall(__NR_ftruncate, fd, (long)HPAGE), 0);
	volatile unsigned long *m = (volatile unsigned long *)map_huge(HPAGE, MAP_SHARED, fd);
	long c = rt_syscall(__NR_mmap, 0, (long)PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	UCHECK(c > 0);
	volatile unsigned long *ctl = (volatile unsigned long *)c; /* [0] stop, [1] last value, [2] started */
	m[0] = 0;
	long pid = rt_fork();
	if (pid == 0) {
		for (unsigned long v = 1;; v++) {
			m[1000] = v;
			if (m[1000] != v)
				rt_exit(4);
			ctl[2] = 1;
			if (ctl[0]) {
				ctl[1] = v;
				rt_exit(0);
			}
		}
	}
	UCHECK(pid > 0);
	while (!ctl[2])
		rt_syscall(__NR_sched_yield);
	int node = node_of((unsigned long)m);
	UCHECK(node == 0 || node == 1);
	for (int i = 0; i < 20; i++) {
		int status;
		node = 1 - node;
		UCHECK_EQ(move_to((unsigned long)m, node, &status, MBIND_MOVE_ALL), 0);
		UCHECK_EQ(status, node);
	}
	ctl[0] = 1;
	int st = -1;
	UCHECK_EQ(rt_wait4(pid, &st, 0, nullptr), pid);
	UCHECK_EQ(st, 0);
	UCHECK_EQ(m[1000], ctl[1]);
	UCHECK_EQ(rt_syscall(__NR_munmap, (long)m, (long)HPAGE), 0);
	UCHECK_EQ(rt_syscall(__NR_munmap, c, (long)PAGE), 0);
	rt_close((int)fd);
	UCHECK_EQ(rt_unlink("/hugetlb_w/f"), 0);
	UCHECK_EQ(rt_syscall(__NR_umount2, (long)"/hugetlb_w", 0), 0);
}
