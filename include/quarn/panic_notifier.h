/* The panic notifier chain: callbacks run by panic after the other CPUs are stopped. */
#pragma once
#include <quarn/notifier.h>

/* Called with event 0 and the panic message as data; callbacks must not sleep. */
extern struct atomic_notifier_head panic_notifier_list;
