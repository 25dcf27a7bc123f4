/*
 * Core dumps: the dying thread stops its group, expands "core_pattern" into a file name (or a
 * helper command line), opens a fresh private file and lets its binary format write the core.
 */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/ctype.h>
#include <quarn/coredump.h>
#include <quarn/binfmts.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/mm.h>
#include <quarn/mm.h>
#include <quarn/fs.h>
#include <quarn/dcache.h>
#include <quarn/namei.h>
#include <quarn/cred.h>
#include <quarn/pid.h>
#include <quarn/pid_namespace.h>
#include <quarn/user_namespace.h>
#include <quarn/utsname.h>
#include <quarn/rwsem.h>
#include <quarn/timekeeping.h>
#include <quarn/resource.h>
#include <asm/stacktrace.h>

char core_pattern[CORENAME_MAX_SIZE] = "core";
int core_uses_pid;
unsigned int core_pipe_limit;
/* A hint only: read and raised without a lock. */
unsigned int core_name_size = CORENAME_MAX_SIZE;

int expand_corename(struct core_name *cn, int size)
{
	char *corename = (char *)krealloc(cn->corename, size, GFP_KERNEL);
	if (!corename)
		return -ENOMEM;
	if ((unsigned int)size > core_name_size)
		core_name_size = size;
	cn->size = (int)ksize(corename);
	cn->corename = corename;
	return 0;
}

int cn_vprintf(struct core_name *cn, const char *fmt, va_list args)
{
	for (;;) {
		int free = cn->size - cn->used;
		va_list copy;
		va_copy(copy, args);
		int need = vsnprintf(cn->corename + cn->used, free, fmt, copy);
		va_end(copy);
		if (need < free) {
			cn->used += need;
			return 0;
		}
		if (expand_corename(cn, cn->size + need - free + 1))
			return -ENOMEM;
	}
}

int cn_printf(struct core_name *cn, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int ret = cn_vprintf(cn, fmt, args);
	va_end(args);
	return ret;
}

int cn_esc_printf(struct core_name *cn, const char *fmt, ...)
{
	int cur = cn->used;
	va_list args;
	va_start(args, fmt);
	int ret = cn_vprintf(cn, fmt, args);
	va_end(args);
	if (ret)
		return ret;
	char *s = cn->corename + cur;
	/* A component "." or ".." would walk the directory tree. */
	if (!strcmp(s, ".") || !strcmp(s, ".."))
		s[0] = '!';
	else if (cn->used == cur)
		ret = cn_printf(cn, "%s", "!");
	for (s = cn->corename + cur; *s; s++)
		if (*s == '/')
			*s = '!';
	return ret;
}

/* --- the core name --------------------------------------------------------------------------- */

#define CORE_PIPE_ARGS 64

int format_corename(struct core_name *cn, struct coredump_params *cprm, size_t **argv, int *argc)
{
	const struct cred *cred = current_cred();
	const char *pat_ptr = core_pattern;
	bool ispipe = core_pattern[0] == '|';
	bool pid_in_pattern = false;
	bool was_space = false;
	int err = 0;

	cn->used = 0;
	cn->corename = nullptr;
	cn->size = 0;
	if (expand_corename(cn, core_name_size))
		return -ENOMEM;
	cn->corename[0] = '\0';

	if (ispipe) {
		*argv = (size_t *)kmalloc_array(CORE_PIPE_ARGS, sizeof(**argv), GFP_KERNEL);
		if (!*argv)
			return -ENOMEM;
		(*argv)[(*argc)++] = 0;
		++pat_ptr;
		if (!*pat_ptr)
			return -ENOMEM;
	}

	while (*pat_ptr) {
		/* In a helper's command line, blanks between words separate its arguments. */
		if (ispipe) {
			if (isspace(*pat_ptr)) {
				if (cn->used != 0)
					was_space = true;
				pat_ptr++;
				continue;
			} else if (was_space) {
				was_space = false;
				err = cn_printf(cn, "%c", '\0');
				if (err)
					return err;
				if (*argc >= CORE_PIPE_ARGS)
					return -ENOMEM;
				(*argv)[(*argc)++] = cn->used;
			}
		}
		if (*pat_ptr != '%') {
			err = cn_printf(cn, "%c", *pat_ptr++);
		} else {
			switch (*++pat_ptr) {
			case 0:
				goto out;
			case '%':
				err = cn_printf(cn, "%c", '%');
				break;
			case 'p':
				pid_in_pattern = true;
				err = cn_printf(cn, "%d", task_tgid_vnr(current));
				break;
			case 'P':
				err = cn_printf(cn, "%d", task_tgid_nr_ns(current, &init_pid_ns));
				break;
			case 'i':
				err = cn_printf(cn, "%d", task_pid_vnr(current));
				break;
			case 'I':
				err = cn_printf(cn, "%d", task_pid_nr_ns(current, &init_pid_ns));
				break;
			case 'u':
				err = cn_printf(cn, "%u", from_kuid(&init_user_ns, cred->uid));
				break;
			case 'g':
				err = cn_printf(cn, "%u", from_kgid(&init_user_ns, cred->gid));
				break;
			case 'd':
				err = cn_printf(cn, "%d", (int)(cprm->mm_flags & MMF_DUMPABLE_MASK));
				break;
			case 's':
				err = cn_printf(cn, "%d", cprm->siginfo->si_signo);
				break;
			case 't':
				err = cn_printf(cn, "%lld", (long long)ktime_get_real_seconds());
				break;
			case 'h':
				down_read(&uts_sem);
				err = cn_esc_printf(cn, "%s", utsname()->nodename);
				up_read(&uts_sem);
				break;
			case 'e':
				err = cn_esc_printf(cn, "%s", current->comm);
				break;
			case 'E': {
				struct file *exe = current->mm ? current->mm->exe_file : nullptr;
				if (!exe) {
					err = cn_esc_printf(cn, "%s (path unknown)", current->comm);
					break;
				}
				char *buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
				if (!buf)
					return -ENOMEM;
				char *path = file_path(exe, buf, PATH_MAX);
				if (IS_ERR(path)) {
					kfree(buf);
					return (int)PTR_ERR(path);
				}
				err = cn_esc_printf(cn, "%s", path);
				kfree(buf);
				break;
			}
			case 'c':
				err = cn_printf(cn, "%lu", rlimit(RLIMIT_CORE));
				break;
			default:
				break;
			}
			++pat_ptr;
		}
		if (err)
			return err;
	}
out:
	/* Without a pid in the pattern, several dumps in one directory would overwrite each other. */
	if (!ispipe && !pid_in_pattern && core_uses_pid) {
		err = cn_printf(cn, ".%d", task_tgid_vnr(current));
		if (err)
			return err;
	}
	return ispipe;
}

/* --- stopping the group ----------------------------------------------------------------------- */

int zap_process(struct task_struct *start, int exit_code, int flags)
{
	int nr = 0;
	start->signal->flags = SIGNAL_GROUP_COREDUMP | flags;
	start->signal->group_exit_code = exit_code;
	start->signal->group_stop_count = 0;
	struct task_struct *t = start;
	do {
		t->jobctl &= ~JOBCTL_PENDING_MASK;
		if (t != current && t->mm) {
			sigaddset(&t->pending.signal, SIGKILL);
			signal_wake_up(t, 1);
			nr++;
		}
		t = next_thread(t);
	} while (t != start);
	return nr;
}

/*
 * Marks the group as dumping and kills its other threads; -EAGAIN when a group exit is already
 * under way. The killed threads park in exit_mm (coredump_park_thread) and are listed in the
 * address space's core state, so their registers can be written with the dumper's; the count of
 * those still to arrive is set before any of them can look.
 */
static int coredump_stop_group(struct task_struct *tsk, int exit_code, struct core_state *core_state)
{
	struct mm_struct *mm = tsk->mm;
	int nr = -EAGAIN;

	init_completion(&core_state->startup);
	core_state->dumper.task = tsk;
	core_state->dumper.next = nullptr;
	atomic_set(&core_state->nr_threads, 0);

	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	spin_lock_irq(&tsk->sighand->siglock);
	if (!signal_group_exit(tsk->signal)) {
		tsk->signal->group_exit_task = tsk;
		nr = zap_process(tsk, exit_code, 0);
		clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
		if (nr > 0) {
			atomic_set(&core_state->nr_threads, nr);
			mm->core_state = core_state;
		}
	}
	spin_unlock_irq(&tsk->sighand->siglock);
	up_write(&mm->mmap_sem);
	if (nr < 0)
		return nr;
	tsk->flags |= PF_DUMPCORE;
	if (nr > 0) {
		wait_for_completion(&core_state->startup);
		/* Parked threads may still be on their way off a CPU: their state must be saved. */
		for (struct core_thread *ptr = core_state->dumper.next; ptr; ptr = ptr->next)
			wait_task_inactive(ptr->task, 0);
	}
	return nr;
}

/* A killed thread of a dumping group waits here, its registers saved, until the dump is over. */
void coredump_park_thread(struct mm_struct *mm)
{
	struct core_state *core_state = mm->core_state;
	struct core_thread self;

	/* Only the dumping group is counted; another process sharing the space passes. */
	if (!core_state || core_state->dumper.task->signal != current->signal)
		return;
	up_read(&mm->mmap_sem);
	self.task = current;
	self.next = xchg(&core_state->dumper.next, &self);
	if (atomic_dec_and_test(&core_state->nr_threads))
		complete(&core_state->startup);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!READ_ONCE(self.task))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	down_read(&mm->mmap_sem);
}

static void coredump_finish(struct mm_struct *mm, bool core_dumped)
{
	spin_lock_irq(&current->sighand->siglock);
	if (core_dumped && !fatal_signal_pending(current))
		current->signal->group_exit_code |= 0x80;
	current->signal->group_exit_task = nullptr;
	current->signal->flags = SIGNAL_GROUP_EXIT;
	spin_unlock_irq(&current->sighand->siglock);

	if (!mm->core_state)
		return;
	struct core_thread *next = mm->core_state->dumper.next;
	while (next) {
		struct core_thread *curr = next;
		struct task_struct *task = curr->task;
		/* The record lives on the parked thread's stack: read it before letting it go. */
		next = curr->next;
		smp_mb();
		WRITE_ONCE(curr->task, nullptr);
		wake_up_process(task);
	}
	mm->core_state = nullptr;
}

/* --- writing ------------------------------------------------------------------------------------ */

int dump_emit(struct coredump_params *cprm, const void *addr, int nr)
{
	struct file *file = cprm->file;
	loff_t pos = file->f_pos;
	if ((unsigned long)cprm->written + (unsigned long)nr > cprm->limit)
		return 0;
	while (nr) {
		if (signal_pending(current))
			return 0;
		ssize_t n = kernel_write(file, addr, nr, &pos);
		if (n <= 0)
			return 0;
		file->f_pos = pos;
		cprm->written += n;
		cprm->pos += n;
		nr -= (int)n;
		addr = (const char *)addr + n;
	}
	return 1;
}

/* Skipped bytes are written as zeros: every file kind takes them, the pipe included. */
int dump_skip(struct coredump_params *cprm, size_t nr)
{
	static const char zeroes[PAGE_SIZE] = {};
	while (nr > PAGE_SIZE) {
		if (!dump_emit(cprm, zeroes, PAGE_SIZE))
			return 0;
		nr -= PAGE_SIZE;
	}
	return dump_emit(cprm, zeroes, (int)nr);
}

int dump_align(struct coredump_params *cprm, int align)
{
	unsigned mod = (unsigned)cprm->pos & (unsigned)(align - 1);
	if (align & (align - 1))
		return 0;
	return mod ? dump_skip(cprm, align - mod) : 1;
}

/* Skips are written out as zeros, so the file is never shorter than the position. */
void dump_truncate(struct coredump_params *cprm) {}

/* --- the dump ----------------------------------------------------------------------------------- */

/* A freshly created, private, regular file of the dumping user, or an error. */
static struct file *open_core_file(const char *name, bool suid_safe)
{
	if (!suid_safe)
		(void)ksys_unlink(name);
	struct file *file = filp_open(name, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_LARGEFILE, 0600);
	if (IS_ERR(file))
		return file;
	struct inode *inode = file_inode(file);
	if (inode->i_nlink > 1 || d_unhashed(file->f_path.dentry) || !S_ISREG(inode->i_mode) ||
	    !uid_eq(inode->i_uid, current_fsuid()) || (inode->i_mode & 0677) != 0600 ||
	    !(file->f_mode & FM_CAN_WRITE)) {
		fput(file);
		return (struct file *)ERR_PTR(-EPERM);
	}
	return file;
}

void do_coredump(const struct kernel_siginfo *siginfo)
{
	struct mm_struct *mm = current->mm;
	struct quarn_binfmt *binfmt = mm ? mm->binfmt : nullptr;
	struct core_name cn = {};
	size_t *argv = nullptr;
	int argc = 0;
	bool core_dumped = false;
	struct coredump_params cprm = {};
	cprm.siginfo = siginfo;
	cprm.regs = task_pt_regs(current);
	cprm.limit = rlimit(RLIMIT_CORE);
	cprm.mm_flags = mm ? mm->flags : 0;

	if (!binfmt || !binfmt->core_dump)
		return;
	if (!(cprm.mm_flags & MMF_DUMPABLE_MASK))
		return;

	struct cred *cred = prepare_creds();
	if (!cred)
		return;
	bool suid_safe = (cprm.mm_flags & MMF_DUMPABLE_MASK) == SUID_DUMP_ROOT;
	if (suid_safe)
		cred->fsuid = GLOBAL_ROOT_UID;

	struct core_state core_state;
	cprm.core_state = &core_state;
	if (coredump_stop_group(current, siginfo->si_signo, &core_state) < 0) {
		abort_creds(cred);
		return;
	}
	const struct cred *old_cred = override_creds(cred);

	int ispipe = format_corename(&cn, &cprm, &argv, &argc);
	if (ispipe < 0) {
		pr_warn("format_corename failed\n");
		pr_warn("Aborting core\n");
		goto fail_unlock;
	}
	if (ispipe) {
		if (cprm.limit == 1) {
			pr_warn("Process %d(%s) has RLIMIT_CORE set to 1\n", task_tgid_vnr(current),
				current->comm);
			pr_warn("Aborting core\n");
			goto fail_unlock;
		}
		/* No user-mode helper can be started in this kernel. */
		pr_info("Core dump to |%s pipe failed\n", cn.corename);
		goto fail_unlock;
	}

	if (cprm.limit < binfmt->min_coredump)
		goto fail_unlock;
	if (suid_safe && cn.corename[0] != '/') {
		pr_warn("Pid %d(%s) can only dump core to fully qualified path!\n",
			task_tgid_vnr(current), current->comm);
		pr_warn("Skipping core dump\n");
		goto fail_unlock;
	}
	{
		struct file *file = open_core_file(cn.corename, suid_safe);
		if (IS_ERR(file))
			goto fail_unlock;
		cprm.file = file;
		if (!signal_pending(current))
			core_dumped = binfmt->core_dump(&cprm);
		fput(file);
	}
fail_unlock:
	kfree(argv);
	kfree(cn.corename);
	coredump_finish(mm, core_dumped);
	revert_creds(old_cred);
	put_cred(cred);
}
