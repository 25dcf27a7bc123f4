/*
 * What programs reach of the random-number generator: the device files /dev/random (the
 * blocking pool) and /dev/urandom (the generator), the getrandom system call, and the values
 * of /proc/sys/kernel/random.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/printk.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/uuid.h>
#include <quarn/fs.h>
#include <quarn/poll.h>
#include <quarn/capability.h>
#include <quarn/jiffies.h>
#include <quarn/init.h>
#include <quarn/sysctl.h>
#include <uapi/quarn/random.h>
#include <asm/archrandom.h>
#include <asm/uaccess.h>
#include "random_internal.h"

/* The most a blocking-pool read hands out per call. */
static constexpr size_t SEC_XFER_SIZE = 512;

/* The blocking pool's share of a read: what the accounting grants, 10 bytes per hash. */
static ssize_t extract_entropy_user(struct entropy_store *r, user_ptr<char> buf, size_t nbytes)
{
	const bool large_request = nbytes > 256;
	u8 tmp[EXTRACT_SIZE];
	ssize_t ret = 0;

	if (!r->initialized && r->pull) {
		xfer_secondary_pool(r, (size_t)entropy_bits(r->pull) / 8);
		if (!r->initialized)
			return 0;
	}
	xfer_secondary_pool(r, nbytes);
	nbytes = account(r, nbytes, 0);

	while (nbytes) {
		if (large_request && need_resched()) {
			if (signal_pending(current)) {
				if (!ret)
					ret = -ERESTARTSYS;
				break;
			}
			schedule();
		}
		extract_buf(r, tmp);
		size_t i = min(nbytes, sizeof(tmp));
		if (copy_to_user(buf, tmp, i)) {
			ret = -EFAULT;
			break;
		}
		nbytes -= i;
		buf += i;
		ret += (ssize_t)i;
	}
	memzero_explicit(tmp, sizeof(tmp));
	return ret;
}

ssize_t _random_read(int nonblock, user_ptr<char> buf, size_t nbytes)
{
	nbytes = min(nbytes, SEC_XFER_SIZE);
	for (;;) {
		ssize_t n = extract_entropy_user(&blocking_pool, buf, nbytes);
		if (n)
			return n; /* bytes (possibly short) or an error */
		if (nonblock)
			return -EAGAIN;
		(void)wait_event_interruptible(random_read_wait,
					       blocking_pool.initialized &&
					       entropy_bits(&input_pool) >= random_read_wakeup_bits);
		if (signal_pending(current))
			return -ERESTARTSYS;
	}
}

/* Uninitialised generator reads still reported; decremented without a lock. */
int maxwarn = 10;

ssize_t urandom_read(struct file *file, user_ptr<char> buf, size_t nbytes, loff_t *ppos)
{
	if (!crng_ready() && maxwarn > 0) {
		maxwarn--;
		if (__ratelimit(&urandom_warning))
			pr_notice("random: %s: uninitialized urandom read (%zd bytes read)\n",
				  current->comm, (ssize_t)nbytes);
		spin_irqsave_guard guard(&primary_crng.lock);
		crng_init_cnt = 0;
	}

	/* The largest count whose bit count fits a signed 32-bit value. */
	nbytes = min(nbytes, (size_t)(INT_MAX >> (ENTROPY_SHIFT + 3)));

	const bool large_request = nbytes > 256;
	u8 tmp[CHACHA_BLOCK_SIZE] __aligned(4);
	ssize_t ret = 0;
	int i = CHACHA_BLOCK_SIZE;
	while (nbytes) {
		if (large_request && need_resched()) {
			if (signal_pending(current)) {
				if (!ret)
					ret = -ERESTARTSYS;
				break;
			}
			schedule();
		}
		extract_crng(tmp);
		i = (int)min(nbytes, (size_t)CHACHA_BLOCK_SIZE);
		if (copy_to_user(buf, tmp, i)) {
			ret = -EFAULT;
			break;
		}
		nbytes -= i;
		buf += i;
		ret += i;
	}
	crng_backtrack_protect(tmp, i);
	memzero_explicit(tmp, sizeof(tmp));
	return ret;
}

int write_pool(user_ptr<const char> buffer, size_t count)
{
	u32 buf[16];

	while (count > 0) {
		size_t bytes = min(count, sizeof(buf));
		if (copy_from_user(buf, buffer, bytes))
			return -EFAULT;
		/* Written data is never trusted alone: hardware words are folded in first. */
		for (int b = (int)bytes, i = 0; b > 0; b -= (int)sizeof(u32), i++) {
			unsigned int t;
			if (!arch_get_random_int(&t))
				break;
			buf[i] ^= t;
		}
		count -= bytes;
		buffer += bytes;
		mix_pool_bytes(&input_pool, buf, (int)bytes);
		cond_resched();
	}
	memzero_explicit(buf, sizeof(buf));
	return 0;
}

/* --- the device files ------------------------------------------------------------------------ */

ssize_t random_read(struct file *file, user_ptr<char> buf, size_t nbytes, loff_t *ppos)
{
	(void)ppos;
	if (nbytes == 0)
		return 0;
	return _random_read(file->f_flags & O_NONBLOCK, buf, nbytes);
}

ssize_t random_write(struct file *file, user_ptr<const char> buffer, size_t count, loff_t *ppos)
{
	(void)file;
	(void)ppos;
	int ret = write_pool(buffer, count);
	if (ret)
		return ret;
	return (ssize_t)count;
}

__poll_t random_poll(struct file *file, struct poll_table_struct *wait)
{
	poll_wait(file, &random_read_wait, wait);
	poll_wait(file, &random_write_wait, wait);
	__poll_t mask = 0;
	int bits = entropy_bits(&input_pool);
	if (bits >= READ_ONCE(random_read_wakeup_bits))
		mask |= EPOLLIN | EPOLLRDNORM;
	if (bits < READ_ONCE(random_write_wakeup_bits))
		mask |= EPOLLOUT | EPOLLWRNORM;
	return mask;
}

/* A credit from user space, after the caller checked that it is not negative. */
static void credit_entropy_bits_safe(struct entropy_store *r, int nbits)
{
	const int nbits_max = r->poolinfo->poolwords * 32;
	credit_entropy_bits(r, min(nbits, nbits_max));
}

long random_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	(void)file;
	user_ptr<int> p(arg);
	int size, ent_count;

	switch (cmd) {
	case RNDGETENTCNT:
		/* Anyone may look at the estimate. */
		ent_count = entropy_bits(&input_pool);
		if (put_user(ent_count, p))
			return -EFAULT;
		return 0;
	case RNDADDTOENTCNT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (get_user(ent_count, p))
			return -EFAULT;
		if (ent_count < 0)
			return -EINVAL;
		credit_entropy_bits_safe(&input_pool, ent_count);
		return 0;
	case RNDADDENTROPY: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (get_user(ent_count, p++))
			return -EFAULT;
		if (ent_count < 0)
			return -EINVAL;
		if (get_user(size, p++))
			return -EFAULT;
		/* A negative byte count would widen to an enormous one. */
		if (size < 0)
			return -EINVAL;
		int retval = write_pool(user_ptr<const char>(p), (size_t)size);
		if (retval < 0)
			return retval;
		credit_entropy_bits_safe(&input_pool, ent_count);
		return 0;
	}
	case RNDZAPENTCNT:
	case RNDCLEARPOOL:
		/* Only the estimates: the pool contents stay as they are. */
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		WRITE_ONCE(input_pool.entropy_count, 0);
		WRITE_ONCE(blocking_pool.entropy_count, 0);
		return 0;
	case RNDRESEEDCRNG:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (!crng_ready())
			return -ENODATA;
		crng_reseed(&primary_crng, &input_pool);
		/* Every node generator reseeds at its next use. */
		WRITE_ONCE(crng_global_init_time, jiffies - 1);
		return 0;
	default:
		return -EINVAL;
	}
}

int random_fasync(int fd, struct file *file, int on)
{
	return fasync_helper(fd, file, on, &fasync);
}

const struct file_operations random_fops = {
	.llseek = noop_llseek,
	.read = random_read,
	.write = random_write,
	.poll = random_poll,
	.unlocked_ioctl = random_ioctl,
	.fasync = random_fasync,
};

const struct file_operations urandom_fops = {
	.llseek = noop_llseek,
	.read = urandom_read,
	.write = random_write,
	.unlocked_ioctl = random_ioctl,
	.fasync = random_fasync,
};

/* --- getrandom ------------------------------------------------------------------------------ */

long do_getrandom(user_ptr<char> buf, size_t count, unsigned int flags)
{
	if (flags & ~(GRND_NONBLOCK | GRND_RANDOM))
		return -EINVAL;
	if (count > INT_MAX)
		count = INT_MAX;

	if (flags & GRND_RANDOM)
		return count ? _random_read(flags & GRND_NONBLOCK, buf, count) : 0;

	/* A fast-loaded generator is good enough here; an unseeded one is waited for. */
	if (READ_ONCE(crng_init) == 0) {
		if (flags & GRND_NONBLOCK)
			return -EAGAIN;
		int ret = wait_event_interruptible(crng_init_wait, READ_ONCE(crng_init) >= 1);
		if (ret)
			return ret;
	}
	return urandom_read(nullptr, buf, count, nullptr);
}

extern "C" long __x64_sys_getrandom(const struct pt_regs *regs)
{
	return do_getrandom(syscall_uptr64(regs, 0), (size_t)syscall_arg64(regs, 1),
			    (unsigned int)syscall_arg64(regs, 2));
}

extern "C" long __ia32_sys_getrandom(const struct pt_regs *regs)
{
	return do_getrandom(syscall_uptr32(regs, 0), syscall_arg32(regs, 1),
			    syscall_arg32(regs, 2));
}

/* --- /proc/sys/kernel/random ---------------------------------------------------------------- */

static int sysctl_poolsize = INPUT_POOL_WORDS * 32;
static int random_min_urandom_seed = 60; /* shown and stored only */
static const int min_read_thresh = 8, max_read_thresh = OUTPUT_POOL_WORDS * 32;
static const int min_write_thresh = 0, max_write_thresh = INPUT_POOL_WORDS * 32;

const struct random_sysctl random_table[] = {
	{ "poolsize", RANDOM_SYSCTL_INT, 0444, &sysctl_poolsize, nullptr, nullptr },
	{ "entropy_avail", RANDOM_SYSCTL_ENTROPY, 0444, nullptr, nullptr, nullptr },
	{ "read_wakeup_threshold", RANDOM_SYSCTL_INT, 0644, &random_read_wakeup_bits,
	  &min_read_thresh, &max_read_thresh },
	{ "write_wakeup_threshold", RANDOM_SYSCTL_INT, 0644, &random_write_wakeup_bits,
	  &min_write_thresh, &max_write_thresh },
	{ "urandom_min_reseed_secs", RANDOM_SYSCTL_INT, 0644, &random_min_urandom_seed, nullptr,
	  nullptr },
	{ "boot_id", RANDOM_SYSCTL_BOOT_ID, 0444, nullptr, nullptr, nullptr },
	{ "uuid", RANDOM_SYSCTL_UUID, 0444, nullptr, nullptr, nullptr },
	{},
};

int random_sysctl_entropy_avail(void)
{
	return entropy_bits(&input_pool);
}

static u8 sysctl_bootid[16];
static DEFINE_SPINLOCK(bootid_spinlock);

void random_sysctl_uuid_text(const struct random_sysctl *row, char buf[64])
{
	u8 tmp_uuid[16];
	const u8 *uuid = tmp_uuid;

	if (row->kind == RANDOM_SYSCTL_BOOT_ID) {
		/* A generated UUID never has byte 8 zero (its variant bits), so 0 means "not yet". */
		spin_guard guard(&bootid_spinlock);
		if (!sysctl_bootid[8])
			generate_random_uuid(sysctl_bootid);
		memcpy(tmp_uuid, sysctl_bootid, sizeof(tmp_uuid));
	} else {
		generate_random_uuid(tmp_uuid);
	}
	snprintf(buf, 64, "%pU", uuid);
}

int random_sysctl_write_int(const struct random_sysctl *row, int value)
{
	if (row->kind != RANDOM_SYSCTL_INT || !(row->mode & 0200))
		return -EPERM;
	if ((row->min && value < *row->min) || (row->max && value > *row->max))
		return -EINVAL;
	WRITE_ONCE(*row->data, value);
	return 0;
}

/* The files of /proc/sys/kernel/random. */

int proc_do_entropy(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table fake = *table;
	int entropy_count = READ_ONCE(input_pool.entropy_count) >> ENTROPY_SHIFT;
	fake.data = &entropy_count;
	fake.maxlen = sizeof(entropy_count);
	return proc_dointvec(&fake, write, buffer, lenp, ppos);
}

/* boot_id (its data is sysctl_bootid) is made once; uuid is new on every read. */
int proc_do_uuid(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	u8 tmp_uuid[16];
	u8 *uuid = (u8 *)table->data;
	char buf[64];

	if (!uuid) {
		uuid = tmp_uuid;
		generate_random_uuid(uuid);
	} else {
		spin_guard guard(&bootid_spinlock);
		if (!uuid[8])
			generate_random_uuid(uuid);
	}
	snprintf(buf, sizeof(buf), "%pU", uuid);

	struct ctl_table fake = *table;
	fake.data = buf;
	fake.maxlen = sizeof(buf);
	return proc_dostring(&fake, write, buffer, lenp, ppos);
}

static struct ctl_table random_ctl_table[] = {
	{ .procname = "poolsize", .data = &sysctl_poolsize, .maxlen = sizeof(int), .mode = 0444,
	  .proc_handler = proc_dointvec },
	{ .procname = "entropy_avail", .maxlen = sizeof(int), .mode = 0444,
	  .proc_handler = proc_do_entropy },
	{ .procname = "read_wakeup_threshold", .data = &random_read_wakeup_bits,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = const_cast<int *>(&min_read_thresh), .extra2 = const_cast<int *>(&max_read_thresh) },
	{ .procname = "write_wakeup_threshold", .data = &random_write_wakeup_bits,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = const_cast<int *>(&min_write_thresh), .extra2 = const_cast<int *>(&max_write_thresh) },
	{ .procname = "urandom_min_reseed_secs", .data = &random_min_urandom_seed,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec },
	{ .procname = "boot_id", .data = &sysctl_bootid, .maxlen = 16, .mode = 0444,
	  .proc_handler = proc_do_uuid },
	{ .procname = "uuid", .maxlen = 16, .mode = 0444, .proc_handler = proc_do_uuid },
	{},
};

static int __init random_sysctls_init(void)
{
	register_sysctl("kernel/random", random_ctl_table);
	return 0;
}
device_initcall(random_sysctls_init);
