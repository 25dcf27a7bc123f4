/*
 * The time data that user space reads from the vvar page without a system call: two
 * vdso_data records at byte 128 of the page, updated under their own sequence counts.
 */
#pragma once
#include <quarn/types.h>

#define VDSO_BASES 12 /* one slot per clock id 0..11 */
#define CS_HRES_COARSE 0
#define CS_RAW 1
#define CS_BASES 2
#define VDSO_DATA_OFFSET 128

/* Counter read method of the clock source (user side). */
#define VDSO_CLOCKMODE_NONE 0
#define VDSO_CLOCKMODE_TSC 1
#define VDSO_CLOCKMODE_PVCLOCK 2
#define VDSO_CLOCKMODE_HVCLOCK 3
#define VDSO_CLOCKMODE_MAX 4

struct vdso_timestamp {
	u64 sec;
	u64 nsec;
};

struct vdso_data {
	u32 seq;
	s32 clock_mode;
	u64 cycle_last;
	u64 mask;
	u32 mult;
	u32 shift;
	struct vdso_timestamp basetime[VDSO_BASES];
	s32 tz_minuteswest;
	s32 tz_dsttime;
	u32 hrtimer_res;
	u32 __unused;
};

static_assert(sizeof(struct vdso_data) == 240, "vdso_data is a user-space layout");

/* The page image (the mapping into processes comes with the process code). */
extern u8 vvar_page[4096];
static inline struct vdso_data *__arch_get_k_vdso_data(void)
{
	return (struct vdso_data *)(vvar_page + VDSO_DATA_OFFSET);
}
/* Bit per clock mode ever used. */
extern unsigned int vclocks_used;

struct timekeeper;
void update_vsyscall(struct timekeeper *tk);
void update_vsyscall_tz(void);
