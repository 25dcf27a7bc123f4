/* The 32-bit alternate-stack record in signal frames. */
#pragma once
#include <quarn/user_ptr.h>
#include <quarn/signal.h>

/* Writes the task's alternate stack as a 32-bit record (auto-disarming it): 0 or -EFAULT. */
int __compat_save_altstack(user_ptr<compat_stack_t> uss, unsigned long sp);
/* Sets the alternate stack from a 32-bit record at sigreturn: 0 or -EFAULT. */
int compat_restore_altstack(user_ptr<const compat_stack_t> uss);
