/*
 * The vDSO's code: runs in user mode inside every program. Reads the clocks from the vvar
 * page that the time code keeps current (falling back to the system calls when the page cannot
 * answer), and the CPU number from the per-CPU descriptor the kernel loads into the GDT.
 * Position independent, no data of its own, nothing but this file and the page layout.
 * Built twice: for 64-bit programs and (-mx32) for x32 ones, whose time records have the same
 * 64-bit fields and whose system calls carry the x32 marker.
 */
#include <quarn/vdso_datapage.h>
#include <asm/segment.h>

/* The user's long in time records and system-call registers: 64 bits for both ABIs. */
typedef long long vlong;
typedef vlong time_t_;

struct vdso_timespec {
	vlong tv_sec;
	vlong tv_nsec;
};
struct vdso_timeval {
	vlong tv_sec;
	vlong tv_usec;
};
struct vdso_timezone {
	int tz_minuteswest;
	int tz_dsttime;
};

/* The data page, placed by the linker script below the image. */
extern "C" const u8 vvar_page_start[4096] __attribute__((visibility("hidden")));

#ifdef __ILP32__
#define VDSO_NR(nr) (0x40000000LL | (nr))
#else
#define VDSO_NR(nr) (nr)
#endif
enum : vlong {
	NR_gettimeofday = VDSO_NR(96),
	NR_time = VDSO_NR(201),
	NR_clock_gettime = VDSO_NR(228),
	NR_clock_getres = VDSO_NR(229),
	NR_getcpu = VDSO_NR(309),
};
enum : int {
	C_REALTIME = 0, C_MONOTONIC = 1, C_MONOTONIC_RAW = 4, C_REALTIME_COARSE = 5,
	C_MONOTONIC_COARSE = 6, C_BOOTTIME = 7, C_TAI = 11,
};
constexpr u64 NSEC = 1000000000ULL;

static inline const struct vdso_data *vdata(void)
{
	return (const struct vdso_data *)(vvar_page_start + VDSO_DATA_OFFSET);
}

/* Pointers are passed zero-extended (uptr). */
typedef unsigned long uptr;
static inline vlong sys3(vlong nr, vlong a, vlong b, vlong c)
{
	vlong ret;
	asm volatile("syscall" : "=a"(ret) : "a"(nr), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
	return ret;
}

static inline u32 read_seq(const struct vdso_data *vd)
{
	u32 seq;
	for (;;) {
		seq = *(const volatile u32 *)&vd->seq;
		if (!(seq & 1))
			break;
		asm volatile("pause");
	}
	asm volatile("" ::: "memory");
	return seq;
}

static inline bool seq_retry(const struct vdso_data *vd, u32 start)
{
	asm volatile("" ::: "memory");
	return *(const volatile u32 *)&vd->seq != start;
}

static inline u64 rdtsc_ordered(void)
{
	u32 lo, hi;
	asm volatile("lfence; rdtsc" : "=a"(lo), "=d"(hi) :: "memory");
	return ((u64)hi << 32) | lo;
}

/* 0, or -1 when the page cannot answer (the caller makes the system call). */
static int do_hres(const struct vdso_data *vd, int clk, struct vdso_timespec *ts)
{
	const struct vdso_timestamp *vts = &vd->basetime[clk];
	u64 sec, ns;
	u32 seq;
	do {
		seq = read_seq(vd);
		if (*(const volatile s32 *)&vd->clock_mode != VDSO_CLOCKMODE_TSC)
			return -1;
		u64 cycles = rdtsc_ordered();
		if ((s64)cycles < 0)
			return -1;
		ns = *(const volatile u64 *)&vts->nsec;
		u64 last = *(const volatile u64 *)&vd->cycle_last;
		if (cycles > last)
			ns += (cycles - last) * *(const volatile u32 *)&vd->mult;
		ns >>= *(const volatile u32 *)&vd->shift;
		sec = *(const volatile u64 *)&vts->sec;
	} while (seq_retry(vd, seq));
	ts->tv_sec = (vlong)(sec + ns / NSEC);
	ts->tv_nsec = (vlong)(ns % NSEC);
	return 0;
}

static void do_coarse(const struct vdso_data *vd, int clk, struct vdso_timespec *ts)
{
	const struct vdso_timestamp *vts = &vd->basetime[clk];
	u32 seq;
	do {
		seq = read_seq(vd);
		ts->tv_sec = (vlong)*(const volatile u64 *)&vts->sec;
		ts->tv_nsec = (vlong)*(const volatile u64 *)&vts->nsec;
	} while (seq_retry(vd, seq));
}

extern "C" int __vdso_clock_gettime(int clk, struct vdso_timespec *ts)
{
	const struct vdso_data *vd = vdata();
	switch (clk) {
	case C_REALTIME:
	case C_MONOTONIC:
	case C_BOOTTIME:
	case C_TAI:
		if (!do_hres(vd, clk, ts))
			return 0;
		break;
	case C_MONOTONIC_RAW:
		if (!do_hres(vd + CS_RAW, clk, ts))
			return 0;
		break;
	case C_REALTIME_COARSE:
	case C_MONOTONIC_COARSE:
		do_coarse(vd, clk, ts);
		return 0;
	}
	return (int)sys3(NR_clock_gettime, clk, (vlong)(uptr)ts, 0);
}

extern "C" int __vdso_gettimeofday(struct vdso_timeval *tv, struct vdso_timezone *tz)
{
	const struct vdso_data *vd = vdata();
	if (tv) {
		struct vdso_timespec ts;
		if (do_hres(vd, C_REALTIME, &ts))
			return (int)sys3(NR_gettimeofday, (vlong)(uptr)tv, (vlong)(uptr)tz, 0);
		tv->tv_sec = ts.tv_sec;
		tv->tv_usec = ts.tv_nsec / 1000;
	}
	if (tz) {
		tz->tz_minuteswest = vd->tz_minuteswest;
		tz->tz_dsttime = vd->tz_dsttime;
	}
	return 0;
}

extern "C" time_t_ __vdso_time(time_t_ *t)
{
	time_t_ secs = (time_t_)*(const volatile u64 *)&vdata()->basetime[C_REALTIME].sec;
	if (t)
		*t = secs;
	return secs;
}

extern "C" int __vdso_clock_getres(int clk, struct vdso_timespec *res)
{
	vlong ns;
	switch (clk) {
	case C_REALTIME:
	case C_MONOTONIC:
	case C_MONOTONIC_RAW:
	case C_BOOTTIME:
	case C_TAI:
		ns = vdata()->hrtimer_res;
		break;
	case C_REALTIME_COARSE:
	case C_MONOTONIC_COARSE:
		ns = 4000000; /* one tick */
		break;
	default:
		return (int)sys3(NR_clock_getres, clk, (vlong)(uptr)res, 0);
	}
	if (res) {
		res->tv_sec = 0;
		res->tv_nsec = ns;
	}
	return 0;
}

/* The per-CPU GDT descriptor's limit holds (node << 12) | cpu. */
extern "C" long __vdso_getcpu(unsigned int *cpu, unsigned int *node, void *unused)
{
	unsigned int p;
	asm volatile("lsl %1, %0" : "=r"(p) : "r"((GDT_ENTRY_CPUNODE * 8) | 3));
	if (cpu)
		*cpu = p & VDSO_CPUNODE_MASK;
	if (node)
		*node = p >> VDSO_CPUNODE_BITS;
	return 0;
}

/* The plain names are weak aliases, as a C library expects to find them. */
extern "C" int clock_gettime(int, struct vdso_timespec *)
	__attribute__((weak, alias("__vdso_clock_gettime")));
extern "C" int gettimeofday(struct vdso_timeval *, struct vdso_timezone *)
	__attribute__((weak, alias("__vdso_gettimeofday")));
extern "C" time_t_ time(time_t_ *) __attribute__((weak, alias("__vdso_time")));
extern "C" int clock_getres(int, struct vdso_timespec *)
	__attribute__((weak, alias("__vdso_clock_getres")));
extern "C" long getcpu(unsigned int *, unsigned int *, void *)
	__attribute__((weak, alias("__vdso_getcpu")));
