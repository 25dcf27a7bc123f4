/* The security-module hooks. */
#pragma once
#include <quarn/types.h>

struct timespec64;
struct timezone;

int security_settime64(const struct timespec64 *ts, const struct timezone *tz);
