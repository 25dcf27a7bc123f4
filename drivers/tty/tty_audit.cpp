/*
 * Terminal input auditing. When the audit subsystem switches it on for a process (the
 * process's audit_tty bits, inherited at fork), the characters the process reads from
 * terminals are collected in one per-process buffer and emitted as AUDIT_TTY records: when the
 * terminal or the canonical mode changes, when the buffer is full, when the process asks (or
 * before a read blocks), and at exit. Characters injected with TIOCSTI are recorded at once.
 */
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/mutex.h>
#include <quarn/atomic.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/cred.h>
#include <quarn/uidgid.h>
#include <quarn/user_namespace.h>
#include <quarn/binfmts.h>
#include <quarn/audit.h>
#include <quarn/tty.h>
#include <quarn/tty_driver.h>

#define N_TTY_BUF_SIZE 4096

struct tty_audit_buf {
	struct mutex mutex; /* Protects all data below */
	dev_t dev;          /* The TTY which the data is from */
	unsigned icanon : 1;
	size_t valid;
	unsigned char *data; /* Allocated size N_TTY_BUF_SIZE */
};

#define TTY_AUDIT_GONE ((struct tty_audit_buf *)ERR_PTR(-ESRCH))

static struct tty_audit_buf *tty_audit_buf_ref(void)
{
	struct tty_audit_buf *buf;

	buf = READ_ONCE(current->signal->tty_audit_buf);
	WARN_ON(buf == TTY_AUDIT_GONE);
	return IS_ERR(buf) ? nullptr : buf;
}

static struct tty_audit_buf *tty_audit_buf_alloc(void)
{
	struct tty_audit_buf *buf;

	buf = (struct tty_audit_buf *)kmalloc(sizeof(*buf), GFP_KERNEL);
	if (!buf)
		goto err;
	buf->data = (unsigned char *)kmalloc(N_TTY_BUF_SIZE, GFP_KERNEL);
	if (!buf->data)
		goto err_buf;
	mutex_init(&buf->mutex);
	buf->dev = MKDEV(0, 0);
	buf->icanon = 0;
	buf->valid = 0;
	return buf;

err_buf:
	kfree(buf);
err:
	return nullptr;
}

static void tty_audit_buf_free(struct tty_audit_buf *buf)
{
	WARN_ON(buf->valid != 0);
	kfree(buf->data);
	kfree(buf);
}

static void tty_audit_log(const char *description, dev_t dev, const unsigned char *data, size_t size)
{
	struct audit_buffer *ab;
	pid_t pid = task_pid_nr(current);
	uid_t uid = from_kuid(&init_user_ns, task_uid(current));
	uid_t loginuid = from_kuid(&init_user_ns, current->loginuid);
	unsigned int sessionid = current->sessionid;

	ab = audit_log_start(audit_context(), GFP_KERNEL, AUDIT_TTY);
	if (ab) {
		char name[TASK_COMM_LEN];

		audit_log_format(ab, "%s pid=%u uid=%u auid=%u ses=%u major=%d minor=%d comm=", description,
				 (unsigned)pid, uid, loginuid, sessionid, (int)MAJOR(dev), (int)MINOR(dev));
		__get_task_comm(name, sizeof(name), current);
		audit_log_untrustedstring(ab, name);
		audit_log_format(ab, " data=");
		audit_log_n_hex(ab, data, size);
		audit_log_end(ab);
	}
}

/*
 * Generate an audit message from the contents of @buf, which is owned by the current task.
 * @buf->mutex must be locked.
 */
static void tty_audit_buf_push(struct tty_audit_buf *buf)
{
	if (buf->valid == 0)
		return;
	if (READ_ONCE(audit_enabled) == 0) {
		buf->valid = 0;
		return;
	}
	tty_audit_log("tty", buf->dev, buf->data, buf->valid);
	buf->valid = 0;
}

void tty_audit_exit(void)
{
	struct tty_audit_buf *buf;

	buf = xchg(&current->signal->tty_audit_buf, TTY_AUDIT_GONE);
	if (!buf || IS_ERR(buf))
		return;

	tty_audit_buf_push(buf);
	tty_audit_buf_free(buf);
}

void tty_audit_fork(struct signal_struct *sig)
{
	sig->audit_tty = current->signal->audit_tty;
}

void tty_audit_tiocsti(struct tty_struct *tty, char ch)
{
	dev_t dev;

	dev = MKDEV(tty->driver->major, tty->driver->minor_start) + (dev_t)tty->index;
	if (tty_audit_push())
		return;

	if (READ_ONCE(audit_enabled))
		tty_audit_log("ioctl=TIOCSTI", dev, (const unsigned char *)&ch, 1);
}

int tty_audit_push(void)
{
	struct tty_audit_buf *buf;

	if (~READ_ONCE(current->signal->audit_tty) & AUDIT_TTY_ENABLE)
		return -EPERM;

	buf = tty_audit_buf_ref();
	if (buf) {
		mutex_lock(&buf->mutex);
		tty_audit_buf_push(buf);
		mutex_unlock(&buf->mutex);
	}
	return 0;
}

/* The process's buffer, allocated on first use; none once it has exited or out of memory. */
static struct tty_audit_buf *tty_audit_buf_get(void)
{
	struct tty_audit_buf *buf;

	buf = tty_audit_buf_ref();
	if (buf)
		return buf;

	buf = tty_audit_buf_alloc();
	if (buf == nullptr) {
		audit_log_lost("out of memory in TTY auditing");
		return nullptr;
	}

	/* Race to use this buffer, free it if another wins */
	struct tty_audit_buf *old = cmpxchg(&current->signal->tty_audit_buf, (struct tty_audit_buf *)nullptr, buf);
	if (old != nullptr) {
		tty_audit_buf_free(buf);
		buf = IS_ERR(old) ? nullptr : old;
	}
	return buf;
}

void tty_audit_add_data(struct tty_struct *tty, const void *data, size_t size)
{
	struct tty_audit_buf *buf;
	unsigned int audit_tty;
	bool icanon = !!L_ICANON(tty);
	dev_t dev;

	audit_tty = READ_ONCE(current->signal->audit_tty);
	if (~audit_tty & AUDIT_TTY_ENABLE)
		return;

	if (unlikely(size == 0))
		return;

	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		return;

	if ((~audit_tty & AUDIT_TTY_LOG_PASSWD) && icanon && !L_ECHO(tty))
		return;

	buf = tty_audit_buf_get();
	if (IS_ERR_OR_NULL(buf))
		return;

	mutex_lock(&buf->mutex);
	dev = MKDEV(tty->driver->major, tty->driver->minor_start) + (dev_t)tty->index;
	if (buf->dev != dev || buf->icanon != icanon) {
		tty_audit_buf_push(buf);
		buf->dev = dev;
		buf->icanon = icanon;
	}
	do {
		size_t run;

		run = N_TTY_BUF_SIZE - buf->valid;
		if (run > size)
			run = size;
		memcpy(buf->data + buf->valid, data, run);
		buf->valid += run;
		data = (const unsigned char *)data + run;
		size -= run;
		if (buf->valid == N_TTY_BUF_SIZE)
			tty_audit_buf_push(buf);
	} while (size != 0);
	mutex_unlock(&buf->mutex);
}
