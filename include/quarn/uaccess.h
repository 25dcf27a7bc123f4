/*
 * Copies between kernel and user memory. Each returns the number of bytes NOT copied (0 on
 * success); a user address is never dereferenced directly.
 */
#pragma once
#include <quarn/types.h>

#ifndef __user
#define __user
#endif

extern "C" {
[[nodiscard]] unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
}
