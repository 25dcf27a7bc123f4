/*
 * The process identity and control calls: IDs and the set-ID family, resource limits and
 * usage, times and sysinfo, priorities, process groups and sessions, host and domain names
 * and uname, umask, getcpu and prctl.
 */
#include <quarn/binfmts.h>
#include <quarn/compat_resource.h>
#include <quarn/topology.h>
#include <quarn/kernel.h>
#include <quarn/tty.h>
#include <quarn/seccomp.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/string.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/user.h>
#include <quarn/sched/mm.h>
#include <quarn/sched/loadavg.h>
#include <quarn/cred.h>
#include <quarn/pid.h>
#include <quarn/resource.h>
#include <quarn/sched/autogroup.h>
#include <quarn/utsname.h>
#include <quarn/nsproxy.h>
#include <quarn/user_namespace.h>
#include <quarn/fs_struct.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/time.h>
#include <quarn/timekeeping.h>
#include <quarn/jiffies.h>
#include <quarn/vmstat.h>
#include <quarn/mm.h>
#include <quarn/signal.h>
#include <quarn/pending_proc.h>
#include <asm/uaccess.h>
#include <uapi/quarn/personality.h>
#include <generated/compile.h>
#include <quarn/ctype.h>
#include <quarn/init.h>
#include <asm/uaccess_64.h>
#include <uapi/quarn/prctl.h>

/* sysctl_nr_open, the ceiling of RLIMIT_NOFILE: the descriptor-table code's (fs/file.cpp). */

/* --- IDs of the current task ------------------------------------------------------------------ */

static long do_getpid(void) { return task_tgid_vnr(current); }
static long do_gettid(void) { return task_pid_vnr(current); }
static long do_getppid(void)
{
	rcu_read_lock();
	struct task_struct *parent = rcu_dereference(current->real_parent);
	/* In the initial namespace the number seen is the global one: no lookup needed. */
	long pid = likely(current->thread_pid->level == 0) ? parent->tgid : task_tgid_vnr(parent);
	rcu_read_unlock();
	return pid;
}
static long do_getuid(void) { return from_kuid_munged(current_user_ns(), current_uid()); }
static long do_geteuid(void) { return from_kuid_munged(current_user_ns(), current_euid()); }
static long do_getgid(void) { return from_kgid_munged(current_user_ns(), current_gid()); }
static long do_getegid(void) { return from_kgid_munged(current_user_ns(), current_egid()); }

/* --- the set-ID family -------------------------------------------------------------------------- */

/* The real user changes: the new user's record, with the process-limit note for exec. */
static int set_user(struct cred *new_cred)
{
	struct user_struct *new_user = alloc_uid(new_cred->uid);
	if (!new_user)
		return -EAGAIN;
	if (atomic_read(&new_user->processes) >= (int)rlimit(RLIMIT_NPROC) && new_user != INIT_USER)
		current->flags |= PF_NPROC_EXCEEDED;
	else
		current->flags &= ~PF_NPROC_EXCEEDED;
	free_uid(new_cred->user);
	new_cred->user = new_user;
	return 0;
}

static bool setid_capable(const struct cred *old, int cap) { return ns_capable(old->user_ns, cap); }

long __sys_setuid(uid_t uid)
{
	struct user_namespace *ns = current_user_ns();
	kuid_t kuid = make_kuid(ns, uid);
	if (!uid_valid(kuid))
		return -EINVAL;
	struct cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	const struct cred *old = current_cred();
	long retval = -EPERM;
	if (setid_capable(old, CAP_SETUID)) {
		n->suid = n->uid = kuid;
		if (!uid_eq(kuid, old->uid)) {
			retval = set_user(n);
			if (retval < 0)
				goto error;
		}
	} else if (!uid_eq(kuid, old->uid) && !uid_eq(kuid, n->suid)) {
		goto error;
	}
	n->fsuid = n->euid = kuid;
	retval = security_task_fix_setuid(n, old, LSM_SETID_ID);
	if (retval < 0)
		goto error;
	return commit_creds(n);
error:
	abort_creds(n);
	return retval;
}

long __sys_setreuid(uid_t ruid, uid_t euid)
{
	struct user_namespace *ns = current_user_ns();
	kuid_t kruid = make_kuid(ns, ruid), keuid = make_kuid(ns, euid);
	if (ruid != (uid_t)-1 && !uid_valid(kruid))
		return -EINVAL;
	if (euid != (uid_t)-1 && !uid_valid(keuid))
		return -EINVAL;
	struct cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	const struct cred *old = current_cred();
	long retval = -EPERM;
	if (ruid != (uid_t)-1) {
		n->uid = kruid;
		if (!uid_eq(old->uid, kruid) && !uid_eq(old->euid, kruid) && !setid_capable(old, CAP_SETUID))
			goto error;
	}
	if (euid != (uid_t)-1) {
		n->euid = keuid;
		if (!uid_eq(old->uid, keuid) && !uid_eq(old->euid, keuid) && !uid_eq(old->suid, keuid) &&
		    !setid_capable(old, CAP_SETUID))
			goto error;
	}
	if (!uid_eq(n->uid, old->uid)) {
		retval = set_user(n);
		if (retval < 0)
			goto error;
	}
	if (ruid != (uid_t)-1 || (euid != (uid_t)-1 && !uid_eq(keuid, old->uid)))
		n->suid = n->euid;
	n->fsuid = n->euid;
	retval = security_task_fix_setuid(n, old, LSM_SETID_RE);
	if (retval < 0)
		goto error;
	return commit_creds(n);
error:
	abort_creds(n);
	return retval;
}

long __sys_setresuid(uid_t ruid, uid_t euid, uid_t suid)
{
	struct user_namespace *ns = current_user_ns();
	kuid_t kruid = make_kuid(ns, ruid), keuid = make_kuid(ns, euid), ksuid = make_kuid(ns, suid);
	if ((ruid != (uid_t)-1 && !uid_valid(kruid)) || (euid != (uid_t)-1 && !uid_valid(keuid)) ||
	    (suid != (uid_t)-1 && !uid_valid(ksuid)))
		return -EINVAL;
	struct cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	const struct cred *old = current_cred();
	long retval = -EPERM;
	if (!setid_capable(old, CAP_SETUID)) {
		auto ok = [&](uid_t v, kuid_t k) {
			return v == (uid_t)-1 || uid_eq(k, old->uid) || uid_eq(k, old->euid) || uid_eq(k, old->suid);
		};
		if (!ok(ruid, kruid) || !ok(euid, keuid) || !ok(suid, ksuid))
			goto error;
	}
	if (ruid != (uid_t)-1) {
		n->uid = kruid;
		if (!uid_eq(kruid, old->uid)) {
			retval = set_user(n);
			if (retval < 0)
				goto error;
		}
	}
	if (euid != (uid_t)-1)
		n->euid = keuid;
	if (suid != (uid_t)-1)
		n->suid = ksuid;
	n->fsuid = n->euid;
	retval = security_task_fix_setuid(n, old, LSM_SETID_RES);
	if (retval < 0)
		goto error;
	return commit_creds(n);
error:
	abort_creds(n);
	return retval;
}

long __sys_setgid(gid_t gid)
{
	kgid_t kgid = make_kgid(current_user_ns(), gid);
	if (!gid_valid(kgid))
		return -EINVAL;
	struct cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	const struct cred *old = current_cred();
	if (setid_capable(old, CAP_SETGID)) {
		n->gid = n->egid = n->sgid = n->fsgid = kgid;
	} else if (gid_eq(kgid, old->gid) || gid_eq(kgid, old->sgid)) {
		n->egid = n->fsgid = kgid;
	} else {
		abort_creds(n);
		return -EPERM;
	}
	return commit_creds(n);
}

long __sys_setregid(gid_t rgid, gid_t egid)
{
	struct user_namespace *ns = current_user_ns();
	kgid_t krgid = make_kgid(ns, rgid), kegid = make_kgid(ns, egid);
	if ((rgid != (gid_t)-1 && !gid_valid(krgid)) || (egid != (gid_t)-1 && !gid_valid(kegid)))
		return -EINVAL;
	struct cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	const struct cred *old = current_cred();
	if (rgid != (gid_t)-1) {
		if (!gid_eq(old->gid, krgid) && !gid_eq(old->egid, krgid) && !setid_capable(old, CAP_SETGID))
			goto error;
		n->gid = krgid;
	}
	if (egid != (gid_t)-1) {
		if (!gid_eq(old->gid, kegid) && !gid_eq(old->egid, kegid) && !gid_eq(old->sgid, kegid) &&
		    !setid_capable(old, CAP_SETGID))
			goto error;
		n->egid = kegid;
	}
	if (rgid != (gid_t)-1 || (egid != (gid_t)-1 && !gid_eq(kegid, old->gid)))
		n->sgid = n->egid;
	n->fsgid = n->egid;
	return commit_creds(n);
error:
	abort_creds(n);
	return -EPERM;
}

long __sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid)
{
	struct user_namespace *ns = current_user_ns();
	kgid_t krgid = make_kgid(ns, rgid), kegid = make_kgid(ns, egid), ksgid = make_kgid(ns, sgid);
	if ((rgid != (gid_t)-1 && !gid_valid(krgid)) || (egid != (gid_t)-1 && !gid_valid(kegid)) ||
	    (sgid != (gid_t)-1 && !gid_valid(ksgid)))
		return -EINVAL;
	struct cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	const struct cred *old = current_cred();
	if (!setid_capable(old, CAP_SETGID)) {
		auto ok = [&](gid_t v, kgid_t k) {
			return v == (gid_t)-1 || gid_eq(k, old->gid) || gid_eq(k, old->egid) || gid_eq(k, old->sgid);
		};
		if (!ok(rgid, krgid) || !ok(egid, kegid) || !ok(sgid, ksgid)) {
			abort_creds(n);
			return -EPERM;
		}
	}
	if (rgid != (gid_t)-1)
		n->gid = krgid;
	if (egid != (gid_t)-1)
		n->egid = kegid;
	if (sgid != (gid_t)-1)
		n->sgid = ksgid;
	n->fsgid = n->egid;
	return commit_creds(n);
}

/* The old file-system ID is returned whether or not the change was allowed. */
long __sys_setfsuid(uid_t uid)
{
	const struct cred *old = current_cred();
	uid_t old_fsuid = from_kuid_munged(old->user_ns, old->fsuid);
	kuid_t kuid = make_kuid(old->user_ns, uid);
	if (!uid_valid(kuid))
		return old_fsuid;
	struct cred *n = prepare_creds();
	if (!n)
		return old_fsuid;
	if (uid_eq(kuid, old->uid) || uid_eq(kuid, old->euid) || uid_eq(kuid, old->suid) ||
	    uid_eq(kuid, old->fsuid) || setid_capable(old, CAP_SETUID)) {
		if (!uid_eq(kuid, old->fsuid)) {
			n->fsuid = kuid;
			if (security_task_fix_setuid(n, old, LSM_SETID_FS) == 0)
				return commit_creds(n), old_fsuid;
		}
	}
	abort_creds(n);
	return old_fsuid;
}

long __sys_setfsgid(gid_t gid)
{
	const struct cred *old = current_cred();
	gid_t old_fsgid = from_kgid_munged(old->user_ns, old->fsgid);
	kgid_t kgid = make_kgid(old->user_ns, gid);
	if (!gid_valid(kgid))
		return old_fsgid;
	struct cred *n = prepare_creds();
	if (!n)
		return old_fsgid;
	if (gid_eq(kgid, old->gid) || gid_eq(kgid, old->egid) || gid_eq(kgid, old->sgid) ||
	    gid_eq(kgid, old->fsgid) || setid_capable(old, CAP_SETGID)) {
		if (!gid_eq(kgid, old->fsgid)) {
			n->fsgid = kgid;
			return commit_creds(n), old_fsgid;
		}
	}
	abort_creds(n);
	return old_fsgid;
}

static long do_getresuid(user_ptr<uid_t> ruidp, user_ptr<uid_t> euidp, user_ptr<uid_t> suidp)
{
	const struct cred *cred = current_cred();
	uid_t r = from_kuid_munged(cred->user_ns, cred->uid), e = from_kuid_munged(cred->user_ns, cred->euid),
	      s = from_kuid_munged(cred->user_ns, cred->suid);
	if (put_user(r, ruidp) || put_user(e, euidp) || put_user(s, suidp))
		return -EFAULT;
	return 0;
}

static long do_getresgid(user_ptr<gid_t> rgidp, user_ptr<gid_t> egidp, user_ptr<gid_t> sgidp)
{
	const struct cred *cred = current_cred();
	gid_t r = from_kgid_munged(cred->user_ns, cred->gid), e = from_kgid_munged(cred->user_ns, cred->egid),
	      s = from_kgid_munged(cred->user_ns, cred->sgid);
	if (put_user(r, rgidp) || put_user(e, egidp) || put_user(s, sgidp))
		return -EFAULT;
	return 0;
}

/* --- resource limits ---------------------------------------------------------------------------- */

int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim, struct rlimit *old_rlim)
{
	int retval = 0;
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	if (new_rlim) {
		if (new_rlim->rlim_cur > new_rlim->rlim_max)
			return -EINVAL;
		if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > sysctl_nr_open)
			return -EPERM;
	}
	read_lock(&tasklist_lock);
	if (!tsk->sighand) {
		read_unlock(&tasklist_lock);
		return -ESRCH;
	}
	struct rlimit *rlim = tsk->signal->rlim + resource;
	task_lock(tsk->group_leader);
	if (new_rlim) {
		/* Raising the hard limit needs CAP_SYS_RESOURCE in the initial namespace. */
		if (new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE))
			retval = -EPERM;
		if (!retval)
			retval = security_task_setrlimit(tsk, resource, new_rlim);
	}
	if (!retval) {
		if (old_rlim)
			*old_rlim = *rlim;
		if (new_rlim)
			*rlim = *new_rlim;
	}
	task_unlock(tsk->group_leader);
	read_unlock(&tasklist_lock);
	return retval;
}

static long do_getrlimit(unsigned int resource, user_ptr<struct rlimit> rlim)
{
	struct rlimit value;
	int ret = do_prlimit(current, resource, nullptr, &value);
	if (!ret && copy_to_user(rlim, &value, sizeof(value)))
		ret = -EFAULT;
	return ret;
}

static long do_setrlimit(unsigned int resource, user_ptr<const struct rlimit> rlim)
{
	struct rlimit new_rlim;
	if (copy_from_user(&new_rlim, rlim, sizeof(new_rlim)))
		return -EFAULT;
	return do_prlimit(current, resource, &new_rlim, nullptr);
}

/* The 32-bit limit record: 0xFFFFFFFF stands for infinite. */
struct compat_rlimit {
	u32 rlim_cur;
	u32 rlim_max;
};

static long compat_getrlimit(unsigned int resource, user_ptr<struct compat_rlimit> rlim)
{
	struct rlimit value;
	int ret = do_prlimit(current, resource, nullptr, &value);
	if (ret)
		return ret;
	struct compat_rlimit r32;
	r32.rlim_cur = value.rlim_cur > 0xFFFFFFFFUL ? 0xFFFFFFFFu : (u32)value.rlim_cur;
	r32.rlim_max = value.rlim_max > 0xFFFFFFFFUL ? 0xFFFFFFFFu : (u32)value.rlim_max;
	return copy_to_user(rlim, &r32, sizeof(r32)) ? -EFAULT : 0;
}

static long compat_setrlimit(unsigned int resource, user_ptr<const struct compat_rlimit> rlim)
{
	struct compat_rlimit r32;
	if (copy_from_user(&r32, rlim, sizeof(r32)))
		return -EFAULT;
	struct rlimit value;
	value.rlim_cur = r32.rlim_cur == 0xFFFFFFFFu ? RLIM_INFINITY : r32.rlim_cur;
	value.rlim_max = r32.rlim_max == 0xFFFFFFFFu ? RLIM_INFINITY : r32.rlim_max;
	return do_prlimit(current, resource, &value, nullptr);
}

/* The oldest 32-bit getrlimit: values from 2 GiB up read as 0x7FFFFFFF. */
static long compat_old_getrlimit(unsigned int resource, user_ptr<u32> rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	struct task_struct *leader = current->group_leader;
	task_lock(leader);
	struct rlimit value = current->signal->rlim[resource];
	task_unlock(leader);
	u32 cur = value.rlim_cur >= 0x80000000UL ? 0x7FFFFFFFu : (u32)value.rlim_cur;
	u32 max = value.rlim_max >= 0x80000000UL ? 0x7FFFFFFFu : (u32)value.rlim_max;
	if (put_user(cur, rlim) || put_user(max, rlim + 1))
		return -EFAULT;
	return 0;
}

/* Another process's limits: the same real and saved IDs as ours, or CAP_SYS_RESOURCE over it. */
static bool check_prlimit_permission(struct task_struct *task, unsigned int flags)
{
	const struct cred *cred = current_cred(), *tcred;
	if (current == task)
		return true;
	tcred = __task_cred(task);
	bool id_match = uid_eq(cred->uid, tcred->euid) && uid_eq(cred->uid, tcred->suid) &&
			uid_eq(cred->uid, tcred->uid) && gid_eq(cred->gid, tcred->egid) &&
			gid_eq(cred->gid, tcred->sgid) && gid_eq(cred->gid, tcred->gid);
	if (id_match)
		return true;
	return ns_capable(tcred->user_ns, CAP_SYS_RESOURCE);
}

static void rlim64_to_rlim(const struct rlimit64 *r64, struct rlimit *r)
{
	r->rlim_cur = r64->rlim_cur >= RLIM64_INFINITY ? RLIM_INFINITY : (unsigned long)r64->rlim_cur;
	r->rlim_max = r64->rlim_max >= RLIM64_INFINITY ? RLIM_INFINITY : (unsigned long)r64->rlim_max;
}

static void rlim_to_rlim64(const struct rlimit *r, struct rlimit64 *r64)
{
	r64->rlim_cur = r->rlim_cur == RLIM_INFINITY ? RLIM64_INFINITY : r->rlim_cur;
	r64->rlim_max = r->rlim_max == RLIM_INFINITY ? RLIM64_INFINITY : r->rlim_max;
}

static long do_prlimit64(pid_t pid, unsigned int resource, user_ptr<const struct rlimit64> new_rlim,
			 user_ptr<struct rlimit64> old_rlim)
{
	struct rlimit64 old64, new64;
	struct rlimit old, n;
	unsigned int checkflags = 0;
	if (old_rlim)
		checkflags |= 1; /* LSM_PRLIMIT_READ */
	if (new_rlim) {
		if (copy_from_user(&new64, new_rlim, sizeof(new64)))
			return -EFAULT;
		rlim64_to_rlim(&new64, &n);
		checkflags |= 2; /* LSM_PRLIMIT_WRITE */
	}
	rcu_read_lock();
	struct task_struct *tsk = pid ? find_task_by_vpid(pid) : current;
	if (!tsk) {
		rcu_read_unlock();
		return -ESRCH;
	}
	if (!check_prlimit_permission(tsk, checkflags)) {
		rcu_read_unlock();
		return -EPERM;
	}
	get_task_struct(tsk);
	rcu_read_unlock();
	int ret = do_prlimit(tsk, resource, new_rlim ? &n : nullptr, old_rlim ? &old : nullptr);
	if (!ret && old_rlim) {
		rlim_to_rlim64(&old, &old64);
		if (copy_to_user(old_rlim, &old64, sizeof(old64)))
			ret = -EFAULT;
	}
	put_task_struct(tsk);
	return ret;
}

unsigned long rlimit(unsigned int limit) { return task_rlimit(current, limit); }
unsigned long rlimit_max(unsigned int limit) { return task_rlimit_max(current, limit); }

/* The scheduler's view of a limit (nice and real-time priority ceilings). */
unsigned long sched_task_rlimit(const struct task_struct *p, unsigned int limit)
{
	return task_rlimit(p, limit);
}

/* --- usage, times, sysinfo -------------------------------------------------------------------- */

static void accumulate_thread_rusage(struct task_struct *t, struct rusage *r)
{
	r->ru_nvcsw += (long)t->nvcsw;
	r->ru_nivcsw += (long)t->nivcsw;
	r->ru_minflt += (long)t->min_flt;
	r->ru_majflt += (long)t->maj_flt;
}

static struct uapi_timeval ns_to_uapi_timeval(u64 ns)
{
	struct uapi_timeval tv;
	tv.tv_sec = (long)(ns / 1000000000ULL);
	tv.tv_usec = (long)((ns % 1000000000ULL) / 1000);
	return tv;
}

void getrusage(struct task_struct *p, int who, struct rusage *r)
{
	u64 utime = 0, stime = 0;
	unsigned long maxrss = 0;
	memset(r, 0, sizeof(*r));
	if (who == RUSAGE_THREAD) {
		task_cputime_adjusted(current, &utime, &stime);
		accumulate_thread_rusage(p, r);
		maxrss = p->signal->maxrss;
		goto out;
	}
	unsigned long flags;
	if (!lock_task_sighand(p, &flags))
		return;
	switch (who) {
	case RUSAGE_BOTH:
	case RUSAGE_CHILDREN:
		utime = p->signal->cutime;
		stime = p->signal->cstime;
		r->ru_nvcsw = (long)p->signal->cnvcsw;
		r->ru_nivcsw = (long)p->signal->cnivcsw;
		r->ru_minflt = (long)p->signal->cmin_flt;
		r->ru_majflt = (long)p->signal->cmaj_flt;
		r->ru_inblock = (long)p->signal->cinblock;
		r->ru_oublock = (long)p->signal->coublock;
		maxrss = p->signal->cmaxrss;
		if (who == RUSAGE_CHILDREN)
			break;
		[[fallthrough]];
	case RUSAGE_SELF: {
		u64 tu, ts;
		thread_group_cputime_adjusted(p, &tu, &ts);
		utime += tu;
		stime += ts;
		r->ru_nvcsw += (long)p->signal->nvcsw;
		r->ru_nivcsw += (long)p->signal->nivcsw;
		r->ru_minflt += (long)p->signal->min_flt;
		r->ru_majflt += (long)p->signal->maj_flt;
		r->ru_inblock += (long)p->signal->inblock;
		r->ru_oublock += (long)p->signal->oublock;
		if (maxrss < p->signal->maxrss)
			maxrss = p->signal->maxrss;
		struct task_struct *t = p;
		do {
			accumulate_thread_rusage(t, r);
			t = list_entry(t->thread_group.next, struct task_struct, thread_group);
		} while (t != p);
		break;
	}
	default:
		break;
	}
	unlock_task_sighand(p, &flags);
out:
	r->ru_utime = ns_to_uapi_timeval(utime);
	r->ru_stime = ns_to_uapi_timeval(stime);
	/* maxrss is kept in pages; reported in KiB. */
	r->ru_maxrss = (long)(maxrss * (PAGE_SIZE / 1024));
}

static long do_getrusage(int who, user_ptr<struct rusage> ru)
{
	struct rusage r;
	if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
		return -EINVAL;
	getrusage(current, who, &r);
	return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

static long compat_do_getrusage(int who, user_ptr<struct compat_rusage> ru)
{
	struct rusage r;
	if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
		return -EINVAL;
	getrusage(current, who, &r);
	return put_compat_rusage(&r, ru);
}
SYSCALL_ENTRY32(__ia32_compat_sys_getrusage, compat_do_getrusage)

static long do_times(user_ptr<struct tms> tbuf)
{
	if (tbuf) {
		struct tms tmp;
		u64 tgutime, tgstime;
		thread_group_cputime_adjusted(current, &tgutime, &tgstime);
		spin_lock_irq(&current->sighand->siglock);
		u64 cutime = current->signal->cutime, cstime = current->signal->cstime;
		spin_unlock_irq(&current->sighand->siglock);
		tmp.tms_utime = (long)nsec_to_clock_t(tgutime);
		tmp.tms_stime = (long)nsec_to_clock_t(tgstime);
		tmp.tms_cutime = (long)nsec_to_clock_t(cutime);
		tmp.tms_cstime = (long)nsec_to_clock_t(cstime);
		if (copy_to_user(tbuf, &tmp, sizeof(tmp)))
			return -EFAULT;
	}
	return (long)jiffies_64_to_clock_t(get_jiffies_64() - INITIAL_JIFFIES);
}

#define SI_LOAD_SHIFT 16

static long do_sysinfo(user_ptr<struct sysinfo> info)
{
	struct sysinfo val;
	memset(&val, 0, sizeof(val));
	struct timespec64 tp;
	ktime_get_boottime_ts64(&tp);
	val.uptime = (long)(tp.tv_sec + (tp.tv_nsec ? 1 : 0));
	get_avenrun(val.loads, 0, SI_LOAD_SHIFT - 11 /* FSHIFT */);
	val.procs = (unsigned short)(nr_threads > 0xFFFF ? 0xFFFF : nr_threads);
	val.totalram = totalram_pages();
	val.freeram = global_zone_page_state(NR_FREE_PAGES);
	val.mem_unit = PAGE_SIZE;
	if (copy_to_user(info, &val, sizeof(val)))
		return -EFAULT;
	return 0;
}

struct compat_tms {
	s32 tms_utime, tms_stime, tms_cutime, tms_cstime;
};

static long compat_times(user_ptr<struct compat_tms> tbuf)
{
	if (tbuf) {
		u64 tgutime, tgstime;
		thread_group_cputime_adjusted(current, &tgutime, &tgstime);
		spin_lock_irq(&current->sighand->siglock);
		u64 cutime = current->signal->cutime, cstime = current->signal->cstime;
		spin_unlock_irq(&current->sighand->siglock);
		struct compat_tms tmp = { (s32)nsec_to_clock_t(tgutime), (s32)nsec_to_clock_t(tgstime),
					  (s32)nsec_to_clock_t(cutime), (s32)nsec_to_clock_t(cstime) };
		if (copy_to_user(tbuf, &tmp, sizeof(tmp)))
			return -EFAULT;
	}
	return (s32)jiffies_64_to_clock_t(get_jiffies_64() - INITIAL_JIFFIES);
}

struct compat_sysinfo {
	s32 uptime;
	u32 loads[3];
	u32 totalram, freeram, sharedram, bufferram, totalswap, freeswap;
	u16 procs, pad;
	u32 totalhigh, freehigh;
	u32 mem_unit;
	char _f[8];
};
static_assert(sizeof(struct compat_sysinfo) == 64, "compat_sysinfo layout");

/* Memory amounts are counted in pages (mem_unit): they fit 32 bits up to 16 TiB. */
static long compat_sysinfo_call(user_ptr<struct compat_sysinfo> info)
{
	struct sysinfo s;
	memset(&s, 0, sizeof(s));
	struct timespec64 tp;
	ktime_get_boottime_ts64(&tp);
	s.uptime = (long)(tp.tv_sec + (tp.tv_nsec ? 1 : 0));
	get_avenrun(s.loads, 0, SI_LOAD_SHIFT - 11 /* FSHIFT */);
	s.procs = (unsigned short)(nr_threads > 0xFFFF ? 0xFFFF : nr_threads);
	s.totalram = totalram_pages();
	s.freeram = global_zone_page_state(NR_FREE_PAGES);
	s.mem_unit = PAGE_SIZE;

	struct compat_sysinfo out;
	memset(&out, 0, sizeof(out));
	out.uptime = (s32)s.uptime;
	for (int i = 0; i < 3; i++)
		out.loads[i] = (u32)s.loads[i];
	out.totalram = (u32)s.totalram;
	out.freeram = (u32)s.freeram;
	out.sharedram = (u32)s.sharedram;
	out.bufferram = (u32)s.bufferram;
	out.totalswap = (u32)s.totalswap;
	out.freeswap = (u32)s.freeswap;
	out.procs = s.procs;
	out.totalhigh = (u32)s.totalhigh;
	out.freehigh = (u32)s.freehigh;
	out.mem_unit = s.mem_unit;
	return copy_to_user(info, &out, sizeof(out)) ? -EFAULT : 0;
}

/* --- names ---------------------------------------------------------------------------------------- */

/* The machine name reported to programs running under the 32-bit personality. */
#define OLD_UTS_LEN 8
static char compat_uts_machine[OLD_UTS_LEN + 1] = "i686";

static int __init parse_compat_uts_machine(char *arg)
{
	strncpy(compat_uts_machine, arg, OLD_UTS_LEN);
	compat_uts_machine[OLD_UTS_LEN] = 0;
	return 0;
}
early_param("compat_uts_machine", parse_compat_uts_machine);

/*
 * UNAME26: the release becomes 2.6.(60 + minor) with the rest of the real release after its
 * version numbers, at most len - 1 characters. -EFAULT when the copy fails.
 */
static int override_release(user_ptr<char> release, size_t len)
{
	if (!(current->personality & UNAME26))
		return 0;
	const char *rest = QUARN_RELEASE;
	unsigned int ndots = 0, minor = 0;
	while (*rest) {
		if (*rest == '.' && ++ndots >= 3)
			break;
		if (!isdigit(*rest) && *rest != '.')
			break;
		if (ndots == 1 && isdigit(*rest))
			minor = minor * 10 + (unsigned int)(*rest - '0');
		rest++;
	}
	char buf[__NEW_UTS_LEN + 1] = {};
	size_t copy = clamp_t(size_t, len, 1, sizeof(buf));
	int n = scnprintf(buf, copy, "2.6.%u%s", 60 + minor, rest);
	return copy_to_user(release, buf, (size_t)n + 1) ? -EFAULT : 0;
}

/* The 32-bit personality sees the compat machine name. */
static int override_architecture(user_ptr<char> machine)
{
	if ((current->personality & PER_MASK) != PER_LINUX32)
		return 0;
	return copy_to_user(machine, compat_uts_machine, sizeof(compat_uts_machine)) ? -EFAULT : 0;
}

static long do_newuname(user_ptr<struct new_utsname> name)
{
	struct new_utsname tmp;
	down_read(&uts_sem);
	memcpy(&tmp, utsname(), sizeof(tmp));
	up_read(&uts_sem);
	if (copy_to_user(name, &tmp, sizeof(tmp)))
		return -EFAULT;
	user_ptr<char> base(name.addr());
	if (override_release(base + offsetof(struct new_utsname, release), sizeof(tmp.release)))
		return -EFAULT;
	if (override_architecture(base + offsetof(struct new_utsname, machine)))
		return -EFAULT;
	return 0;
}

/* The 32-bit table's older layouts: five 65-byte strings, and five 9-byte ones. */
static long ia32_uname(user_ptr<char> name)
{
	struct new_utsname tmp;
	if (!name)
		return -EFAULT;
	down_read(&uts_sem);
	memcpy(&tmp, utsname(), sizeof(tmp));
	up_read(&uts_sem);
	if (copy_to_user(name, &tmp, 5 * (__NEW_UTS_LEN + 1)))
		return -EFAULT;
	if (override_release(name + offsetof(struct new_utsname, release), __NEW_UTS_LEN + 1))
		return -EFAULT;
	if (override_architecture(name + offsetof(struct new_utsname, machine)))
		return -EFAULT;
	return 0;
}

static long ia32_olduname(user_ptr<char> name)
{
	char out[5 * 9];
	if (!name)
		return -EFAULT;
	memset(out, 0, sizeof(out));
	down_read(&uts_sem);
	const struct new_utsname *u = utsname();
	const char *fields[5] = { u->sysname, u->nodename, u->release, u->version, u->machine };
	for (int i = 0; i < 5; i++)
		strncpy(out + 9 * i, fields[i], 8);
	up_read(&uts_sem);
	if (copy_to_user(name, out, sizeof(out)))
		return -EFAULT;
	if (override_architecture(name + 4 * 9))
		return -EFAULT;
	if (override_release(name + 2 * 9, 9))
		return -EFAULT;
	return 0;
}

static long set_uts_field(user_ptr<const char> name, int len, bool host)
{
	char tmp[__NEW_UTS_LEN];
	if (!ns_capable(current->nsproxy->uts_ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (len < 0 || len > __NEW_UTS_LEN)
		return -EINVAL;
	if (copy_from_user(tmp, name, (unsigned long)len))
		return -EFAULT;
	struct new_utsname *u = utsname();
	down_write(&uts_sem);
	char *field = host ? u->nodename : u->domainname;
	memcpy(field, tmp, (size_t)len);
	memset(field + len, 0, sizeof(u->nodename) - (size_t)len);
	up_write(&uts_sem);
	return 0;
}

static long do_sethostname(user_ptr<const char> name, int len) { return set_uts_field(name, len, true); }
static long do_setdomainname(user_ptr<const char> name, int len) { return set_uts_field(name, len, false); }

/* --- process groups and sessions ------------------------------------------------------------------ */

static long do_setpgid(pid_t pid, pid_t pgid)
{
	struct pid_namespace *ns = task_active_pid_ns(current);
	struct task_struct *group_leader = current->group_leader;
	if (!pid)
		pid = task_pid_vnr(group_leader);
	if (!pgid)
		pgid = pid;
	if (pgid < 0)
		return -EINVAL;
	rcu_read_lock();
	write_lock_irq(&tasklist_lock);
	long err = -ESRCH;
	struct task_struct *p = find_task_by_vpid(pid);
	struct pid *pgrp;
	if (!p)
		goto out;
	err = -EINVAL;
	if (p->exit_signal < 0) /* not a group leader */
		goto out;
	if (p->real_parent->tgid == group_leader->tgid) {
		err = -EPERM;
		if (task_session(p) != task_session(group_leader))
			goto out;
		err = -EACCES;
		if (!(p->flags & PF_FORKNOEXEC))
			goto out;
	} else {
		err = -ESRCH;
		if (p != group_leader)
			goto out;
	}
	err = -EPERM;
	if (p->signal->leader)
		goto out;
	pgrp = task_pid(p);
	if (pgid != pid) {
		pgrp = find_pid_ns(pgid, ns);
		struct task_struct *g = pid_task(pgrp, PIDTYPE_PGID);
		if (!g || task_session(g) != task_session(group_leader))
			goto out;
	}
	err = security_task_setpgid(p, pgid);
	if (err)
		goto out;
	if (task_pgrp(p) != pgrp)
		change_pid(p, PIDTYPE_PGID, pgrp);
	err = 0;
out:
	write_unlock_irq(&tasklist_lock);
	rcu_read_unlock();
	return err;
}

static long do_getpgid_sid(pid_t pid, enum pid_type type)
{
	rcu_read_lock();
	long retval;
	struct pid *grp;
	if (!pid) {
		grp = task_pid_type(current, type);
	} else {
		struct task_struct *p = find_task_by_vpid(pid);
		retval = -ESRCH;
		if (!p)
			goto out;
		grp = task_pid_type(p, type);
		if (!grp)
			goto out;
		retval = type == PIDTYPE_PGID ? security_task_getpgid(p) : security_task_getsid(p);
		if (retval)
			goto out;
		/* A session in another namespace reads as 0. */
	}
	retval = pid_vnr(grp);
out:
	rcu_read_unlock();
	return retval;
}
static long do_getpgid(pid_t pid) { return do_getpgid_sid(pid, PIDTYPE_PGID); }
static long do_getpgrp(void) { return do_getpgid_sid(0, PIDTYPE_PGID); }
static long do_getsid(pid_t pid) { return do_getpgid_sid(pid, PIDTYPE_SID); }

static void set_special_pids(struct pid *pid)
{
	struct task_struct *curr = current->group_leader;
	if (task_session(curr) != pid)
		change_pid(curr, PIDTYPE_SID, pid);
	if (task_pgrp(curr) != pid)
		change_pid(curr, PIDTYPE_PGID, pid);
}

long ksys_setsid(void)
{
	struct task_struct *group_leader = current->group_leader;
	struct pid *sid = task_pid(group_leader);
	pid_t session = pid_vnr(sid);
	long err = -EPERM;
	write_lock_irq(&tasklist_lock);
	/* Fail if a process group with our number exists (we would be its leader otherwise). */
	if (group_leader->signal->leader)
		goto out;
	if (pid_task(sid, PIDTYPE_PGID))
		goto out;
	group_leader->signal->leader = 1;
	set_special_pids(sid);
	proc_clear_tty(group_leader); /* no controlling terminal; its reference is dropped */
	err = session;
out:
	write_unlock_irq(&tasklist_lock);
	if (err > 0)
		sched_autogroup_create_attach(current);
	return err;
}
static long do_setsid(void) { return ksys_setsid(); }

/* --- priorities ---------------------------------------------------------------------------------- */

static bool set_one_prio_perm(struct task_struct *p)
{
	const struct cred *cred = current_cred(), *pcred = __task_cred(p);
	if (uid_eq(pcred->uid, cred->euid) || uid_eq(pcred->euid, cred->euid))
		return true;
	return ns_capable(pcred->user_ns, CAP_SYS_NICE);
}

static int set_one_prio(struct task_struct *p, int niceval, int error)
{
	if (!set_one_prio_perm(p))
		return -EPERM;
	if (niceval < task_nice(p) && !can_nice(p, niceval))
		return -EACCES;
	int no_nice = security_task_setnice(p, niceval);
	if (no_nice)
		return no_nice;
	if (error == -ESRCH)
		error = 0;
	set_user_nice(p, niceval);
	return error;
}

static long do_setpriority(int which, int who, int niceval)
{
	int error = -EINVAL;
	if (which > PRIO_USER || which < PRIO_PROCESS)
		return error;
	error = -ESRCH;
	if (niceval < MIN_NICE)
		niceval = MIN_NICE;
	if (niceval > MAX_NICE)
		niceval = MAX_NICE;
	rcu_read_lock();
	read_lock(&tasklist_lock);
	struct task_struct *p;
	switch (which) {
	case PRIO_PROCESS:
		p = who ? find_task_by_vpid(who) : current;
		if (p)
			error = set_one_prio(p, niceval, error);
		break;
	case PRIO_PGRP: {
		struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
		do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
			error = set_one_prio(p, niceval, error);
		} while_each_pid_task(pgrp, PIDTYPE_PGID, p);
		break;
	}
	case PRIO_USER: {
		kuid_t uid = who ? make_kuid(current_user_ns(), (uid_t)who) : current_uid();
		if (!uid_valid(uid))
			break;
		for_each_process(p) {
			if (uid_eq(task_uid(p), uid) && task_pid_vnr(p))
				error = set_one_prio(p, niceval, error);
		}
		break;
	}
	}
	read_unlock(&tasklist_lock);
	rcu_read_unlock();
	return error;
}

/* The result is 20 - nice (1..40) so that it is never negative. */
static long do_getpriority(int which, int who)
{
	long retval = -ESRCH;
	if (which > PRIO_USER || which < PRIO_PROCESS)
		return -EINVAL;
	rcu_read_lock();
	read_lock(&tasklist_lock);
	struct task_struct *p;
	auto take = [&](struct task_struct *t) {
		long niceval = 20 - task_nice(t);
		if (niceval > retval)
			retval = niceval;
	};
	switch (which) {
	case PRIO_PROCESS:
		p = who ? find_task_by_vpid(who) : current;
		if (p)
			take(p);
		break;
	case PRIO_PGRP: {
		struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
		do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
			take(p);
		} while_each_pid_task(pgrp, PIDTYPE_PGID, p);
		break;
	}
	case PRIO_USER: {
		kuid_t uid = who ? make_kuid(current_user_ns(), (uid_t)who) : current_uid();
		if (!uid_valid(uid))
			break;
		for_each_process(p) {
			if (uid_eq(task_uid(p), uid) && task_pid_vnr(p))
				take(p);
		}
		break;
	}
	}
	read_unlock(&tasklist_lock);
	rcu_read_unlock();
	return retval;
}

/* --- umask, getcpu ----------------------------------------------------------------------------- */

/* umask: the file-system code's (fs/fs_struct.cpp). */

static long do_getcpu(user_ptr<unsigned int> cpup, user_ptr<unsigned int> nodep, user_ptr<void> unused)
{
	unsigned int cpu = raw_smp_processor_id();
	if (cpup && put_user(cpu, cpup))
		return -EFAULT;
	if (nodep && put_user((unsigned int)cpu_to_node((int)cpu), nodep))
		return -EFAULT;
	return 0;
}

/* Task names (__set_task_comm, __get_task_comm): the exec code's. */

/* --- prctl ---------------------------------------------------------------------------------------- */

static long do_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	struct task_struct *me = current;
	unsigned char comm[sizeof(me->comm)];
	long error = security_task_prctl(option, arg2, arg3, arg4, arg5);
	if (error != -ENOSYS)
		return error;
	error = 0;
	switch (option) {
	case PR_GET_SECCOMP:
		error = prctl_get_seccomp();
		break;
	case PR_SET_SECCOMP:
		error = prctl_set_seccomp(arg2, user_ptr<char>(arg3));
		break;
	case PR_SET_PDEATHSIG:
		if (!valid_signal(arg2))
			return -EINVAL;
		me->pdeath_signal = (int)arg2;
		break;
	case PR_GET_PDEATHSIG:
		error = put_user(me->pdeath_signal, user_ptr<int>(arg2)) ? -EFAULT : 0;
		break;
	case PR_GET_DUMPABLE:
		error = me->mm ? get_dumpable(me->mm) : 0;
		break;
	case PR_SET_DUMPABLE:
		if (arg2 > 1)
			return -EINVAL;
		if (me->mm)
			set_dumpable(me->mm, (int)arg2);
		break;
	case PR_SET_NAME:
		comm[sizeof(me->comm) - 1] = 0;
		if (strncpy_from_user((char *)comm, user_ptr<const char>(arg2), sizeof(me->comm) - 1) < 0)
			return -EFAULT;
		set_task_comm(me, (const char *)comm);
		break;
	case PR_GET_NAME:
		get_task_comm((char(&)[TASK_COMM_LEN])comm, me);
		if (copy_to_user(user_ptr<void>(arg2), comm, sizeof(comm)))
			return -EFAULT;
		break;
	case PR_SET_CHILD_SUBREAPER:
		me->signal->is_child_subreaper = !!arg2;
		if (!arg2)
			break;
		/* Every descendant that is its own process learns that a subreaper is above it. */
		{
			struct task_struct *p;
			read_lock(&tasklist_lock);
			for_each_process(p) {
				if (p == me || p->signal->has_child_subreaper)
					continue;
				for (struct task_struct *a = p->real_parent; a != &init_task; a = a->real_parent) {
					if (a == me) {
						p->signal->has_child_subreaper = 1;
						break;
					}
					if (a->real_parent == a)
						break;
				}
			}
			read_unlock(&tasklist_lock);
		}
		break;
	case PR_GET_CHILD_SUBREAPER:
		error = put_user((int)me->signal->is_child_subreaper, user_ptr<int>(arg2)) ? -EFAULT : 0;
		break;
	case PR_SET_NO_NEW_PRIVS:
		if (arg2 != 1 || arg3 || arg4 || arg5)
			return -EINVAL;
		set_bit(PFA_NO_NEW_PRIVS, &me->atomic_flags);
		break;
	case PR_GET_NO_NEW_PRIVS:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		return test_bit(PFA_NO_NEW_PRIVS, &me->atomic_flags) ? 1 : 0;
	case PR_GET_TID_ADDRESS:
		error = put_user(me->clear_child_tid.addr(), user_ptr<unsigned long>(arg2)) ? -EFAULT : 0;
		break;
	case PR_GET_TIMERSLACK:
		error = (long)(me->timer_slack_ns > (u64)LONG_MAX ? LONG_MAX : me->timer_slack_ns);
		break;
	case PR_SET_TIMERSLACK:
		me->timer_slack_ns = arg2 == 0 ? me->default_timer_slack_ns : arg2;
		break;
	case PR_GET_TIMING:
		error = 0; /* PR_TIMING_STATISTICAL */
		break;
	case PR_SET_TIMING:
		if (arg2 != 0)
			error = -EINVAL;
		break;
	default:
		error = -EINVAL;
		break;
	}
	return error;
}

/* --- affinity and yield ----------------------------------------------------------------------------- */

/* Another task's affinity: the same effective user as its real or effective one, or CAP_SYS_NICE. */
static bool check_same_owner_or_nice(struct task_struct *p)
{
	const struct cred *cred = current_cred(), *pcred = __task_cred(p);
	if (uid_eq(cred->euid, pcred->euid) || uid_eq(cred->euid, pcred->uid))
		return true;
	return ns_capable(pcred->user_ns, CAP_SYS_NICE);
}

static long do_sched_setaffinity(pid_t pid, unsigned int len, user_ptr<const unsigned long> user_mask_ptr)
{
	cpumask_t new_mask;
	cpumask_clear(&new_mask);
	unsigned int size = cpumask_size();
	/* A shorter mask leaves the other CPUs out; a longer one is cut to the CPUs that exist. */
	if (copy_from_user(&new_mask, user_mask_ptr, len < size ? len : size))
		return -EFAULT;
	rcu_read_lock();
	struct task_struct *p = pid ? find_task_by_vpid(pid) : current;
	if (!p) {
		rcu_read_unlock();
		return -ESRCH;
	}
	get_task_struct(p);
	long retval = -EPERM;
	if (!check_same_owner_or_nice(p)) {
		rcu_read_unlock();
		goto out;
	}
	rcu_read_unlock();
	retval = -EINVAL;
	if (p->flags & PF_NO_SETAFFINITY)
		goto out;
	cpumask_and(&new_mask, &new_mask, cpu_active_mask);
	if (cpumask_empty(&new_mask))
		goto out;
	retval = set_cpus_allowed_ptr(p, &new_mask);
out:
	put_task_struct(p);
	return retval;
}

/* The mask is a bitmap of words of `word` bytes: len must be whole words covering every CPU. */
static long sched_getaffinity_words(pid_t pid, unsigned int len, user_ptr<void> user_mask_ptr,
				    unsigned int word)
{
	if ((len * BITS_PER_BYTE) < nr_cpu_ids)
		return -EINVAL;
	if (len & (word - 1))
		return -EINVAL;
	cpumask_t mask;
	rcu_read_lock();
	struct task_struct *p = pid ? find_task_by_vpid(pid) : current;
	if (!p) {
		rcu_read_unlock();
		return -ESRCH;
	}
	unsigned long flags;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	cpumask_and(&mask, &p->cpus_mask, cpu_active_mask);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	rcu_read_unlock();
	unsigned int retlen = len < cpumask_size() ? len : cpumask_size();
	if (copy_to_user(user_mask_ptr, &mask, retlen))
		return -EFAULT;
	return retlen;
}

static long do_sched_getaffinity(pid_t pid, unsigned int len, user_ptr<unsigned long> user_mask_ptr)
{
	return sched_getaffinity_words(pid, len, user_ptr<void>(user_mask_ptr.addr()), sizeof(unsigned long));
}

/*
 * The 32-bit forms: the mask is a bitmap of 4-byte words, which on this little-endian machine
 * has the bytes of the native one; only the length rule differs.
 */
static long compat_sched_getaffinity(pid_t pid, unsigned int len, user_ptr<u32> user_mask_ptr)
{
	return sched_getaffinity_words(pid, len, user_ptr<void>(user_mask_ptr.addr()), sizeof(u32));
}

static long compat_sched_setaffinity(pid_t pid, unsigned int len, user_ptr<const u32> user_mask_ptr)
{
	return do_sched_setaffinity(pid, len, user_ptr<const unsigned long>(user_mask_ptr.addr()));
}

static long do_sched_yield(void)
{
	yield();
	return 0;
}

/* --- entry points ---------------------------------------------------------------------------------- */

#define PROC_SYSCALL(name, fn)                \
	SYSCALL_ENTRY64(__x64_sys_##name, fn) \
	SYSCALL_ENTRY32(__ia32_sys_##name, fn)

PROC_SYSCALL(getpid, do_getpid)
PROC_SYSCALL(gettid, do_gettid)
PROC_SYSCALL(getppid, do_getppid)
PROC_SYSCALL(getuid, do_getuid)
PROC_SYSCALL(geteuid, do_geteuid)
PROC_SYSCALL(getgid, do_getgid)
PROC_SYSCALL(getegid, do_getegid)
PROC_SYSCALL(setuid, __sys_setuid)
PROC_SYSCALL(setreuid, __sys_setreuid)
PROC_SYSCALL(setresuid, __sys_setresuid)
PROC_SYSCALL(setgid, __sys_setgid)
PROC_SYSCALL(setregid, __sys_setregid)
PROC_SYSCALL(setresgid, __sys_setresgid)
PROC_SYSCALL(setfsuid, __sys_setfsuid)
PROC_SYSCALL(setfsgid, __sys_setfsgid)
PROC_SYSCALL(getresuid, do_getresuid)
PROC_SYSCALL(getresgid, do_getresgid)
SYSCALL_ENTRY64(__x64_sys_getrlimit, do_getrlimit)
SYSCALL_ENTRY64(__x64_sys_setrlimit, do_setrlimit)
PROC_SYSCALL(prlimit64, do_prlimit64)
SYSCALL_ENTRY64(__x64_sys_getrusage, do_getrusage)
SYSCALL_ENTRY64(__x64_sys_times, do_times)
SYSCALL_ENTRY64(__x64_sys_sysinfo, do_sysinfo)
SYSCALL_ENTRY64(__x64_sys_newuname, do_newuname)
PROC_SYSCALL(sethostname, do_sethostname)
PROC_SYSCALL(setdomainname, do_setdomainname)
PROC_SYSCALL(setpgid, do_setpgid)
PROC_SYSCALL(getpgid, do_getpgid)
PROC_SYSCALL(getpgrp, do_getpgrp)
PROC_SYSCALL(getsid, do_getsid)
PROC_SYSCALL(setsid, do_setsid)
PROC_SYSCALL(setpriority, do_setpriority)
PROC_SYSCALL(getpriority, do_getpriority)
PROC_SYSCALL(getcpu, do_getcpu)
PROC_SYSCALL(prctl, do_prctl)
SYSCALL_ENTRY64(__x64_sys_sched_setaffinity, do_sched_setaffinity)
SYSCALL_ENTRY64(__x64_sys_sched_getaffinity, do_sched_getaffinity)
SYSCALL_ENTRY32(__ia32_compat_sys_sched_setaffinity, compat_sched_setaffinity)
SYSCALL_ENTRY32(__ia32_compat_sys_sched_getaffinity, compat_sched_getaffinity)
SYSCALL_ENTRY32(__ia32_compat_sys_getrlimit, compat_getrlimit)
SYSCALL_ENTRY32(__ia32_compat_sys_setrlimit, compat_setrlimit)
SYSCALL_ENTRY32(__ia32_compat_sys_old_getrlimit, compat_old_getrlimit)
SYSCALL_ENTRY32(__ia32_compat_sys_times, compat_times)
SYSCALL_ENTRY32(__ia32_compat_sys_sysinfo, compat_sysinfo_call)
SYSCALL_ENTRY32(__ia32_sys_newuname, do_newuname)
SYSCALL_ENTRY32(__ia32_sys_uname, ia32_uname)
SYSCALL_ENTRY32(__ia32_sys_olduname, ia32_olduname)
PROC_SYSCALL(sched_yield, do_sched_yield)

/* A process's CPU time: its live threads' and the times its dead threads left in the group. */
void thread_group_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st)
{
	struct task_cputime tc;
	thread_group_cputime(p, &tc);
	*ut = tc.utime + p->signal->utime;
	*st = tc.stime + p->signal->stime;
}
