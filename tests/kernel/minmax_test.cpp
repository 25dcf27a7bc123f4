/* Windowed running maximum and minimum. */
#include <quarn/ktest.h>
#include <quarn/win_minmax.h>

struct mm_step {
	u32 t, v, want;
};

static void run_steps(struct ktest *t, bool is_max, u32 win, const mm_step *steps, size_t n)
{
	struct minmax m;

	minmax_reset(&m, steps[0].t, steps[0].v);
	for (size_t i = 1; i < n; i++) {
		u32 got = is_max ? minmax_running_max(&m, win, steps[i].t, steps[i].v)
				 : minmax_running_min(&m, win, steps[i].t, steps[i].v);
		if (!KEXPECT_EQ(t, got, steps[i].want))
			printk(KERN_ERR "    step %zu (t %u, v %u)\n", i, steps[i].t, steps[i].v);
		KEXPECT_EQ(t, minmax_get(&m), got);
	}
}

static void running_max_window(struct ktest *t)
{
	/* Every sample of a rising series is the new best. */
	static const mm_step rising[] = { { 0, 1, 1 }, { 10, 2, 2 }, { 20, 5, 5 }, { 30, 9, 9 } };
	run_steps(t, true, 100, rising, ARRAY_SIZE(rising));

	/* The best expires and the remembered second choice takes over. */
	static const mm_step expiry[] = { { 0, 10, 10 }, { 30, 5, 10 }, { 60, 3, 10 }, { 101, 1, 5 },
					  { 131, 1, 3 }, { 162, 1, 1 } };
	run_steps(t, true, 100, expiry, ARRAY_SIZE(expiry));

	/* A sample more than win after the newest remembered one resets the filter. */
	static const mm_step reset[] = { { 0, 10, 10 }, { 201, 2, 2 }, { 202, 1, 2 } };
	run_steps(t, true, 100, reset, ARRAY_SIZE(reset));

	/* Time stamps wrapping around 2^32. */
	static const mm_step wrap[] = { { 0xffffffc0u, 10, 10 }, { 0xfffffff0u, 5, 10 }, { 0x10, 3, 10 },
					{ 0x30, 2, 5 } };
	run_steps(t, true, 100, wrap, ARRAY_SIZE(wrap));
}

static void running_min_window(struct ktest *t)
{
	static const mm_step steps[] = { { 0, 10, 10 }, { 10, 20, 10 }, { 30, 8, 8 }, { 60, 9, 8 },
					 { 131, 12, 9 }, { 250, 30, 30 } };
	run_steps(t, false, 100, steps, ARRAY_SIZE(steps));
}

KTEST_SUITE(minmax,
	    KTEST_CASE(running_max_window),
	    KTEST_CASE(running_min_window));
