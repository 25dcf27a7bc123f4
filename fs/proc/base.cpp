/*
 * Process directories: /proc/PID and /proc/PID/task/TID, made up on demand from fixed tables
 * when a name is looked up or a directory listed. Their inodes hold a reference to the
 * process identifier, not to the task, so a directory outlives its task harmlessly: every
 * use finds the task again and fails with ESRCH or ENOENT once it is gone.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/slab.h>
#include <quarn/mnt_namespace.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/bug.h>
#include <quarn/cred.h>
#include <quarn/capability.h>
#include <quarn/uaccess.h>
#include <quarn/kstrtox.h>
#include <quarn/ctype.h>
#include <quarn/stat.h>
#include <quarn/mm.h>
#include <quarn/sched/mm.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/task.h>
#include <quarn/fs_struct.h>
#include <quarn/binfmts.h>
#include <quarn/rcupdate.h>
#include <quarn/namei.h>
#include <quarn/pending_vm.h>
#include <quarn/pending_security.h>
#include <uapi/quarn/resource.h>
#include <quarn/stacktrace.h>
#include <quarn/syscall_info.h>
#include <quarn/posix-timers.h>
#include <quarn/coredump.h>
#include <quarn/mutex.h>
#include <quarn/rwsem.h>
#include <quarn/security.h>
#include <quarn/sched/debug.h>
#include <asm/cpufeature.h>
#include "internal.h"
#include "namespaces.h"

unsigned int nlink_tgid, nlink_tid;

/* --- ownership and permission ------------------------------------------------------------- */

void task_dump_owner(struct task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid)
{
	kuid_t uid = GLOBAL_ROOT_UID;
	kgid_t gid = GLOBAL_ROOT_GID;
	if (!(task->flags & PF_KTHREAD)) {
		rcu_read_lock();
		const struct cred *cred = __task_cred(task);
		uid = cred->euid;
		gid = cred->egid;
		rcu_read_unlock();
		if (mode != (S_IFDIR | S_IRUGO | S_IXUGO)) {
			task_lock(task);
			struct mm_struct *mm = task->mm;
			if (!mm) {
				uid = GLOBAL_ROOT_UID;
				gid = GLOBAL_ROOT_GID;
			} else if (get_dumpable(mm) != SUID_DUMP_USER) {
				uid = GLOBAL_ROOT_UID;
				gid = GLOBAL_ROOT_GID;
			}
			task_unlock(task);
		}
	}
	*ruid = uid;
	*rgid = gid;
}

bool proc_may_access(struct task_struct *task, unsigned int mode)
{
	return ptrace_may_access(task, mode);
}

void pid_update_inode(struct task_struct *task, struct inode *inode)
{
	task_dump_owner(task, inode->i_mode, &inode->i_uid, &inode->i_gid);
	inode->i_mode &= ~(S_ISUID | S_ISGID);
}

static const struct inode_operations proc_def_inode_operations = {
	.setattr = proc_setattr,
};

struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task, umode_t mode)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	struct proc_inode *ei = PROC_I(inode);
	inode->i_mode = mode;
	inode->i_ino = get_next_ino();
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
	inode->i_op = &proc_def_inode_operations;
	ei->pid = get_task_pid(task, PIDTYPE_PID);
	if (!ei->pid) {
		iput(inode);
		return nullptr;
	}
	task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
	return inode;
}

static bool has_pid_permissions(struct proc_fs_info *fs_info, struct task_struct *task,
				int hide_pid_min)
{
	if (fs_info->hide_pid < hide_pid_min)
		return true;
	if (in_group_p(fs_info->pid_gid))
		return true;
	return ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
}

static int proc_pid_permission(struct inode *inode, int mask)
{
	struct proc_fs_info *fs_info = proc_sb_info(inode->i_sb);
	struct task_struct *task = get_proc_task(inode);
	bool has_perms = true;
	if (!task)
		return -ESRCH;
	has_perms = has_pid_permissions(fs_info, task, HIDEPID_NO_ACCESS);
	put_task_struct(task);
	if (!has_perms) {
		if (fs_info->hide_pid == HIDEPID_INVISIBLE)
			return -ENOENT;
		return -EPERM;
	}
	return generic_permission(inode, mask);
}

int proc_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	if (attr->ia_valid & SETATTR_MODE)
		return -EPERM;
	int error = setattr_prepare(dentry, attr);
	if (error)
		return error;
	setattr_copy(inode, attr);
	mark_inode_dirty(inode);
	return 0;
}

int pid_getattr(const struct path *path, struct kstat *stat, u32 request_mask,
		unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);
	struct proc_fs_info *fs_info = proc_sb_info(inode->i_sb);
	generic_fillattr(inode, stat);
	stat->uid = GLOBAL_ROOT_UID;
	stat->gid = GLOBAL_ROOT_GID;
	rcu_read_lock();
	struct task_struct *task = pid_task(proc_pid(inode), PIDTYPE_PID);
	if (task) {
		if (!has_pid_permissions(fs_info, task, HIDEPID_INVISIBLE)) {
			rcu_read_unlock();
			return -ENOENT;
		}
		task_dump_owner(task, inode->i_mode, &stat->uid, &stat->gid);
	}
	rcu_read_unlock();
	return 0;
}

int pid_revalidate(struct dentry *dentry, unsigned int flags)
{
	struct inode *inode = d_inode(dentry);
	if (!inode)
		return 0;
	struct task_struct *task = get_proc_task(inode);
	if (task) {
		pid_update_inode(task, inode);
		put_task_struct(task);
		return 1;
	}
	return 0;
}

static bool proc_inode_is_dead(struct inode *inode)
{
	return !proc_pid(inode)->tasks[PIDTYPE_PID].first;
}

int pid_delete_dentry(const struct dentry *dentry)
{
	return proc_inode_is_dead(d_inode(dentry));
}

const struct dentry_operations pid_dentry_operations = {
	.d_revalidate = pid_revalidate,
	.d_delete = pid_delete_dentry,
};

bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name,
		     unsigned int len, instantiate_t instantiate, struct task_struct *task,
		     const void *ptr)
{
	struct dentry *child, *dir = file->f_path.dentry;
	struct qstr qname = QSTR_INIT(name, len);
	struct inode *inode;
	unsigned int type = DT_UNKNOWN;
	u64 ino = 1;

	child = d_hash_and_lookup(dir, &qname);
	if (!child) {
		child = d_alloc_parallel(dir, &qname, nullptr);
		if (IS_ERR(child))
			goto end_instantiate;
		if (d_in_lookup(child)) {
			struct dentry *res = instantiate(child, task, ptr);
			d_lookup_done(child);
			if (unlikely(res)) {
				dput(child);
				child = res;
				if (IS_ERR(child))
					goto end_instantiate;
			}
		}
	}
	if (IS_ERR(child))
		goto end_instantiate;
	inode = d_inode(child);
	if (inode) {
		ino = inode->i_ino;
		type = inode->i_mode >> 12;
	}
	dput(child);
end_instantiate:
	return dir_emit(ctx, name, (int)len, ino, type);
}

/* --- the table files ------------------------------------------------------------------------ */

static int proc_single_show(struct seq_file *m, void *v)
{
	struct inode *inode = (struct inode *)m->private_;
	struct pid_namespace *ns = proc_sb_info(inode->i_sb)->pid_ns;
	struct pid *pid = proc_pid(inode);
	struct task_struct *task = get_pid_task(pid, PIDTYPE_PID);
	if (!task)
		return -ESRCH;
	int ret = PROC_I(inode)->op.proc_show(m, ns, pid, task);
	put_task_struct(task);
	return ret;
}

static int proc_single_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, proc_single_show, inode);
}

static const struct file_operations proc_single_file_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_single_open,
	.release = single_release,
};

struct mm_struct *proc_mem_open(struct inode *inode, unsigned int mode)
{
	struct task_struct *task = get_proc_task(inode);
	struct mm_struct *mm = (struct mm_struct *)ERR_PTR(-ESRCH);
	if (task) {
		mm = mm_access(task, mode | PTRACE_MODE_FSCREDS);
		put_task_struct(task);
		if (!IS_ERR_OR_NULL(mm)) {
			mmgrab(mm);
			mmput(mm);
		}
	}
	return mm;
}

static int __mem_open(struct inode *inode, struct file *file, unsigned int mode)
{
	struct mm_struct *mm = proc_mem_open(inode, mode);
	if (IS_ERR(mm))
		return (int)PTR_ERR(mm);
	file->private_data = mm;
	return 0;
}

static int mem_release(struct inode *inode, struct file *file)
{
	struct mm_struct *mm = (struct mm_struct *)file->private_data;
	if (mm)
		mmdrop(mm);
	return 0;
}

/* cmdline: the argument area, or the title string a program wrote over it. */
static ssize_t get_mm_cmdline(struct mm_struct *mm, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	unsigned long arg_start, arg_end, env_start, env_end;
	unsigned long pos = (unsigned long)*ppos;
	if (!mm->env_end)
		return 0;
	down_read(&mm->mmap_sem);
	arg_start = mm->arg_start;
	arg_end = mm->arg_end;
	env_start = mm->env_start;
	env_end = mm->env_end;
	up_read(&mm->mmap_sem);
	if (arg_start >= arg_end)
		return 0;
	if (env_start != arg_end || env_end < env_start)
		env_start = env_end = arg_end;
	unsigned long len = env_end - arg_start;
	if (pos >= len)
		return 0;
	if (count > len - pos)
		count = len - pos;
	if (!count)
		return 0;

	char *page = (char *)__get_free_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	ssize_t len_done = 0;
	char c = 0;
	if (access_remote_vm(mm, arg_end - 1, &c, 1, FOLL_ANON) == 1 && c) {
		/* The program rewrote its arguments as one title string. */
		if (pos >= PAGE_SIZE)
			goto out;
		int got = access_remote_vm(mm, arg_start, page, PAGE_SIZE, FOLL_ANON);
		if (got <= 0)
			goto out;
		size_t slen = strnlen(page, (size_t)got);
		if (slen < (size_t)got)
			slen++;
		if (slen <= pos)
			goto out;
		size_t n = min(slen - pos, count);
		if (copy_to_user(buf, page + pos, n)) {
			len_done = -EFAULT;
			goto out;
		}
		len_done = (ssize_t)n;
		goto out;
	}
	{
		unsigned long p = arg_start + pos;
		if (p < arg_start || p >= arg_end)
			goto out;
		if (count > arg_end - p)
			count = arg_end - p;
		while (count) {
			int want = (int)min(count, (size_t)PAGE_SIZE);
			int got = access_remote_vm(mm, p, page, want, FOLL_ANON);
			if (got <= 0)
				break;
			size_t left = copy_to_user(buf, page, got);
			if (left == (size_t)got) {
				if (!len_done)
					len_done = -EFAULT;
				break;
			}
			got -= (int)left;
			p += got;
			buf += got;
			len_done += got;
			count -= got;
			if (left)
				break;
		}
	}
out:
	free_page((unsigned long)page);
	return len_done;
}

static ssize_t proc_pid_cmdline_read(struct file *file, user_ptr<char> buf, size_t count,
				     loff_t *pos)
{
	struct task_struct *tsk = get_proc_task(file_inode(file));
	if (!tsk)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(tsk);
	put_task_struct(tsk);
	if (!mm)
		return 0;
	ssize_t ret = get_mm_cmdline(mm, buf, count, pos);
	mmput(mm);
	if (ret > 0)
		*pos += ret;
	return ret;
}

static const struct file_operations proc_pid_cmdline_ops = {
	.llseek = generic_file_llseek,
	.read = proc_pid_cmdline_read,
};

static int environ_open(struct inode *inode, struct file *file)
{
	return __mem_open(inode, file, PTRACE_MODE_READ);
}

static ssize_t environ_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	struct mm_struct *mm = (struct mm_struct *)file->private_data;
	unsigned long src = (unsigned long)*ppos;
	ssize_t ret = 0;
	if (!mm || !mm->env_end)
		return 0;
	char *page = (char *)__get_free_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	if (!mmget_not_zero(mm))
		goto free;
	{
		down_read(&mm->mmap_sem);
		unsigned long env_start = mm->env_start;
		unsigned long env_end = mm->env_end;
		up_read(&mm->mmap_sem);
		while (count > 0) {
			size_t this_len, max_len;
			if (src >= (env_end - env_start))
				break;
			this_len = env_end - (env_start + src);
			max_len = min((size_t)PAGE_SIZE, count);
			this_len = min(max_len, this_len);
			int retval = access_remote_vm(mm, env_start + src, page, (int)this_len, FOLL_ANON);
			if (retval <= 0) {
				ret = retval;
				break;
			}
			if (copy_to_user(buf, page, retval)) {
				ret = -EFAULT;
				break;
			}
			ret += retval;
			src += retval;
			buf += retval;
			count -= retval;
		}
		*ppos = (loff_t)src;
		mmput(mm);
	}
free:
	free_page((unsigned long)page);
	return ret;
}

static const struct file_operations proc_environ_operations = {
	.llseek = generic_file_llseek,
	.read = environ_read,
	.open = environ_open,
	.release = mem_release,
};

static int auxv_open(struct inode *inode, struct file *file)
{
	return __mem_open(inode, file, PTRACE_MODE_READ);
}

static ssize_t auxv_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	struct mm_struct *mm = (struct mm_struct *)file->private_data;
	if (!mm)
		return 0;
	unsigned int nwords = 0;
	do {
		nwords += 2;
	} while (nwords < AT_VECTOR_SIZE && mm->saved_auxv[nwords - 2] != 0);
	return simple_read_from_buffer(buf, count, ppos, mm->saved_auxv,
				       nwords * sizeof(mm->saved_auxv[0]));
}

static const struct file_operations proc_auxv_operations = {
	.llseek = generic_file_llseek,
	.read = auxv_read,
	.open = auxv_open,
	.release = mem_release,
};

static int mem_open(struct inode *inode, struct file *file)
{
	int ret = __mem_open(inode, file, PTRACE_MODE_ATTACH);
	file->f_mode |= FM_UNSIGNED_OFFSET;
	return ret;
}

static ssize_t mem_rw(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos, int write)
{
	struct mm_struct *mm = (struct mm_struct *)file->private_data;
	unsigned long addr = (unsigned long)*ppos;
	ssize_t copied = 0;
	if (!mm)
		return 0;
	char *page = (char *)__get_free_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	if (!mmget_not_zero(mm))
		goto free;
	{
		unsigned int flags = FOLL_FORCE | (write ? FOLL_WRITE : 0);
		while (count > 0) {
			size_t this_len = min((size_t)PAGE_SIZE, count);
			if (write && copy_from_user(page, user_ptr<const char>(buf.addr()), this_len)) {
				copied = -EFAULT;
				break;
			}
			int n = access_remote_vm(mm, addr, page, (int)this_len, flags);
			if (!n) {
				if (!copied)
					copied = -EIO;
				break;
			}
			if (!write && copy_to_user(buf, page, n)) {
				copied = -EFAULT;
				break;
			}
			buf += n;
			addr += n;
			copied += n;
			count -= n;
		}
		*ppos = (loff_t)addr;
		mmput(mm);
	}
free:
	free_page((unsigned long)page);
	return copied;
}

static ssize_t mem_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	return mem_rw(file, buf, count, ppos, 0);
}

static ssize_t mem_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
	return mem_rw(file, user_ptr<char>(buf.addr()), count, ppos, 1);
}

static loff_t mem_lseek(struct file *file, loff_t offset, int orig)
{
	switch (orig) {
	case SEEK_SET:
		file->f_pos = offset;
		break;
	case SEEK_CUR:
		file->f_pos += offset;
		break;
	default:
		return -EINVAL;
	}
	return file->f_pos;
}

static const struct file_operations proc_mem_operations = {
	.llseek = mem_lseek,
	.read = mem_read,
	.write = mem_write,
	.open = mem_open,
	.release = mem_release,
};

/* limits */
struct limit_names {
	const char *name;
	const char *unit;
};

static const struct limit_names lnames[RLIM_NLIMITS] = {
	[RLIMIT_CPU] = { "Max cpu time", "seconds" },
	[RLIMIT_FSIZE] = { "Max file size", "bytes" },
	[RLIMIT_DATA] = { "Max data size", "bytes" },
	[RLIMIT_STACK] = { "Max stack size", "bytes" },
	[RLIMIT_CORE] = { "Max core file size", "bytes" },
	[RLIMIT_RSS] = { "Max resident set", "bytes" },
	[RLIMIT_NPROC] = { "Max processes", "processes" },
	[RLIMIT_NOFILE] = { "Max open files", "files" },
	[RLIMIT_MEMLOCK] = { "Max locked memory", "bytes" },
	[RLIMIT_AS] = { "Max address space", "bytes" },
	[RLIMIT_LOCKS] = { "Max file locks", "locks" },
	[RLIMIT_SIGPENDING] = { "Max pending signals", "signals" },
	[RLIMIT_MSGQUEUE] = { "Max msgqueue size", "bytes" },
	[RLIMIT_NICE] = { "Max nice priority", nullptr },
	[RLIMIT_RTPRIO] = { "Max realtime priority", nullptr },
	[RLIMIT_RTTIME] = { "Max realtime timeout", "us" },
};

static int proc_pid_limits(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			   struct task_struct *task)
{
	struct rlimit rlim[RLIM_NLIMITS];
	unsigned long flags;
	if (!lock_task_sighand(task, &flags))
		return 0;
	memcpy(rlim, task->signal->rlim, sizeof(struct rlimit) * RLIM_NLIMITS);
	unlock_task_sighand(task, &flags);

	seq_printf(m, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
	for (int i = 0; i < RLIM_NLIMITS; i++) {
		if (rlim[i].rlim_cur == RLIM_INFINITY)
			seq_printf(m, "%-25s %-20s ", lnames[i].name, "unlimited");
		else
			seq_printf(m, "%-25s %-20lu ", lnames[i].name, rlim[i].rlim_cur);
		if (rlim[i].rlim_max == RLIM_INFINITY)
			seq_printf(m, "%-20s ", "unlimited");
		else
			seq_printf(m, "%-20lu ", rlim[i].rlim_max);
		if (lnames[i].unit)
			seq_printf(m, "%-10s\n", lnames[i].unit);
		else
			seq_putc(m, '\n');
	}
	return 0;
}

static int lock_trace(struct task_struct *task);
static void unlock_trace(struct task_struct *task);

static int proc_pid_personality(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
				struct task_struct *task)
{
	int err = lock_trace(task);
	if (!err) {
		seq_printf(m, "%08x\n", task->personality);
		unlock_trace(task);
	}
	return err;
}

static int proc_pid_wchan(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			  struct task_struct *task)
{
	/* The wait channel is never shown as an address; without a symbol it reads 0. */
	seq_putc(m, '0');
	return 0;
}

static int proc_pid_schedstat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			      struct task_struct *task)
{
	seq_printf(m, "%llu %llu %lu\n", (unsigned long long)task->se.sum_exec_runtime,
		   task->sched_info.run_delay, task->sched_info.pcount);
	return 0;
}

static int proc_tgid_io_accounting(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
				   struct task_struct *task)
{
	/* The exec-update lock keeps the credentials checked here those of the printed program. */
	int err = down_read_killable(&task->signal->exec_update_lock);
	if (err)
		return err;
	if (!ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS)) {
		up_read(&task->signal->exec_update_lock);
		return -EACCES;
	}
	/* No I/O is accounted per task yet: every counter reads 0. */
	seq_printf(m,
		   "rchar: %llu\nwchar: %llu\nsyscr: %llu\nsyscw: %llu\nread_bytes: %llu\n"
		   "write_bytes: %llu\ncancelled_write_bytes: %llu\n",
		   0ULL, 0ULL, 0ULL, 0ULL, 0ULL, 0ULL, 0ULL);
	up_read(&task->signal->exec_update_lock);
	return 0;
}

/* comm: read and written as text; only the process itself or its own group may write. */
static ssize_t comm_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *offset)
{
	struct inode *inode = file_inode(file);
	char buffer[TASK_COMM_LEN];
	const size_t maxlen = sizeof(buffer) - 1;
	memset(buffer, 0, sizeof(buffer));
	if (copy_from_user(buffer, buf, count > maxlen ? maxlen : count))
		return -EFAULT;
	struct task_struct *p = get_proc_task(inode);
	if (!p)
		return -ESRCH;
	if (same_thread_group(current, p))
		__set_task_comm(p, buffer, false);
	else
		count = (size_t)-EINVAL;
	put_task_struct(p);
	return (ssize_t)count;
}

static int comm_show(struct seq_file *m, void *v)
{
	struct inode *inode = (struct inode *)m->private_;
	struct task_struct *p = get_proc_task(inode);
	if (!p)
		return -ESRCH;
	char tcomm[TASK_COMM_LEN];
	__get_task_comm(tcomm, sizeof(tcomm), p);
	seq_puts(m, tcomm);
	seq_putc(m, '\n');
	put_task_struct(p);
	return 0;
}

static int comm_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, comm_show, inode);
}

static const struct file_operations proc_pid_set_comm_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = comm_write,
	.open = comm_open,
	.release = single_release,
};

/* Reads one decimal number written to a per-process setting file. */
static int proc_get_int_from_user(user_ptr<const char> buf, size_t count, int *out)
{
	char buffer[13];
	memset(buffer, 0, sizeof(buffer));
	if (count > sizeof(buffer) - 1)
		count = sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, count))
		return -EFAULT;
	return kstrtoint(strstrip(buffer), 0, out);
}

static ssize_t oom_score_adj_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	short v = task->signal->oom_score_adj;
	put_task_struct(task);
	char buffer[32];
	size_t len = (size_t)snprintf(buffer, sizeof(buffer), "%hd\n", v);
	return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

#define OOM_SCORE_ADJ_MIN (-1000)
#define OOM_SCORE_ADJ_MAX 1000

static ssize_t oom_score_adj_write(struct file *file, user_ptr<const char> buf, size_t count,
				   loff_t *ppos)
{
	int v;
	int err = proc_get_int_from_user(buf, count, &v);
	if (err)
		return err;
	if (v < OOM_SCORE_ADJ_MIN || v > OOM_SCORE_ADJ_MAX)
		return -EINVAL;
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	unsigned long flags;
	if (!lock_task_sighand(task, &flags)) {
		put_task_struct(task);
		return -ESRCH;
	}
	if ((short)v < task->signal->oom_score_adj_min && !capable(CAP_SYS_RESOURCE)) {
		err = -EACCES;
	} else {
		task->signal->oom_score_adj = (short)v;
		if (has_capability_noaudit(current, CAP_SYS_RESOURCE))
			task->signal->oom_score_adj_min = (short)v;
	}
	unlock_task_sighand(task, &flags);
	put_task_struct(task);
	return err ? err : (ssize_t)count;
}

static const struct file_operations proc_oom_score_adj_operations = {
	.llseek = default_llseek,
	.read = oom_score_adj_read,
	.write = oom_score_adj_write,
};

static int proc_oom_score(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			  struct task_struct *task)
{
	long points = 0;
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		unsigned long totalpages = totalram_pages() ? totalram_pages() : 1;
		long adj = task->signal->oom_score_adj;
		points = (long)get_mm_rss(mm) + adj * (long)totalpages / 1000;
		if (points < 0)
			points = 0;
		points = points * 1000 / (long)totalpages;
		mmput(mm);
	}
	seq_printf(m, "%lu\n", (unsigned long)points);
	return 0;
}

/* loginuid: an unset value may be set; changing a set one needs CAP_AUDIT_CONTROL. */
static ssize_t proc_loginuid_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	char tmpbuf[32];
	size_t len = (size_t)snprintf(tmpbuf, sizeof(tmpbuf), "%u",
				      from_kuid(file->f_cred->user_ns, task->loginuid));
	put_task_struct(task);
	return simple_read_from_buffer(buf, count, ppos, tmpbuf, len);
}

static ssize_t proc_loginuid_write(struct file *file, user_ptr<const char> buf, size_t count,
				   loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	rcu_read_lock();
	if (current != pid_task(proc_pid(inode), PIDTYPE_PID)) {
		rcu_read_unlock();
		return -EPERM;
	}
	rcu_read_unlock();
	if (*ppos != 0)
		return -EINVAL;
	char buffer[32];
	memset(buffer, 0, sizeof(buffer));
	if (count > sizeof(buffer) - 1)
		count = sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, count))
		return -EFAULT;
	unsigned int loginuid;
	int rv = kstrtouint(strstrip(buffer), 10, &loginuid);
	if (rv < 0)
		return rv;
	kuid_t kloginuid = INVALID_UID;
	if (loginuid != (unsigned int)-1) {
		kloginuid = make_kuid(file->f_cred->user_ns, loginuid);
		if (!uid_valid(kloginuid))
			return -EINVAL;
	}
	if (uid_valid(current->loginuid) && !capable(CAP_AUDIT_CONTROL))
		return -EPERM;
	current->loginuid = kloginuid;
	return (ssize_t)count;
}

static const struct file_operations proc_loginuid_operations = {
	.llseek = generic_file_llseek,
	.read = proc_loginuid_read,
	.write = proc_loginuid_write,
};

static ssize_t proc_sessionid_read(struct file *file, user_ptr<char> buf, size_t count,
				   loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	char tmpbuf[32];
	size_t len = (size_t)snprintf(tmpbuf, sizeof(tmpbuf), "%u", task->sessionid);
	put_task_struct(task);
	return simple_read_from_buffer(buf, count, ppos, tmpbuf, len);
}

static const struct file_operations proc_sessionid_operations = {
	.llseek = generic_file_llseek,
	.read = proc_sessionid_read,
};

/* --- links: cwd, root, exe ------------------------------------------------------------------ */

static int proc_cwd_link(struct dentry *dentry, struct path *path)
{
	struct task_struct *task = get_proc_task(d_inode(dentry));
	int result = -ENOENT;
	if (task) {
		task_lock(task);
		if (task->fs) {
			get_fs_pwd(task->fs, path);
			result = 0;
		}
		task_unlock(task);
		put_task_struct(task);
	}
	return result;
}

static int proc_root_link(struct dentry *dentry, struct path *path)
{
	struct task_struct *task = get_proc_task(d_inode(dentry));
	int result = -ENOENT;
	if (task) {
		task_lock(task);
		if (task->fs) {
			get_fs_root(task->fs, path);
			result = 0;
		}
		task_unlock(task);
		put_task_struct(task);
	}
	return result;
}

static int proc_exe_link(struct dentry *dentry, struct path *exe_path)
{
	struct task_struct *task = get_proc_task(d_inode(dentry));
	if (!task)
		return -ENOENT;
	struct file *exe_file = get_task_exe_file(task);
	put_task_struct(task);
	if (exe_file) {
		*exe_path = exe_file->f_path;
		path_get(&exe_file->f_path);
		fput(exe_file);
		return 0;
	}
	return -ENOENT;
}

static bool proc_fd_access_allowed(struct inode *inode)
{
	bool allowed = false;
	struct task_struct *task = get_proc_task(inode);
	if (task) {
		allowed = ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
		put_task_struct(task);
	}
	return allowed;
}

static const char *proc_pid_get_link(struct dentry *dentry, struct inode *inode,
				     struct delayed_call *done)
{
	if (!dentry)
		return (const char *)ERR_PTR(-ECHILD);
	if (!proc_fd_access_allowed(inode))
		return (const char *)ERR_PTR(-EACCES);
	struct path path;
	int error = PROC_I(inode)->op.proc_get_link(dentry, &path);
	if (error)
		return (const char *)ERR_PTR(error);
	error = nd_jump_link(&path);
	return (const char *)ERR_PTR(error);
}

static int do_proc_readlink(const struct path *path, user_ptr<char> buffer, int buflen)
{
	char *tmp = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!tmp)
		return -ENOMEM;
	char *pathname = d_path(path, tmp, PAGE_SIZE);
	int len = (int)PTR_ERR(pathname);
	if (!IS_ERR(pathname)) {
		len = (int)(tmp + PAGE_SIZE - 1 - pathname);
		if (len > buflen)
			len = buflen;
		if (copy_to_user(buffer, pathname, len))
			len = -EFAULT;
	}
	kfree(tmp);
	return len;
}

static int proc_pid_readlink(struct dentry *dentry, user_ptr<char> buffer, int buflen)
{
	struct inode *inode = d_inode(dentry);
	if (!proc_fd_access_allowed(inode))
		return -EACCES;
	struct path path;
	int error = PROC_I(inode)->op.proc_get_link(dentry, &path);
	if (error)
		return error;
	error = do_proc_readlink(&path, buffer, buflen);
	path_put(&path);
	return error;
}

const struct inode_operations proc_pid_link_inode_operations = {
	.get_link = proc_pid_get_link,
	.readlink = proc_pid_readlink,
	.setattr = proc_setattr,
};

/* --- trace-locked information files --------------------------------------------------------- */

/* Keeps the task from executing a new program while its state is printed. */
static int lock_trace(struct task_struct *task)
{
	int err = down_read_killable(&task->signal->exec_update_lock);
	if (err)
		return err;
	if (!ptrace_may_access(task, PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS)) {
		up_read(&task->signal->exec_update_lock);
		return -EPERM;
	}
	return 0;
}

static void unlock_trace(struct task_struct *task) { up_read(&task->signal->exec_update_lock); }

static int proc_pid_syscall(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			    struct task_struct *task)
{
	struct syscall_info info;
	u64 *args = &info.data.args[0];
	int res = lock_trace(task);
	if (res)
		return res;
	if (task_current_syscall(task, &info))
		seq_puts(m, "running\n");
	else if (info.data.nr < 0)
		seq_printf(m, "%d 0x%llx 0x%llx\n", info.data.nr, (unsigned long long)info.sp,
			   (unsigned long long)info.data.instruction_pointer);
	else
		seq_printf(m, "%d 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx\n",
			   info.data.nr, (unsigned long long)args[0], (unsigned long long)args[1],
			   (unsigned long long)args[2], (unsigned long long)args[3],
			   (unsigned long long)args[4], (unsigned long long)args[5],
			   (unsigned long long)info.sp,
			   (unsigned long long)info.data.instruction_pointer);
	unlock_trace(task);
	return 0;
}

constexpr unsigned int MAX_STACK_TRACE_DEPTH = 64;

static int proc_pid_stack(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			  struct task_struct *task)
{
	/* The trace shows kernel addresses: only an administrator may have opened this. */
	if (!file_ns_capable(m->file, &init_user_ns, CAP_SYS_ADMIN))
		return -EACCES;
	unsigned long *entries =
		(unsigned long *)kmalloc_array(MAX_STACK_TRACE_DEPTH, sizeof(unsigned long), GFP_KERNEL);
	if (!entries)
		return -ENOMEM;
	int err = lock_trace(task);
	if (!err) {
		unsigned int nr = stack_trace_save_tsk(task, entries, MAX_STACK_TRACE_DEPTH, 0);
		for (unsigned int i = 0; i < nr; i++)
			seq_printf(m, "[<0>] %pB\n", (void *)entries[i]);
		unlock_trace(task);
	}
	kfree(entries);
	return err;
}

static int proc_pid_patch_state(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
				struct task_struct *task)
{
	/* No live patch is ever in transition here. */
	seq_printf(m, "%d\n", -1);
	return 0;
}

static int proc_pid_arch_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
				struct task_struct *task)
{
	/* The AVX-512 usage stamp is kept only on CPUs that have AVX-512. */
	if (boot_cpu_has(X86_FEATURE_AVX512F))
		seq_printf(m, "AVX512_elapsed_ms:\t%ld\n", -1L);
	return 0;
}

/* --- sched ---------------------------------------------------------------------------------- */

static int sched_show(struct seq_file *m, void *v)
{
	struct inode *inode = (struct inode *)m->private_;
	struct pid_namespace *ns = proc_sb_info(inode->i_sb)->pid_ns;
	struct task_struct *p = get_proc_task(inode);
	if (!p)
		return -ESRCH;
	proc_sched_show_task(p, ns, m);
	put_task_struct(p);
	return 0;
}

static ssize_t sched_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *offset)
{
	struct task_struct *p = get_proc_task(file_inode(file));
	if (!p)
		return -ESRCH;
	proc_sched_set_task(p);
	put_task_struct(p);
	return (ssize_t)count;
}

static int sched_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, sched_show, inode);
}

static const struct file_operations proc_pid_sched_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = sched_write,
	.open = sched_open,
	.release = single_release,
};

/* --- timers --------------------------------------------------------------------------------- */

struct timers_private {
	struct pid *pid;
	struct task_struct *task;
	struct signal_timers *sighand;
	struct pid_namespace *ns;
	unsigned long flags;
};

static void *timers_start(struct seq_file *m, loff_t *pos)
{
	struct timers_private *tp = (struct timers_private *)m->private_;
	tp->task = get_pid_task(tp->pid, PIDTYPE_PID);
	if (!tp->task)
		return ERR_PTR(-ESRCH);
	tp->sighand = task_signal_timers(tp->task);
	if (!tp->sighand)
		return ERR_PTR(-ESRCH);
	spin_lock_irqsave(&tp->sighand->siglock, tp->flags);
	return seq_list_start(&tp->sighand->posix_timers, *pos);
}

static void *timers_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct timers_private *tp = (struct timers_private *)m->private_;
	return seq_list_next(v, &tp->sighand->posix_timers, pos);
}

static void timers_stop(struct seq_file *m, void *v)
{
	struct timers_private *tp = (struct timers_private *)m->private_;
	if (tp->sighand) {
		spin_unlock_irqrestore(&tp->sighand->siglock, tp->flags);
		tp->sighand = nullptr;
	}
	if (tp->task) {
		put_task_struct(tp->task);
		tp->task = nullptr;
	}
}

static int show_timer(struct seq_file *m, void *v)
{
	static const char *const nstr[] = { "signal", "none", "thread" };
	struct k_itimer *timer = list_entry((struct list_head *)v, struct k_itimer, list);
	struct timers_private *tp = (struct timers_private *)m->private_;
	int notify = timer->it_sigev_notify;
	int kind = notify & ~SIGEV_THREAD_ID;
	seq_printf(m, "ID: %d\n", timer->it_id);
	seq_printf(m, "signal: %d/%px\n", timer->sigq->info.si_signo,
		   (void *)timer->sigq->info.si_value.sival_ptr);
	seq_printf(m, "notify: %s/%s.%d\n", kind >= 0 && kind < 3 ? nstr[kind] : "?",
		   (notify & SIGEV_THREAD_ID) ? "tid" : "pid",
		   timer->it_pid ? task_pid_nr_ns(timer->it_pid, tp->ns) : 0);
	seq_printf(m, "ClockID: %d\n", timer->it_clock);
	return 0;
}

static const struct seq_operations proc_timers_seq_ops = {
	.start = timers_start,
	.stop = timers_stop,
	.next = timers_next,
	.show = show_timer,
};

static int proc_timers_open(struct inode *inode, struct file *file)
{
	struct timers_private *tp = (struct timers_private *)__seq_open_private(
		file, &proc_timers_seq_ops, sizeof(struct timers_private));
	if (!tp)
		return -ENOMEM;
	tp->pid = proc_pid(inode);
	tp->ns = proc_sb_info(inode->i_sb)->pid_ns;
	return 0;
}

static const struct file_operations proc_timers_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_timers_open,
	.release = seq_release_private,
};

/* --- timerslack_ns -------------------------------------------------------------------------- */

static ssize_t timerslack_ns_write(struct file *file, user_ptr<const char> buf, size_t count,
				   loff_t *offset)
{
	struct inode *inode = file_inode(file);
	u64 slack_ns;
	int err = kstrtoull_from_user(buf, count, 10, (unsigned long long *)&slack_ns);
	if (err < 0)
		return err;
	struct task_struct *p = get_proc_task(inode);
	if (!p)
		return -ESRCH;
	if (p != current) {
		rcu_read_lock();
		if (!ns_capable(__task_cred(p)->user_ns, CAP_SYS_NICE)) {
			rcu_read_unlock();
			count = (size_t)-EPERM;
			goto out;
		}
		rcu_read_unlock();
		err = security_task_setscheduler(p);
		if (err) {
			count = (size_t)err;
			goto out;
		}
	}
	task_lock(p);
	p->timer_slack_ns = slack_ns ? slack_ns : p->default_timer_slack_ns;
	task_unlock(p);
out:
	put_task_struct(p);
	return (ssize_t)count;
}

static int timerslack_ns_show(struct seq_file *m, void *v)
{
	struct inode *inode = (struct inode *)m->private_;
	int err = 0;
	struct task_struct *p = get_proc_task(inode);
	if (!p)
		return -ESRCH;
	if (p != current) {
		rcu_read_lock();
		if (!ns_capable(__task_cred(p)->user_ns, CAP_SYS_NICE)) {
			rcu_read_unlock();
			err = -EPERM;
			goto out;
		}
		rcu_read_unlock();
		err = security_task_getscheduler(p);
		if (err)
			goto out;
	}
	task_lock(p);
	seq_printf(m, "%llu\n", (unsigned long long)p->timer_slack_ns);
	task_unlock(p);
out:
	put_task_struct(p);
	return err;
}

static int timerslack_ns_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, timerslack_ns_show, inode);
}

static const struct file_operations proc_pid_set_timerslack_ns_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = timerslack_ns_write,
	.open = timerslack_ns_open,
	.release = single_release,
};

/* --- coredump_filter ------------------------------------------------------------------------ */

constexpr unsigned int MMF_DUMP_FILTER_BITS = 9;
constexpr unsigned long MMF_DUMP_FILTER_MASK = ((1UL << MMF_DUMP_FILTER_BITS) - 1)
					       << MMF_DUMP_FILTER_SHIFT;

static ssize_t proc_coredump_filter_read(struct file *file, user_ptr<char> buf, size_t count,
					 loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	char buffer[32];
	size_t len = 0;
	if (!task)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		len = (size_t)snprintf(buffer, sizeof(buffer), "%08lx\n",
				       (READ_ONCE(mm->flags) & MMF_DUMP_FILTER_MASK) >>
					       MMF_DUMP_FILTER_SHIFT);
		mmput(mm);
	}
	put_task_struct(task);
	if (!len)
		return 0;
	return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

static ssize_t proc_coredump_filter_write(struct file *file, user_ptr<const char> buf,
					  size_t count, loff_t *ppos)
{
	unsigned int val;
	int ret = kstrtouint_from_user(buf, count, 0, &val);
	if (ret < 0)
		return ret;
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(task);
	if (!mm) {
		put_task_struct(task);
		return -ESRCH;
	}
	for (unsigned int i = 0; i < MMF_DUMP_FILTER_BITS; i++) {
		if (val & (1U << i))
			set_bit((int)(i + MMF_DUMP_FILTER_SHIFT), &mm->flags);
		else
			clear_bit((int)(i + MMF_DUMP_FILTER_SHIFT), &mm->flags);
	}
	mmput(mm);
	put_task_struct(task);
	return (ssize_t)count;
}

static const struct file_operations proc_coredump_filter_operations = {
	.llseek = generic_file_llseek,
	.read = proc_coredump_filter_read,
	.write = proc_coredump_filter_write,
};

/* --- children ------------------------------------------------------------------------------- */

static struct pid *get_children_pid(struct inode *inode, struct pid *pid_prev, loff_t pos)
{
	struct task_struct *start, *task;
	struct pid *pid = nullptr;
	read_lock(&tasklist_lock);
	start = pid_task(proc_pid(inode), PIDTYPE_PID);
	if (!start)
		goto out;
	/* The previous child, when still ours, saves walking the list again. */
	if (pid_prev) {
		task = pid_task(pid_prev, PIDTYPE_PID);
		if (task && task->real_parent == start && !list_empty(&task->sibling)) {
			if (list_is_last(&task->sibling, &start->children))
				goto out;
			task = list_first_entry(&task->sibling, struct task_struct, sibling);
			pid = get_pid(task_pid(task));
			goto out;
		}
	}
	list_for_each_entry(task, &start->children, sibling) {
		if (pos-- == 0) {
			pid = get_pid(task_pid(task));
			break;
		}
	}
out:
	read_unlock(&tasklist_lock);
	return pid;
}

static int children_seq_show(struct seq_file *seq, void *v)
{
	struct inode *inode = (struct inode *)seq->private_;
	seq_printf(seq, "%d ", pid_nr_ns((struct pid *)v, proc_sb_info(inode->i_sb)->pid_ns));
	return 0;
}

static void *children_seq_start(struct seq_file *seq, loff_t *pos)
{
	return get_children_pid((struct inode *)seq->private_, nullptr, *pos);
}

static void *children_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct pid *pid = get_children_pid((struct inode *)seq->private_, (struct pid *)v, *pos + 1);
	put_pid((struct pid *)v);
	++*pos;
	return pid;
}

static void children_seq_stop(struct seq_file *seq, void *v) { put_pid((struct pid *)v); }

static const struct seq_operations children_seq_ops = {
	.start = children_seq_start,
	.stop = children_seq_stop,
	.next = children_seq_next,
	.show = children_seq_show,
};

static int children_seq_open(struct inode *inode, struct file *file)
{
	int ret = seq_open(file, &children_seq_ops);
	if (ret)
		return ret;
	((struct seq_file *)file->private_data)->private_ = inode;
	return 0;
}

static const struct file_operations proc_tid_children_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = children_seq_open,
	.release = seq_release,
};

/* --- attr ----------------------------------------------------------------------------------- */

static int proc_pid_attr_open(struct inode *inode, struct file *file)
{
	file->private_data = nullptr;
	__mem_open(inode, file, PTRACE_MODE_READ);
	return 0;
}

static ssize_t proc_pid_attr_read(struct file *file, user_ptr<char> buf, size_t count,
				  loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	char *p = nullptr;
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	int length = security_getprocattr(task, PROC_I(inode)->op.lsm,
					  (const char *)file->f_path.dentry->d_name.name, &p);
	put_task_struct(task);
	ssize_t ret = length;
	if (length > 0)
		ret = simple_read_from_buffer(buf, count, ppos, p, (size_t)length);
	kfree(p);
	return ret;
}

constexpr size_t PROC_ATTR_MAX_WRITE = PAGE_SIZE;

static ssize_t proc_pid_attr_write(struct file *file, user_ptr<const char> buf, size_t count,
				   loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	/* A different address space than at open: the opener handed the file over. */
	if (file->private_data != current->mm)
		return -EPERM;
	rcu_read_lock();
	struct task_struct *task = pid_task(proc_pid(inode), PIDTYPE_PID);
	if (!task) {
		rcu_read_unlock();
		return -ESRCH;
	}
	if (current != task) {
		rcu_read_unlock();
		return -EACCES;
	}
	if (current->cred != current->real_cred) {
		rcu_read_unlock();
		return -EBUSY;
	}
	rcu_read_unlock();
	if (count > PROC_ATTR_MAX_WRITE)
		count = PROC_ATTR_MAX_WRITE;
	if (*ppos != 0)
		return -EINVAL;
	void *page = memdup_user(buf, count);
	if (IS_ERR(page))
		return PTR_ERR(page);
	ssize_t rv = mutex_lock_interruptible(&current->signal->cred_guard_mutex);
	if (rv >= 0) {
		rv = security_setprocattr(PROC_I(inode)->op.lsm,
					  (const char *)file->f_path.dentry->d_name.name, page, count);
		mutex_unlock(&current->signal->cred_guard_mutex);
	}
	kfree(page);
	return rv;
}

static const struct file_operations proc_pid_attr_operations = {
	.llseek = generic_file_llseek,
	.read = proc_pid_attr_read,
	.write = proc_pid_attr_write,
	.open = proc_pid_attr_open,
	.release = mem_release,
};

/* --- oom_adj -------------------------------------------------------------------------------- */

#define OOM_DISABLE (-17)
#define OOM_ADJUST_MIN (-16)
#define OOM_ADJUST_MAX 15

static DEFINE_MUTEX(oom_adj_mutex);

static int __set_oom_adj(struct file *file, int oom_adj, bool legacy)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	int err = 0;
	mutex_lock(&oom_adj_mutex);
	if (legacy) {
		if ((short)oom_adj < task->signal->oom_score_adj && !capable(CAP_SYS_RESOURCE)) {
			err = -EACCES;
			goto err_unlock;
		}
		pr_warn_once("%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
			     current->comm, task_pid_nr(current), task_pid_nr(task), task_pid_nr(task));
	} else {
		if ((short)oom_adj < task->signal->oom_score_adj_min && !capable(CAP_SYS_RESOURCE)) {
			err = -EACCES;
			goto err_unlock;
		}
	}
	task->signal->oom_score_adj = (short)oom_adj;
	if (!legacy && has_capability_noaudit(current, CAP_SYS_RESOURCE))
		task->signal->oom_score_adj_min = (short)oom_adj;
err_unlock:
	mutex_unlock(&oom_adj_mutex);
	put_task_struct(task);
	return err;
}

static ssize_t oom_adj_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	int oom_adj;
	if (task->signal->oom_score_adj == OOM_SCORE_ADJ_MAX)
		oom_adj = OOM_ADJUST_MAX;
	else
		oom_adj = (task->signal->oom_score_adj * -OOM_DISABLE) / OOM_SCORE_ADJ_MAX;
	put_task_struct(task);
	char buffer[32];
	size_t len = (size_t)snprintf(buffer, sizeof(buffer), "%d\n", oom_adj);
	return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

static ssize_t oom_adj_write(struct file *file, user_ptr<const char> buf, size_t count,
			     loff_t *ppos)
{
	int oom_adj;
	int err = proc_get_int_from_user(buf, count, &oom_adj);
	if (err)
		return err;
	if ((oom_adj < OOM_ADJUST_MIN || oom_adj > OOM_ADJUST_MAX) && oom_adj != OOM_DISABLE)
		return -EINVAL;
	/* The legacy scale is -17..15: 15 means the largest score adjustment. */
	if (oom_adj == OOM_ADJUST_MAX)
		oom_adj = OOM_SCORE_ADJ_MAX;
	else
		oom_adj = (oom_adj * OOM_SCORE_ADJ_MAX) / -OOM_DISABLE;
	err = __set_oom_adj(file, oom_adj, true);
	return err ? err : (ssize_t)count;
}

static const struct file_operations proc_oom_adj_operations = {
	.llseek = generic_file_llseek,
	.read = oom_adj_read,
	.write = oom_adj_write,
};

/* --- map_files ------------------------------------------------------------------------------ */

/* "start-end" in lowercase hexadecimal, no leading zeros. */
static int dname_to_vma_addr(struct dentry *dentry, unsigned long *start, unsigned long *end)
{
	const char *str = (const char *)dentry->d_name.name;
	unsigned long long sval, eval;
	unsigned int len;
	if (str[0] == '0' && str[1] != '-')
		return -EINVAL;
	len = _parse_integer(str, 16, &sval);
	if (len & KSTRTOX_OVERFLOW || !len)
		return -EINVAL;
	if (sval != (unsigned long)sval)
		return -EINVAL;
	str += len;
	if (*str != '-')
		return -EINVAL;
	str++;
	if (str[0] == '0' && str[1])
		return -EINVAL;
	len = _parse_integer(str, 16, &eval);
	if (len & KSTRTOX_OVERFLOW || !len)
		return -EINVAL;
	if (eval != (unsigned long)eval)
		return -EINVAL;
	str += len;
	if (*str != '\0')
		return -EINVAL;
	*start = (unsigned long)sval;
	*end = (unsigned long)eval;
	return 0;
}

static int map_files_d_revalidate(struct dentry *dentry, unsigned int flags)
{
	struct inode *inode = d_inode(dentry);
	struct task_struct *task = get_proc_task(inode);
	unsigned long vm_start, vm_end;
	bool exact_vma_exists = false;
	int status = -EACCES;
	if (!task)
		goto out_notask;
	{
		struct mm_struct *mm = mm_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
		if (IS_ERR_OR_NULL(mm))
			goto out;
		if (!dname_to_vma_addr(dentry, &vm_start, &vm_end)) {
			status = down_read_killable(&mm->mmap_sem);
			if (!status) {
				exact_vma_exists = !!find_exact_vma(mm, vm_start, vm_end);
				up_read(&mm->mmap_sem);
			}
		}
		mmput(mm);
	}
	if (exact_vma_exists) {
		task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
		status = 1;
	}
out:
	put_task_struct(task);
out_notask:
	return status;
}

static const struct dentry_operations tid_map_files_dentry_operations = {
	.d_revalidate = map_files_d_revalidate,
	.d_delete = pid_delete_dentry,
};

static int map_files_get_link(struct dentry *dentry, struct path *path)
{
	unsigned long vm_start, vm_end;
	struct task_struct *task = get_proc_task(d_inode(dentry));
	if (!task)
		return -ENOENT;
	struct mm_struct *mm = get_task_mm(task);
	put_task_struct(task);
	if (!mm)
		return -ENOENT;
	int rc = dname_to_vma_addr(dentry, &vm_start, &vm_end);
	if (!rc)
		rc = down_read_killable(&mm->mmap_sem);
	if (!rc) {
		rc = -ENOENT;
		struct vm_area_struct *vma = find_exact_vma(mm, vm_start, vm_end);
		if (vma && vma->vm_file) {
			*path = vma->vm_file->f_path;
			path_get(path);
			rc = 0;
		}
		up_read(&mm->mmap_sem);
	}
	mmput(mm);
	return rc;
}

/* Following these links reaches files the caller might not otherwise open: administrators only. */
static const char *proc_map_files_get_link(struct dentry *dentry, struct inode *inode,
					   struct delayed_call *done)
{
	if (!capable(CAP_SYS_ADMIN))
		return (const char *)ERR_PTR(-EPERM);
	return proc_pid_get_link(dentry, inode, done);
}

static const struct inode_operations proc_map_files_link_inode_operations = {
	.get_link = proc_map_files_get_link,
	.readlink = proc_pid_readlink,
	.setattr = proc_setattr,
};

static struct dentry *proc_map_files_instantiate(struct dentry *dentry, struct task_struct *task,
						 const void *ptr)
{
	fmode_t mode = (fmode_t)(unsigned long)ptr;
	struct inode *inode = proc_pid_make_inode(
		dentry->d_sb, task,
		(umode_t)(S_IFLNK | ((mode & FM_READ) ? S_IRUSR : 0) | ((mode & FM_WRITE) ? S_IWUSR : 0)));
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	struct proc_inode *ei = PROC_I(inode);
	ei->op.proc_get_link = map_files_get_link;
	inode->i_op = &proc_map_files_link_inode_operations;
	inode->i_size = 64;
	d_set_d_op(dentry, &tid_map_files_dentry_operations);
	return d_splice_alias(inode, dentry);
}

static struct dentry *proc_map_files_lookup(struct inode *dir, struct dentry *dentry,
					    unsigned int flags)
{
	unsigned long vm_start, vm_end;
	struct task_struct *task = get_proc_task(dir);
	if (!task)
		return (struct dentry *)ERR_PTR(-ENOENT);
	struct dentry *result = (struct dentry *)ERR_PTR(-EACCES);
	struct mm_struct *mm = nullptr;
	if (!ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS))
		goto out;
	result = (struct dentry *)ERR_PTR(-ENOENT);
	if (dname_to_vma_addr(dentry, &vm_start, &vm_end))
		goto out;
	mm = get_task_mm(task);
	if (!mm)
		goto out;
	result = (struct dentry *)ERR_PTR(-EINTR);
	if (!down_read_killable(&mm->mmap_sem)) {
		result = (struct dentry *)ERR_PTR(-ENOENT);
		struct vm_area_struct *vma = find_exact_vma(mm, vm_start, vm_end);
		if (vma && vma->vm_file)
			result = proc_map_files_instantiate(dentry, task,
							    (void *)(unsigned long)vma->vm_file->f_mode);
		up_read(&mm->mmap_sem);
	}
	mmput(mm);
out:
	put_task_struct(task);
	return result;
}

static const struct inode_operations proc_map_files_inode_operations = {
	.lookup = proc_map_files_lookup,
	.permission = proc_fd_permission,
	.setattr = proc_setattr,
};

struct map_files_info {
	unsigned long start;
	unsigned long end;
	fmode_t mode;
};

static int proc_map_files_readdir(struct file *file, struct dir_context *ctx)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	struct map_files_info *info = nullptr;
	unsigned long nr_files = 0, pos, i;
	int ret = -ENOENT;
	if (!task)
		goto out;
	ret = -EACCES;
	if (!ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS))
		goto out_put_task;
	ret = 0;
	if (!dir_emit_dots(file, ctx))
		goto out_put_task;
	{
		struct mm_struct *mm = get_task_mm(task);
		if (!mm)
			goto out_put_task;
		ret = down_read_killable(&mm->mmap_sem);
		if (ret) {
			mmput(mm);
			goto out_put_task;
		}
		/* Copy what the listing needs, then emit without the map lock. */
		unsigned long count = 0;
		for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
			if (vma->vm_file)
				count++;
		if (count)
			info = (struct map_files_info *)kmalloc_array(count, sizeof(*info), GFP_KERNEL);
		for (struct vm_area_struct *vma = mm->mmap; info && vma; vma = vma->vm_next) {
			if (!vma->vm_file)
				continue;
			if (nr_files < count) {
				info[nr_files].start = vma->vm_start;
				info[nr_files].end = vma->vm_end;
				info[nr_files].mode = vma->vm_file->f_mode;
				nr_files++;
			}
		}
		up_read(&mm->mmap_sem);
		mmput(mm);
		if (count && !info) {
			ret = -ENOMEM;
			goto out_put_task;
		}
	}
	pos = 2;
	for (i = 0; i < nr_files; i++, pos++) {
		if ((loff_t)pos < ctx->pos)
			continue;
		char buf[4 * sizeof(long) + 2];
		unsigned int len = (unsigned int)snprintf(buf, sizeof(buf), "%lx-%lx", info[i].start,
							  info[i].end);
		if (!proc_fill_cache(file, ctx, buf, len, proc_map_files_instantiate, task,
				     (void *)(unsigned long)info[i].mode))
			break;
		ctx->pos++;
	}
	kfree(info);
out_put_task:
	put_task_struct(task);
out:
	return ret;
}

static const struct file_operations proc_map_files_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_map_files_readdir,
};

/* --- tables --------------------------------------------------------------------------------- */

#define NOD(NAME, MODE, IOP, FOP, OP) \
	{ NAME, sizeof(NAME) - 1, (umode_t)(MODE), IOP, FOP, OP }
#define DIR(NAME, MODE, iops, fops) NOD(NAME, (S_IFDIR | (MODE)), &iops, &fops, {})
#define LNK(NAME, get_link) \
	NOD(NAME, (S_IFLNK | S_IRWXUGO), &proc_pid_link_inode_operations, nullptr, \
	    { .proc_get_link = get_link })
#define REG(NAME, MODE, fops) NOD(NAME, (S_IFREG | (MODE)), nullptr, &fops, {})
#define ONE(NAME, MODE, show) \
	NOD(NAME, (S_IFREG | (MODE)), nullptr, &proc_single_file_operations, { .proc_show = show })

static struct dentry *proc_pident_instantiate(struct dentry *dentry, struct task_struct *task,
					      const void *ptr)
{
	const struct pid_entry *p = (const struct pid_entry *)ptr;
	struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, p->mode);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	struct proc_inode *ei = PROC_I(inode);
	if (S_ISDIR(inode->i_mode))
		set_nlink(inode, 2);
	if (p->iop)
		inode->i_op = p->iop;
	if (p->fop)
		inode->i_fop = p->fop;
	ei->op = p->op;
	pid_update_inode(task, inode);
	d_set_d_op(dentry, &pid_dentry_operations);
	return d_splice_alias(inode, dentry);
}

static struct dentry *proc_pident_lookup(struct inode *dir, struct dentry *dentry,
					 const struct pid_entry *p, const struct pid_entry *end)
{
	struct task_struct *task = get_proc_task(dir);
	struct dentry *res = (struct dentry *)ERR_PTR(-ENOENT);
	if (!task)
		goto out_no_task;
	for (; p < end; p++) {
		if (p->len != dentry->d_name.len)
			continue;
		if (!memcmp(dentry->d_name.name, p->name, p->len)) {
			res = proc_pident_instantiate(dentry, task, p);
			break;
		}
	}
	put_task_struct(task);
out_no_task:
	return res;
}

static int proc_pident_readdir(struct file *file, struct dir_context *ctx,
			       const struct pid_entry *ents, unsigned int nents)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ENOENT;
	if (!dir_emit_dots(file, ctx))
		goto out;
	if (ctx->pos >= (loff_t)nents + 2)
		goto out;
	for (const struct pid_entry *p = ents + (ctx->pos - 2); p < ents + nents; p++) {
		if (!proc_fill_cache(file, ctx, p->name, p->len, proc_pident_instantiate, task, p))
			break;
		ctx->pos++;
	}
out:
	put_task_struct(task);
	return 0;
}

#define ATTR(LSM, NAME, MODE) \
	NOD(NAME, (S_IFREG | (MODE)), nullptr, &proc_pid_attr_operations, { .lsm = LSM })

static const struct pid_entry smack_attr_dir_stuff[] = {
	ATTR("smack", "current", 0666),
};

static int proc_smack_attr_dir_iterate(struct file *filp, struct dir_context *ctx)
{
	return proc_pident_readdir(filp, ctx, smack_attr_dir_stuff, ARRAY_SIZE(smack_attr_dir_stuff));
}

static const struct file_operations proc_smack_attr_dir_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_smack_attr_dir_iterate,
};

static struct dentry *proc_smack_attr_dir_lookup(struct inode *dir, struct dentry *dentry,
						 unsigned int flags)
{
	return proc_pident_lookup(dir, dentry, smack_attr_dir_stuff,
				  smack_attr_dir_stuff + ARRAY_SIZE(smack_attr_dir_stuff));
}

static const struct inode_operations proc_smack_attr_dir_inode_ops = {
	.lookup = proc_smack_attr_dir_lookup,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};

static const struct pid_entry apparmor_attr_dir_stuff[] = {
	ATTR("apparmor", "current", 0666),
	ATTR("apparmor", "prev", 0444),
	ATTR("apparmor", "exec", 0666),
};

static int proc_apparmor_attr_dir_iterate(struct file *filp, struct dir_context *ctx)
{
	return proc_pident_readdir(filp, ctx, apparmor_attr_dir_stuff,
				   ARRAY_SIZE(apparmor_attr_dir_stuff));
}

static const struct file_operations proc_apparmor_attr_dir_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_apparmor_attr_dir_iterate,
};

static struct dentry *proc_apparmor_attr_dir_lookup(struct inode *dir, struct dentry *dentry,
						    unsigned int flags)
{
	return proc_pident_lookup(dir, dentry, apparmor_attr_dir_stuff,
				  apparmor_attr_dir_stuff + ARRAY_SIZE(apparmor_attr_dir_stuff));
}

static const struct inode_operations proc_apparmor_attr_dir_inode_ops = {
	.lookup = proc_apparmor_attr_dir_lookup,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};

static const struct pid_entry attr_dir_stuff[] = {
	ATTR(nullptr, "current", 0666),
	ATTR(nullptr, "prev", 0444),
	ATTR(nullptr, "exec", 0666),
	ATTR(nullptr, "fscreate", 0666),
	ATTR(nullptr, "keycreate", 0666),
	ATTR(nullptr, "sockcreate", 0666),
	ATTR(nullptr, "display", 0666),
	DIR("smack", 0555, proc_smack_attr_dir_inode_ops, proc_smack_attr_dir_ops),
	DIR("apparmor", 0555, proc_apparmor_attr_dir_inode_ops, proc_apparmor_attr_dir_ops),
};

static int proc_attr_dir_readdir(struct file *file, struct dir_context *ctx)
{
	return proc_pident_readdir(file, ctx, attr_dir_stuff, ARRAY_SIZE(attr_dir_stuff));
}

static const struct file_operations proc_attr_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_attr_dir_readdir,
};

static struct dentry *proc_attr_dir_lookup(struct inode *dir, struct dentry *dentry,
					   unsigned int flags)
{
	return proc_pident_lookup(dir, dentry, attr_dir_stuff,
				  attr_dir_stuff + ARRAY_SIZE(attr_dir_stuff));
}

static const struct inode_operations proc_attr_dir_inode_operations = {
	.lookup = proc_attr_dir_lookup,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};

static int proc_task_readdir(struct file *file, struct dir_context *ctx);
static struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
static int proc_task_getattr(const struct path *path, struct kstat *stat, u32 request_mask,
			     unsigned int query_flags);

static const struct file_operations proc_task_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_task_readdir,
};

static const struct inode_operations proc_task_inode_operations = {
	.lookup = proc_task_lookup,
	.permission = proc_pid_permission,
	.setattr = proc_setattr,
	.getattr = proc_task_getattr,
};

static const struct pid_entry tgid_base_stuff[] = {
	DIR("task", S_IRUGO | S_IXUGO, proc_task_inode_operations, proc_task_operations),
	DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
	DIR("map_files", S_IRUSR | S_IXUSR, proc_map_files_inode_operations,
	    proc_map_files_operations),
	DIR("fdinfo", S_IRUSR | S_IXUSR, proc_fdinfo_inode_operations, proc_fdinfo_operations),
	REG("environ", S_IRUSR, proc_environ_operations),
	REG("auxv", S_IRUSR, proc_auxv_operations),
	ONE("status", S_IRUGO, proc_pid_status),
	ONE("personality", S_IRUSR, proc_pid_personality),
	ONE("limits", S_IRUGO, proc_pid_limits),
	REG("sched", S_IRUGO | S_IWUSR, proc_pid_sched_operations),
	REG("comm", S_IRUGO | S_IWUSR, proc_pid_set_comm_operations),
	ONE("syscall", S_IRUSR, proc_pid_syscall),
	REG("cmdline", S_IRUGO, proc_pid_cmdline_ops),
	ONE("stat", S_IRUGO, proc_tgid_stat),
	ONE("statm", S_IRUGO, proc_pid_statm),
	REG("maps", S_IRUGO, proc_pid_maps_operations),
	REG("numa_maps", S_IRUGO, proc_pid_numa_maps_operations),
	REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
	LNK("cwd", proc_cwd_link),
	LNK("root", proc_root_link),
	LNK("exe", proc_exe_link),
	REG("mounts", S_IRUGO, proc_mounts_operations),
	REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
	REG("mountstats", S_IRUSR, proc_mountstats_operations),
	REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
	REG("smaps", S_IRUGO, proc_pid_smaps_operations),
	REG("smaps_rollup", S_IRUGO, proc_pid_smaps_rollup_operations),
	REG("pagemap", S_IRUSR, proc_pagemap_operations),
	DIR("attr", S_IRUGO | S_IXUGO, proc_attr_dir_inode_operations, proc_attr_dir_operations),
	ONE("wchan", S_IRUGO, proc_pid_wchan),
	ONE("stack", S_IRUSR, proc_pid_stack),
	ONE("schedstat", S_IRUGO, proc_pid_schedstat),
	ONE("oom_score", S_IRUGO, proc_oom_score),
	REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
	REG("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
	REG("loginuid", S_IWUSR | S_IRUGO, proc_loginuid_operations),
	REG("sessionid", S_IRUGO, proc_sessionid_operations),
	REG("coredump_filter", S_IRUGO | S_IWUSR, proc_coredump_filter_operations),
	ONE("io", S_IRUSR, proc_tgid_io_accounting),
	DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
	REG("uid_map", S_IRUGO | S_IWUSR, proc_uid_map_operations),
	REG("gid_map", S_IRUGO | S_IWUSR, proc_gid_map_operations),
	REG("projid_map", S_IRUGO | S_IWUSR, proc_projid_map_operations),
	REG("setgroups", S_IRUGO | S_IWUSR, proc_setgroups_operations),
	REG("autogroup", S_IRUGO | S_IWUSR, proc_pid_sched_autogroup_operations),
	REG("timers", S_IRUGO, proc_timers_operations),
	REG("timerslack_ns", S_IRUGO | S_IWUGO, proc_pid_set_timerslack_ns_operations),
	ONE("patch_state", S_IRUSR, proc_pid_patch_state),
	ONE("arch_status", S_IRUGO, proc_pid_arch_status),
};

static int proc_tgid_base_readdir(struct file *file, struct dir_context *ctx)
{
	return proc_pident_readdir(file, ctx, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}

static const struct file_operations proc_tgid_base_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_tgid_base_readdir,
};

static struct dentry *proc_tgid_base_lookup(struct inode *dir, struct dentry *dentry,
					    unsigned int flags)
{
	return proc_pident_lookup(dir, dentry, tgid_base_stuff,
				  tgid_base_stuff + ARRAY_SIZE(tgid_base_stuff));
}

static const struct inode_operations proc_tgid_base_inode_operations = {
	.lookup = proc_tgid_base_lookup,
	.permission = proc_pid_permission,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};

static const struct pid_entry tid_base_stuff[] = {
	DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
	DIR("fdinfo", S_IRUSR | S_IXUSR, proc_fdinfo_inode_operations, proc_fdinfo_operations),
	REG("environ", S_IRUSR, proc_environ_operations),
	REG("auxv", S_IRUSR, proc_auxv_operations),
	ONE("status", S_IRUGO, proc_pid_status),
	ONE("personality", S_IRUSR, proc_pid_personality),
	ONE("limits", S_IRUGO, proc_pid_limits),
	REG("sched", S_IRUGO | S_IWUSR, proc_pid_sched_operations),
	REG("comm", S_IRUGO | S_IWUSR, proc_pid_set_comm_operations),
	ONE("syscall", S_IRUSR, proc_pid_syscall),
	REG("cmdline", S_IRUGO, proc_pid_cmdline_ops),
	ONE("stat", S_IRUGO, proc_tid_stat),
	ONE("statm", S_IRUGO, proc_pid_statm),
	REG("maps", S_IRUGO, proc_pid_maps_operations),
	REG("children", S_IRUGO, proc_tid_children_operations),
	REG("numa_maps", S_IRUGO, proc_pid_numa_maps_operations),
	REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
	LNK("cwd", proc_cwd_link),
	LNK("root", proc_root_link),
	LNK("exe", proc_exe_link),
	REG("mounts", S_IRUGO, proc_mounts_operations),
	REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
	REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
	REG("smaps", S_IRUGO, proc_pid_smaps_operations),
	REG("smaps_rollup", S_IRUGO, proc_pid_smaps_rollup_operations),
	REG("pagemap", S_IRUSR, proc_pagemap_operations),
	DIR("attr", S_IRUGO | S_IXUGO, proc_attr_dir_inode_operations, proc_attr_dir_operations),
	ONE("wchan", S_IRUGO, proc_pid_wchan),
	ONE("stack", S_IRUSR, proc_pid_stack),
	ONE("schedstat", S_IRUGO, proc_pid_schedstat),
	ONE("oom_score", S_IRUGO, proc_oom_score),
	REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
	REG("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
	REG("loginuid", S_IWUSR | S_IRUGO, proc_loginuid_operations),
	REG("sessionid", S_IRUGO, proc_sessionid_operations),
	ONE("io", S_IRUSR, proc_tgid_io_accounting),
	DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
	REG("uid_map", S_IRUGO | S_IWUSR, proc_uid_map_operations),
	REG("gid_map", S_IRUGO | S_IWUSR, proc_gid_map_operations),
	REG("projid_map", S_IRUGO | S_IWUSR, proc_projid_map_operations),
	REG("setgroups", S_IRUGO | S_IWUSR, proc_setgroups_operations),
	ONE("patch_state", S_IRUSR, proc_pid_patch_state),
	ONE("arch_status", S_IRUGO, proc_pid_arch_status),
};

static int proc_tid_base_readdir(struct file *file, struct dir_context *ctx)
{
	return proc_pident_readdir(file, ctx, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}

static struct dentry *proc_tid_base_lookup(struct inode *dir, struct dentry *dentry,
					   unsigned int flags)
{
	return proc_pident_lookup(dir, dentry, tid_base_stuff,
				  tid_base_stuff + ARRAY_SIZE(tid_base_stuff));
}

static const struct file_operations proc_tid_base_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_tid_base_readdir,
};

static const struct inode_operations proc_tid_base_inode_operations = {
	.lookup = proc_tid_base_lookup,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};

static unsigned int pid_entry_nlink(const struct pid_entry *entries, unsigned int n)
{
	unsigned int count = 2;
	for (unsigned int i = 0; i < n; ++i)
		if (S_ISDIR(entries[i].mode))
			++count;
	return count;
}

void set_proc_pid_nlink(void)
{
	nlink_tid = pid_entry_nlink(tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
	nlink_tgid = pid_entry_nlink(tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}

/* --- /proc/PID ------------------------------------------------------------------------------ */

static struct dentry *proc_pid_instantiate(struct dentry *dentry, struct task_struct *task,
					   const void *ptr)
{
	struct inode *inode =
		proc_pid_make_inode(dentry->d_sb, task, S_IFDIR | S_IRUGO | S_IXUGO);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	inode->i_flags |= S_IMMUTABLE;
	inode->i_op = &proc_tgid_base_inode_operations;
	inode->i_fop = &proc_tgid_base_operations;
	set_nlink(inode, nlink_tgid);
	pid_update_inode(task, inode);
	d_set_d_op(dentry, &pid_dentry_operations);
	return d_splice_alias(inode, dentry);
}

struct dentry *proc_pid_lookup(struct dentry *dentry, unsigned int flags)
{
	struct dentry *result = (struct dentry *)ERR_PTR(-ENOENT);
	unsigned int tgid = name_to_int(&dentry->d_name);
	if (tgid == ~0U)
		goto out;
	{
		struct proc_fs_info *fs_info = proc_sb_info(dentry->d_sb);
		struct pid_namespace *ns = fs_info->pid_ns;
		rcu_read_lock();
		struct task_struct *task = find_task_by_pid_ns((pid_t)tgid, ns);
		if (task)
			get_task_struct(task);
		rcu_read_unlock();
		if (!task)
			goto out;
		if (fs_info->hide_pid == HIDEPID_INVISIBLE &&
		    !has_pid_permissions(fs_info, task, HIDEPID_INVISIBLE)) {
			put_task_struct(task);
			goto out;
		}
		result = proc_pid_instantiate(dentry, task, nullptr);
		put_task_struct(task);
	}
out:
	return result;
}

#define TGID_OFFSET (FIRST_PROCESS_ENTRY + 2)
#define FIRST_PROCESS_ENTRY 256
#define PID_MAX_LIMIT_ENTRIES (4 * 1024 * 1024)

/* The first thread-group leader at or above `tgid` in `ns`, counted; null past the last. */
static struct task_struct *next_tgid(struct pid_namespace *ns, pid_t *tgid)
{
	struct task_struct *task = nullptr;
	rcu_read_lock();
	while (1) {
		struct pid *pid = find_ge_pid(*tgid, ns);
		if (!pid)
			break;
		*tgid = pid_nr_ns(pid, ns);
		task = pid_task(pid, PIDTYPE_PID);
		if (task && thread_group_leader(task) && pid_task(pid, PIDTYPE_TGID) == task) {
			get_task_struct(task);
			break;
		}
		task = nullptr;
		(*tgid)++;
	}
	rcu_read_unlock();
	return task;
}

int proc_pid_readdir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	struct proc_fs_info *fs_info = proc_sb_info(inode->i_sb);
	struct pid_namespace *ns = fs_info->pid_ns;
	loff_t pos = ctx->pos;

	if (pos >= PID_MAX_LIMIT_ENTRIES + TGID_OFFSET)
		return 0;
	if (pos == TGID_OFFSET - 2) {
		if (!dir_emit(ctx, "self", 4, self_inum, DT_LNK))
			return 0;
		ctx->pos = pos = pos + 1;
	}
	if (pos == TGID_OFFSET - 1) {
		if (!dir_emit(ctx, "thread-self", 11, thread_self_inum, DT_LNK))
			return 0;
		ctx->pos = pos = pos + 1;
	}
	pid_t tgid = (pid_t)(pos - TGID_OFFSET);
	struct task_struct *task;
	for (; (task = next_tgid(ns, &tgid)) != nullptr; tgid++) {
		char name[16];
		if (!has_pid_permissions(fs_info, task, HIDEPID_INVISIBLE)) {
			put_task_struct(task);
			continue;
		}
		unsigned int len = (unsigned int)snprintf(name, sizeof(name), "%u", (unsigned int)tgid);
		ctx->pos = tgid + TGID_OFFSET;
		if (!proc_fill_cache(file, ctx, name, len, proc_pid_instantiate, task, nullptr)) {
			put_task_struct(task);
			return 0;
		}
		put_task_struct(task);
	}
	ctx->pos = PID_MAX_LIMIT_ENTRIES + TGID_OFFSET;
	return 0;
}

/* --- dropping a released task's entries ------------------------------------------------------ */

struct proc_flush_req {
	struct pid *pid;     /* the task's */
	struct pid *tgid;    /* its group's, or null for a leader */
};

/* Invalidates the cached entry `name` below `parent`, if there is one; returns it counted. */
static struct dentry *proc_flush_name(struct dentry *parent, unsigned int nr, bool keep)
{
	char buf[16];
	struct qstr name;

	name.name = (const unsigned char *)buf;
	name.len = (u32)snprintf(buf, sizeof(buf), "%u", nr);
	struct dentry *d = d_hash_and_lookup(parent, &name);
	if (IS_ERR_OR_NULL(d))
		return nullptr;
	if (!keep) {
		d_invalidate(d);
		dput(d);
		return nullptr;
	}
	return d;
}

static void proc_flush_instance(struct proc_fs_info *fs_info, void *arg)
{
	struct proc_flush_req *req = (struct proc_flush_req *)arg;
	struct pid_namespace *ns = fs_info->pid_ns;
	struct dentry *root = fs_info->sb->s_root;

	if (!root || ns->level > req->pid->level || req->pid->numbers[ns->level].ns != ns)
		return;
	(void)proc_flush_name(root, (unsigned int)req->pid->numbers[ns->level].nr, false);
	if (!req->tgid || ns->level > req->tgid->level || req->tgid->numbers[ns->level].ns != ns)
		return;
	/* A thread also appears as /proc/TGID/task/TID. */
	struct dentry *leader = proc_flush_name(root, (unsigned int)req->tgid->numbers[ns->level].nr, true);
	if (!leader)
		return;
	struct qstr task_name = QSTR_INIT("task", 4);
	struct dentry *dir = d_hash_and_lookup(leader, &task_name);
	if (!IS_ERR_OR_NULL(dir)) {
		(void)proc_flush_name(dir, (unsigned int)req->pid->numbers[ns->level].nr, false);
		dput(dir);
	}
	dput(leader);
}

void proc_flush_task(struct task_struct *task)
{
	struct proc_flush_req req;

	rcu_read_lock();
	req.pid = get_pid(task_pid(task));
	req.tgid = thread_group_leader(task) ? nullptr : get_pid(task_tgid(task));
	rcu_read_unlock();
	if (req.pid)
		proc_for_each_instance(proc_flush_instance, &req);
	put_pid(req.tgid);
	put_pid(req.pid);
}

/* --- /proc/PID/task ------------------------------------------------------------------------- */

static struct dentry *proc_task_instantiate(struct dentry *dentry, struct task_struct *task,
					    const void *ptr)
{
	struct inode *inode =
		proc_pid_make_inode(dentry->d_sb, task, S_IFDIR | S_IRUGO | S_IXUGO);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	inode->i_op = &proc_tid_base_inode_operations;
	inode->i_fop = &proc_tid_base_operations;
	inode->i_flags |= S_IMMUTABLE;
	set_nlink(inode, nlink_tid);
	pid_update_inode(task, inode);
	d_set_d_op(dentry, &pid_dentry_operations);
	return d_splice_alias(inode, dentry);
}

static struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct task_struct *leader = get_proc_task(dir);
	struct dentry *result = (struct dentry *)ERR_PTR(-ENOENT);
	if (!leader)
		return result;
	unsigned int tid = name_to_int(&dentry->d_name);
	if (tid != ~0U) {
		struct pid_namespace *ns = proc_sb_info(dentry->d_sb)->pid_ns;
		rcu_read_lock();
		struct task_struct *task = find_task_by_pid_ns((pid_t)tid, ns);
		if (task)
			get_task_struct(task);
		rcu_read_unlock();
		if (task) {
			if (same_thread_group(leader, task))
				result = proc_task_instantiate(dentry, task, nullptr);
			put_task_struct(task);
		}
	}
	put_task_struct(leader);
	return result;
}

/* The thread at position `pos` of the leader's group, counted; null past the last. */
static struct task_struct *nth_thread(struct task_struct *leader, loff_t pos)
{
	struct task_struct *found = nullptr;
	rcu_read_lock();
	if (leader->thread_pid) {
		struct task_struct *t = leader;
		do {
			if (pos-- == 0) {
				found = t;
				get_task_struct(found);
				break;
			}
			t = next_thread(t);
		} while (t != leader);
	}
	rcu_read_unlock();
	return found;
}

static int proc_task_readdir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	if (proc_inode_is_dead(inode))
		return -ENOENT;
	if (!dir_emit_dots(file, ctx))
		return 0;
	struct task_struct *leader = get_proc_task(inode);
	if (!leader)
		return 0;
	struct pid_namespace *ns = proc_sb_info(inode->i_sb)->pid_ns;
	struct task_struct *task;
	while ((task = nth_thread(leader, ctx->pos - 2)) != nullptr) {
		char name[16];
		pid_t tid = task_pid_nr_ns(task, ns);
		unsigned int len = (unsigned int)snprintf(name, sizeof(name), "%u", (unsigned int)tid);
		bool ok = proc_fill_cache(file, ctx, name, len, proc_task_instantiate, task, nullptr);
		put_task_struct(task);
		if (!ok)
			break;
		ctx->pos++;
	}
	put_task_struct(leader);
	return 0;
}

static int proc_task_getattr(const struct path *path, struct kstat *stat, u32 request_mask,
			     unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);
	struct task_struct *p = get_proc_task(inode);
	generic_fillattr(inode, stat);
	if (p) {
		stat->nlink += (unsigned int)READ_ONCE(p->signal->nr_threads);
		put_task_struct(p);
	}
	return 0;
}
