/*
 * Page tables shared between processes that map the same hugetlbfs file over a whole aligned
 * 1 GiB: the second process (or a forked child) finds the first one's huge pages already
 * mapped, so touching them takes no fault; unmapping 2 MiB gives that process back a table
 * of its own (it faults again) while the other keeps its mappings and sees its writes.
 * Faults are counted with /proc/vmstat's "pgfault", which only this case moves while it runs.
 */
#include "../rt/rt.h"
#include "../rt/procfs.h"
#include <quarn/mman.h>

static const unsigned long HPAGE = 2UL << 20;
static const unsigned long GIG = 1UL << 30;
static const unsigned long TOUCHED = 64; /* huge pages faulted by the first process */

static long pgfaults()
{
	static char buf[8192];
	UCHECK(procfs_read("/proc/vmstat", buf, sizeof(buf)) > 0);
	const char *v = procfs_field(buf, "pgfault ");
	UCHECK(v != nullptr);
	return procfs_num(v);
}

/* Faults taken while reading the first byte of the touched pages (each must be i + 1). */
static long faults_reading(const volatile unsigned char *m)
{
	long before = pgfaults();
	for (unsigned long i = 0; i < TOUCHED; i++)
		UCHECK_EQ(m[i * HPAGE], (unsigned char)(i + 1));
	return pgfaults() - before;
}

static unsigned char *map_at(unsigned long addr, long fd)
{
	long r = rt_syscall(__NR_mmap, (long)addr, (long)GIG, PROT_READ | PROT_WRITE,
			    MAP_SHARED | MAP_NORESERVE | MAP_FIXED_NOREPLACE, fd, 0);
	UCHECK_EQ(r, (long)addr);
	return (unsigned char *)r;
}

UCASE_SOLO(hugetlb_share, pmd_tables_shared_and_unshared, 60)
{
	UCHECK_EQ(procfs_mount(), 0);
	rt_syscall(__NR_mkdirat, AT_FDCWD, (long)"/hugetlb_s", 0755);
	UCHECK_EQ(rt_syscall(__NR_mount, (long)"none", (long)"/hugetlb_s", (long)"hugetlbfs", 0, 0), 0);
	long fd = rt_open("/hugetlb_s/f", O_RDWR | O_CREAT, 0600);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_syscall(__NR_ftruncate, fd, (long)GIG), 0);
	const unsigned long addr_a = 64 * GIG, addr_b = 96 * GIG;
	unsigned char *a = map_at(addr_a, fd);
	for (unsigned long i = 0; i < TOUCHED; i++)
		a[i * HPAGE] = (unsigned char)(i + 1);
	pgfaults(); /* the buffer is touched before anything is counted */
	UCHECK(faults_reading(a) < (long)TOUCHED / 2);

	int pfd[2], back[2]; /* child to parent, parent to child */
	UCHECK_EQ(rt_syscall(__NR_pipe, (long)pfd), 0);
	UCHECK_EQ(rt_syscall(__NR_pipe, (long)back), 0);
	long pid = rt_fork();
	UCHECK(pid >= 0);
	if (pid == 0) {
		/* Fork shared the inherited mapping's table: nothing to fault. */
		pgfaults();
		UCHECK(faults_reading(a) < (long)TOUCHED / 2);
		/* A new mapping of the same file range at another 1 GiB takes the same table. */
		unsigned char *b = map_at(addr_b, fd);
		UCHECK(faults_reading(b) < (long)TOUCHED / 2);
		/* Writes go to the file's pages, seen through every mapping. */
		b[7 * HPAGE + 1] = 0x5a;
		UCHECK_EQ(a[7 * HPAGE + 1], 0x5a);
		/* 2 MiB unmapped far from the touched pages: b lets go of the whole table. */
		UCHECK_EQ(rt_syscall(__NR_munmap, (long)(addr_b + 300 * HPAGE), (long)HPAGE), 0);
		UCHECK(faults_reading(b) >= (long)TOUCHED);
		UCHECK_EQ(b[7 * HPAGE + 1], 0x5a);
		/* A table of its own now: a write still reaches the file. */
		b[9 * HPAGE + 1] = 0x6b;
		char ok = 'y';
		UCHECK_EQ(rt_syscall(__NR_write, pfd[1], (long)&ok, 1), 1);
		char go = 0;
		UCHECK_EQ(rt_syscall(__NR_read, back[0], (long)&go, 1), 1);
		rt_exit(0);
	}
	char ok = 0;
	UCHECK_EQ(rt_syscall(__NR_read, pfd[0], (long)&ok, 1), 1);
	UCHECK_EQ(ok, 'y');
	/* The child's unsharing left this process's table and mappings alone. */
	pgfaults();
	UCHECK(faults_reading(a) < (long)TOUCHED / 2);
	UCHECK_EQ(a[9 * HPAGE + 1], 0x6b);
	/*
	 * mprotect in a range whose table the child still shares (its inherited copy): this
	 * process lets go of the table rather than change the child's entries, and faults its
	 * pages back in.
	 */
	UCHECK_EQ(rt_syscall(__NR_mprotect, (long)addr_a, (long)HPAGE, PROT_READ), 0);
	pgfaults();
	UCHECK(faults_reading(a) >= (long)TOUCHED);
	char go = 'g';
	UCHECK_EQ(rt_syscall(__NR_write, back[1], (long)&go, 1), 1);
	int status = -1;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status, 0);
	/* After the child's exit the table is still ours and maps everything. */
	pgfaults();
	UCHECK(faults_reading(a) < (long)TOUCHED / 2);
	UCHECK_EQ(rt_syscall(__NR_munmap, (long)addr_a, (long)GIG), 0);
	rt_close((int)fd);
	rt_close(pfd[0]);
	rt_close(pfd[1]);
	rt_close(back[0]);
	rt_close(back[1]);
	UCHECK_EQ(rt_unlink("/hugetlb_s/f"), 0);
	UCHECK_EQ(rt_syscall(__NR_umount2, (long)"/hugetlb_s", 0), 0);
}


/*
 * get_user_pages over huge-page mappings: /proc/self/mem and process_vm_readv reach the
 * pages (faulting in one never touched), across a huge-page boundary, and a write through
 * /proc/self/mem lands in the mapping.
 */
UCASE_SOLO(hugetlb_gup, mem_file_and_process_vm_readv, 30)
{
	UCHECK_EQ(procfs_mount(), 0);
	long r = rt_syscall(__NR_mmap, 0, (long)(2 * HPAGE), PROT_READ | PROT_WRITE,
			    MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
	UCHECK(r > 0);
	unsigned char *m = (unsigned char *)r;
	m[HPAGE - 2] = 'a';
	m[HPAGE - 1] = 'b';
	long fd = rt_open("/proc/self/mem", O_RDWR);
	UCHECK(fd >= 0);
	unsigned char buf[4] = { 9, 9, 9, 9 };
	/* The second huge page has never been touched: it is faulted in, zeroed. */
	UCHECK_EQ(rt_syscall(__NR_pread64, fd, (long)buf, 4, r + (long)HPAGE - 2), 4);
	UCHECK_EQ(buf[0], 'a');
	UCHECK_EQ(buf[1], 'b');
	UCHECK_EQ(buf[2], 0);
	UCHECK_EQ(buf[3], 0);
	UCHECK_EQ(rt_syscall(__NR_pwrite64, fd, (long)"xyz", 3, r + (long)HPAGE + 5), 3);
	UCHECK_EQ(m[HPAGE + 6], 'y');
	struct {
		void *base;
		unsigned long len;
	} local = { buf, 3 }, remote = { m + HPAGE - 1, 3 };
	UCHECK_EQ(rt_syscall(__NR_process_vm_readv, rt_getpid(), (long)&local, 1, (long)&remote, 1, 0), 3);
	UCHECK_EQ(buf[0], 'b');
	UCHECK_EQ(buf[1], 0);
	rt_close((int)fd);
	UCHECK_EQ(rt_syscall(__NR_munmap, r, (long)(2 * HPAGE)), 0);
}
