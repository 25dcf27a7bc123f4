/* The slow path of run-once guards: one lock serialises every site's first callers. */
#include <quarn/kernel.h>
#include <quarn/spinlock.h>
#include <quarn/once.h>

namespace {
/* Taken with interrupts disabled; guards every site's done flag while it is still false. */
DEFINE_SPINLOCK(once_lock);
}

bool __do_once_start(bool *done, unsigned long *flags)
{
	spin_lock_irqsave(&once_lock, *flags);
	if (*done) {
		spin_unlock_irqrestore(&once_lock, *flags);
		return false;
	}
	return true;
}

void __do_once_done(bool *done, struct static_key_true *once_key, unsigned long *flags,
		    struct module *mod)
{
	/* Visible before the lock is released: later callers stop at the flag. */
	WRITE_ONCE(*done, true);
	spin_unlock_irqrestore(&once_lock, *flags);
	/* With static keys, the key would be switched off from the work queue here. */
}
