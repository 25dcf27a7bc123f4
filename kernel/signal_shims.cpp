/*
 * Stand-ins for what the signal code needs from the program-execution code: core dumps.
 * Weak: the owner's definition replaces it. Until then a fatal core-dump signal writes nothing.
 */
#include <quarn/kernel.h>
#include <quarn/sched/signal.h>

