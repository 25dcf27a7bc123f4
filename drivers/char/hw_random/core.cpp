/*
 * Hardware random-number generator core: sources register here, the best one (by declared
 * quality) becomes current, and /dev/hwrng reads from it. Without a source reads give ENODEV.
 * rng_mutex guards the list and the current source; reading_mutex serialises reads.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/kref.h>
#include <quarn/fs.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <quarn/miscdevice.h>
#include <quarn/hw_random.h>
#include <uapi/quarn/fcntl.h>

#define RNG_BUFFER_SIZE 32

static struct hwrng *current_rng;      /* rng_mutex */
static LIST_HEAD(rng_list);            /* rng_mutex */
static DEFINE_MUTEX(rng_mutex);
static DEFINE_MUTEX(reading_mutex);    /* guards rng_buffer */
static u8 rng_buffer[RNG_BUFFER_SIZE];

static void cleanup_rng(struct kref *kref)
{
	struct hwrng *rng = container_of(kref, struct hwrng, ref);
	if (rng->cleanup)
		rng->cleanup(rng);
	complete(&rng->cleanup_done);
}

static struct hwrng *get_current_rng(void)
{
	struct hwrng *rng;
	mutex_lock(&rng_mutex);
	rng = current_rng;
	if (rng)
		kref_get(&rng->ref);
	mutex_unlock(&rng_mutex);
	return rng;
}

static void put_rng(struct hwrng *rng)
{
	mutex_lock(&rng_mutex);
	if (rng)
		kref_put(&rng->ref, cleanup_rng);
	mutex_unlock(&rng_mutex);
}

static int hwrng_init(struct hwrng *rng)
{
	if (kref_get_unless_zero(&rng->ref))
		return 0;
	if (rng->init) {
		int ret = rng->init(rng);
		if (ret)
			return ret;
	}
	kref_init(&rng->ref);
	reinit_completion(&rng->cleanup_done);
	return 0;
}

/* Caller holds rng_mutex. */
static int set_current_rng(struct hwrng *rng)
{
	int err = hwrng_init(rng);
	if (err)
		return err;
	struct hwrng *old = current_rng;
	current_rng = rng;
	if (old)
		kref_put(&old->ref, cleanup_rng);
	return 0;
}

static int rng_get_data(struct hwrng *rng, u8 *buffer, size_t size, int wait)
{
	if (rng->read)
		return rng->read(rng, (void *)buffer, size, wait != 0);
	if (rng->data_present && !rng->data_present(rng, wait))
		return 0;
	if (rng->data_read) {
		u32 v;
		int n = rng->data_read(rng, &v);
		if (n > (int)size)
			n = (int)size;
		memcpy(buffer, &v, (size_t)n);
		return n;
	}
	return 0;
}

static int rng_dev_open(struct inode *inode, struct file *filp)
{
	/* Enforce read-only access to this chrdev. */
	if ((filp->f_mode & FM_READ) == 0)
		return -EINVAL;
	if (filp->f_mode & FM_WRITE)
		return -EINVAL;
	return 0;
}

static ssize_t rng_dev_read(struct file *filp, user_ptr<char> buf, size_t size, loff_t *offp)
{
	ssize_t ret = 0;

	while (size) {
		struct hwrng *rng = get_current_rng();
		if (!rng)
			return ret ? ret : -ENODEV;
		if (mutex_lock_interruptible(&reading_mutex)) {
			put_rng(rng);
			return ret ? ret : -ERESTARTSYS;
		}
		int bytes_read = rng_get_data(rng, rng_buffer, sizeof(rng_buffer), !(filp->f_flags & O_NONBLOCK));
		put_rng(rng);
		if (bytes_read < 0) {
			mutex_unlock(&reading_mutex);
			return ret ? ret : bytes_read;
		}
		if (bytes_read == 0) {
			mutex_unlock(&reading_mutex);
			if (filp->f_flags & O_NONBLOCK)
				return ret ? ret : -EAGAIN;
			schedule_timeout_interruptible(1);
		} else {
			size_t len = min((size_t)bytes_read, size);
			if (copy_to_user(buf, rng_buffer, len)) {
				mutex_unlock(&reading_mutex);
				return ret ? ret : -EFAULT;
			}
			memset(rng_buffer, 0, len);
			mutex_unlock(&reading_mutex);
			size -= len;
			buf = buf + (long)len;
			ret += (ssize_t)len;
		}
		if (signal_pending(current))
			return ret ? ret : -ERESTARTSYS;
		cond_resched();
	}
	return ret;
}

static const struct file_operations rng_chrdev_ops = {
	.llseek = noop_llseek,
	.read = rng_dev_read,
	.open = rng_dev_open,
};

static struct miscdevice rng_miscdev = {
	.minor = HWRNG_MINOR,
	.name = "hw_random",
	.fops = &rng_chrdev_ops,
	.nodename = "hwrng",
};

int hwrng_register(struct hwrng *rng)
{
	int err = -EINVAL;
	struct hwrng *tmp;
	struct list_head *pos = &rng_list;

	if (!rng->name || (!rng->data_read && !rng->read))
		return err;

	mutex_lock(&rng_mutex);
	/* Must not register two RNGs with the same name. */
	err = -EEXIST;
	list_for_each_entry(tmp, &rng_list, list)
		if (strcmp(tmp->name, rng->name) == 0)
			goto out_unlock;

	init_completion(&rng->cleanup_done);
	complete(&rng->cleanup_done);

	/* Keep the list ordered by quality: the best first. */
	list_for_each_entry(tmp, &rng_list, list) {
		if (tmp->quality < rng->quality) {
			pos = &tmp->list;
			break;
		}
	}
	list_add_tail(&rng->list, pos);

	err = 0;
	if (!current_rng || rng->quality > current_rng->quality)
		err = set_current_rng(rng);
	if (err)
		list_del(&rng->list);
out_unlock:
	mutex_unlock(&rng_mutex);
	return err;
}

void hwrng_unregister(struct hwrng *rng)
{
	mutex_lock(&rng_mutex);
	list_del(&rng->list);
	if (current_rng == rng) {
		current_rng = nullptr;
		kref_put(&rng->ref, cleanup_rng);
		if (!list_empty(&rng_list)) {
			struct hwrng *next = list_first_entry(&rng_list, struct hwrng, list);
			(void)set_current_rng(next);
		}
	}
	mutex_unlock(&rng_mutex);
	wait_for_completion(&rng->cleanup_done);
}

static int __init hwrng_modinit(void)
{
	return misc_register(&rng_miscdev);
}
device_initcall(hwrng_modinit);
