/*
 * Readers of the kernel log: /dev/kmsg (one cursor per open file, one record per read in the
 * extended rendering, writes become records) and syslog(2) (one shared consuming cursor in the
 * plain rendering, non-destructive copies, the clear mark and the console level), with the
 * dmesg_restrict rule deciding who may read.
 *
 * The ring and the syslog positions are guarded by logbuf_lock, never held across a user copy;
 * each /dev/kmsg reader is serialised by its own mutex.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/kmsg.h>
#include <quarn/sysctl.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/ctype.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <quarn/mutex.h>
#include <quarn/wait.h>
#include <quarn/ratelimit.h>
#include <quarn/capability.h>
#include <quarn/security.h>
#include <quarn/syscalls.h>
#include <quarn/sched.h>
#include <quarn/kstrtox.h>
#include <quarn/pending_security.h>
#include <uapi/quarn/poll.h>
#include <asm/param.h>
#include "internal.h"

int dmesg_restrict;
DECLARE_WAIT_QUEUE_HEAD(log_wait);


/* Writes to /dev/kmsg: 0 rate-limited, or the bits below. */
#define DEVKMSG_LOG_MASK_ON   1
#define DEVKMSG_LOG_MASK_OFF  2
#define DEVKMSG_LOG_MASK_LOCK 4
static unsigned int devkmsg_log;
#define DEVKMSG_STR_MAX_SIZE 10
static char devkmsg_log_str[DEVKMSG_STR_MAX_SIZE] = "ratelimit";

static int saved_console_loglevel = -1;

/* The consuming syslog reader's state besides syslog_seq/syslog_idx; under logbuf_lock. */
static size_t syslog_partial;
static bool syslog_time;

static int __control_devkmsg(const char *str)
{
	if (!str)
		return -EINVAL;
	if (!strncmp(str, "on", 2)) {
		devkmsg_log = DEVKMSG_LOG_MASK_ON;
		return 2;
	}
	if (!strncmp(str, "off", 3)) {
		devkmsg_log = DEVKMSG_LOG_MASK_OFF;
		return 3;
	}
	if (!strncmp(str, "ratelimit", 9)) {
		devkmsg_log = 0;
		return 9;
	}
	return -EINVAL;
}

static int __init control_devkmsg(char *str)
{
	if (__control_devkmsg(str) < 0)
		return 1;
	if (devkmsg_log == DEVKMSG_LOG_MASK_ON)
		strcpy(devkmsg_log_str, "on");
	else if (devkmsg_log == DEVKMSG_LOG_MASK_OFF)
		strcpy(devkmsg_log_str, "off");
	devkmsg_log |= DEVKMSG_LOG_MASK_LOCK;
	return 1;
}
__setup("printk.devkmsg=", control_devkmsg);

static int devkmsg_sysctl_set_loglvl(struct ctl_table *table, int write, void *buffer,
				     size_t *lenp, loff_t *ppos)
{
	char old_str[DEVKMSG_STR_MAX_SIZE];
	unsigned int old = 0;
	if (write) {
		if (devkmsg_log & DEVKMSG_LOG_MASK_LOCK)
			return -EINVAL;
		old = devkmsg_log;
		strscpy(old_str, devkmsg_log_str, DEVKMSG_STR_MAX_SIZE);
	}
	int err = proc_dostring(table, write, buffer, lenp, ppos);
	if (err)
		return err;
	if (write) {
		err = __control_devkmsg(devkmsg_log_str);
		/* Exactly one of the words and one more character (an echo's newline). */
		if (err < 0 || (err + 1 != (int)*lenp)) {
			devkmsg_log = old;
			strscpy(devkmsg_log_str, old_str, DEVKMSG_STR_MAX_SIZE);
			return -EINVAL;
		}
	}
	return 0;
}

static struct ctl_table printk_sysctls[] = {
	{ .procname = "printk_devkmsg", .data = devkmsg_log_str, .maxlen = DEVKMSG_STR_MAX_SIZE,
	  .mode = 0644, .proc_handler = devkmsg_sysctl_set_loglvl },
	{},
};

static int __init printk_sysctl_init(void)
{
	register_sysctl_init("kernel", printk_sysctls);
	return 0;
}
late_initcall(printk_sysctl_init);

/* --- permission ------------------------------------------------------------------------------ */

static bool syslog_action_restricted(int type)
{
	if (dmesg_restrict)
		return true;
	return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

int check_syslog_permissions(int type, int source)
{
	if (source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN)
		goto ok;
	if (syslog_action_restricted(type)) {
		if (capable(CAP_SYSLOG))
			goto ok;
		if (capable(CAP_SYS_ADMIN)) {
			static bool warned;
			if (!warned) {
				warned = true;
				pr_warn("printk: %s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG (deprecated).\n",
					current->comm, task_pid_nr(current));
			}
			goto ok;
		}
		return -EPERM;
	}
ok:
	return security_syslog(type);
}

/* --- /dev/kmsg ------------------------------------------------------------------------------- */

struct devkmsg_user {
	u64 seq;
	u32 idx;
	struct ratelimit_state rs;
	struct mutex lock;
	char buf[CONSOLE_EXT_LOG_MAX];
};

__printf(3, 4) static int emit_user_record(int facility, int level, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk_emit(facility, level, nullptr, 0, fmt, args);
	va_end(args);
	return r;
}

static ssize_t devkmsg_write(struct file *file, user_ptr<const char> ubuf, size_t len,
			     loff_t *ppos)
{
	struct devkmsg_user *user = (struct devkmsg_user *)file->private_data;
	int level = default_message_loglevel;
	int facility = LOG_FACILITY_USER;
	if (!user || len > LOG_LINE_MAX)
		return -EINVAL;
	if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
		return (ssize_t)len;
	if (!(devkmsg_log & DEVKMSG_LOG_MASK_ON)) {
		if (!___ratelimit(&user->rs, current->comm))
			return (ssize_t)len;
	}
	char *buf = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	buf[len] = '\0';
	if (copy_from_user(buf, ubuf, len)) {
		kfree(buf);
		return -EFAULT;
	}
	char *line = buf;
	if (line[0] == '<') {
		char *endp = nullptr;
		unsigned int u = (unsigned int)simple_strtoul(line + 1, &endp, 10);
		if (endp && endp[0] == '>') {
			level = (int)(u & 7);
			if (u & ~7U)
				facility = (int)((u >> 3) & 0xff);
			endp++;
			len -= (size_t)(endp - line);
			line = endp;
		}
	}
	emit_user_record(facility, level, "%s", line);
	kfree(buf);
	return (ssize_t)(line - buf) + (ssize_t)len;
}

static ssize_t devkmsg_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	struct devkmsg_user *user = (struct devkmsg_user *)file->private_data;
	struct printk_log *msg;
	size_t len;
	ssize_t ret;
	if (!user)
		return -EBADF;
	ret = mutex_lock_interruptible(&user->lock);
	if (ret)
		return ret;
	{
		unsigned long flags;
		logbuf_lock_irqsave(flags);
		while (user->seq == main_log.ring.log_next_seq) {
			logbuf_unlock_irqrestore(flags);
			if (file->f_flags & O_NONBLOCK) {
				ret = -EAGAIN;
				goto out;
			}
			ret = wait_event_interruptible(log_wait,
						       user->seq != READ_ONCE(main_log.ring.log_next_seq));
			if (ret)
				goto out;
			logbuf_lock_irqsave(flags);
		}
		if (user->seq < main_log.ring.log_first_seq) {
			/* Our next record was overwritten: report it once, then go on. */
			user->idx = main_log.ring.log_first_idx;
			user->seq = main_log.ring.log_first_seq;
			ret = -EPIPE;
			logbuf_unlock_irqrestore(flags);
			goto out;
		}
		msg = main_log.ring.log_from_idx(user->idx);
		len = msg_print_ext_header(user->buf, sizeof(user->buf), msg, user->seq);
		len += msg_print_ext_body(user->buf + len, sizeof(user->buf) - len, log_dict(msg),
					  msg->dict_len, log_text(msg), msg->text_len);
		user->idx = main_log.ring.log_next(user->idx);
		user->seq++;
		logbuf_unlock_irqrestore(flags);
	}
	if (len > count) {
		ret = -EINVAL;
		goto out;
	}
	if (copy_to_user(buf, user->buf, len)) {
		ret = -EFAULT;
		goto out;
	}
	ret = (ssize_t)len;
out:
	mutex_unlock(&user->lock);
	return ret;
}

static loff_t devkmsg_llseek(struct file *file, loff_t offset, int whence)
{
	struct devkmsg_user *user = (struct devkmsg_user *)file->private_data;
	if (!user)
		return -EBADF;
	if (offset)
		return -ESPIPE;
	logbuf_guard g;
	switch (whence) {
	case SEEK_SET:
		user->idx = main_log.ring.log_first_idx;
		user->seq = main_log.ring.log_first_seq;
		return 0;
	case SEEK_DATA:
		user->idx = main_log.ring.clear_idx;
		user->seq = main_log.ring.clear_seq;
		return 0;
	case SEEK_END:
		user->idx = main_log.ring.log_next_idx;
		user->seq = main_log.ring.log_next_seq;
		return 0;
	default:
		return -EINVAL;
	}
}

static __poll_t devkmsg_poll(struct file *file, struct poll_table_struct *wait)
{
	struct devkmsg_user *user = (struct devkmsg_user *)file->private_data;
	__poll_t ret = 0;
	if (!user)
		return POLLERR | POLLNVAL;
	poll_wait(file, &log_wait, wait);
	logbuf_guard g;
	if (user->seq < main_log.ring.log_next_seq) {
		if (user->seq < main_log.ring.log_first_seq)
			ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
		else
			ret = POLLIN | POLLRDNORM;
	}
	return ret;
}

static int devkmsg_open(struct inode *inode, struct file *file)
{
	if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
		return -EPERM;
	if ((file->f_flags & O_ACCMODE) != O_WRONLY) {
		int err = check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER);
		if (err)
			return err;
	}
	struct devkmsg_user *user = (struct devkmsg_user *)kmalloc(sizeof(*user), GFP_KERNEL);
	if (!user)
		return -ENOMEM;
	ratelimit_state_init(&user->rs, 5 * HZ, 10);
	ratelimit_set_flags(&user->rs, RATELIMIT_MSG_ON_RELEASE);
	mutex_init(&user->lock);
	{
		logbuf_guard g;
		user->idx = main_log.ring.log_first_idx;
		user->seq = main_log.ring.log_first_seq;
	}
	file->private_data = user;
	return 0;
}

static int devkmsg_release(struct inode *inode, struct file *file)
{
	struct devkmsg_user *user = (struct devkmsg_user *)file->private_data;
	if (!user)
		return 0;
	if (user->rs.missed)
		pr_warn("printk: %s: %d output lines suppressed due to ratelimiting\n", current->comm,
			user->rs.missed);
	kfree(user);
	return 0;
}

const struct file_operations devkmsg_fops = {
	.llseek = devkmsg_llseek,
	.read = devkmsg_read,
	.write = devkmsg_write,
	.poll = devkmsg_poll,
	.open = devkmsg_open,
	.release = devkmsg_release,
};

/* --- syslog(2) ------------------------------------------------------------------------------- */

#define SYSLOG_TEXT_BUF 1024

static int syslog_print(user_ptr<char> buf, int size)
{
	char *text = (char *)kmalloc(SYSLOG_TEXT_BUF, GFP_KERNEL);
	int len = 0;
	if (!text)
		return -ENOMEM;
	while (size > 0) {
		size_t n, skip;
		{
			logbuf_guard g;
			struct log_ring *r = &main_log.ring;
			if (syslog_seq < r->log_first_seq) {
				syslog_seq = r->log_first_seq;
				syslog_idx = r->log_first_idx;
				syslog_partial = 0;
			}
			if (syslog_seq == r->log_next_seq)
				break;
			if (!syslog_partial)
				syslog_time = printk_time;
			skip = syslog_partial;
			struct printk_log *msg = r->log_from_idx(syslog_idx);
			n = msg_print_text(msg, true, syslog_time, text, SYSLOG_TEXT_BUF);
			if (n - syslog_partial <= (size_t)size) {
				n -= syslog_partial;
				syslog_idx = r->log_next(syslog_idx);
				syslog_seq++;
				syslog_partial = 0;
			} else if (!len) {
				n = (size_t)size;
				syslog_partial += n;
			} else {
				n = 0;
			}
		}
		if (!n)
			break;
		if (copy_to_user(buf, text + skip, n)) {
			if (!len)
				len = -EFAULT;
			break;
		}
		len += (int)n;
		size -= (int)n;
		buf += n;
	}
	kfree(text);
	return len;
}

static int syslog_print_all(user_ptr<char> buf, int size, bool clear)
{
	char *text = (char *)kmalloc(SYSLOG_TEXT_BUF, GFP_KERNEL);
	int len = 0;
	if (!text)
		return -ENOMEM;
	unsigned long flags;
	logbuf_lock_irqsave(flags);
	struct log_ring *r = &main_log.ring;
	bool time = printk_time;
	u64 seq = r->clear_seq;
	u32 idx = r->clear_idx;
	if (seq < r->log_first_seq) {
		seq = r->log_first_seq;
		idx = r->log_first_idx;
	}
	/* The newest records whose renderings fit the caller's buffer. */
	size_t total = 0;
	{
		u64 s = seq;
		u32 i = idx;
		for (; s < r->log_next_seq; s++) {
			total += msg_print_text(r->log_from_idx(i), true, time, nullptr, 0);
			i = r->log_next(i);
		}
	}
	while (total > (size_t)size && seq < r->log_next_seq) {
		total -= msg_print_text(r->log_from_idx(idx), true, time, nullptr, 0);
		idx = r->log_next(idx);
		seq++;
	}
	u64 next_seq = r->log_next_seq;
	while (len >= 0 && seq < next_seq) {
		struct printk_log *msg = r->log_from_idx(idx);
		size_t textlen = msg_print_text(msg, true, time, text, SYSLOG_TEXT_BUF);
		idx = r->log_next(idx);
		seq++;
		if ((size_t)len + textlen > (size_t)size)
			break;
		logbuf_unlock_irqrestore(flags);
		if (copy_to_user(buf + len, text, textlen))
			len = -EFAULT;
		else
			len += (int)textlen;
		logbuf_lock_irqsave(flags);
		if (seq < r->log_first_seq) {
			seq = r->log_first_seq;
			idx = r->log_first_idx;
		}
	}
	if (clear) {
		r->clear_seq = r->log_next_seq;
		r->clear_idx = r->log_next_idx;
	}
	logbuf_unlock_irqrestore(flags);
	kfree(text);
	return len;
}

int do_syslog(int type, user_ptr<char> buf, int len, int source)
{
	int error = check_syslog_permissions(type, source);
	if (error)
		return error;
	switch (type) {
	case SYSLOG_ACTION_CLOSE:
	case SYSLOG_ACTION_OPEN:
		return 0;
	case SYSLOG_ACTION_READ:
		if (!buf.addr() || len < 0)
			return -EINVAL;
		if (!len)
			return 0;
		if (!access_ok(buf, (unsigned long)len))
			return -EFAULT;
		error = wait_event_interruptible(log_wait,
						 syslog_seq != READ_ONCE(main_log.ring.log_next_seq));
		if (error)
			return error;
		return syslog_print(buf, len);
	case SYSLOG_ACTION_READ_CLEAR:
	case SYSLOG_ACTION_READ_ALL:
		if (!buf.addr() || len < 0)
			return -EINVAL;
		if (!len)
			return 0;
		if (!access_ok(buf, (unsigned long)len))
			return -EFAULT;
		return syslog_print_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR);
	case SYSLOG_ACTION_CLEAR: {
		logbuf_guard g;
		main_log.ring.clear_seq = main_log.ring.log_next_seq;
		main_log.ring.clear_idx = main_log.ring.log_next_idx;
		return 0;
	}
	case SYSLOG_ACTION_CONSOLE_OFF:
		if (saved_console_loglevel == -1)
			saved_console_loglevel = console_loglevel;
		console_loglevel = minimum_console_loglevel;
		return 0;
	case SYSLOG_ACTION_CONSOLE_ON:
		if (saved_console_loglevel != -1) {
			console_loglevel = saved_console_loglevel;
			saved_console_loglevel = -1;
		}
		return 0;
	case SYSLOG_ACTION_CONSOLE_LEVEL:
		if (len < 1 || len > 8)
			return -EINVAL;
		if (len < minimum_console_loglevel)
			len = minimum_console_loglevel;
		console_loglevel = len;
		saved_console_loglevel = -1;
		return 0;
	case SYSLOG_ACTION_SIZE_UNREAD: {
		logbuf_guard g;
		struct log_ring *r = &main_log.ring;
		if (syslog_seq < r->log_first_seq) {
			syslog_seq = r->log_first_seq;
			syslog_idx = r->log_first_idx;
			syslog_partial = 0;
		}
		if (source == SYSLOG_FROM_PROC)
			return (int)(r->log_next_seq - syslog_seq);
		bool time = syslog_partial ? syslog_time : printk_time;
		size_t total = 0;
		u64 seq = syslog_seq;
		u32 idx = syslog_idx;
		while (seq < r->log_next_seq) {
			total += msg_print_text(r->log_from_idx(idx), true, time, nullptr, 0);
			time = printk_time;
			idx = r->log_next(idx);
			seq++;
		}
		return (int)(total - syslog_partial);
	}
	case SYSLOG_ACTION_SIZE_BUFFER:
		return (int)log_buf_len_get();
	default:
		return -EINVAL;
	}
}

static long do_sys_syslog(int type, user_ptr<char> buf, int len)
{
	return do_syslog(type, buf, len, SYSLOG_FROM_READER);
}
SYSCALL_ENTRY64(__x64_sys_syslog, do_sys_syslog)
SYSCALL_ENTRY32(__ia32_sys_syslog, do_sys_syslog)
