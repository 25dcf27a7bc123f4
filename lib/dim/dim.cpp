/* Dynamic interrupt moderation: the steps shared by the network and RDMA variants. */
#include <quarn/dim.h>
#include <quarn/kernel.h>
#include <quarn/time64.h>

bool dim_on_top(struct dim *dim)
{
	switch (dim->tune_state) {
	case DIM_PARKING_ON_TOP:
	case DIM_PARKING_TIRED:
		return true;
	case DIM_GOING_RIGHT:
		return dim->steps_left > 1 && dim->steps_right == 1;
	default: /* DIM_GOING_LEFT */
		return dim->steps_right > 1 && dim->steps_left == 1;
	}
}

void dim_turn(struct dim *dim)
{
	switch (dim->tune_state) {
	case DIM_GOING_RIGHT:
		dim->tune_state = DIM_GOING_LEFT;
		dim->steps_left = 0;
		break;
	case DIM_GOING_LEFT:
		dim->tune_state = DIM_GOING_RIGHT;
		dim->steps_right = 0;
		break;
	default:
		break;
	}
}

void dim_park_on_top(struct dim *dim)
{
	dim->steps_right = 0;
	dim->steps_left = 0;
	dim->tired = 0;
	dim->tune_state = DIM_PARKING_ON_TOP;
}

void dim_park_tired(struct dim *dim)
{
	dim->steps_right = 0;
	dim->steps_left = 0;
	dim->tune_state = DIM_PARKING_TIRED;
}

void dim_calc_stats(struct dim_sample *start, struct dim_sample *end, struct dim_stats *curr_stats)
{
	/* 32 bits of microseconds hold over an hour. */
	u32 delta_us = (u32)ktime_us_delta(end->time, start->time);
	u32 npkts = end->pkt_ctr - start->pkt_ctr;
	u32 nbytes = end->byte_ctr - start->byte_ctr;
	u32 ncomps = end->comp_ctr - start->comp_ctr;

	if (!delta_us)
		return;
	curr_stats->ppms = (int)DIV_ROUND_UP((u64)npkts * USEC_PER_MSEC, delta_us);
	curr_stats->bpms = (int)DIV_ROUND_UP((u64)nbytes * USEC_PER_MSEC, delta_us);
	curr_stats->epms = (int)DIV_ROUND_UP((u64)DIM_NEVENTS * USEC_PER_MSEC, delta_us);
	curr_stats->cpms = (int)DIV_ROUND_UP((u64)ncomps * USEC_PER_MSEC, delta_us);
	if (curr_stats->epms != 0)
		curr_stats->cpe_ratio = (int)((u64)curr_stats->cpms * 100 / (u64)curr_stats->epms);
	else
		curr_stats->cpe_ratio = 0;
}
