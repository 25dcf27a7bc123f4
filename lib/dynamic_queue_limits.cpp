/* Dynamic queue limits: the completion-side recomputation of the limit. */
#include <quarn/dynamic_queue_limits.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/bug.h>

namespace {
/* a - b when that is positive as a signed difference, else 0. */
inline unsigned int posdiff(unsigned int a, unsigned int b)
{
	return (int)(a - b) > 0 ? a - b : 0;
}
constexpr unsigned int NO_SLACK = ~0u;
} // namespace

void dql_completed(struct dql *dql, unsigned int count)
{
	unsigned int num_queued = READ_ONCE(dql->num_queued);

	/* Completing more than is outstanding is a caller error. */
	BUG_ON(count > num_queued - dql->num_completed);

	unsigned int completed = dql->num_completed + count;
	unsigned int limit = dql->limit;
	unsigned int ovlimit = posdiff(num_queued - dql->num_completed, limit);
	unsigned int inprogress = num_queued - completed;
	unsigned int prev_inprogress = dql->prev_num_queued - dql->num_completed;
	bool all_prev_completed = (int)(completed - dql->prev_num_queued) >= 0;

	if ((ovlimit && !inprogress) || (dql->prev_ovlimit && all_prev_completed)) {
		/*
		 * The queue starved: it was over the limit and ran empty, or everything queued
		 * by the previous completion is done while it was over the limit then. Raise
		 * the limit by what was completed beyond that point plus the previous excess.
		 */
		limit += posdiff(completed, dql->prev_num_queued) + dql->prev_ovlimit;
		dql->slack_start_time = jiffies;
		dql->lowest_slack = NO_SLACK;
	} else if (inprogress && prev_inprogress && !all_prev_completed) {
		/*
		 * Busy during the whole interval: the slack is what the limit exceeds twice
		 * this completion, or the last object's excess over the previous overrun.
		 */
		unsigned int slack = posdiff(limit + dql->prev_ovlimit, 2 * (completed - dql->num_completed));
		unsigned int slack_last_objs = dql->prev_ovlimit ?
			posdiff(dql->prev_last_obj_cnt, dql->prev_ovlimit) : 0;
		slack = max(slack, slack_last_objs);
		if (slack < dql->lowest_slack)
			dql->lowest_slack = slack;
		if (time_after(jiffies, dql->slack_start_time + dql->slack_hold_time)) {
			limit = posdiff(limit, dql->lowest_slack);
			dql->slack_start_time = jiffies;
			dql->lowest_slack = NO_SLACK;
		}
	}

	limit = clamp(limit, dql->min_limit, dql->max_limit);
	if (limit != dql->limit) {
		dql->limit = limit;
		ovlimit = 0;
	}
	dql->adj_limit = limit + completed;
	dql->prev_ovlimit = ovlimit;
	dql->prev_last_obj_cnt = dql->last_obj_cnt;
	dql->num_completed = completed;
	dql->prev_num_queued = num_queued;
}

/*
 * Back to a fresh record. The limit restarts at 0 (the next completion brings it within
 * bounds); adj_limit restarts with it, since a value left over from the old counters would let
 * the producer queue without any limit until the next completion.
 */
void dql_reset(struct dql *dql)
{
	dql->limit = 0;
	dql->adj_limit = 0;
	dql->num_queued = 0;
	dql->num_completed = 0;
	dql->last_obj_cnt = 0;
	dql->prev_num_queued = 0;
	dql->prev_last_obj_cnt = 0;
	dql->prev_ovlimit = 0;
	dql->lowest_slack = NO_SLACK;
	dql->slack_start_time = jiffies;
}

void dql_init(struct dql *dql, unsigned int hold_time)
{
	dql->max_limit = DQL_MAX_LIMIT;
	dql->min_limit = 0;
	dql->slack_hold_time = hold_time;
	dql_reset(dql);
}
