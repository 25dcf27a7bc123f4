/*
 * Dynamic POSIX clocks: clock devices (such as hardware time-stamping clocks) whose open
 * file descriptor, encoded into a negative clock id, routes the clock calls to the device.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <quarn/time64.h>
#include <quarn/timex.h>
#include <quarn/rwsem.h>

struct posix_clock;

struct posix_clock_operations {
	void *owner;
	int (*clock_adjtime)(struct posix_clock *pc, struct __kernel_timex *tx);
	int (*clock_gettime)(struct posix_clock *pc, struct timespec64 *ts);
	int (*clock_getres)(struct posix_clock *pc, struct timespec64 *ts);
	int (*clock_settime)(struct posix_clock *pc, const struct timespec64 *ts);
	long (*ioctl)(struct posix_clock *pc, unsigned int cmd, unsigned long arg);
	int (*open)(struct posix_clock *pc, unsigned int f_mode);
	unsigned int (*poll)(struct posix_clock *pc, void *file, void *wait);
	int (*release)(struct posix_clock *pc);
	long (*read)(struct posix_clock *pc, unsigned int flags, user_ptr<char> buf, size_t cnt);
};

struct posix_clock {
	struct posix_clock_operations ops;
	struct rw_semaphore rwsem;
	bool zombie;
	const char *name;
};

/* An open clock file as far as the clock calls need it. */
#define FMODE_WRITE 0x2
struct posix_clock_file {
	struct posix_clock *clk; /* private data: set by a successful open */
	unsigned int f_mode;
	unsigned int f_flags;
};

int posix_clock_register(struct posix_clock *clk, void *dev);
void posix_clock_unregister(struct posix_clock *clk);
int posix_clock_open(struct posix_clock *clk, struct posix_clock_file *fp);
int posix_clock_release(struct posix_clock_file *fp);
long posix_clock_read(struct posix_clock_file *fp, user_ptr<char> buf, size_t count);
unsigned int posix_clock_poll(struct posix_clock_file *fp, void *wait);
long posix_clock_ioctl(struct posix_clock_file *fp, unsigned int cmd, unsigned long arg);
/* The open clock file behind descriptor fd of the caller, referenced, or null. */
struct posix_clock_file *posix_clock_fget(int fd);
void posix_clock_fput(struct posix_clock_file *fp);
