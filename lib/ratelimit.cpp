/* Rate limiting of events (log messages above all) per window of jiffies. */
#include <quarn/kernel.h>
#include <quarn/ratelimit.h>
#include <asm/irqflags.h>

/* The tick counter; owned by the timer code. */
extern volatile unsigned long jiffies;

int ___ratelimit(struct ratelimit_state *rs, const char *func)
{
	if (!rs->interval)
		return 1;

	/*
	 * A contended limiter is by definition busy: drop the event rather than wait, which keeps
	 * the limiter usable from any context, including under other locks.
	 */
	unsigned long flags;
	local_irq_save(flags);
	if (!raw_spin_trylock(&rs->lock)) {
		local_irq_restore(flags);
		return 0;
	}

	unsigned long now = jiffies;
	if (!rs->begin)
		rs->begin = now;

	/* The window has expired when begin + interval lies before now. */
	if ((long)(rs->begin + rs->interval - now) < 0) {
		if (rs->missed && !(rs->flags & RATELIMIT_MSG_ON_RELEASE)) {
			printk_deferred(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
			rs->missed = 0;
		}
		rs->begin = now;
		rs->printed = 0;
	}

	int ret;
	if (rs->burst && rs->burst > rs->printed) {
		rs->printed++;
		ret = 1;
	} else {
		rs->missed++;
		ret = 0;
	}
	raw_spin_unlock(&rs->lock);
	local_irq_restore(flags);
	return ret;
}
