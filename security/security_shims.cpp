/*
 * Weak stand-ins for services the security code needs from areas that are not built yet; each
 * owner's definition replaces its stand-in at link time.
 */
#include <quarn/kernel.h>
#include <quarn/seccomp.h>

/* Secure computing lands with kernel/seccomp.cpp: until then no task is ever filtered. */
__weak int __secure_computing(const struct seccomp_data *sd)
{
	return 0;
}
