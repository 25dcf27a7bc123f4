/* The global switch of lock debugging: turned off once, on the first report or taint. */
#include <quarn/kernel.h>
#include <quarn/panic.h>

int debug_locks = 1;
int debug_locks_silent;

/* 1 if this call switched lock debugging off and may report it. */
int debug_locks_off(void)
{
	if (debug_locks && __atomic_exchange_n(&debug_locks, 0, __ATOMIC_SEQ_CST)) {
		if (!debug_locks_silent) {
			console_verbose();
			return 1;
		}
	}
	return 0;
}
