/*
 * Per-entity load tracking: the decay arithmetic and the per-object updates of the fair
 * entities and queues and of the real-time and deadline run-queue averages.
 */
#include <quarn/kernel.h>
#include "sched.h"
#include "pelt.h"

/* y^n * 2^32 for n = 0..31, where y^32 = 1/2. */
static const u32 runnable_avg_yN_inv[LOAD_AVG_PERIOD] = {
	4294967295U, 4202935002U, 4112874772U, 4024744346U, 3938502374U, 3854108390U, 3771522795U, 3690706838U,
	3611622601U, 3534232977U, 3458501652U, 3384393093U, 3311872528U, 3240905929U, 3171459998U, 3103502150U,
	3037000499U, 2971923841U, 2908241641U, 2845924020U, 2784941737U, 2725266178U, 2666869343U, 2609723833U,
	2553802832U, 2499080104U, 2445529971U, 2393127306U, 2341847523U, 2291666560U, 2242560871U, 2194507416U,
};

/* val * y^n: whole half-lives by shifting, the rest from the table. */
u64 decay_load(u64 val, u64 n)
{
	if (unlikely(n > LOAD_AVG_PERIOD * 63))
		return 0;
	if (unlikely(n >= LOAD_AVG_PERIOD)) {
		val >>= n / LOAD_AVG_PERIOD;
		n %= LOAD_AVG_PERIOD;
	}
	return (u64)(((unsigned __int128)val * runnable_avg_yN_inv[n]) >> 32);
}

/*
 * The contribution of d1 units finishing the oldest period, periods - 1 full periods and d3
 * units of the current one, each decayed by its age.
 */
u32 __accumulate_pelt_segments(u64 periods, u32 d1, u32 d3)
{
	u32 c1, c2, c3 = d3;

	c1 = (u32)decay_load((u64)d1, periods);
	c2 = LOAD_AVG_MAX - (u32)decay_load(LOAD_AVG_MAX, periods) - 1024;
	return c1 + c2 + c3;
}

static u32 accumulate_sum(u64 delta, struct sched_avg *sa, unsigned long load, unsigned long runnable,
			  int running)
{
	u32 contrib = (u32)delta;
	u64 periods;

	delta += sa->period_contrib;
	periods = delta / 1024;
	if (periods) {
		sa->load_sum = decay_load(sa->load_sum, periods);
		sa->runnable_load_sum = decay_load(sa->runnable_load_sum, periods);
		sa->util_sum = (u32)decay_load((u64)sa->util_sum, periods);
		delta %= 1024;
		contrib = __accumulate_pelt_segments(periods, 1024 - sa->period_contrib, (u32)delta);
	}
	sa->period_contrib = (u32)delta;

	if (load)
		sa->load_sum += load * contrib;
	if (runnable)
		sa->runnable_load_sum += runnable * contrib;
	if (running)
		sa->util_sum += contrib << SCHED_CAPACITY_SHIFT;
	return (u32)periods;
}

/* Returns 1 when a period boundary was crossed (the averages must be recomputed). */
int ___update_load_sum(u64 now, struct sched_avg *sa, unsigned long load, unsigned long runnable, int running)
{
	u64 delta = now - sa->last_update_time;

	if ((s64)delta < 0) {
		/* The clock went backwards: restart from here, nothing decays or accrues. */
		sa->last_update_time = now;
		return 0;
	}
	delta >>= 10;
	if (!delta)
		return 0;
	sa->last_update_time += delta << 10;

	/* Not runnable means not running either (a blocked entity that was current). */
	if (!load)
		runnable = running = 0;
	if (!accumulate_sum(delta, sa, load, runnable, running))
		return 0;
	return 1;
}

void ___update_load_avg(struct sched_avg *sa, unsigned long load, unsigned long runnable)
{
	u32 divider = PELT_DIVIDER(sa->period_contrib);

	sa->load_avg = (unsigned long)((u64)load * sa->load_sum / divider);
	sa->runnable_load_avg = (unsigned long)((u64)runnable * sa->runnable_load_sum / divider);
	WRITE_ONCE(sa->util_avg, (unsigned long)(sa->util_sum / divider));
}

static inline unsigned long se_weight(struct sched_entity *se) { return scale_load_down(se->load.weight); }
static inline unsigned long se_runnable(struct sched_entity *se) { return scale_load_down(se->runnable_weight); }

int __update_load_avg_blocked_se(u64 now, struct sched_entity *se)
{
	if (___update_load_sum(now, &se->avg, 0, 0, 0)) {
		___update_load_avg(&se->avg, se_weight(se), se_runnable(se));
		return 1;
	}
	return 0;
}

int __update_load_avg_se(u64 now, struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (___update_load_sum(now, &se->avg, !!se->on_rq, !!se->on_rq, cfs_rq->curr == se)) {
		___update_load_avg(&se->avg, se_weight(se), se_runnable(se));
		/* The stored estimate no longer matches the averages. */
		if (sched_feat(UTIL_EST))
			WRITE_ONCE(se->avg.util_est.enqueued, se->avg.util_est.enqueued & ~UTIL_AVG_UNCHANGED);
		return 1;
	}
	return 0;
}

int __update_load_avg_cfs_rq(u64 now, struct cfs_rq *cfs_rq)
{
	if (___update_load_sum(now, &cfs_rq->avg, scale_load_down(cfs_rq->load.weight),
			       scale_load_down(cfs_rq->runnable_weight), cfs_rq->curr != nullptr)) {
		___update_load_avg(&cfs_rq->avg, 1, 1);
		return 1;
	}
	return 0;
}

int update_rt_rq_load_avg(u64 now, struct rq *rq, int running)
{
	if (___update_load_sum(now, &rq->avg_rt, (unsigned long)running, (unsigned long)running, running)) {
		___update_load_avg(&rq->avg_rt, 1, 1);
		return 1;
	}
	return 0;
}

int update_dl_rq_load_avg(u64 now, struct rq *rq, int running)
{
	if (___update_load_sum(now, &rq->avg_dl, (unsigned long)running, (unsigned long)running, running)) {
		___update_load_avg(&rq->avg_dl, 1, 1);
		return 1;
	}
	return 0;
}
