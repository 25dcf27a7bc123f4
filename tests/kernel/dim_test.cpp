/* Tests of dynamic interrupt moderation: profiles, rate comparison, the ladder walk, parking. */
#include <quarn/ktest.h>
#include <quarn/dim.h>

namespace {

int applied;

void apply_profile(struct dim_work *work)
{
	struct dim *dim = container_of(work, struct dim, work);
	applied++;
	dim->state = DIM_START_MEASURE;
}

void init_dim(struct dim *d, u8 ix, u8 tune)
{
	memset(d, 0, sizeof(*d));
	d->work.func = apply_profile;
	d->profile_ix = ix;
	d->tune_state = tune;
}

/*
 * One measurement of 64 events over exactly 1 ms, so the rates per millisecond are the
 * counts themselves. Returns whether the profile changed (the work item ran).
 */
bool measure(struct dim *d, u32 bytes, u32 pkts)
{
	int before = applied;
	struct dim_sample s = {};
	s.event_ctr = d->start_sample.event_ctr;
	net_dim(d, s);			/* starts the measurement now */
	s = d->start_sample;
	s.time = d->start_sample.time + 1000 * NSEC_PER_USEC;
	s.event_ctr = (u16)(d->start_sample.event_ctr + DIM_NEVENTS);
	s.byte_ctr = d->start_sample.byte_ctr + bytes;
	s.pkt_ctr = d->start_sample.pkt_ctr + pkts;
	net_dim(d, s);
	if (d->state == DIM_MEASURE_IN_PROGRESS)
		d->state = DIM_START_MEASURE;	/* no change: next call starts afresh */
	return applied != before;
}

void dim_profiles(struct ktest *t)
{
	static const struct { bool rx; u8 mode; int ix; u16 usec, pkts; } cases[] = {
		{ true, 0, 0, 1, 256 },  { true, 0, 4, 256, 256 }, { true, 1, 0, 2, 256 },
		{ true, 1, 2, 16, 64 },  { false, 0, 2, 32, 128 }, { false, 1, 0, 5, 128 },
		{ false, 1, 4, 64, 32 },
	};
	for (const auto &c : cases) {
		struct dim_cq_moder m = c.rx ? net_dim_get_rx_moderation(c.mode, c.ix)
					     : net_dim_get_tx_moderation(c.mode, c.ix);
		KEXPECT_EQ(t, m.usec, c.usec);
		KEXPECT_EQ(t, m.pkts, c.pkts);
		KEXPECT_EQ(t, m.comps, (u16)0);
		KEXPECT_EQ(t, m.cq_period_mode, c.mode);
	}
	struct dim_cq_moder d = net_dim_get_def_rx_moderation(DIM_CQ_PERIOD_MODE_START_FROM_CQE);
	KEXPECT_EQ(t, d.usec, (u16)8);
	KEXPECT_EQ(t, d.pkts, (u16)128);
	d = net_dim_get_def_tx_moderation(DIM_CQ_PERIOD_MODE_START_FROM_EQE);
	KEXPECT_EQ(t, d.usec, (u16)8);
	KEXPECT_EQ(t, d.pkts, (u16)128);
}

/*
 * Going right from profile 1: a better measurement steps on to 2, a same one turns and steps
 * back to 0. Significance is an integer percentage above 10.
 */
void dim_comparison_thresholds(struct ktest *t)
{
	static const struct {
		int prev_bpms, prev_ppms;
		u32 bytes, pkts;
		u8 want_ix;
	} cases[] = {
		{ 1000, 100, 1109, 100, 0 },	/* 10 %: same */
		{ 1000, 100, 1110, 100, 2 },	/* 11 %: better */
		{ 1000, 100, 800, 100, 0 },	/* worse */
		{ 0, 100, 5, 0, 2 },		/* from nothing to something: better */
		{ 0, 100, 0, 500, 0 },		/* no bytes before or now: same, packets unseen */
		{ 1000, 100, 1050, 111, 2 },	/* bytes same, packets 11 % up: better */
		{ 1000, 100, 1050, 110, 0 },	/* packets 10 % up: same */
	};
	for (const auto &c : cases) {
		struct dim d;
		init_dim(&d, 1, DIM_GOING_RIGHT);
		d.steps_right = 1;
		d.tired = 1;
		d.prev_stats.bpms = c.prev_bpms;
		d.prev_stats.ppms = c.prev_ppms;
		d.prev_stats.epms = 64;
		KEXPECT_TRUE(t, measure(&d, c.bytes, c.pkts));
		if (!KEXPECT_EQ(t, d.profile_ix, c.want_ix))
			ktest_fail(t, __FILE__, __LINE__, "prev %d/%d now %u/%u", c.prev_bpms,
				   c.prev_ppms, c.bytes, c.pkts);
	}
}

/* Rising throughput walks right to the last profile and parks on top at the edge. */
void dim_walk_to_edge(struct ktest *t)
{
	struct dim d;
	init_dim(&d, 1, DIM_GOING_RIGHT);
	d.prev_stats = { 100, 1000, 64, 0, 0 };
	u32 bytes = 1000;
	for (u8 want = 2; want <= 4; want++) {
		bytes = bytes * 12 / 10;
		KEXPECT_TRUE(t, measure(&d, bytes, 100));
		KEXPECT_EQ(t, d.profile_ix, want);
		KEXPECT_EQ(t, d.tune_state, (u8)DIM_GOING_RIGHT);
	}
	bytes = bytes * 12 / 10;
	KEXPECT_FALSE(t, measure(&d, bytes, 100));
	KEXPECT_EQ(t, d.profile_ix, (u8)4);
	KEXPECT_EQ(t, d.tune_state, (u8)DIM_PARKING_ON_TOP);
	/* Parked on top, a same measurement changes nothing; a different one leaves parking. */
	KEXPECT_FALSE(t, measure(&d, bytes, 100));
	KEXPECT_TRUE(t, measure(&d, bytes / 2, 100));
	KEXPECT_EQ(t, d.tune_state, (u8)DIM_GOING_LEFT);
	KEXPECT_EQ(t, d.profile_ix, (u8)3);
}

/* Ten steps without settling: park tired, count ten measurements down, then step again. */
void dim_tired_parking(struct ktest *t)
{
	struct dim d;
	init_dim(&d, 1, DIM_GOING_RIGHT);
	d.tired = 2 * NET_DIM_PARAMS_NUM_PROFILES;
	d.prev_stats = { 100, 1000, 64, 0, 0 };
	KEXPECT_FALSE(t, measure(&d, 2000, 100));
	KEXPECT_EQ(t, d.tune_state, (u8)DIM_PARKING_TIRED);
	KEXPECT_EQ(t, d.tired, (u8)10);
	for (int i = 0; i < 9; i++)
		KEXPECT_FALSE(t, measure(&d, 2000, 100));
	KEXPECT_EQ(t, d.tired, (u8)1);
	KEXPECT_TRUE(t, measure(&d, 2000, 100));
	KEXPECT_EQ(t, d.tune_state, (u8)DIM_GOING_LEFT);
	KEXPECT_EQ(t, d.profile_ix, (u8)0);
}

/* Fewer than 64 events wait; 64 events in the same microsecond restart the measurement. */
void dim_measurement_bounds(struct ktest *t)
{
	struct dim d;
	init_dim(&d, 1, DIM_GOING_RIGHT);
	struct dim_sample s = {};
	s.event_ctr = 65500;	/* the 16-bit event counter wraps within the measurement */
	net_dim(&d, s);
	KEXPECT_EQ(t, d.state, (u8)DIM_MEASURE_IN_PROGRESS);
	s = d.start_sample;
	s.event_ctr = (u16)(65500 + 63);
	s.byte_ctr += 1000000;
	net_dim(&d, s);
	KEXPECT_EQ(t, d.state, (u8)DIM_MEASURE_IN_PROGRESS);
	KEXPECT_EQ(t, d.start_sample.event_ctr, (u16)65500);

	s.event_ctr = (u16)(65500 + 64);
	s.time = d.start_sample.time;	/* no time passed: no rates */
	int before = applied;
	net_dim(&d, s);
	KEXPECT_EQ(t, applied, before);
	KEXPECT_EQ(t, d.profile_ix, (u8)1);
	KEXPECT_EQ(t, d.state, (u8)DIM_MEASURE_IN_PROGRESS);
	KEXPECT_EQ(t, d.start_sample.event_ctr, (u16)(65500 + 64));

	/* While a new profile is being applied, samples are ignored. */
	d.state = DIM_APPLY_NEW_PROFILE;
	net_dim(&d, s);
	KEXPECT_EQ(t, d.state, (u8)DIM_APPLY_NEW_PROFILE);
}

/* Rates round up per millisecond; completions per 100 events. */
void dim_stats_rates(struct ktest *t)
{
	struct dim_sample a = {}, b = {};
	a.time = 0;
	b.time = 3 * NSEC_PER_USEC * 1000;	/* 3 ms */
	b.pkt_ctr = 10;
	b.byte_ctr = 3001;
	b.comp_ctr = 6;
	a.pkt_ctr = 0xfffffff0u;	/* wraps: 26 packets */
	b.pkt_ctr = 10;
	struct dim_stats s = { -1, -1, -1, -1, -1 };
	dim_calc_stats(&a, &b, &s);
	KEXPECT_EQ(t, s.ppms, 9);	/* ceil(26 / 3) */
	KEXPECT_EQ(t, s.bpms, 1001);	/* ceil(3001 / 3) */
	KEXPECT_EQ(t, s.epms, 22);	/* ceil(64 / 3) */
	KEXPECT_EQ(t, s.cpms, 2);
	KEXPECT_EQ(t, s.cpe_ratio, 9);	/* 2 x 100 / 22 */
	struct dim_stats u = { -1, -1, -1, -1, -1 };
	dim_calc_stats(&a, &a, &u);	/* no time: untouched */
	KEXPECT_EQ(t, u.ppms, -1);
}

} // namespace

KTEST_SUITE(dim, KTEST_CASE(dim_profiles), KTEST_CASE(dim_comparison_thresholds), KTEST_CASE(dim_walk_to_edge),
	    KTEST_CASE(dim_tired_parking), KTEST_CASE(dim_measurement_bounds), KTEST_CASE(dim_stats_rates));
