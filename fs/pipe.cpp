/*
 * Pipes and FIFOs: a bounded ring of page-sized buffers shared by readers and writers, the
 * pipefs file system behind anonymous pipes, FIFO opens, resizing with per-user accounting.
 *
 * The pipe's mutex guards the ring and the counts; the inode's i_lock guards `files` and
 * i_pipe. Sleepers always queue on `wait` before dropping the mutex (pipe_wait), so no
 * wake-up is lost.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/pipe_fs_i.h>
#include <quarn/fs.h>
#include <quarn/fs_context.h>
#include <quarn/file.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/pagemap.h>
#include <quarn/uio.h>
#include <quarn/poll.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <quarn/bug.h>
#include <quarn/mm.h>
#include <quarn/page-flags.h>
#include <quarn/err.h>
#include <quarn/log2.h>
#include "internal.h"

unsigned int pipe_max_size = 1048576;
unsigned long pipe_user_pages_hard;
unsigned long pipe_user_pages_soft = 16384;

#define FIONREAD 0x541B

static struct vfsmount *pipe_mnt;

/* --- buffer operations -------------------------------------------------------------------------- */

int generic_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buffer *)
{
	return 0;
}

void generic_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	put_page(buf->page);
}

/*
 * The page can be taken only when the buffer holds its sole reference; nobody else can then
 * hold its lock either, so it is locked without waiting.
 */
int generic_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	struct page *page = buf->page;

	if (page_count(page) == 1 && !TestSetPageLocked(page))
		return 0;
	return 1;
}

bool generic_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	if (WARN_ON_ONCE(page_count(buf->page) <= 0))
		return false;
	get_page(buf->page);
	return true;
}

static void anon_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	/* Keep one free page for the next write. */
	if (page_count(page) == 1 && !pipe->tmp_page)
		pipe->tmp_page = page;
	else
		put_page(page);
}

static int anon_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	if (page_count(page) == 1) {
		/* Memory-controller uncharge of the page goes here once the controller exists. */
		__SetPageLocked(page);
		return 0;
	}
	return 1;
}

const struct pipe_buf_operations anon_pipe_buf_ops = {
	.confirm = generic_pipe_buf_confirm,
	.release = anon_pipe_buf_release,
	.steal = anon_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

const struct pipe_buf_operations anon_pipe_buf_nomerge_ops = {
	.confirm = generic_pipe_buf_confirm,
	.release = anon_pipe_buf_release,
	.steal = anon_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

const struct pipe_buf_operations packet_pipe_buf_ops = {
	.confirm = generic_pipe_buf_confirm,
	.release = anon_pipe_buf_release,
	.steal = anon_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

void pipe_buf_mark_unmergeable(struct pipe_buffer *buf)
{
	if (buf->ops == &anon_pipe_buf_ops)
		buf->ops = &anon_pipe_buf_nomerge_ops;
}

/* --- locking and waiting ------------------------------------------------------------------------ */

void pipe_lock(struct pipe_inode_info *pipe)
{
	if (pipe->files)
		mutex_lock(&pipe->mutex);
}

void pipe_unlock(struct pipe_inode_info *pipe)
{
	if (pipe->files)
		mutex_unlock(&pipe->mutex);
}

void pipe_double_lock(struct pipe_inode_info *pipe1, struct pipe_inode_info *pipe2)
{
	BUG_ON(pipe1 == pipe2);
	if (pipe1 < pipe2) {
		pipe_lock(pipe1);
		pipe_lock(pipe2);
	} else {
		pipe_lock(pipe2);
		pipe_lock(pipe1);
	}
}

/* Sleeps once on the pipe's wait queue with the pipe unlocked. Caller holds the mutex. */
void pipe_wait(struct pipe_inode_info *pipe)
{
	DEFINE_WAIT(wait);
	prepare_to_wait(&pipe->wait, &wait, TASK_INTERRUPTIBLE);
	pipe_unlock(pipe);
	schedule();
	finish_wait(&pipe->wait, &wait);
	pipe_lock(pipe);
}

/* --- accounting ------------------------------------------------------------------------------------ */

static unsigned long account_pipe_buffers(struct user_struct *user, unsigned long old,
					  unsigned long new_)
{
	return atomic64_add_return(new_ - old, &user->pipe_bufs);
}

static bool too_many_pipe_buffers_soft(unsigned long user_bufs)
{
	unsigned long soft_limit = READ_ONCE(pipe_user_pages_soft);
	return soft_limit && user_bufs > soft_limit;
}

static bool too_many_pipe_buffers_hard(unsigned long user_bufs)
{
	unsigned long hard_limit = READ_ONCE(pipe_user_pages_hard);
	return hard_limit && user_bufs > hard_limit;
}

static bool is_unprivileged_user(void)
{
	return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN);
}

struct pipe_inode_info *alloc_pipe_info(void)
{
	struct user_struct *user = get_uid(current_user());
	struct pipe_inode_info *pipe =
		(struct pipe_inode_info *)kzalloc(sizeof(struct pipe_inode_info), GFP_KERNEL_ACCOUNT);
	if (!pipe)
		goto out_free_uid;
	{
		unsigned long pipe_bufs = PIPE_DEFAULT_SLOTS;
		unsigned int max_size = READ_ONCE(pipe_max_size);
		if (pipe_bufs * PAGE_SIZE > max_size && !capable(CAP_SYS_RESOURCE))
			pipe_bufs = max_size >> PAGE_SHIFT;
		unsigned long user_bufs = account_pipe_buffers(user, 0, pipe_bufs);
		if (too_many_pipe_buffers_soft(user_bufs) && is_unprivileged_user()) {
			user_bufs = account_pipe_buffers(user, pipe_bufs, PIPE_MIN_DEF_BUFFERS);
			pipe_bufs = PIPE_MIN_DEF_BUFFERS;
		}
		if (too_many_pipe_buffers_hard(user_bufs) && is_unprivileged_user())
			goto out_revert_acct;
		pipe->bufs = (struct pipe_buffer *)kcalloc(pipe_bufs, sizeof(struct pipe_buffer),
							  GFP_KERNEL_ACCOUNT);
		if (pipe->bufs) {
			init_waitqueue_head(&pipe->wait);
			pipe->r_counter = pipe->w_counter = 1;
			pipe->buffers = pipe_bufs;
			pipe->user = user;
			mutex_init(&pipe->mutex);
			return pipe;
		}
out_revert_acct:
		(void)account_pipe_buffers(user, pipe_bufs, 0);
		kfree(pipe);
	}
out_free_uid:
	free_uid(user);
	return nullptr;
}

void free_pipe_info(struct pipe_inode_info *pipe)
{
	(void)account_pipe_buffers(pipe->user, pipe->buffers, 0);
	free_uid(pipe->user);
	for (unsigned int i = 0; i < pipe->buffers; i++) {
		struct pipe_buffer *buf = pipe->bufs + i;
		if (buf->ops)
			pipe_buf_release(pipe, buf);
	}
	if (pipe->tmp_page)
		__free_page(pipe->tmp_page);
	kfree(pipe->bufs);
	kfree(pipe);
}

/* --- reading and writing -------------------------------------------------------------------------- */

static void wake_writers(struct pipe_inode_info *pipe)
{
	wake_up_interruptible_sync_poll(&pipe->wait, POLLOUT | POLLWRNORM);
	kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
}

static void wake_readers(struct pipe_inode_info *pipe)
{
	wake_up_interruptible_sync_poll(&pipe->wait, POLLIN | POLLRDNORM);
	kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
}

static ssize_t pipe_read(struct kiocb *iocb, struct iov_iter *to)
{
	size_t total_len = iov_iter_count(to);
	struct file *filp = iocb->ki_filp;
	struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;
	bool do_wakeup = false;
	ssize_t ret = 0;

	if (unlikely(total_len == 0))
		return 0;
	pipe_lock(pipe);
	for (;;) {
		unsigned int bufs = pipe->nrbufs;
		if (bufs) {
			unsigned int curbuf = pipe->curbuf;
			struct pipe_buffer *buf = pipe->bufs + curbuf;
			size_t chars = buf->len;
			if (chars > total_len)
				chars = total_len;
			int error = pipe_buf_confirm(pipe, buf);
			if (error) {
				if (!ret)
					ret = error;
				break;
			}
			size_t written = copy_page_to_iter(buf->page, buf->offset, chars, to);
			if (unlikely(written < chars)) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += chars;
			buf->offset += chars;
			buf->len -= chars;
			/* A packet is read whole or not at all: its rest is dropped. */
			if (buf->flags & PBUF_PACKET) {
				total_len = chars;
				buf->len = 0;
			}
			if (!buf->len) {
				pipe_buf_release(pipe, buf);
				curbuf = (curbuf + 1) & (pipe->buffers - 1);
				pipe->curbuf = curbuf;
				pipe->nrbufs = --bufs;
				do_wakeup = true;
			}
			total_len -= chars;
			if (!total_len)
				break;
		}
		if (bufs)
			continue;
		if (!pipe->writers)
			break;
		/*
		 * A non-blocking reader never sleeps, not even while a writer waits to add more:
		 * it returns what it has, or -EAGAIN.
		 */
		if (filp->f_flags & O_NONBLOCK) {
			if (!ret)
				ret = -EAGAIN;
			break;
		}
		/* Data already read is returned unless a writer is waiting to add more. */
		if (!pipe->waiting_writers && ret)
			break;
		if (signal_pending(current)) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		if (do_wakeup) {
			wake_writers(pipe);
			do_wakeup = false;
		}
		pipe_wait(pipe);
	}
	pipe_unlock(pipe);
	if (do_wakeup)
		wake_writers(pipe);
	if (ret > 0 && !(filp->f_flags & O_KEEP_ATIME))
		touch_atime(&filp->f_path);
	return ret;
}

static inline bool is_packetized(struct file *file)
{
	return (file->f_flags & O_DIRECT_IO) != 0;
}

static ssize_t pipe_write(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *filp = iocb->ki_filp;
	struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;
	ssize_t ret = 0;
	bool do_wakeup = false;
	size_t total_len = iov_iter_count(from);
	ssize_t chars;

	if (unlikely(total_len == 0))
		return 0;
	pipe_lock(pipe);
	if (!pipe->readers) {
		send_sig(SIGPIPE, current, 0);
		ret = -EPIPE;
		goto out;
	}
	/* Small writes go behind the data of the last buffer when it has room. */
	chars = total_len & (PAGE_SIZE - 1);
	if (pipe->nrbufs && chars != 0) {
		int lastbuf = (pipe->curbuf + pipe->nrbufs - 1) & (pipe->buffers - 1);
		struct pipe_buffer *buf = pipe->bufs + lastbuf;
		int offset = buf->offset + buf->len;
		if (pipe_buf_can_merge(buf) && offset + chars <= (ssize_t)PAGE_SIZE) {
			ret = pipe_buf_confirm(pipe, buf);
			if (ret)
				goto out;
			ret = copy_page_from_iter(buf->page, offset, chars, from);
			if (unlikely(ret < chars)) {
				ret = -EFAULT;
				goto out;
			}
			do_wakeup = true;
			buf->len += ret;
			if (!iov_iter_count(from))
				goto out;
		}
	}
	for (;;) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		unsigned int bufs = pipe->nrbufs;
		if (bufs < pipe->buffers) {
			int newbuf = (pipe->curbuf + bufs) & (pipe->buffers - 1);
			struct pipe_buffer *buf = pipe->bufs + newbuf;
			struct page *page = pipe->tmp_page;
			if (!page) {
				page = alloc_page(GFP_HIGHUSER | __GFP_ACCOUNT);
				if (unlikely(!page)) {
					ret = ret ?: -ENOMEM;
					break;
				}
				pipe->tmp_page = page;
			}
			/* Readers are woken from here on even if the copy fails. */
			do_wakeup = true;
			int copied = copy_page_from_iter(page, 0, PAGE_SIZE, from);
			if (unlikely(copied < (int)PAGE_SIZE && iov_iter_count(from))) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += copied;
			buf->page = page;
			buf->ops = &anon_pipe_buf_ops;
			buf->offset = 0;
			buf->len = copied;
			buf->flags = 0;
			if (is_packetized(filp)) {
				buf->ops = &packet_pipe_buf_ops;
				buf->flags = PBUF_PACKET;
			}
			pipe->nrbufs = ++bufs;
			pipe->tmp_page = nullptr;
			if (!iov_iter_count(from))
				break;
		}
		if (bufs < pipe->buffers)
			continue;
		if (filp->f_flags & O_NONBLOCK) {
			if (!ret)
				ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		if (do_wakeup) {
			wake_readers(pipe);
			do_wakeup = false;
		}
		pipe->waiting_writers++;
		pipe_wait(pipe);
		pipe->waiting_writers--;
	}
out:
	pipe_unlock(pipe);
	if (do_wakeup)
		wake_readers(pipe);
	if (ret > 0) {
		int err = file_update_time(filp);
		if (err)
			ret = err;
	}
	return ret;
}

static long pipe_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;
	if (cmd != FIONREAD)
		return -ENOIOCTLCMD;
	pipe_lock(pipe);
	int count = 0;
	unsigned int buf = pipe->curbuf;
	for (unsigned int nrbufs = pipe->nrbufs; nrbufs > 0; nrbufs--) {
		count += pipe->bufs[buf].len;
		buf = (buf + 1) & (pipe->buffers - 1);
	}
	pipe_unlock(pipe);
	return put_user(count, user_ptr<int>(arg));
}

static __poll_t pipe_poll(struct file *filp, struct poll_table_struct *wait)
{
	struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;
	__poll_t mask = 0;
	poll_wait(filp, &pipe->wait, wait);
	unsigned int nrbufs = READ_ONCE(pipe->nrbufs);
	if (filp->f_mode & FM_READ) {
		mask = nrbufs ? POLLIN | POLLRDNORM : 0;
		if (!pipe->writers && filp->f_version != pipe->w_counter)
			mask |= POLLHUP;
	}
	if (filp->f_mode & FM_WRITE) {
		mask |= (nrbufs < pipe->buffers) ? POLLOUT | POLLWRNORM : 0;
		if (!pipe->readers)
			mask |= POLLERR;
	}
	return mask;
}

static void put_pipe_info(struct inode *inode, struct pipe_inode_info *pipe)
{
	bool kill = false;
	spin_lock(&inode->i_lock);
	if (!--pipe->files) {
		inode->i_pipe = nullptr;
		kill = true;
	}
	spin_unlock(&inode->i_lock);
	if (kill)
		free_pipe_info(pipe);
}

static int pipe_release(struct inode *inode, struct file *file)
{
	struct pipe_inode_info *pipe = (struct pipe_inode_info *)file->private_data;
	pipe_lock(pipe);
	if (file->f_mode & FM_READ)
		pipe->readers--;
	if (file->f_mode & FM_WRITE)
		pipe->writers--;
	if (pipe->readers || pipe->writers)
		wake_up_interruptible_sync_poll(&pipe->wait, POLLIN | POLLOUT | POLLRDNORM |
							     POLLWRNORM | POLLERR | POLLHUP);
	pipe_unlock(pipe);
	put_pipe_info(inode, pipe);
	return 0;
}

/* --- FIFOs ------------------------------------------------------------------------------------------ */

static int wait_for_partner(struct pipe_inode_info *pipe, unsigned int *cnt)
{
	unsigned int cur = *cnt;
	while (cur == *cnt) {
		pipe_wait(pipe);
		if (signal_pending(current))
			break;
	}
	return cur == *cnt ? -ERESTARTSYS : 0;
}

static void wake_up_partner(struct pipe_inode_info *pipe)
{
	wake_up_interruptible(&pipe->wait);
}

static int fifo_open(struct inode *inode, struct file *filp)
{
	struct pipe_inode_info *pipe;
	bool is_pipe = inode->i_sb->s_magic == PIPEFS_SUPER_MAGIC;
	int ret;

	filp->f_version = 0;
	spin_lock(&inode->i_lock);
	if (inode->i_pipe) {
		pipe = inode->i_pipe;
		pipe->files++;
		spin_unlock(&inode->i_lock);
	} else {
		spin_unlock(&inode->i_lock);
		pipe = alloc_pipe_info();
		if (!pipe)
			return -ENOMEM;
		pipe->files = 1;
		spin_lock(&inode->i_lock);
		if (unlikely(inode->i_pipe)) {
			inode->i_pipe->files++;
			spin_unlock(&inode->i_lock);
			free_pipe_info(pipe);
			pipe = inode->i_pipe;
		} else {
			inode->i_pipe = pipe;
			spin_unlock(&inode->i_lock);
		}
	}
	filp->private_data = pipe;
	pipe_lock(pipe);
	switch (filp->f_mode & (FM_READ | FM_WRITE)) {
	case FM_READ:
		pipe->r_counter++;
		if (pipe->readers++ == 0)
			wake_up_partner(pipe);
		if (!is_pipe && !pipe->writers) {
			if (filp->f_flags & O_NONBLOCK) {
				/* No hang-up is reported until a writer has come and gone. */
				filp->f_version = pipe->w_counter;
			} else {
				if (wait_for_partner(pipe, &pipe->w_counter))
					goto err_rd;
			}
		}
		break;
	case FM_WRITE:
		ret = -ENXIO;
		if (!is_pipe && (filp->f_flags & O_NONBLOCK) && !pipe->readers)
			goto err;
		pipe->w_counter++;
		if (!pipe->writers++)
			wake_up_partner(pipe);
		if (!is_pipe && !pipe->readers) {
			if (wait_for_partner(pipe, &pipe->r_counter))
				goto err_wr;
		}
		break;
	case FM_READ | FM_WRITE:
		pipe->readers++;
		pipe->writers++;
		pipe->r_counter++;
		pipe->w_counter++;
		if (pipe->readers == 1 || pipe->writers == 1)
			wake_up_partner(pipe);
		break;
	default:
		ret = -EINVAL;
		goto err;
	}
	pipe_unlock(pipe);
	return 0;

err_rd:
	if (!--pipe->readers)
		wake_up_interruptible(&pipe->wait);
	ret = -ERESTARTSYS;
	goto err;
err_wr:
	if (!--pipe->writers)
		wake_up_interruptible(&pipe->wait);
	ret = -ERESTARTSYS;
	goto err;
err:
	pipe_unlock(pipe);
	put_pipe_info(inode, pipe);
	return ret;
}

static int pipe_fasync(int fd, struct file *filp, int on)
{
	struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;
	int retval = 0;
	pipe_lock(pipe);
	if (filp->f_mode & FM_READ)
		retval = fasync_helper(fd, filp, on, &pipe->fasync_readers);
	if ((filp->f_mode & FM_WRITE) && retval >= 0) {
		retval = fasync_helper(fd, filp, on, &pipe->fasync_writers);
		if (retval < 0 && (filp->f_mode & FM_READ))
			/* this can happen only if on == T */
			fasync_helper(-1, filp, 0, &pipe->fasync_readers);
	}
	pipe_unlock(pipe);
	return retval;
}

const struct file_operations pipefifo_fops = {
	.llseek = no_llseek,
	.read_iter = pipe_read,
	.write_iter = pipe_write,
	.poll = pipe_poll,
	.unlocked_ioctl = pipe_ioctl,
	.open = fifo_open,
	.release = pipe_release,
	.fasync = pipe_fasync,
};

/* --- anonymous pipes ------------------------------------------------------------------------------ */

static char *pipefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	return dynamic_dname(dentry, buffer, buflen, "pipe:[%lu]", d_inode(dentry)->i_ino);
}

static const struct dentry_operations pipefs_dentry_operations = {
	.d_dname = pipefs_dname,
};

static struct inode *get_pipe_inode(void)
{
	struct inode *inode = new_inode_pseudo(pipe_mnt->mnt_sb);
	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	struct pipe_inode_info *pipe = alloc_pipe_info();
	if (!pipe) {
		iput(inode);
		return nullptr;
	}
	inode->i_pipe = pipe;
	pipe->files = 2;
	pipe->readers = pipe->writers = 1;
	inode->i_fop = &pipefifo_fops;
	/* Marked dirty from the start, so that marking it later never queues it for write-back. */
	inode->i_state = I_DIRTY;
	inode->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	return inode;
}

int create_pipe_files(struct file **res, int flags)
{
	struct inode *inode = get_pipe_inode();
	if (!inode)
		return -ENFILE;
	struct file *f = alloc_file_pseudo(inode, pipe_mnt, "",
					   O_WRONLY | (flags & (O_NONBLOCK | O_DIRECT_IO)),
					   &pipefifo_fops);
	if (IS_ERR(f)) {
		free_pipe_info(inode->i_pipe);
		iput(inode);
		return PTR_ERR(f);
	}
	f->private_data = inode->i_pipe;
	res[0] = alloc_file_clone(f, O_RDONLY | (flags & O_NONBLOCK), &pipefifo_fops);
	if (IS_ERR(res[0])) {
		put_pipe_info(inode, inode->i_pipe);
		fput(f);
		return PTR_ERR(res[0]);
	}
	res[0]->private_data = inode->i_pipe;
	res[1] = f;
	return 0;
}

static int __do_pipe_flags(int *fd, struct file **files, int flags)
{
	if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT_IO))
		return -EINVAL;
	int error = create_pipe_files(files, flags);
	if (error)
		return error;
	error = get_unused_fd_flags(flags);
	if (error < 0)
		goto err_read_pipe;
	{
		int fdr = error;
		error = get_unused_fd_flags(flags);
		if (error < 0) {
			put_unused_fd(fdr);
			goto err_read_pipe;
		}
		fd[0] = fdr;
		fd[1] = error;
	}
	return 0;
err_read_pipe:
	fput(files[0]);
	fput(files[1]);
	return error;
}

int do_pipe_flags(int *fd, int flags)
{
	struct file *files[2];
	int error = __do_pipe_flags(fd, files, flags);
	if (!error) {
		fd_install(fd[0], files[0]);
		fd_install(fd[1], files[1]);
	}
	return error;
}

static int do_pipe2(user_ptr<int> fildes, int *kfds, int flags)
{
	struct file *files[2];
	int fd[2];
	int error = __do_pipe_flags(fd, files, flags);
	if (!error) {
		bool fault = false;
		if (kfds)
			memcpy(kfds, fd, sizeof(fd));
		else
			fault = copy_to_user(fildes, fd, sizeof(fd)) != 0;
		if (unlikely(fault)) {
			fput(files[0]);
			fput(files[1]);
			put_unused_fd(fd[0]);
			put_unused_fd(fd[1]);
			error = -EFAULT;
		} else {
			fd_install(fd[0], files[0]);
			fd_install(fd[1], files[1]);
		}
	}
	return error;
}

long ksys_pipe2(int *fds, int flags)
{
	return do_pipe2(nullptr, fds, flags);
}

static long sys_pipe2(user_ptr<int> fildes, int flags)
{
	return do_pipe2(fildes, nullptr, flags);
}

static long sys_pipe(user_ptr<int> fildes)
{
	return do_pipe2(fildes, nullptr, 0);
}

SYSCALL_ENTRY64(__x64_sys_pipe2, sys_pipe2)
SYSCALL_ENTRY32(__ia32_sys_pipe2, sys_pipe2)
SYSCALL_ENTRY64(__x64_sys_pipe, sys_pipe)
SYSCALL_ENTRY32(__ia32_sys_pipe, sys_pipe)

/* --- resizing ---------------------------------------------------------------------------------------- */

unsigned int round_pipe_size(unsigned long size)
{
	if (size > (1U << 31))
		return 0;
	if (size < PAGE_SIZE)
		return PAGE_SIZE;
	return roundup_pow_of_two(size);
}

/*
 * Changes the ring to `arg` bytes. Caller holds the pipe's mutex. Every failure leaves the
 * user's charge as it was before the call.
 */
static long pipe_set_size(struct pipe_inode_info *pipe, unsigned long arg)
{
	unsigned long size = round_pipe_size(arg);
	unsigned long nr_pages = size >> PAGE_SHIFT;
	long ret;

	if (!nr_pages)
		return -EINVAL;
	if (nr_pages > pipe->buffers && size > pipe_max_size && !capable(CAP_SYS_RESOURCE))
		return -EPERM;
	unsigned long user_bufs = account_pipe_buffers(pipe->user, pipe->buffers, nr_pages);
	if (nr_pages > pipe->buffers &&
	    (too_many_pipe_buffers_hard(user_bufs) || too_many_pipe_buffers_soft(user_bufs)) &&
	    is_unprivileged_user()) {
		ret = -EPERM;
		goto out_revert_acct;
	}
	/* The occupied slots must fit into the new ring. */
	if (nr_pages < pipe->nrbufs) {
		ret = -EBUSY;
		goto out_revert_acct;
	}
	{
		struct pipe_buffer *bufs = (struct pipe_buffer *)kcalloc(
			nr_pages, sizeof(struct pipe_buffer), GFP_KERNEL_ACCOUNT | __GFP_NOWARN);
		if (unlikely(!bufs)) {
			ret = -ENOMEM;
			goto out_revert_acct;
		}
		if (pipe->nrbufs) {
			unsigned int tail = pipe->curbuf + pipe->nrbufs;
			unsigned int head;
			if (tail < pipe->buffers)
				tail = 0;
			else
				tail &= (pipe->buffers - 1);
			head = pipe->nrbufs - tail;
			if (head)
				memcpy(bufs, pipe->bufs + pipe->curbuf, head * sizeof(struct pipe_buffer));
			if (tail)
				memcpy(bufs + head, pipe->bufs, tail * sizeof(struct pipe_buffer));
		}
		pipe->curbuf = 0;
		kfree(pipe->bufs);
		pipe->bufs = bufs;
		pipe->buffers = nr_pages;
		return nr_pages * PAGE_SIZE;
	}
out_revert_acct:
	(void)account_pipe_buffers(pipe->user, nr_pages, pipe->buffers);
	return ret;
}

struct pipe_inode_info *get_pipe_info(struct file *file)
{
	return file->f_op == &pipefifo_fops ? (struct pipe_inode_info *)file->private_data : nullptr;
}

long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct pipe_inode_info *pipe = get_pipe_info(file);
	if (!pipe)
		return -EBADF;
	long ret;
	pipe_lock(pipe);
	switch (cmd) {
	case F_SETPIPE_SZ:
		ret = pipe_set_size(pipe, arg);
		break;
	case F_GETPIPE_SZ:
		ret = pipe->buffers * PAGE_SIZE;
		break;
	default:
		ret = -EINVAL;
		break;
	}
	pipe_unlock(pipe);
	return ret;
}

/* --- pipefs ------------------------------------------------------------------------------------------ */

static const struct super_operations pipefs_ops = {
	.statfs = simple_statfs,
};

static int pipefs_init_fs_context(struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = init_pseudo(fc, PIPEFS_SUPER_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->ops = &pipefs_ops;
	ctx->dops = &pipefs_dentry_operations;
	return 0;
}

static struct file_system_type pipe_fs_type = {
	.name = "pipefs",
	.init_fs_context = pipefs_init_fs_context,
	.kill_sb = kill_anon_super,
};

static int __init init_pipe_fs(void)
{
	int err = register_filesystem(&pipe_fs_type);
	if (!err) {
		pipe_mnt = kern_mount(&pipe_fs_type);
		if (IS_ERR(pipe_mnt)) {
			err = PTR_ERR(pipe_mnt);
			(void)unregister_filesystem(&pipe_fs_type);
		}
	}
	return err;
}
fs_initcall(init_pipe_fs);
