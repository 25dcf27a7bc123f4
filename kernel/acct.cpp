/*
 * BSD process accounting: while switched on, every process that ends appends one 64-byte
 * record to the file acct(2) named. Each PID namespace has its own file; a process is
 * recorded in its namespace's file and in those of the ancestors that have one. Accounting
 * pauses while the file system is short of space.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/mutex.h>
#include <quarn/refcount.h>
#include <quarn/rwsem.h>
#include <quarn/rcupdate.h>
#include <quarn/workqueue.h>
#include <quarn/completion.h>
#include <quarn/jiffies.h>
#include <quarn/timekeeping.h>
#include <quarn/cred.h>
#include <quarn/capability.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/task.h>
#include <quarn/mm.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/statfs.h>
#include <quarn/sysctl.h>
#include <quarn/tty.h>
#include <quarn/pid.h>
#include <quarn/pid_namespace.h>
#include <quarn/user_namespace.h>
#include <quarn/uidgid.h>
#include <quarn/acct.h>
#include <quarn/syscalls.h>
#include <uapi/quarn/fcntl.h>
#include <uapi/quarn/resource.h>
#include <uapi/quarn/acct.h>

/* Resume at this percentage of free space, suspend at that one, check every so many seconds. */
static int acct_parm[3] = { 4, 2, 30 };
#define RESUME (acct_parm[0])
#define SUSPEND (acct_parm[1])
#define ACCT_TIMEOUT (acct_parm[2])

struct bsd_acct_struct {
	refcount_t count;
	struct rcu_head rcu;
	struct mutex lock;     /* serialises record writes and shutdown */
	int active;            /* records are written */
	unsigned long needcheck; /* jiffies of the next free-space check */
	struct file *file;
	struct pid_namespace *ns;
	struct work_struct work;
	struct completion done;
};

static DEFINE_MUTEX(acct_on_mutex);

/* 1 while records may be written; checks the free space when a check is due. */
static int check_free_space(struct bsd_acct_struct *acct)
{
	if (time_is_after_jiffies(acct->needcheck))
		return acct->active;
	struct kstatfs sbuf;
	if (vfs_statfs(&acct->file->f_path, &sbuf))
		return acct->active;
	if (acct->active) {
		u64 suspend = sbuf.f_blocks * (u64)SUSPEND / 100;
		if (sbuf.f_bavail <= suspend) {
			acct->active = 0;
			pr_info("Process accounting paused\n");
		}
	} else {
		u64 resume = sbuf.f_blocks * (u64)RESUME / 100;
		if (sbuf.f_bavail >= resume) {
			acct->active = 1;
			pr_info("Process accounting resumed\n");
		}
	}
	acct->needcheck = jiffies + (unsigned long)ACCT_TIMEOUT * HZ;
	return acct->active;
}

static void acct_put(struct bsd_acct_struct *acct)
{
	if (refcount_dec_and_test(&acct->count))
		kfree_rcu(acct, rcu);
}

/* 13-bit mantissa, base-8 exponent in the top three bits. */
u16 acct_encode_comp_t(u64 value)
{
	int exp = 0, rnd = 0;
	while (value > 8191) {
		rnd = (int)(value & 4);
		value >>= 3;
		exp++;
	}
	if (rnd && (++value > 8191)) {
		value >>= 3;
		exp++;
	}
	/* Beyond 8191 * 8^7 the exponent has no room: saturate rather than wrap to a small value. */
	if (exp > 7)
		return 0xFFFF;
	exp <<= 13;
	exp += (int)value;
	return (comp_t)exp;
}

/* Hundredths of a second as a single-precision value, mantissa truncated. */
u32 acct_encode_float(u64 value)
{
	if (value == 0)
		return 0;
	unsigned int exp = 190;
	while ((s64)value > 0) {
		value <<= 1;
		exp--;
	}
	return (exp << 23) | (u32)((value >> 40) & 0x7FFFFFULL);
}

static void fill_ac(struct acct_v3 *ac)
{
	struct pacct_struct *pacct = &current->signal->pacct;
	memset(ac, 0, sizeof(*ac));
	ac->ac_version = ACCT_VERSION;
	strscpy(ac->ac_comm, current->comm, sizeof(ac->ac_comm));

	u64 run_time = ktime_get_ns() - current->group_leader->start_time;
	ac->ac_etime = acct_encode_float(run_time < 10000000ULL ? 0 : run_time / 10000000ULL);
	ac->ac_btime = (u32)(ktime_get_real_seconds() - (s64)(run_time / 1000000000ULL));

	spin_lock_irq(&current->sighand->siglock);
	struct tty_struct *tty = current->signal->tty;
	ac->ac_tty = tty ? (u16)(((MAJOR(tty_devnum(tty)) & 0xff) << 8) | (MINOR(tty_devnum(tty)) & 0xff)) : 0;
	ac->ac_utime = acct_encode_comp_t(pacct->ac_utime / 10000000ULL);
	ac->ac_stime = acct_encode_comp_t(pacct->ac_stime / 10000000ULL);
	ac->ac_flag = (u8)pacct->ac_flag;
	ac->ac_mem = acct_encode_comp_t(pacct->ac_mem);
	ac->ac_minflt = acct_encode_comp_t(pacct->ac_minflt);
	ac->ac_majflt = acct_encode_comp_t(pacct->ac_majflt);
	ac->ac_exitcode = (u32)pacct->ac_exitcode;
	spin_unlock_irq(&current->sighand->siglock);
}

/* Writes the current task's record into one accounting file. Caller holds acct->lock. */
static void do_acct_process(struct bsd_acct_struct *acct)
{
	struct file *file = acct->file;
	/* Records are not limited by the writer's file-size limit. */
	unsigned long flim = current->signal->rlim[RLIMIT_FSIZE].rlim_cur;
	current->signal->rlim[RLIMIT_FSIZE].rlim_cur = RLIM_INFINITY;
	const struct cred *orig_cred = override_creds(file->f_cred);

	if (check_free_space(acct)) {
		struct acct_v3 ac;
		fill_ac(&ac);
		ac.ac_uid = from_kuid_munged(file->f_cred->user_ns, orig_cred->uid);
		ac.ac_gid = from_kgid_munged(file->f_cred->user_ns, orig_cred->gid);
		rcu_read_lock();
		ac.ac_pid = (u32)task_tgid_nr_ns(current, acct->ns);
		ac.ac_ppid = (u32)task_tgid_nr_ns(rcu_dereference(current->real_parent), acct->ns);
		rcu_read_unlock();
		/* A frozen file system loses the record rather than stalling the exit. */
		if (sb_start_write_trylock(file_inode(file)->i_sb)) {
			loff_t pos = 0;
			(void)kernel_write(file, &ac, sizeof(ac), &pos);
			sb_end_write(file_inode(file)->i_sb);
		}
	}
	current->signal->rlim[RLIMIT_FSIZE].rlim_cur = flim;
	revert_creds(orig_cred);
}

static void close_work(struct work_struct *work)
{
	struct bsd_acct_struct *acct = container_of(work, struct bsd_acct_struct, work);
	struct file *file = acct->file;
	if (file->f_op->flush)
		file->f_op->flush(file, nullptr);
	__fput_sync(file);
	complete(&acct->done);
}

/*
 * Switches one accounting file off, once it is no longer the namespace's: a last record for
 * the current task, the close (from a worker, out of the caller's exit path), and the
 * namespace's reference goes.
 */
static void acct_shutdown(struct bsd_acct_struct *acct)
{
	mutex_lock(&acct->lock);
	do_acct_process(acct);
	INIT_WORK(&acct->work, close_work);
	init_completion(&acct->done);
	schedule_work(&acct->work);
	wait_for_completion(&acct->done);
	mutex_unlock(&acct->lock);
	acct_put(acct);
}

static int acct_on(struct filename *pathname)
{
	struct pid_namespace *ns = task_active_pid_ns(current);
	struct bsd_acct_struct *acct = (struct bsd_acct_struct *)kzalloc(sizeof(*acct), GFP_KERNEL);
	if (!acct)
		return -ENOMEM;
	struct file *file = file_open_name(pathname, O_WRONLY | O_APPEND | O_LARGEFILE, 0);
	if (IS_ERR(file)) {
		kfree(acct);
		return (int)PTR_ERR(file);
	}
	if (!S_ISREG(file_inode(file)->i_mode)) {
		kfree(acct);
		(void)filp_close(file, nullptr);
		return -EACCES;
	}
	if (!(file->f_mode & FM_CAN_WRITE)) {
		kfree(acct);
		(void)filp_close(file, nullptr);
		return -EIO;
	}
	/*
	 * Our own clone of the mount, so that the user's mount is not kept busy. The file moves to
	 * the clone with write access taken there; the access the open took goes back with the
	 * user's mount.
	 */
	struct vfsmount *mnt = mnt_clone_internal(&file->f_path);
	if (IS_ERR(mnt)) {
		kfree(acct);
		(void)filp_close(file, nullptr);
		return (int)PTR_ERR(mnt);
	}
	int err = mnt_want_write(mnt);
	if (err) {
		mntput(mnt);
		kfree(acct);
		(void)filp_close(file, nullptr);
		return err;
	}
	struct vfsmount *user_mnt = file->f_path.mnt;
	file->f_path.mnt = mnt;

	refcount_set(&acct->count, 1);
	acct->file = file;
	acct->needcheck = jiffies;
	acct->ns = ns;
	mutex_init(&acct->lock);

	mutex_lock(&acct->lock);
	struct bsd_acct_struct *old = __atomic_exchange_n(&ns->bacct, acct, __ATOMIC_SEQ_CST);
	mutex_unlock(&acct->lock);
	if (old)
		acct_shutdown(old);
	mnt_drop_write(user_mnt);
	mntput(user_mnt);
	return 0;
}

static long sys_acct(user_ptr<const char> name)
{
	if (!capable(CAP_SYS_PACCT))
		return -EPERM;
	if (name) {
		struct filename *tmp = getname(name);
		if (IS_ERR(tmp))
			return PTR_ERR(tmp);
		mutex_lock(&acct_on_mutex);
		int error = acct_on(tmp);
		mutex_unlock(&acct_on_mutex);
		putname(tmp);
		return error;
	}
	acct_exit_ns(task_active_pid_ns(current));
	return 0;
}
SYSCALL_ENTRY64(__x64_sys_acct, sys_acct)
SYSCALL_ENTRY32(__ia32_sys_acct, sys_acct)

/* A counted, locked reference to the namespace's accounting structure, or NULL. */
static struct bsd_acct_struct *acct_get(struct pid_namespace *ns)
{
	for (;;) {
		rcu_read_lock();
		struct bsd_acct_struct *res = READ_ONCE(ns->bacct);
		if (!res) {
			rcu_read_unlock();
			return nullptr;
		}
		if (!refcount_inc_not_zero(&res->count)) {
			rcu_read_unlock();
			cpu_relax();
			continue;
		}
		rcu_read_unlock();
		mutex_lock(&res->lock);
		if (READ_ONCE(ns->bacct) != res) {
			mutex_unlock(&res->lock);
			acct_put(res);
			continue;
		}
		return res;
	}
}

void acct_exit_ns(struct pid_namespace *ns)
{
	struct bsd_acct_struct *acct = __atomic_exchange_n(&ns->bacct, nullptr, __ATOMIC_SEQ_CST);
	if (acct)
		acct_shutdown(acct);
}

void acct_collect(long exitcode, int group_dead)
{
	struct pacct_struct *pacct = &current->signal->pacct;
	unsigned long vsize = 0;
	if (group_dead && current->mm) {
		struct mm_struct *mm = current->mm;
		down_read(&mm->mmap_sem);
		for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
			vsize += vma->vm_end - vma->vm_start;
		up_read(&mm->mmap_sem);
	}
	spin_lock_irq(&current->sighand->siglock);
	if (group_dead)
		pacct->ac_mem = vsize / 1024;
	if (thread_group_leader(current)) {
		pacct->ac_exitcode = exitcode;
		if (current->flags & PF_FORKNOEXEC)
			pacct->ac_flag |= AFORK;
	}
	if (current->flags & PF_SUPERPRIV)
		pacct->ac_flag |= ASU;
	if (current->flags & PF_DUMPCORE)
		pacct->ac_flag |= ACORE;
	if (current->flags & PF_SIGNALED)
		pacct->ac_flag |= AXSIG;
	pacct->ac_utime += current->utime;
	pacct->ac_stime += current->stime;
	pacct->ac_minflt += current->min_flt;
	pacct->ac_majflt += current->maj_flt;
	spin_unlock_irq(&current->sighand->siglock);
}

void acct_process(void)
{
	/* The common case: no namespace up the chain accounts. */
	struct pid_namespace *ns;
	for (ns = task_active_pid_ns(current); ns; ns = ns->parent) {
		if (READ_ONCE(ns->bacct))
			break;
	}
	for (; ns; ns = ns->parent) {
		struct bsd_acct_struct *acct = acct_get(ns);
		if (!acct)
			continue;
		do_acct_process(acct);
		mutex_unlock(&acct->lock);
		acct_put(acct);
	}
}

static struct ctl_table acct_table[] = {
	{ .procname = "acct", .data = &acct_parm, .maxlen = 3 * sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec },
	{},
};

static int __init acct_sysctl_init(void)
{
	register_sysctl("kernel", acct_table);
	return 0;
}
device_initcall(acct_sysctl_init);
