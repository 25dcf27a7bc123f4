/* Dynamic interrupt moderation for network queues: profiles, comparison and the ladder walk. */
#include <quarn/dim.h>
#include <quarn/kernel.h>
#include <quarn/bug.h>

namespace {

struct profile {
	u16 usec, pkts;
};

/* [mode][index]: start-from-event and start-from-completion ladders. */
constexpr profile rx_profile[DIM_CQ_PERIOD_NUM_MODES][NET_DIM_PARAMS_NUM_PROFILES] = {
	{ { 1, 256 }, { 8, 256 }, { 64, 256 }, { 128, 256 }, { 256, 256 } },
	{ { 2, 256 }, { 8, 128 }, { 16, 64 }, { 32, 64 }, { 64, 64 } },
};
constexpr profile tx_profile[DIM_CQ_PERIOD_NUM_MODES][NET_DIM_PARAMS_NUM_PROFILES] = {
	{ { 1, 128 }, { 8, 128 }, { 32, 128 }, { 64, 128 }, { 128, 128 } },
	{ { 5, 128 }, { 8, 64 }, { 16, 32 }, { 32, 32 }, { 64, 32 } },
};

struct dim_cq_moder moder_of(const profile (*table)[NET_DIM_PARAMS_NUM_PROFILES], u8 mode, int ix)
{
	/* A mode or index outside the tables would read past them: use the default profile. */
	if (WARN_ON_ONCE(mode >= DIM_CQ_PERIOD_NUM_MODES || ix < 0 || ix >= NET_DIM_PARAMS_NUM_PROFILES)) {
		if (mode >= DIM_CQ_PERIOD_NUM_MODES)
			mode = (u8)DIM_CQ_PERIOD_MODE_START_FROM_EQE;
		ix = NET_DIM_DEF_PROFILE_EQE;
	}
	const profile &p = table[mode][ix];
	return { p.usec, p.pkts, 0, mode };
}

/* 100 |val - ref| / ref above 10 (integer percent). */
bool significant_diff(int val, int ref)
{
	long d = (long)val - ref;
	if (d < 0)
		d = -d;
	return 100L * d / ref > 10;
}

int net_dim_step(struct dim *dim)
{
	if (dim->tired == NET_DIM_PARAMS_NUM_PROFILES * 2)
		return DIM_TOO_TIRED;
	switch (dim->tune_state) {
	case DIM_PARKING_ON_TOP:
	case DIM_PARKING_TIRED:
		break;
	case DIM_GOING_RIGHT:
		if (dim->profile_ix == NET_DIM_PARAMS_NUM_PROFILES - 1)
			return DIM_ON_EDGE;
		dim->profile_ix++;
		dim->steps_right++;
		break;
	case DIM_GOING_LEFT:
		if (dim->profile_ix == 0)
			return DIM_ON_EDGE;
		dim->profile_ix--;
		dim->steps_left++;
		break;
	}
	dim->tired++;
	return DIM_STEPPED;
}

void net_dim_exit_parking(struct dim *dim)
{
	dim->tune_state = dim->profile_ix ? DIM_GOING_LEFT : DIM_GOING_RIGHT;
	net_dim_step(dim);
}

/* Throughput first (bytes, then packets), then fewer interrupts. */
int net_dim_stats_compare(struct dim_stats *curr, struct dim_stats *prev)
{
	if (!prev->bpms)
		return curr->bpms ? DIM_STATS_BETTER : DIM_STATS_SAME;
	if (significant_diff(curr->bpms, prev->bpms))
		return curr->bpms > prev->bpms ? DIM_STATS_BETTER : DIM_STATS_WORSE;
	if (!prev->ppms)
		return curr->ppms ? DIM_STATS_BETTER : DIM_STATS_SAME;
	if (significant_diff(curr->ppms, prev->ppms))
		return curr->ppms > prev->ppms ? DIM_STATS_BETTER : DIM_STATS_WORSE;
	if (!prev->epms)
		return DIM_STATS_SAME;
	if (significant_diff(curr->epms, prev->epms))
		return curr->epms < prev->epms ? DIM_STATS_BETTER : DIM_STATS_WORSE;
	return DIM_STATS_SAME;
}

/* Walk the ladder; true when the profile index changed. */
bool net_dim_decision(struct dim_stats *curr_stats, struct dim *dim)
{
	int prev_state = dim->tune_state;
	int prev_ix = dim->profile_ix;

	switch (dim->tune_state) {
	case DIM_PARKING_ON_TOP:
		if (net_dim_stats_compare(curr_stats, &dim->prev_stats) != DIM_STATS_SAME)
			net_dim_exit_parking(dim);
		break;
	case DIM_PARKING_TIRED:
		dim->tired--;
		if (!dim->tired)
			net_dim_exit_parking(dim);
		break;
	case DIM_GOING_RIGHT:
	case DIM_GOING_LEFT:
		if (net_dim_stats_compare(curr_stats, &dim->prev_stats) != DIM_STATS_BETTER)
			dim_turn(dim);
		if (dim_on_top(dim)) {
			dim_park_on_top(dim);
			break;
		}
		switch (net_dim_step(dim)) {
		case DIM_ON_EDGE:
			dim_park_on_top(dim);
			break;
		case DIM_TOO_TIRED:
			dim_park_tired(dim);
			break;
		}
		break;
	}

	if (prev_state != DIM_PARKING_ON_TOP || dim->tune_state != DIM_PARKING_ON_TOP)
		dim->prev_stats = *curr_stats;
	return dim->profile_ix != prev_ix;
}

} // namespace

struct dim_cq_moder net_dim_get_rx_moderation(u8 cq_period_mode, int ix)
{
	return moder_of(rx_profile, cq_period_mode, ix);
}

struct dim_cq_moder net_dim_get_def_rx_moderation(u8 cq_period_mode)
{
	return moder_of(rx_profile, cq_period_mode, cq_period_mode == DIM_CQ_PERIOD_MODE_START_FROM_CQE ?
						    NET_DIM_DEF_PROFILE_CQE : NET_DIM_DEF_PROFILE_EQE);
}

struct dim_cq_moder net_dim_get_tx_moderation(u8 cq_period_mode, int ix)
{
	return moder_of(tx_profile, cq_period_mode, ix);
}

struct dim_cq_moder net_dim_get_def_tx_moderation(u8 cq_period_mode)
{
	return moder_of(tx_profile, cq_period_mode, cq_period_mode == DIM_CQ_PERIOD_MODE_START_FROM_CQE ?
						    NET_DIM_DEF_PROFILE_CQE : NET_DIM_DEF_PROFILE_EQE);
}

void net_dim(struct dim *dim, struct dim_sample end_sample)
{
	struct dim_stats curr_stats;

	switch (dim->state) {
	case DIM_MEASURE_IN_PROGRESS: {
		u16 nevents = (u16)(end_sample.event_ctr - dim->start_sample.event_ctr);
		if (nevents < DIM_NEVENTS)
			break;
		/*
		 * 64 events within the same microsecond give no rates to decide on: the
		 * measurement starts again from this sample.
		 */
		if (ktime_us_delta(end_sample.time, dim->start_sample.time) > 0) {
			dim_calc_stats(&dim->start_sample, &end_sample, &curr_stats);
			if (net_dim_decision(&curr_stats, dim)) {
				dim->state = DIM_APPLY_NEW_PROFILE;
				dim_queue_work(&dim->work);
				break;
			}
		}
		[[fallthrough]];
	}
	case DIM_START_MEASURE:
		dim_update_sample(end_sample.event_ctr, end_sample.pkt_ctr, end_sample.byte_ctr,
				  &dim->start_sample);
		dim->state = DIM_MEASURE_IN_PROGRESS;
		break;
	case DIM_APPLY_NEW_PROFILE:
		break;
	}
}
