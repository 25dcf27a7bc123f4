/* The 32-bit ioctl door: the table of commands that need no translation, and user scratch space. */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>

/* The mixed value the table is kept in. */
u32 compat_ioctl_mix(u32 cmd);
/* Whether a 32-bit caller's command has the native layout. */
bool compat_ioctl_check_table(unsigned int xcmd);
/*
 * Scratch space below a 32-bit caller's user stack for a native record built while translating
 * a command; a null pointer when it does not fit.
 */
user_ptr<void> compat_alloc_user_space(unsigned long len);
