/*
 * Raw-frame mappings seen from user space: /dev/mem and /dev/hpet mapped with mmap (the
 * device ranges allowed and refused, the data matching read(2), /proc/PID/mem reaching the
 * frames), shared /dev/zero; and protection keys: the key calls with their refusals, the
 * rights register at start, faults with SEGV_PKUERR and the key, the execute-only key and the
 * rights seen by a signal handler. Key cases run both where the processor has keys and where
 * it has none.
 */
#include "../rt/rt.h"
#include "../rt/tty.h"
#include <quarn/mman.h>
#include <quarn/signal.h>

static const unsigned long PAGE = 4096;

static long sys_mmap(unsigned long addr, unsigned long len, long prot, long flags, long fd, unsigned long off)
{
	return rt_syscall(__NR_mmap, (long)addr, (long)len, prot, flags, fd, (long)off);
}

static int open_node(const char *path, int mode, unsigned int dev, int flags)
{
	long fd = rt_open(path, flags);
	if (fd == -ENOENT) {
		rt_mknod(path, mode, dev);
		fd = rt_open(path, flags);
	}
	return (int)fd;
}

/* --- /dev/mem -------------------------------------------------------------------------------- */

UCASE(vm_pfn, devmem_mmap)
{
	int fd = open_node("/dev/mem", 020600, (1 << 8) | 1, O_RDWR);
	UCHECK(fd >= 0);
	/* The BIOS area below 1 MiB is not RAM: mapped, it shows what read(2) gives. */
	const unsigned long bios = 0xf0000;
	long m = sys_mmap(0, 2 * PAGE, PROT_READ, MAP_SHARED, fd, bios);
	UCHECK(m > 0);
	static unsigned char buf[2 * PAGE];
	UCHECK_EQ(rt_syscall(__NR_pread64, fd, (long)buf, sizeof(buf), (long)bios), (long)sizeof(buf));
	UCHECK_EQ(memcmp((void *)m, buf, sizeof(buf)), 0);

	/* Through /proc/self/mem the mapping is reached by its frames, not by page descriptors. */
	long memfd = rt_open("/proc/self/mem", O_RDONLY);
	if (memfd >= 0) {
		unsigned char via_proc[64];
		UCHECK_EQ(rt_syscall(__NR_pread64, memfd, (long)via_proc, sizeof(via_proc), m + PAGE - 32),
			  (long)sizeof(via_proc));
		UCHECK_EQ(memcmp(via_proc, buf + PAGE - 32, sizeof(via_proc)), 0);
		rt_close((int)memfd);
	}

	/* Pinning refuses raw frames: process_vm_readv from the mapping finds no page. */
	struct {
		void *base;
		unsigned long len;
	} local = { buf, 16 }, remote = { (void *)m, 16 };
	UCHECK_EQ(rt_syscall(__NR_process_vm_readv, rt_getpid(), (long)&local, 1, (long)&remote, 1, 0), -EFAULT);

	/* The mapping cannot grow: raw frames are never extended by mremap. */
	UCHECK_EQ(rt_syscall(__NR_mremap, m, 2 * PAGE, 3 * PAGE, 0), -EFAULT);

	/* A child has its own mapping of the same frames. */
	long pid = rt_fork();
	if (pid == 0)
		rt_exit(memcmp((void *)m, buf, sizeof(buf)) == 0 ? 0 : 1);
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status, 0);
	UCHECK_EQ(rt_syscall(__NR_munmap, m, 2 * PAGE), 0);

	/* A private writable mapping gets a copy that starts with the device's bytes. */
	long p = sys_mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, bios);
	UCHECK(p > 0);
	volatile unsigned char *pb = (volatile unsigned char *)p;
	pb[0] = (unsigned char)(buf[0] ^ 0xff);
	UCHECK_EQ(pb[0], (unsigned char)(buf[0] ^ 0xff));
	UCHECK_EQ(memcmp((const void *)(p + 1), buf + 1, PAGE - 1), 0);
	UCHECK_EQ(rt_syscall(__NR_munmap, p, PAGE), 0);

	struct {
		unsigned long len, off;
		long ret;
	} rows[] = {
		{ PAGE, 16ul << 20, -EPERM },          /* RAM above the first megabyte */
		{ PAGE, 0xfffffffffffff000ul, -EINVAL }, /* past the physical address width */
		{ 2 * PAGE, 0xfffffffffffff000ul, -EINVAL }, /* ... and wrapping */
	};
	for (auto &r : rows)
		UCHECK_EQ(sys_mmap(0, r.len, PROT_READ, MAP_SHARED, fd, r.off), r.ret);
	rt_close(fd);
}

UCASE(vm_pfn, devzero_shared)
{
	int fd = open_node("/dev/zero", 020666, (1 << 8) | 5, O_RDWR);
	UCHECK(fd >= 0);
	long m = sys_mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	UCHECK(m > 0);
	volatile unsigned char *b = (volatile unsigned char *)m;
	UCHECK_EQ(b[PAGE], 0);
	long pid = rt_fork();
	if (pid == 0) {
		b[PAGE] = 0x5a;
		rt_exit(0);
	}
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status, 0);
	/* Shared: the child's store is the parent's memory too. */
	UCHECK_EQ(b[PAGE], 0x5a);
	rt_close(fd);
}

/* --- /dev/hpet ------------------------------------------------------------------------------- */

UCASE(vm_pfn, hpet_mmap)
{
	int fd = open_node("/dev/hpet", 020444, (10 << 8) | 228, O_RDONLY);
	UCHECK(fd >= 0);
	/* One page: the register block, read-only and uncached. */
	UCHECK_EQ(sys_mmap(0, 2 * PAGE, PROT_READ, MAP_SHARED, fd, 0), -EINVAL);
	long m = sys_mmap(0, PAGE, PROT_READ, MAP_SHARED, fd, 0);
	UCHECK(m > 0);
	volatile unsigned long *regs = (volatile unsigned long *)m;
	unsigned long cap = regs[0];
	unsigned long period_fs = cap >> 32;
	UCHECK(period_fs > 0 && period_fs <= 100000000ul); /* at most 100 ns a tick */
	UCHECK(((cap >> 8) & 0x1f) >= 2);                  /* at least three comparators */
	/* The main counter runs. */
	unsigned long c0 = regs[0xf0 / 8], c1 = c0;
	for (int i = 0; i < 1000000 && c1 == c0; i++)
		c1 = regs[0xf0 / 8];
	UCHECK(c1 != c0);
	UCHECK_EQ(rt_syscall(__NR_munmap, m, PAGE), 0);
	rt_close(fd);
}

/* --- protection keys ------------------------------------------------------------------------- */

static bool cpu_has_ospke()
{
	unsigned int a = 7, b, c = 0, d;
	asm volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
	bool keys = c & (1u << 4);
	/* The boot that is meant to have keys says so: a missing feature fails there. */
	const char *want = rt_getenv("pkey_expect");
	if (want && want[0] == '1')
		UCHECK(keys);
	return keys;
}

static unsigned int rdpkru()
{
	unsigned int eax, edx;
	asm volatile(".byte 0x0f, 0x01, 0xee" : "=a"(eax), "=d"(edx) : "c"(0));
	return eax;
}

static void wrpkru(unsigned int v)
{
	asm volatile(".byte 0x0f, 0x01, 0xef" : : "a"(v), "c"(0), "d"(0) : "memory");
}

static long pkey_alloc(unsigned long flags, unsigned long rights)
{
	return rt_syscall(__NR_pkey_alloc, (long)flags, (long)rights);
}
static long pkey_free(long key) { return rt_syscall(__NR_pkey_free, key); }
static long pkey_mprotect(unsigned long addr, unsigned long len, long prot, long key)
{
	return rt_syscall(__NR_pkey_mprotect, (long)addr, (long)len, prot, key);
}

UCASE(pkey, calls)
{
	long m = sys_mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UCHECK(m > 0);
	UCHECK_EQ(pkey_alloc(1, 0), -EINVAL);
	UCHECK_EQ(pkey_alloc(0, 4), -EINVAL);
	UCHECK_EQ(pkey_free(5), -EINVAL);
	UCHECK_EQ(pkey_free(-1), -EINVAL);
	UCHECK_EQ(pkey_mprotect(m, PAGE, PROT_READ, 16), -EINVAL);
	UCHECK_EQ(pkey_mprotect(m, PAGE, PROT_READ, -2), -EINVAL);
	UCHECK_EQ(pkey_mprotect(m, PAGE, PROT_READ, 0), 0); /* key 0 is always allocated */

	if (!cpu_has_ospke()) {
		/* Without keys only key 0 exists. */
		UCHECK_EQ(pkey_alloc(0, 0), -ENOSPC);
		UCHECK_EQ(pkey_mprotect(m, PAGE, PROT_READ, 1), -EINVAL);
		UCHECK_EQ(pkey_free(0), 0);
		return;
	}
	/* New programs start with keys 1 to 15 access-disabled. */
	UCHECK_EQ(rdpkru(), 0x55555554u);
	/* The rights asked for land in the register. */
	UCHECK_EQ(pkey_alloc(0, 0), 1);
	UCHECK_EQ((rdpkru() >> 2) & 3, 0u);
	UCHECK_EQ(pkey_alloc(0, 2), 2);
	UCHECK_EQ((rdpkru() >> 4) & 3, 2u);
	for (long k = 3; k < 16; k++)
		UCHECK_EQ(pkey_alloc(0, 1), k);
	UCHECK_EQ(pkey_alloc(0, 0), -ENOSPC);
	/* A child's space carries the parent's keys, so it has their allocations too. */
	long pid = rt_fork();
	if (pid == 0)
		rt_exit(pkey_alloc(0, 0) == -ENOSPC && pkey_free(3) == 0 && pkey_alloc(0, 0) == 3 ? 0 : 1);
	int status = -1;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status, 0);
	UCHECK_EQ(pkey_free(7), 0);
	UCHECK_EQ(pkey_free(7), -EINVAL);
	UCHECK_EQ(pkey_mprotect(m, PAGE, PROT_READ, 7), -EINVAL);
	UCHECK_EQ(pkey_alloc(0, 0), 7); /* the lowest free key comes back */
	UCHECK_EQ(pkey_mprotect(m, PAGE, PROT_READ | PROT_WRITE, 15), 0);
	/* A full map leaves no key for execute-only memory: PROT_EXEC keeps key 0 and stays readable. */
	UCHECK_EQ(rt_syscall(__NR_mprotect, m + PAGE, PAGE, PROT_EXEC), 0);
	UCHECK_EQ(*(volatile unsigned char *)(m + PAGE), 0);
}

static volatile int seg_code;
static volatile unsigned int seg_pkey;
static volatile unsigned long seg_addr;
static volatile unsigned int handler_pkru;
static volatile unsigned long fault_page;

extern "C" void pkey_sig_restorer(void);
asm(".text\n"
    ".globl pkey_sig_restorer\n"
    "pkey_sig_restorer:\n"
    "\tmovl $15, %eax\n"
    "\tsyscall\n"
    "\thlt\n");

/* Records the fault and opens the page by mprotect so that the access succeeds on return. */
static void segv_handler(int, siginfo_t *info, void *)
{
	seg_code = info->si_code;
	seg_pkey = info->si_pkey;
	seg_addr = (unsigned long)info->si_addr;
	handler_pkru = rdpkru();
	rt_syscall(__NR_pkey_mprotect, (long)fault_page, (long)PAGE, PROT_READ | PROT_WRITE, 0);
}

static void catch_segv()
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = (unsigned long)segv_handler;
	sa.sa_flags = SA_SIGINFO | SA_RESTORER;
	sa.sa_restorer = (unsigned long)pkey_sig_restorer;
	UCHECK_EQ(rt_syscall(__NR_rt_sigaction, SIGSEGV, (long)&sa, 0, sizeof(sigset_t)), 0);
}

UCASE(pkey, faults)
{
	if (!cpu_has_ospke())
		return;
	catch_segv();
	long m = sys_mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UCHECK(m > 0);
	fault_page = (unsigned long)m;
	volatile unsigned int *p = (volatile unsigned int *)m;
	*p = 7;

	/* Write-disabled: reads pass, a write faults with the key. */
	long key = pkey_alloc(0, 2);
	UCHECK(key > 0);
	UCHECK_EQ(pkey_mprotect(m, PAGE, PROT_READ | PROT_WRITE, key), 0);
	UCHECK_EQ(*p, 7u);
	seg_code = 0;
	*p = 8;
	UCHECK_EQ(seg_code, SEGV_PKUERR);
	UCHECK_EQ(seg_pkey, (unsigned int)key);
	UCHECK_EQ(seg_addr, (unsigned long)m);
	UCHECK_EQ(*p, 8u);
	/* The handler ran with the initial rights; the interrupted code got its own back. */
	UCHECK_EQ(handler_pkru, 0x55555554u);
	UCHECK_EQ((rdpkru() >> (2 * key)) & 3, 2u);

	/* Access-disabled through the register itself: a read faults too. */
	UCHECK_EQ(pkey_mprotect(m, PAGE, PROT_READ | PROT_WRITE, key), 0);
	wrpkru(rdpkru() | (1u << (2 * key)));
	seg_code = 0;
	UCHECK_EQ(*p, 8u);
	UCHECK_EQ(seg_code, SEGV_PKUERR);
	UCHECK_EQ(seg_pkey, (unsigned int)key);

	/* An ordinary protection fault is no key fault. */
	UCHECK_EQ(rt_syscall(__NR_mprotect, m, PAGE, PROT_READ), 0);
	seg_code = 0;
	*p = 9;
	UCHECK_EQ(seg_code, SEGV_ACCERR);
	UCHECK_EQ(*p, 9u);
}

UCASE(pkey, execute_only)
{
	if (!cpu_has_ospke())
		return;
	catch_segv();
	long m = sys_mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UCHECK(m > 0);
	fault_page = (unsigned long)m;
	*(volatile unsigned char *)m = 0xc3; /* ret */
	UCHECK_EQ(rt_syscall(__NR_mprotect, m, PAGE, PROT_EXEC), 0);
	/* The code still runs... */
	((void (*)())m)();
	/* ...but reading it faults with the execute-only key, which the program cannot use. */
	seg_code = 0;
	UCHECK_EQ(*(volatile unsigned char *)m, 0xc3);
	UCHECK_EQ(seg_code, SEGV_PKUERR);
	unsigned int xkey = seg_pkey;
	UCHECK(xkey > 0 && xkey < 16);
	UCHECK_EQ(pkey_free(xkey), -EINVAL);
	UCHECK_EQ(pkey_mprotect(m, PAGE, PROT_READ, xkey), -EINVAL);
	/* The next allocation skips it; a second execute-only area shares it. */
	long k = pkey_alloc(0, 0);
	UCHECK(k > 0 && k != (long)xkey);
	long m2 = sys_mmap(0, PAGE, PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UCHECK(m2 > 0);
	fault_page = (unsigned long)m2;
	seg_code = 0;
	UCHECK_EQ(*(volatile unsigned char *)m2, 0);
	UCHECK_EQ(seg_code, SEGV_PKUERR);
	UCHECK_EQ(seg_pkey, xkey);
	/* Made readable, an execute-only area goes back to key 0: no fault. */
	long m3 = sys_mmap(0, PAGE, PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UCHECK(m3 > 0);
	UCHECK_EQ(rt_syscall(__NR_mprotect, m3, PAGE, PROT_READ | PROT_EXEC), 0);
	seg_code = 0;
	UCHECK_EQ(*(volatile unsigned char *)m3, 0);
	UCHECK_EQ(seg_code, 0);
}

/* A new program starts with the initial rights: exits 0 when PKRU holds what argv[1] says. */
UPROBE(pkru_at_exec)
{
	unsigned long want = 0;
	for (const char *p = argc > 1 ? argv[1] : ""; *p; p++)
		want = want * 10 + (unsigned long)(*p - '0');
	return rdpkru() == want ? 0 : 1;
}

static long write_str(int fd, const char *s, size_t len)
{
	return rt_syscall(__NR_pwrite64, fd, (long)s, (long)len, 0);
}

UCASE(pkey, init_pkru_file)
{
	rt_mkdir("/sys", 0755);
	long r = rt_mount("sysfs", "/sys", "sysfs", 0, nullptr);
	UCHECK(r == 0 || r == -EBUSY);
	r = rt_mount("debugfs", "/sys/kernel/debug", "debugfs", 0, nullptr);
	UCHECK(r == 0 || r == -EBUSY);
	int fd = (int)rt_open("/sys/kernel/debug/x86/init_pkru", O_RDWR);
	UCHECK(fd >= 0);
	char buf[40];
	UCHECK_EQ(rt_syscall(__NR_pread64, fd, (long)buf, sizeof(buf), 0), 11);
	UCHECK_EQ(memcmp(buf, "0x55555554\n", 11), 0);
	UCHECK_EQ(rt_syscall(__NR_pread64, fd, (long)buf, sizeof(buf), 11), 0);

	/* Key 0 may not be restricted; the text must be one number. */
	UCHECK_EQ(write_str(fd, "0x55555555", 10), -EINVAL);
	UCHECK_EQ(write_str(fd, "0x1 x", 5), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_pread64, fd, (long)buf, sizeof(buf), 0), 11);
	UCHECK_EQ(memcmp(buf, "0x55555554\n", 11), 0);

	/*
	 * The initial FPU image holds no rights component (it is in its initial state, with or
	 * without keys): the write is refused, yet the value is kept and new programs get it.
	 */
	bool keys = cpu_has_ospke();
	UCHECK_EQ(write_str(fd, "0\n", 2), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_pread64, fd, (long)buf, sizeof(buf), 0), 4);
	UCHECK_EQ(memcmp(buf, "0x0\n", 4), 0);
	if (keys) {
		/* A program started now gets every key open. */
		long pid = rt_fork();
		if (pid == 0) {
			const char *argv[] = { "/init", "0", nullptr };
			const char *envp[] = { "utest_probe=pkru_at_exec", nullptr };
			rt_execve("/init", argv, envp);
			rt_exit(99);
		}
		int status = -1;
		UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
		UCHECK_EQ(status, 0);
	}
	/* Only the first 31 bytes are looked at. */
	const char *long_text = "0x00000000000000000000055555554zzzzzzzzz";
	UCHECK_EQ(write_str(fd, long_text, 40), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_pread64, fd, (long)buf, sizeof(buf), 0), 11);
	UCHECK_EQ(memcmp(buf, "0x55555554\n", 11), 0);
	rt_close(fd);
}
