/*
 * Stand-ins for what the ACPI table layer hands to code that has not landed yet: the
 * interrupt-controller registrations and the timer variables. Their owners' definitions win.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/acpi.h>

