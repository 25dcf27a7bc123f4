/*
 * Stand-in for queueing the driver's profile step on the system work queue: the step runs at
 * once.
 */
#include <quarn/dim.h>

__weak void dim_queue_work(struct dim_work *work)
{
	if (work->func)
		work->func(work);
}
