/*
 * Security-module framework: boot-time entry points; the framework replaces them.
 * This holds the least its callers need: the start-up steps below run in their place in the
 * boot order and do nothing; the subsystem's own code replaces them.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/lsm_hooks.h>
#include <quarn/seccomp.h>

void early_security_init(void)
{
}

void security_init(void)
{
}
