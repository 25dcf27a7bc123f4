/* /proc/kmsg: the consuming syslog reader as a file; opening it is the privileged step. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/kmsg.h>
#include <quarn/pending_security.h>
#include <uapi/quarn/poll.h>
#include "../../kernel/printk/internal.h"
#include "internal.h"

static int kmsg_open(struct inode *inode, struct file *file)
{
	return do_syslog(SYSLOG_ACTION_OPEN, user_ptr<char>(nullptr), 0, SYSLOG_FROM_PROC);
}

static int kmsg_release(struct inode *inode, struct file *file)
{
	(void)do_syslog(SYSLOG_ACTION_CLOSE, user_ptr<char>(nullptr), 0, SYSLOG_FROM_PROC);
	return 0;
}

static ssize_t kmsg_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	if ((file->f_flags & O_NONBLOCK) &&
	    !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, user_ptr<char>(nullptr), 0, SYSLOG_FROM_PROC))
		return -EAGAIN;
	return do_syslog(SYSLOG_ACTION_READ, buf, (int)min(count, (size_t)INT_MAX), SYSLOG_FROM_PROC);
}

static __poll_t kmsg_poll(struct file *file, struct poll_table_struct *wait)
{
	poll_wait(file, &log_wait, wait);
	if (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, user_ptr<char>(nullptr), 0, SYSLOG_FROM_PROC))
		return POLLIN | POLLRDNORM;
	return 0;
}

static const struct proc_ops kmsg_proc_ops = {
	.proc_flags = PROC_ENTRY_PERMANENT,
	.proc_open = kmsg_open,
	.proc_read = kmsg_read,
	.proc_lseek = generic_file_llseek,
	.proc_release = kmsg_release,
	.proc_poll = kmsg_poll,
};

static int __init proc_kmsg_init(void)
{
	proc_create("kmsg", S_IRUSR, nullptr, &kmsg_proc_ops);
	return 0;
}
fs_initcall(proc_kmsg_init);
