/*
 * Run-once guards: DO_ONCE(func, args...) runs func exactly once however many CPUs reach the
 * site together, and afterwards costs one read of the site's flag. func runs with once_lock
 * held and interrupts disabled, so it must not sleep.
 */
#pragma once
#include <quarn/types.h>

struct static_key_true;
struct module;

/* True with once_lock held (interrupt state in *flags) when the work still has to be done. */
bool __do_once_start(bool *done, unsigned long *flags);
/*
 * Marks the work done and releases the lock. Switching the site's key off (once_key, pinning
 * mod meanwhile) needs static keys and the work queue; without a key the flag alone guards.
 */
void __do_once_done(bool *done, struct static_key_true *once_key, unsigned long *flags,
		    struct module *mod);

/* Whether this caller ran func. */
#define DO_ONCE(func, ...)                                                              \
	({                                                                              \
		bool ___ret = false;                                                    \
		static bool ___done = false;                                            \
		if (__builtin_expect(!READ_ONCE(___done), 0)) {                         \
			unsigned long ___flags;                                         \
			___ret = __do_once_start(&___done, &___flags);                  \
			if (__builtin_expect(___ret, 0)) {                              \
				func(__VA_ARGS__);                                      \
				__do_once_done(&___done, nullptr, &___flags, nullptr);  \
			}                                                               \
		}                                                                       \
		___ret;                                                                 \
	})
