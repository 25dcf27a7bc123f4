/*
 * Dynamic POSIX clocks: registration of clock devices, their file operations, and the clock
 * calls that reach them through a descriptor encoded in the clock id.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/posix-clock.h>
#include <quarn/posix-timers.h>

#define EPOLLERR 0x0008

int posix_clock_register(struct posix_clock *clk, void *dev)
{
	init_rwsem(&clk->rwsem);
	clk->zombie = false;
	return 0;
}

void posix_clock_unregister(struct posix_clock *clk)
{
	/* Calls in flight finish first; later ones see the zombie. */
	down_write(&clk->rwsem);
	clk->zombie = true;
	up_write(&clk->rwsem);
}

int posix_clock_open(struct posix_clock *clk, struct posix_clock_file *fp)
{
	int err = 0;

	down_read(&clk->rwsem);
	if (clk->zombie) {
		err = -ENODEV;
	} else {
		if (clk->ops.open)
			err = clk->ops.open(clk, fp->f_mode);
		if (!err)
			fp->clk = clk;
	}
	up_read(&clk->rwsem);
	return err;
}

int posix_clock_release(struct posix_clock_file *fp)
{
	struct posix_clock *clk = fp->clk;
	int err = 0;

	if (clk->ops.release)
		err = clk->ops.release(clk);
	fp->clk = nullptr;
	return err;
}

long posix_clock_read(struct posix_clock_file *fp, user_ptr<char> buf, size_t count)
{
	struct posix_clock *clk = fp->clk;
	long err = -EINVAL;

	down_read(&clk->rwsem);
	if (clk->zombie)
		err = -ENODEV;
	else if (clk->ops.read)
		err = clk->ops.read(clk, fp->f_flags, buf, count);
	up_read(&clk->rwsem);
	return err;
}

unsigned int posix_clock_poll(struct posix_clock_file *fp, void *wait)
{
	struct posix_clock *clk = fp->clk;
	unsigned int result = 0;

	down_read(&clk->rwsem);
	if (clk->zombie)
		result = EPOLLERR;
	else if (clk->ops.poll)
		result = clk->ops.poll(clk, fp, wait);
	up_read(&clk->rwsem);
	return result;
}

long posix_clock_ioctl(struct posix_clock_file *fp, unsigned int cmd, unsigned long arg)
{
	struct posix_clock *clk = fp->clk;
	long err = -ENOTTY;

	down_read(&clk->rwsem);
	if (clk->zombie)
		err = -ENODEV;
	else if (clk->ops.ioctl)
		err = clk->ops.ioctl(clk, cmd, arg);
	up_read(&clk->rwsem);
	return err;
}

struct posix_clock_desc {
	struct posix_clock_file *fp;
	struct posix_clock *clk;
};

static int get_clock_desc(const clockid_t id, struct posix_clock_desc *cd)
{
	struct posix_clock_file *fp = posix_clock_fget(~(id >> 3));

	if (!fp)
		return -EINVAL;
	if (!fp->clk) {
		posix_clock_fput(fp);
		return -EINVAL;
	}
	down_read(&fp->clk->rwsem);
	if (fp->clk->zombie) {
		up_read(&fp->clk->rwsem);
		posix_clock_fput(fp);
		return -ENODEV;
	}
	cd->fp = fp;
	cd->clk = fp->clk;
	return 0;
}

static void put_clock_desc(struct posix_clock_desc *cd)
{
	up_read(&cd->clk->rwsem);
	posix_clock_fput(cd->fp);
}

static int pc_clock_adjtime(clockid_t id, struct __kernel_timex *tx)
{
	struct posix_clock_desc cd;
	int err = get_clock_desc(id, &cd);

	if (err)
		return err;
	if (!(cd.fp->f_mode & FMODE_WRITE))
		err = -EACCES;
	else if (cd.clk->ops.clock_adjtime)
		err = cd.clk->ops.clock_adjtime(cd.clk, tx);
	else
		err = -EOPNOTSUPP;
	put_clock_desc(&cd);
	return err;
}

static int pc_clock_gettime(clockid_t id, struct timespec64 *ts)
{
	struct posix_clock_desc cd;
	int err = get_clock_desc(id, &cd);

	if (err)
		return err;
	err = cd.clk->ops.clock_gettime ? cd.clk->ops.clock_gettime(cd.clk, ts) : -EOPNOTSUPP;
	put_clock_desc(&cd);
	return err;
}

static int pc_clock_getres(clockid_t id, struct timespec64 *ts)
{
	struct posix_clock_desc cd;
	int err = get_clock_desc(id, &cd);

	if (err)
		return err;
	err = cd.clk->ops.clock_getres ? cd.clk->ops.clock_getres(cd.clk, ts) : -EOPNOTSUPP;
	put_clock_desc(&cd);
	return err;
}

static int pc_clock_settime(clockid_t id, const struct timespec64 *ts)
{
	struct posix_clock_desc cd;
	int err = get_clock_desc(id, &cd);

	if (err)
		return err;
	if (!(cd.fp->f_mode & FMODE_WRITE))
		err = -EACCES;
	else if (cd.clk->ops.clock_settime)
		err = cd.clk->ops.clock_settime(cd.clk, ts);
	else
		err = -EOPNOTSUPP;
	put_clock_desc(&cd);
	return err;
}

const struct k_clock clock_posix_dynamic = {
	.clock_getres = pc_clock_getres,
	.clock_set = pc_clock_settime,
	.clock_get = pc_clock_gettime,
	.clock_adj = pc_clock_adjtime,
};
