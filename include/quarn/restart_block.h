/*
 * The record a sleeping system call leaves in its task when a signal interrupts it, so that
 * the call can be resumed where it stopped: the function to run and its saved arguments.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <quarn/compiler.h>

struct __kernel_timespec;
struct old_timespec32;
struct pollfd;

/* Where an interrupted sleep writes the time it had left. */
enum timespec_type {
	TT_NONE = 0,   /* nowhere */
	TT_NATIVE = 1, /* a 64-bit timespec */
	TT_COMPAT = 2, /* a 32-bit timespec */
};

struct restart_block {
	unsigned long arch_data; /* whether the interrupted call was a 32-bit one */
	long (*fn)(struct restart_block *);
	union {
		struct {
			int clockid;
			enum timespec_type type;
			union {
				user_ptr<struct __kernel_timespec> rmtp;
				user_ptr<struct old_timespec32> compat_rmtp;
			};
			u64 expires; /* absolute hard expiry in ns */
		} nanosleep;
		struct {
			user_ptr<struct pollfd> ufds;
			int nfds;
			int has_timeout;
			unsigned long tv_sec;
			unsigned long tv_nsec;
		} poll;
	};
};
