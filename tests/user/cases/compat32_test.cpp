/*
 * The file calls of the 32-bit table, entered with int $0x80 from this 64-bit program: the
 * stat records (old, compat, stat64), vectored I/O with 32-bit vectors and split positions,
 * directory records, truncate64, mmap's argument record, the 32-bit time records and the
 * 16-bit identities; and the native preadv2/pwritev2 with their per-call flags.
 * 32-bit callers pass addresses below 4 GiB: every buffer here is static storage.
 */
#include "../rt/rt.h"
#include <quarn/stat.h>
#include <quarn/mman.h>

static long sys32(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
	long ret;
	/* The sixth argument goes in ebp: saved around the call, below the red zone. */
	asm volatile("sub $128, %%rsp\n\tpush %%rbp\n\tmov %[f], %%rbp\n\tint $0x80\n\t"
		     "pop %%rbp\n\tadd $128, %%rsp"
		     : "=a"(ret)
		     : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e), [f] "r"(f)
		     : "memory");
	return (int)ret;
}

static char path32[64];
static char big32[4096];

/* A fresh file of this case's own holding `len` bytes of 'z'. */
static long compat_file(const char *tag, unsigned long len)
{
	rt_snprintf(path32, sizeof(path32), "/c32_%s_%ld", tag, rt_getpid());
	long fd = rt_open(path32, O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return fd;
	memset(big32, 'z', sizeof(big32));
	while (len) {
		unsigned long n = len < sizeof(big32) ? len : sizeof(big32);
		rt_write(fd, big32, n);
		len -= n;
	}
	return fd;
}

/* The 96-byte stat64 record, packed. */
static struct __attribute__((packed)) {
	uint64_t st_dev;
	uint8_t pad0[4];
	uint32_t st_ino32;
	uint32_t st_mode, st_nlink, st_uid, st_gid;
	uint64_t st_rdev;
	uint8_t pad3[4];
	int64_t st_size;
	uint32_t st_blksize;
	int64_t st_blocks;
	uint32_t st_atime, st_atime_nsec, st_mtime, st_mtime_nsec, st_ctime, st_ctime_nsec;
	uint64_t st_ino;
} st64;
static_assert(sizeof(st64) == 96);

/* The 64-byte compat record and the 32-byte oldest one. */
static struct {
	uint16_t st_dev, pad1;
	uint32_t st_ino;
	uint16_t st_mode, st_nlink, st_uid, st_gid, st_rdev, pad2;
	uint32_t st_size, st_blksize, st_blocks;
	uint32_t st_atime, st_atime_nsec, st_mtime, st_mtime_nsec, st_ctime, st_ctime_nsec;
	uint32_t unused4, unused5;
} cst;
static_assert(sizeof(cst) == 64);

static struct {
	uint16_t st_dev, st_ino, st_mode, st_nlink, st_uid, st_gid, st_rdev, pad;
	uint32_t st_size, st_atime, st_mtime, st_ctime;
} ost;
static_assert(sizeof(ost) == 32);

UCASE(vfs_compat32, stat_records)
{
	long fd = compat_file("st", 1234);
	UCHECK(fd >= 0);
	struct stat ref;
	UCHECK_EQ(rt_syscall(__NR_fstat, fd, (long)&ref), 0);

	/* stat64 by name, by descriptor and relative to a directory agree with the native record. */
	memset(&st64, 0xee, sizeof(st64));
	UCHECK_EQ(sys32(__NR_ia32_stat64, (long)path32, (long)&st64), 0);
	UCHECK_EQ(st64.st_ino, ref.st_ino);
	UCHECK_EQ(st64.st_ino32, (uint32_t)ref.st_ino);
	UCHECK_EQ(st64.st_size, 1234);
	UCHECK_EQ(st64.st_mode, ref.st_mode);
	UCHECK_EQ(st64.st_nlink, 1u);
	UCHECK_EQ(st64.st_dev, ref.st_dev);
	UCHECK_EQ(st64.st_mtime, (uint32_t)ref.st_mtime);
	UCHECK_EQ(st64.st_blocks, ref.st_blocks);
	/* The padding is left as it was. */
	UCHECK_EQ(st64.pad0[0], 0xee);
	memset(&st64, 0, sizeof(st64));
	UCHECK_EQ(sys32(__NR_ia32_fstat64, fd, (long)&st64), 0);
	UCHECK_EQ(st64.st_ino, ref.st_ino);
	memset(&st64, 0, sizeof(st64));
	UCHECK_EQ(sys32(__NR_ia32_fstatat64, AT_FDCWD, (long)path32, (long)&st64, 0), 0);
	UCHECK_EQ(st64.st_size, 1234);
	UCHECK_EQ(sys32(__NR_ia32_lstat64, (long)path32, 0x1000), -EFAULT);

	/* The compat record; the size must fit in 31 bits. */
	UCHECK_EQ(sys32(__NR_ia32_stat, (long)path32, (long)&cst), 0);
	UCHECK_EQ(cst.st_size, 1234u);
	UCHECK_EQ(cst.st_ino, (uint32_t)ref.st_ino);
	UCHECK_EQ(cst.st_mode, (uint16_t)ref.st_mode);
	UCHECK_EQ(cst.unused4 | cst.unused5 | cst.pad1 | cst.pad2, 0u);
	UCHECK_EQ(sys32(__NR_ia32_fstat, fd, (long)&cst), 0);
	UCHECK_EQ(sys32(__NR_ia32_lstat, (long)path32, (long)&cst), 0);

	/* The oldest record: size and times cut to 32 bits, no overflow check on the size. */
	UCHECK_EQ(sys32(__NR_ia32_oldstat, (long)path32, (long)&ost), 0);
	UCHECK_EQ(ost.st_size, 1234u);
	UCHECK_EQ(ost.st_mode, (uint16_t)ref.st_mode);
	UCHECK_EQ(sys32(__NR_ia32_oldfstat, fd, (long)&ost), 0);
	UCHECK_EQ(sys32(__NR_ia32_oldlstat, (long)path32, (long)&ost), 0);

	/* 3 GiB: too big for the compat record, fine for stat64 and the oldest one. */
	UCHECK_EQ(rt_syscall(__NR_ftruncate, fd, 3L << 30), 0);
	UCHECK_EQ(sys32(__NR_ia32_fstat, fd, (long)&cst), -EOVERFLOW);
	UCHECK_EQ(sys32(__NR_ia32_fstat64, fd, (long)&st64), 0);
	UCHECK_EQ(st64.st_size, 3L << 30);
	UCHECK_EQ(sys32(__NR_ia32_oldfstat, fd, (long)&ost), 0);
	UCHECK_EQ(ost.st_size, (uint32_t)(3UL << 30));

	rt_close(fd);
	rt_unlink(path32);
}

static char va[8], vb[8];
static struct {
	uint32_t base, len;
} vec32[2];

UCASE(vfs_compat32, vectors_and_positions)
{
	long fd = compat_file("vec", 0);
	UCHECK(fd >= 0);
	memcpy(va, "abcdefgh", 8);
	memcpy(vb, "12345678", 8);
	vec32[0] = { (uint32_t)(unsigned long)va, 8 };
	vec32[1] = { (uint32_t)(unsigned long)vb, 4 };
	UCHECK_EQ(sys32(__NR_ia32_writev, fd, (long)vec32, 2), 12);
	static char back[16];
	UCHECK_EQ(rt_syscall(__NR_pread64, fd, (long)back, 12, 0), 12);
	UCHECK_EQ(memcmp(back, "abcdefgh1234", 12), 0);

	/* preadv with a split position; preadv2 with both halves -1 reads at the file position. */
	memset(va, 0, 8);
	memset(vb, 0, 8);
	vec32[0].len = 3;
	vec32[1].len = 2;
	UCHECK_EQ(sys32(__NR_ia32_preadv, fd, (long)vec32, 2, 5, 0), 5);
	UCHECK_EQ(memcmp(va, "fgh", 3), 0);
	UCHECK_EQ(memcmp(vb, "12", 2), 0);
	UCHECK_EQ(rt_syscall(__NR_lseek, fd, 2, 0), 2);
	UCHECK_EQ(sys32(__NR_ia32_preadv2, fd, (long)vec32, 1, -1, -1, 0), 3);
	UCHECK_EQ(memcmp(va, "cde", 3), 0);
	UCHECK_EQ(rt_syscall(__NR_lseek, fd, 0, 1), 5);
	/* A position past 4 GiB reads nothing; an unknown per-call flag is refused. */
	UCHECK_EQ(sys32(__NR_ia32_preadv, fd, (long)vec32, 1, 0, 1), 0);
	UCHECK_EQ(sys32(__NR_ia32_preadv2, fd, (long)vec32, 1, 0, 0, 0x20), -EOPNOTSUPP);

	/* A length negative as a 32-bit number, and a vector outside user memory. */
	vec32[0].len = 0x80000000u;
	UCHECK_EQ(sys32(__NR_ia32_readv, fd, (long)vec32, 1), -EINVAL);
	UCHECK_EQ(sys32(__NR_ia32_readv, fd, 0x10, 1), -EFAULT);
	UCHECK_EQ(sys32(__NR_ia32_readv, fd, (long)vec32, 1025), -EINVAL);
	rt_close(fd);
	rt_unlink(path32);
}

static char dirpath[64], entry[64];
static char dents[512];

UCASE(vfs_compat32, directory_records)
{
	rt_snprintf(dirpath, sizeof(dirpath), "/c32_dir_%ld", rt_getpid());
	UCHECK_EQ(rt_syscall(__NR_mkdirat, AT_FDCWD, (long)dirpath, 0755), 0);
	rt_snprintf(entry, sizeof(entry), "%s/a", dirpath);
	long f = rt_open(entry, O_CREAT | O_WRONLY, 0644);
	UCHECK(f >= 0);
	rt_close(f);
	long fd = rt_open(dirpath, O_RDONLY | O_DIRECTORY);
	UCHECK(fd >= 0);

	/* "." is 16 bytes in the 32-bit record: a 15-byte buffer holds nothing. */
	UCHECK_EQ(sys32(__NR_ia32_getdents, fd, (long)dents, 15), -EINVAL);
	long n = sys32(__NR_ia32_getdents, fd, (long)dents, sizeof(dents));
	UCHECK(n > 0);
	int names = 0;
	bool seen_a = false;
	for (long off = 0; off < n;) {
		uint16_t reclen;
		memcpy(&reclen, dents + off + 8, 2);
		UCHECK(reclen >= 12 && reclen % 4 == 0);
		const char *name = dents + off + 10;
		if (!strcmp(name, "a")) {
			seen_a = true;
			UCHECK_EQ(dents[off + reclen - 1], 8); /* a regular file */
		}
		names++;
		off += reclen;
	}
	UCHECK_EQ(names, 3);
	UCHECK(seen_a);
	UCHECK_EQ(sys32(__NR_ia32_getdents, fd, (long)dents, sizeof(dents)), 0);

	/* The oldest call: one entry per call, 0 at the end. */
	UCHECK_EQ(rt_syscall(__NR_lseek, fd, 0, 0), 0);
	int one = 0;
	for (;;) {
		long r = sys32(__NR_ia32_readdir, fd, (long)dents, 1);
		UCHECK(r == 0 || r == 1);
		if (!r)
			break;
		uint16_t namlen;
		memcpy(&namlen, dents + 8, 2);
		UCHECK_EQ(namlen, (uint16_t)strlen(dents + 10));
		one++;
	}
	UCHECK_EQ(one, 3);
	UCHECK_EQ(sys32(__NR_ia32_getdents, 9999, (long)dents, sizeof(dents)), -EBADF);
	rt_close(fd);
	rt_unlink(entry);
	UCHECK_EQ(rt_syscall(__NR_unlinkat, AT_FDCWD, (long)dirpath, 0x200), 0);
}

static struct {
	uint32_t addr, len, prot, flags, fd, offset;
} mmap32;

UCASE(vfs_compat32, truncate_and_mmap)
{
	long fd = compat_file("tr", 3 * 4096);
	UCHECK(fd >= 0);
	struct stat st;
	/* 4 GiB + 4096 through the split length. */
	UCHECK_EQ(sys32(__NR_ia32_ftruncate64, fd, 4096, 1), 0);
	UCHECK_EQ(rt_syscall(__NR_fstat, fd, (long)&st), 0);
	UCHECK_EQ(st.st_size, (1L << 32) + 4096);
	UCHECK_EQ(sys32(__NR_ia32_truncate64, (long)path32, 8192, 0), 0);
	UCHECK_EQ(rt_syscall(__NR_fstat, fd, (long)&st), 0);
	UCHECK_EQ(st.st_size, 8192);

	/* The record's offset is in bytes and must be page-aligned. */
	mmap32 = { 0x5a000000u, 4096, PROT_READ, MAP_SHARED | MAP_FIXED, (uint32_t)fd, 4097 };
	UCHECK_EQ(sys32(__NR_ia32_mmap, (long)&mmap32), -EINVAL);
	mmap32.offset = 4096;
	UCHECK_EQ(sys32(__NR_ia32_mmap, (long)&mmap32), 0x5a000000);
	UCHECK_EQ(*(volatile char *)0x5a000000UL, 'z');
	UCHECK_EQ(rt_syscall(__NR_munmap, 0x5a000000L, 4096), 0);
	UCHECK_EQ(sys32(__NR_ia32_mmap, 0x10), -EFAULT);
	rt_close(fd);
	rt_unlink(path32);
}

static struct {
	int32_t sec, nsec;
} ts32[2];
static struct {
	int32_t sec, usec;
} tv32[2];
static struct {
	int32_t actime, modtime;
} ub32;

UCASE(vfs_compat32, time_records)
{
	long fd = compat_file("tm", 1);
	UCHECK(fd >= 0);
	struct stat st;
	ts32[0] = { 1000, 5 };
	ts32[1] = { 2000, 7 };
	UCHECK_EQ(sys32(__NR_ia32_utimensat, AT_FDCWD, (long)path32, (long)ts32, 0), 0);
	UCHECK_EQ(rt_syscall(__NR_fstat, fd, (long)&st), 0);
	UCHECK_EQ(st.st_atime, 1000u);
	UCHECK_EQ(st.st_mtime, 2000u);
	UCHECK_EQ(st.st_mtime_nsec, 7u);

	tv32[0] = { 3000, 1 };
	tv32[1] = { 4000, 2 };
	UCHECK_EQ(sys32(__NR_ia32_utimes, (long)path32, (long)tv32), 0);
	UCHECK_EQ(rt_syscall(__NR_fstat, fd, (long)&st), 0);
	UCHECK_EQ(st.st_mtime, 4000u);
	UCHECK_EQ(st.st_mtime_nsec, 2000u);
	/* Microseconds out of range, negative ones included. */
	tv32[1].usec = 1000000;
	UCHECK_EQ(sys32(__NR_ia32_futimesat, AT_FDCWD, (long)path32, (long)tv32), -EINVAL);
	tv32[1].usec = -1;
	UCHECK_EQ(sys32(__NR_ia32_futimesat, AT_FDCWD, (long)path32, (long)tv32), -EINVAL);

	/* Signed 32-bit seconds: a time before 1970. */
	ub32 = { -100, -200 };
	UCHECK_EQ(sys32(__NR_ia32_utime, (long)path32, (long)&ub32), 0);
	UCHECK_EQ(rt_syscall(__NR_fstat, fd, (long)&st), 0);
	UCHECK_EQ((int64_t)st.st_mtime, -200);
	rt_close(fd);
	rt_unlink(path32);
}

static uint16_t groups16[4];

static int ids16_child(void)
{
	if (sys32(__NR_ia32_getuid) != 0)
		return 1;
	/* 0xFFFF means "unchanged". */
	if (sys32(__NR_ia32_fchown, 3, 1000, 0xFFFF) != 0)
		return 2;
	struct stat st;
	if (rt_syscall(__NR_fstat, 3, (long)&st) || st.st_uid != 1000 || st.st_gid != 0)
		return 3;
	if (sys32(__NR_ia32_chown, (long)path32, 0xFFFF, 44) != 0)
		return 4;
	if (rt_syscall(__NR_fstat, 3, (long)&st) || st.st_uid != 1000 || st.st_gid != 44)
		return 5;
	/* A uid beyond 16 bits reads back as the overflow identity. */
	if (rt_syscall(__NR_setresuid, 70000, 70000, 0) != 0)
		return 6;
	if (sys32(__NR_ia32_getuid) != 65534)
		return 7;
	if (sys32(__NR_ia32_getgroups, 0, 0) < 0)
		return 8;
	if (sys32(__NR_ia32_setuid, 0) != 0) /* back through the saved uid */
		return 9;
	if (rt_syscall(__NR_geteuid) != 0)
		return 10;
	groups16[0] = 7;
	groups16[1] = 9;
	if (sys32(__NR_ia32_setgroups, 2, (long)groups16) != 0)
		return 11;
	groups16[0] = groups16[1] = 0;
	if (sys32(__NR_ia32_getgroups, 4, (long)groups16) != 2 || groups16[0] != 7 || groups16[1] != 9)
		return 12;
	return 0;
}

UCASE(vfs_compat32, identities16)
{
	long fd = compat_file("id", 1);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_syscall(__NR_dup2, fd, 3), 3);
	long pid = rt_fork();
	if (pid == 0)
		rt_exit(ids16_child());
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
	rt_close(fd);
	rt_unlink(path32);
}

/* The native pair: a position of -1 means the file position; per-call flags are checked. */
UCASE(vfs_compat32, preadv2_native)
{
	long fd = compat_file("p2", 100);
	UCHECK(fd >= 0);
	static char buf[16];
	struct iovec {
		void *base;
		unsigned long len;
	} iov = { buf, 10 };
	UCHECK_EQ(rt_syscall(__NR_lseek, fd, 40, 0), 40);
	UCHECK_EQ(rt_syscall6(__NR_preadv2, fd, (long)&iov, 1, -1, 0, 0), 10);
	UCHECK_EQ(rt_syscall(__NR_lseek, fd, 0, 1), 50);
	UCHECK_EQ(rt_syscall6(__NR_preadv2, fd, (long)&iov, 1, 95, 0, 0), 5);
	UCHECK_EQ(rt_syscall(__NR_lseek, fd, 0, 1), 50);
	UCHECK_EQ(rt_syscall6(__NR_preadv2, fd, (long)&iov, 1, 0, 0, 1 /* high priority */), 10);
	UCHECK_EQ(rt_syscall6(__NR_preadv2, fd, (long)&iov, 1, 0, 0, 0x20), -EOPNOTSUPP);
	UCHECK_EQ(rt_syscall6(__NR_pwritev2, fd, (long)&iov, 1, 0, 0, 0x40), -EOPNOTSUPP);
	UCHECK_EQ(rt_syscall6(__NR_pwritev2, fd, (long)&iov, 1, -1, 0, 0), 10);
	UCHECK_EQ(rt_syscall(__NR_lseek, fd, 0, 1), 60);
	UCHECK_EQ(rt_syscall6(__NR_preadv2, fd, (long)&iov, 1, -2, 0, 0), -EINVAL);
	rt_close(fd);
	rt_unlink(path32);
}

static uint32_t rset[2], wset[2];
static struct {
	int32_t sec, usec;
} zero_tv;
static struct {
	int32_t sec, nsec;
} zero_ts;
static struct {
	uint32_t n, inp, outp, exp, tvp;
} sel_args;
static uint64_t sigmask32;
static struct {
	uint32_t p, size;
} sigpack;
static char pipe_in[8] = "abcdefg", pipe_out[16];

/* The 32-bit select family reads and writes 32-bit words of bits. */
UCASE(vfs_compat32, select_family)
{
	int p[2];
	UCHECK_EQ(rt_syscall(__NR_pipe2, (long)p, 0), 0);
	/* Descriptor numbers above 31 use the second word. */
	UCHECK_EQ(rt_syscall(__NR_dup2, p[0], 40), 40);
	UCHECK_EQ(rt_write(p[1], "x", 1), 1);

	rset[0] = 0;
	rset[1] = 1u << (40 - 32);
	wset[0] = 1u << p[1];
	wset[1] = 0;
	UCHECK_EQ(sys32(__NR_ia32__newselect, 41, (long)rset, (long)wset, 0, (long)&zero_tv), 2);
	UCHECK_EQ(rset[1], 1u << 8);
	UCHECK_EQ(wset[0], 1u << p[1]);

	/* The oldest form takes its arguments in a record. */
	rset[0] = 1u << p[0];
	rset[1] = 0;
	sel_args = { (uint32_t)(p[0] + 1), (uint32_t)(unsigned long)rset, 0, 0,
		     (uint32_t)(unsigned long)&zero_tv };
	UCHECK_EQ(sys32(__NR_ia32_select, (long)&sel_args), 1);
	UCHECK_EQ(rset[0], 1u << p[0]);

	/* pselect6 with the (pointer, size) pair of 32-bit words. */
	rset[0] = 1u << p[0];
	sigmask32 = 0;
	sigpack = { (uint32_t)(unsigned long)&sigmask32, 8 };
	UCHECK_EQ(sys32(__NR_ia32_pselect6, p[0] + 1, (long)rset, 0, 0, (long)&zero_ts, (long)&sigpack), 1);
	sigpack.size = 4;
	UCHECK_EQ(sys32(__NR_ia32_pselect6, p[0] + 1, (long)rset, 0, 0, (long)&zero_ts, (long)&sigpack),
		  -EINVAL);
	UCHECK_EQ(sys32(__NR_ia32__newselect, -1, 0, 0, 0, (long)&zero_tv), -EINVAL);
	rt_close(40);

	/* vmsplice with 32-bit vectors. */
	vec32[0] = { (uint32_t)(unsigned long)pipe_in, 3 };
	vec32[1] = { (uint32_t)(unsigned long)(pipe_in + 4), 3 };
	char drain[4];
	UCHECK_EQ(rt_read(p[0], drain, 1), 1);
	UCHECK_EQ(sys32(__NR_ia32_vmsplice, p[1], (long)vec32, 2, 0), 6);
	UCHECK_EQ(rt_read(p[0], pipe_out, sizeof(pipe_out)), 6);
	UCHECK_EQ(memcmp(pipe_out, "abcefg", 6), 0);
	rt_close(p[0]);
	rt_close(p[1]);
}
