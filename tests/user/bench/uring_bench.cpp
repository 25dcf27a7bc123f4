/*
 * io_uring: a no-op round trip, submitted and reaped in batches of 32; the figure is per
 * request (preparing the entry, its share of the enter call, and reaping its completion).
 */
#include "ubench.h"
#include "../rt/uring.h"

UBENCH(uring, nop_batch32, 3200)
{
	struct uring r;
	if (uring_init(&r, 32)) {
		ubench_fail(b, "io_uring_setup");
		return;
	}
	unsigned int queued = 0;
	bool ok = true;
	ubench_start(b);
	UBENCH_LOOP(b)
	{
		uring_prep(&r, IORING_OP_NOP, -1, 0, 0, 0, queued);
		if (++queued == 32) {
			if (uring_submit(&r, 32) != 32)
				ok = false;
			struct io_uring_cqe cqe;
			while (queued && uring_peek(&r, &cqe)) {
				if (cqe.res != 0)
					ok = false;
				queued--;
			}
			if (queued)
				ok = false;
			queued = 0;
		}
	}
	ubench_stop(b);
	if (!ok)
		ubench_fail(b, "a batch did not complete");
	uring_exit(&r);
}
