/*
 * Weak stand-ins for what the policy code asks of subsystems that are not there yet; each
 * owner's definition replaces its stand-in at link time.
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/sched/rt.h>
#include "sched.h"

