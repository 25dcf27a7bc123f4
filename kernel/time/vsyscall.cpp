/* Publishing the timekeeper into the vvar page that user space reads without a system call. */
#include <quarn/kernel.h>
#include <quarn/clocksource.h>
#include <quarn/hrtimer.h>
#include <quarn/time.h>
#include <quarn/timekeeper_internal.h>
#include <quarn/vdso_datapage.h>

u8 vvar_page[4096] __aligned(4096);
unsigned int vclocks_used;

static inline void vdso_write_begin(struct vdso_data *vd)
{
	WRITE_ONCE(vd[CS_HRES_COARSE].seq, vd[CS_HRES_COARSE].seq + 1);
	WRITE_ONCE(vd[CS_RAW].seq, vd[CS_RAW].seq + 1);
	barrier();
}

static inline void vdso_write_end(struct vdso_data *vd)
{
	barrier();
	WRITE_ONCE(vd[CS_HRES_COARSE].seq, vd[CS_HRES_COARSE].seq + 1);
	WRITE_ONCE(vd[CS_RAW].seq, vd[CS_RAW].seq + 1);
}

static void update_vdso_data(struct vdso_data *vdata, struct timekeeper *tk)
{
	struct vdso_timestamp *vdso_ts;
	u64 nsec, sec;

	vdata[CS_HRES_COARSE].cycle_last = tk->tkr_mono.cycle_last;
	vdata[CS_HRES_COARSE].mask = tk->tkr_mono.mask;
	vdata[CS_HRES_COARSE].mult = tk->tkr_mono.mult;
	vdata[CS_HRES_COARSE].shift = tk->tkr_mono.shift;
	vdata[CS_RAW].cycle_last = tk->tkr_raw.cycle_last;
	vdata[CS_RAW].mask = tk->tkr_raw.mask;
	vdata[CS_RAW].mult = tk->tkr_raw.mult;
	vdata[CS_RAW].shift = tk->tkr_raw.shift;

	/* Monotonic: wall time plus wall_to_monotonic, nanoseconds kept shifted. */
	vdso_ts = &vdata[CS_HRES_COARSE].basetime[CLOCK_MONOTONIC];
	vdso_ts->sec = tk->xtime_sec + (u64)tk->wall_to_monotonic.tv_sec;
	nsec = tk->tkr_mono.xtime_nsec;
	nsec += ((u64)tk->wall_to_monotonic.tv_nsec << tk->tkr_mono.shift);
	while (nsec >= (((u64)NSEC_PER_SEC) << tk->tkr_mono.shift)) {
		nsec -= (((u64)NSEC_PER_SEC) << tk->tkr_mono.shift);
		vdso_ts->sec++;
	}
	vdso_ts->nsec = nsec;

	/* Boot time: monotonic plus the time spent suspended. */
	sec = vdso_ts->sec;
	sec += (u64)tk->monotonic_to_boot.tv_sec;
	nsec += (u64)tk->monotonic_to_boot.tv_nsec << tk->tkr_mono.shift;
	vdso_ts = &vdata[CS_HRES_COARSE].basetime[CLOCK_BOOTTIME];
	while (nsec >= (((u64)NSEC_PER_SEC) << tk->tkr_mono.shift)) {
		nsec -= (((u64)NSEC_PER_SEC) << tk->tkr_mono.shift);
		sec++;
	}
	vdso_ts->sec = sec;
	vdso_ts->nsec = nsec;

	vdso_ts = &vdata[CS_RAW].basetime[CLOCK_MONOTONIC_RAW];
	vdso_ts->sec = tk->raw_sec;
	vdso_ts->nsec = tk->tkr_raw.xtime_nsec;

	vdso_ts = &vdata[CS_HRES_COARSE].basetime[CLOCK_TAI];
	vdso_ts->sec = tk->xtime_sec + (u64)(s64)tk->tai_offset;
	vdso_ts->nsec = tk->tkr_mono.xtime_nsec;
}

void update_vsyscall(struct timekeeper *tk)
{
	struct vdso_data *vdata = __arch_get_k_vdso_data();
	struct vdso_timestamp *vdso_ts;
	s32 clock_mode;
	u64 nsec;

	vdso_write_begin(vdata);

	clock_mode = tk->tkr_mono.clock->archdata.vclock_mode;
	if (clock_mode >= 0 && clock_mode < VDSO_CLOCKMODE_MAX)
		vclocks_used |= 1U << clock_mode;
	vdata[CS_HRES_COARSE].clock_mode = clock_mode;
	vdata[CS_RAW].clock_mode = clock_mode;

	vdso_ts = &vdata[CS_HRES_COARSE].basetime[CLOCK_REALTIME];
	vdso_ts->sec = tk->xtime_sec;
	vdso_ts->nsec = tk->tkr_mono.xtime_nsec;

	vdso_ts = &vdata[CS_HRES_COARSE].basetime[CLOCK_REALTIME_COARSE];
	vdso_ts->sec = tk->xtime_sec;
	vdso_ts->nsec = tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift;

	vdso_ts = &vdata[CS_HRES_COARSE].basetime[CLOCK_MONOTONIC_COARSE];
	vdso_ts->sec = tk->xtime_sec + (u64)tk->wall_to_monotonic.tv_sec;
	nsec = tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift;
	nsec = nsec + (u64)tk->wall_to_monotonic.tv_nsec;
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		vdso_ts->sec++;
	}
	vdso_ts->nsec = nsec;

	vdata[CS_HRES_COARSE].hrtimer_res = hrtimer_resolution;

	update_vdso_data(vdata, tk);

	vdso_write_end(vdata);
}

void update_vsyscall_tz(void)
{
	struct vdso_data *vdata = __arch_get_k_vdso_data();

	vdata[CS_HRES_COARSE].tz_minuteswest = sys_tz.tz_minuteswest;
	vdata[CS_HRES_COARSE].tz_dsttime = sys_tz.tz_dsttime;
}
