/*
 * System V semaphores, message queues and shared memory, and POSIX message queues, seen from
 * user space: blocking and non-blocking paths, undo at exit, removal under waiters, access
 * checks for an unprivileged user and the isolation of a new IPC namespace.
 */
#include "../rt/ipc.h"
#include "../rt/procfs.h"
#include <quarn/sched.h>
#include <quarn/signal-defs.h>
#include <quarn/mman.h>

static int wait_status(long pid)
{
	int status = -1;
	if (rt_wait4(pid, &status, 0, nullptr) != pid)
		return -1000;
	return status;
}
static int wait_code(long pid)
{
	int status = wait_status(pid);
	if (status == -1000 || !rt_wifexited(status))
		return -1000;
	return rt_wexitstatus(status);
}

/* Runs fn in a child that drops to uid/gid 1000 first; the child's exit code. */
static int as_user(int (*fn)(void *), void *arg)
{
	long pid = rt_fork();
	if (pid == 0) {
		if (rt_syscall(__NR_setgroups, 0, 0) || rt_syscall(__NR_setresgid, 1000, 1000, 1000) ||
		    rt_syscall(__NR_setresuid, 1000, 1000, 1000))
			rt_exit(99);
		rt_exit(fn(arg));
	}
	return wait_code(pid);
}

/* A private key per case and process, so that parallel runs never meet. */
static int case_key(int tag) { return (int)((rt_getpid() << 8) | tag) & 0x7fffffff; }

/* Waits until the task sleeps (state S in /proc/<pid>/stat) or has ended. */
static void wait_sleeping(long pid)
{
	char path[64], buf[256];
	UCHECK_EQ(procfs_mount(), 0);
	rt_snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
	for (;;) {
		long fd = rt_open(path, O_RDONLY);
		UCHECK(fd >= 0);
		long n = rt_read((int)fd, buf, sizeof(buf) - 1);
		rt_close((int)fd);
		UCHECK(n > 0);
		buf[n] = 0;
		const char *p = buf;
		while (*p && *p != ')')
			p++;
		/* Asleep, or already gone: the caller's checks tell which. */
		if (p[0] == ')' && p[1] == ' ' && (p[2] == 'S' || p[2] == 'Z'))
			return;
		rt_syscall(__NR_sched_yield);
	}
}

/* --- semaphores ------------------------------------------------------------------------ */

UCASE(ipc_sem, undo_applied_at_exit)
{
	int id = (int)u_semget(IPC_PRIVATE, 2, 0600);
	UCHECK(id >= 0);
	UCHECK_EQ(u_semctl(id, 0, SETVAL, 5), 0);
	long pid = rt_fork();
	if (pid == 0) {
		struct sembuf ops[2] = { { 0, -2, SEM_UNDO }, { 1, 3, SEM_UNDO } };
		if (u_semop(id, ops, 2) != 0)
			rt_exit(1);
		/* A second operation adds to the same adjustment. */
		struct sembuf again = { 0, -1, SEM_UNDO };
		if (u_semop(id, &again, 1) != 0)
			rt_exit(2);
		rt_exit(u_semctl(id, 0, GETVAL) == 2 && u_semctl(id, 1, GETVAL) == 3 ? 0 : 3);
	}
	UCHECK_EQ(wait_code(pid), 0);
	UCHECK_EQ(u_semctl(id, 0, GETVAL), 5);
	UCHECK_EQ(u_semctl(id, 1, GETVAL), 0);
	UCHECK_EQ(u_semctl(id, 0, GETPID), pid);

	/* SETVAL clears the adjustments: the exit then has nothing to undo. */
	pid = rt_fork();
	if (pid == 0) {
		struct sembuf op = { 0, -1, SEM_UNDO };
		if (u_semop(id, &op, 1) != 0 || u_semctl(id, 0, SETVAL, 7) != 0)
			rt_exit(1);
		rt_exit(0);
	}
	UCHECK_EQ(wait_code(pid), 0);
	UCHECK_EQ(u_semctl(id, 0, GETVAL), 7);
	UCHECK_EQ(u_semctl(id, 0, IPC_RMID), 0);
}

UCASE(ipc_sem, nowait_timeout_range_and_all)
{
	int id = (int)u_semget(IPC_PRIVATE, 3, 0600);
	UCHECK(id >= 0);
	unsigned short vals[3] = { 1, 0, 32767 }, got[3] = {};
	UCHECK_EQ(u_semctl(id, 0, SETALL, (long)vals), 0);
	UCHECK_EQ(u_semctl(id, 0, GETALL, (long)got), 0);
	UCHECK(got[0] == 1 && got[1] == 0 && got[2] == 32767);
	unsigned short bad[3] = { 1, 40000, 0 };
	UCHECK_EQ(u_semctl(id, 0, SETALL, (long)bad), -ERANGE);
	UCHECK_EQ(u_semctl(id, 1, SETVAL, 32768), -ERANGE);
	UCHECK_EQ(u_semctl(id, 3, GETVAL), -EINVAL);

	/* All or nothing: the first operation would succeed, the second cannot. */
	struct sembuf both[2] = { { 0, -1, 0 }, { 1, -1, IPC_NOWAIT } };
	UCHECK_EQ(u_semop(id, both, 2), -EAGAIN);
	UCHECK_EQ(u_semctl(id, 0, GETVAL), 1);
	struct sembuf over = { 2, 1, 0 };
	UCHECK_EQ(u_semop(id, &over, 1), -ERANGE);
	struct sembuf past = { 3, 1, 0 };
	UCHECK_EQ(u_semop(id, &past, 1), -EFBIG);
	UCHECK_EQ(u_semop(id, &past, 0), -EINVAL);
	/* Two operations on one semaphore see each other. */
	struct sembuf dup[2] = { { 1, 2, 0 }, { 1, -2, IPC_NOWAIT } };
	UCHECK_EQ(u_semop(id, dup, 2), 0);
	UCHECK_EQ(u_semctl(id, 1, GETVAL), 0);

	struct sembuf wait_dec = { 1, -1, 0 };
	struct u_timespec ts = { 0, 20 * 1000 * 1000 };
	UCHECK_EQ(u_semtimedop(id, &wait_dec, 1, &ts), -EAGAIN);
	struct u_timespec badts = { 0, 1000000000 };
	UCHECK_EQ(u_semtimedop(id, &wait_dec, 1, &badts), -EINVAL);
	struct sembuf zero = { 0, 0, IPC_NOWAIT };
	UCHECK_EQ(u_semop(id, &zero, 1), -EAGAIN);

	struct semid64_ds ds = {};
	UCHECK_EQ(u_semctl(id, 0, IPC_STAT, (long)&ds), 0);
	UCHECK_EQ(ds.sem_nsems, 3);
	UCHECK_EQ(ds.sem_perm.mode & 0777, 0600);
	UCHECK_EQ(u_semctl(id, 0, IPC_RMID), 0);
	UCHECK_EQ(u_semctl(id, 0, GETVAL), -EINVAL);
}

UCASE(ipc_sem, sleepers_woken_by_change_and_removal)
{
	int id = (int)u_semget(IPC_PRIVATE, 1, 0600);
	UCHECK(id >= 0);
	long pid = rt_fork();
	if (pid == 0) {
		struct sembuf op = { 0, -2, 0 };
		rt_exit(u_semop(id, &op, 1) == 0 ? 0 : 1);
	}
	while (u_semctl(id, 0, GETNCNT) != 1)
		rt_syscall(__NR_sched_yield);
	/* One unit is not enough for the sleeper. */
	struct sembuf one = { 0, 1, 0 };
	UCHECK_EQ(u_semop(id, &one, 1), 0);
	UCHECK_EQ(u_semop(id, &one, 1), 0);
	UCHECK_EQ(wait_code(pid), 0);
	UCHECK_EQ(u_semctl(id, 0, GETVAL), 0);

	pid = rt_fork();
	if (pid == 0) {
		struct sembuf op = { 0, 0, 0 };
		struct sembuf up = { 0, 1, 0 };
		u_semop(id, &up, 1);
		rt_exit(u_semop(id, &op, 1) == -EIDRM ? 0 : 1);
	}
	while (u_semctl(id, 0, GETZCNT) != 1)
		rt_syscall(__NR_sched_yield);
	UCHECK_EQ(u_semctl(id, 0, IPC_RMID), 0);
	UCHECK_EQ(wait_code(pid), 0);
}

/* --- message queues -------------------------------------------------------------------- */

struct u_msg {
	long mtype;
	char mtext[64];
};

static void send_typed(int id, long type, char tag, unsigned long len = 1)
{
	struct u_msg m = {};
	m.mtype = type;
	memset(m.mtext, tag, sizeof(m.mtext));
	UCHECK_EQ(u_msgsnd(id, &m, len, IPC_NOWAIT), 0);
}

UCASE(ipc_msg, types_select_messages)
{
	int id = (int)u_msgget(IPC_PRIVATE, 0600);
	UCHECK(id >= 0);
	struct u_msg m = {};
	m.mtype = 0;
	UCHECK_EQ(u_msgsnd(id, &m, 1, IPC_NOWAIT), -EINVAL);
	const long types[] = { 5, 3, 2, 2, 1 };
	const char tags[] = { 'a', 'b', 'c', 'd', 'e' };
	for (int i = 0; i < 5; i++)
		send_typed(id, types[i], tags[i]);

	/* Copy mode reads by position and leaves the queue alone. */
	UCHECK_EQ(u_msgrcv(id, &m, sizeof(m.mtext), 1, MSG_COPY | IPC_NOWAIT), 1);
	UCHECK(m.mtype == 3 && m.mtext[0] == 'b');
	UCHECK_EQ(u_msgrcv(id, &m, sizeof(m.mtext), 5, MSG_COPY | IPC_NOWAIT), -ENOMSG);
	UCHECK_EQ(u_msgrcv(id, &m, sizeof(m.mtext), 0, MSG_COPY), -EINVAL);

	struct {
		long want_type;
		int flags;
		long got_type;
		char got_tag;
	} rows[] = {
		{ -3, 0, 1, 'e' },          /* lowest type up to 3 */
		{ 2, MSG_EXCEPT, 5, 'a' },  /* first not of type 2 */
		{ -3, 0, 2, 'c' },          /* lowest left is 2: the first of the two */
		{ 2, 0, 2, 'd' },
		{ 0, 0, 3, 'b' },
	};
	for (auto &r : rows) {
		memset(&m, 0, sizeof(m));
		UCHECK_EQ(u_msgrcv(id, &m, sizeof(m.mtext), r.want_type, r.flags | IPC_NOWAIT), 1);
		UCHECK_EQ(m.mtype, r.got_type);
		UCHECK_EQ(m.mtext[0], r.got_tag);
	}
	UCHECK_EQ(u_msgrcv(id, &m, sizeof(m.mtext), 0, IPC_NOWAIT), -ENOMSG);

	struct msqid64_ds ds = {};
	UCHECK_EQ(u_msgctl(id, IPC_STAT, &ds), 0);
	UCHECK_EQ(ds.msg_qnum, 0);
	UCHECK_EQ(ds.msg_lspid, rt_getpid());
	UCHECK_EQ(ds.msg_lrpid, rt_getpid());
	UCHECK_EQ(u_msgctl(id, IPC_RMID, nullptr), 0);
}

UCASE(ipc_msg, truncation_and_limits)
{
	int id = (int)u_msgget(IPC_PRIVATE, 0600);
	UCHECK(id >= 0);
	struct u_msg m = {};
	send_typed(id, 1, 'x', 20);
	UCHECK_EQ(u_msgrcv(id, &m, 10, 0, IPC_NOWAIT), -E2BIG);
	struct msqid64_ds ds = {};
	UCHECK_EQ(u_msgctl(id, IPC_STAT, &ds), 0);
	UCHECK_EQ(ds.msg_qnum, 1);
	UCHECK_EQ(ds.msg_cbytes, 20);
	memset(&m, 0, sizeof(m));
	UCHECK_EQ(u_msgrcv(id, &m, 10, 0, IPC_NOWAIT | MSG_NOERROR), 10);
	UCHECK(m.mtext[9] == 'x' && m.mtext[10] == 0);
	UCHECK_EQ(u_msgctl(id, IPC_STAT, &ds), 0);
	UCHECK_EQ(ds.msg_qnum, 0);
	UCHECK_EQ(ds.msg_cbytes, 0);

	/* The largest message fits exactly, one byte more does not. */
	struct msginfo info = {};
	UCHECK(u_msgctl(0, IPC_INFO, &info) >= 0);
	UCHECK_EQ(info.msgmax, 8192);
	UCHECK_EQ(info.msgmnb, 16384);
	static struct {
		long mtype;
		char mtext[8193];
	} big;
	big.mtype = 1;
	UCHECK_EQ(u_msgsnd(id, &big, 8192, IPC_NOWAIT), 0);
	UCHECK_EQ(u_msgsnd(id, &big, 8193, IPC_NOWAIT), -EINVAL);
	UCHECK_EQ(u_msgrcv(id, &big, 8192, 0, IPC_NOWAIT), 8192);
	UCHECK_EQ(u_msgsnd(id, (void *)16, 1, IPC_NOWAIT), -EFAULT);
	UCHECK_EQ(u_msgctl(id, IPC_RMID, nullptr), 0);
}

UCASE(ipc_msg, full_queue_blocks_and_removal_wakes)
{
	int id = (int)u_msgget(IPC_PRIVATE, 0600);
	UCHECK(id >= 0);
	struct msqid64_ds ds = {};
	UCHECK_EQ(u_msgctl(id, IPC_STAT, &ds), 0);
	ds.msg_qbytes = 100;
	UCHECK_EQ(u_msgctl(id, IPC_SET, &ds), 0);
	send_typed(id, 1, 'a', 60);
	struct u_msg m = {};
	m.mtype = 2;
	UCHECK_EQ(u_msgsnd(id, &m, 60, IPC_NOWAIT), -EAGAIN);

	long pid = rt_fork();
	if (pid == 0)
		rt_exit(u_msgsnd(id, &m, 60, 0) == 0 ? 0 : 1);
	wait_sleeping(pid);
	UCHECK_EQ(u_msgctl(id, IPC_STAT, &ds), 0);
	UCHECK_EQ(ds.msg_qnum, 1);
	UCHECK_EQ(u_msgrcv(id, &m, sizeof(m.mtext), 1, 0), 60);
	UCHECK_EQ(wait_code(pid), 0);
	UCHECK_EQ(u_msgrcv(id, &m, sizeof(m.mtext), 2, IPC_NOWAIT), 60);

	/* A receiver and a sender asleep on a queue that goes away. */
	send_typed(id, 1, 'b', 60);
	long rpid = rt_fork();
	if (rpid == 0)
		rt_exit(u_msgrcv(id, &m, sizeof(m.mtext), 9, 0) == -EIDRM ? 0 : 1);
	long spid = rt_fork();
	if (spid == 0)
		rt_exit(u_msgsnd(id, &m, 60, 0) == -EIDRM ? 0 : 1);
	wait_sleeping(rpid);
	wait_sleeping(spid);
	UCHECK_EQ(u_msgctl(id, IPC_RMID, nullptr), 0);
	UCHECK_EQ(wait_code(rpid), 0);
	UCHECK_EQ(wait_code(spid), 0);
}

UCASE(ipc_msg, waiting_receivers_take_messages_directly)
{
	int id = (int)u_msgget(IPC_PRIVATE, 0600);
	UCHECK(id >= 0);
	/* One receiver waits for type 7, one with a buffer too small for what comes. */
	long want7 = rt_fork();
	if (want7 == 0) {
		struct u_msg m = {};
		rt_exit(u_msgrcv(id, &m, sizeof(m.mtext), 7, 0) == 5 && m.mtype == 7 && m.mtext[0] == 's' ? 0 : 1);
	}
	wait_sleeping(want7);
	long small = rt_fork();
	if (small == 0) {
		struct u_msg m = {};
		rt_exit(u_msgrcv(id, &m, 4, 3, 0) == -E2BIG ? 0 : 1);
	}
	wait_sleeping(small);
	send_typed(id, 3, 'b', 20); /* too big for its receiver: it stays queued */
	send_typed(id, 7, 's', 5);
	UCHECK_EQ(wait_code(want7), 0);
	UCHECK_EQ(wait_code(small), 0);
	struct msqid64_ds ds = {};
	UCHECK_EQ(u_msgctl(id, IPC_STAT, &ds), 0);
	UCHECK_EQ(ds.msg_qnum, 1);
	UCHECK_EQ(ds.msg_lrpid, want7);
	struct u_msg m = {};
	UCHECK_EQ(u_msgrcv(id, &m, sizeof(m.mtext), 0, IPC_NOWAIT), 20);
	UCHECK_EQ(m.mtype, 3);
	UCHECK_EQ(u_msgctl(id, IPC_RMID, nullptr), 0);
}

/* --- shared memory ------------------------------------------------------------------------ */

UCASE(ipc_shm, shared_across_fork)
{
	int id = (int)u_shmget(IPC_PRIVATE, 8192, 0600);
	UCHECK(id >= 0);
	char *p = (char *)u_shmat(id, nullptr, 0);
	UCHECK((long)p > 0);
	memset(p, 'p', 4096);
	struct shmid64_ds ds = {};
	UCHECK_EQ(u_shmctl(id, IPC_STAT, &ds), 0);
	UCHECK_EQ(ds.shm_nattch, 1);
	UCHECK_EQ(ds.shm_segsz, 8192);
	UCHECK_EQ(ds.shm_cpid, rt_getpid());

	long pid = rt_fork();
	if (pid == 0) {
		struct shmid64_ds cds = {};
		if (u_shmctl(id, IPC_STAT, &cds) || cds.shm_nattch != 2 || p[100] != 'p')
			rt_exit(1);
		memset(p + 4096, 'c', 4096);
		/* A second attach of the same segment sees the same memory. */
		char *q = (char *)u_shmat(id, nullptr, SHM_RDONLY);
		if ((long)q <= 0 || q[5000] != 'c' || u_shmdt(q) != 0)
			rt_exit(2);
		rt_exit(0);
	}
	UCHECK_EQ(wait_code(pid), 0);
	UCHECK_EQ(p[8191], 'c');
	UCHECK_EQ(u_shmctl(id, IPC_STAT, &ds), 0);
	UCHECK_EQ(ds.shm_nattch, 1);
	UCHECK_EQ(ds.shm_lpid, pid);

	/* A split attach is detached whole. */
	UCHECK_EQ(rt_syscall(__NR_mprotect, (long)p, 4096, PROT_READ), 0);
	UCHECK_EQ(u_shmctl(id, IPC_STAT, &ds), 0);
	UCHECK_EQ(ds.shm_nattch, 2);
	UCHECK_EQ(u_shmdt(p), 0);
	UCHECK_EQ(u_shmctl(id, IPC_STAT, &ds), 0);
	UCHECK_EQ(ds.shm_nattch, 0);
	UCHECK_EQ(u_shmdt(p), -EINVAL);
	UCHECK_EQ(u_shmctl(id, IPC_RMID, nullptr), 0);
}

UCASE(ipc_shm, removed_while_attached)
{
	int key = case_key(1);
	int id = (int)u_shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
	UCHECK(id >= 0);
	UCHECK_EQ(u_shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600), -EEXIST);
	UCHECK_EQ(u_shmget(key, 8192, 0600), -EINVAL);
	UCHECK_EQ(u_shmget(key, 100, 0600), id);
	char *p = (char *)u_shmat(id, nullptr, 0);
	UCHECK((long)p > 0);
	p[0] = 42;
	UCHECK_EQ(u_shmctl(id, IPC_RMID, nullptr), 0);
	/* Still there for its users, but no longer found by key. */
	struct shmid64_ds ds = {};
	UCHECK_EQ(u_shmctl(id, IPC_STAT, &ds), 0);
	UCHECK(ds.shm_perm.mode & SHM_DEST);
	UCHECK_EQ(ds.shm_perm.key, 0);
	UCHECK_EQ(u_shmget(key, 4096, 0600), -ENOENT);
	UCHECK_EQ(p[0], 42);
	p[1] = 43;
	UCHECK_EQ(u_shmdt(p), 0);
	UCHECK_EQ(u_shmctl(id, IPC_STAT, &ds), -EINVAL);
}

UCASE(ipc_shm, readonly_and_addresses)
{
	int id = (int)u_shmget(IPC_PRIVATE, 4096, 0600);
	UCHECK(id >= 0);
	long pid = rt_fork();
	if (pid == 0) {
		volatile char *r = (volatile char *)u_shmat(id, nullptr, SHM_RDONLY);
		if ((long)r <= 0 || r[0] != 0)
			rt_exit(1);
		r[0] = 1;
		rt_exit(2);
	}
	int status = wait_status(pid);
	UCHECK(rt_wifsignaled(status));
	UCHECK_EQ(rt_wtermsig(status), SIGSEGV);

	/* A free, page-aligned place to ask for. */
	char *area = (char *)rt_syscall(__NR_mmap, 0, 3 * 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UCHECK((long)area > 0);
	UCHECK_EQ(rt_syscall(__NR_munmap, (long)area, 3 * 4096), 0);
	UCHECK_EQ(u_shmat(id, area + 1, 0), -EINVAL);
	UCHECK_EQ(u_shmat(id, (void *)0xfff, SHM_RND | SHM_REMAP), -EINVAL);
	UCHECK_EQ(u_shmat(id, area + 4097, SHM_RND), (long)(area + 4096));
	UCHECK_EQ(u_shmat(id, area + 4096, 0), -EINVAL); /* occupied, no SHM_REMAP */
	UCHECK_EQ(u_shmat(id, area + 4096, SHM_REMAP), (long)(area + 4096));
	UCHECK_EQ(u_shmdt(area + 4096), 0);
	UCHECK_EQ(u_shmdt(area + 4096), -EINVAL); /* the first attach was replaced */
	struct shmid64_ds ds = {};
	UCHECK_EQ(u_shmctl(id, IPC_STAT, &ds), 0);
	UCHECK_EQ(ds.shm_nattch, 0);
	UCHECK_EQ(u_shmget(IPC_PRIVATE, 0, 0600), -EINVAL);
	UCHECK_EQ(u_shmctl(id, IPC_RMID, nullptr), 0);
}

/* --- access checks and namespaces ------------------------------------------------------- */

struct perm_ids {
	int key_sem, key_msg, key_shm;
	int sem, msg, shm;
};

static int unprivileged_user(void *arg)
{
	struct perm_ids *ids = (struct perm_ids *)arg;
	if (u_semget(ids->key_sem, 1, 0600) != -EACCES || u_semget(ids->key_sem, 1, 0) != ids->sem)
		return 1;
	struct sembuf op = { 0, 1, IPC_NOWAIT };
	if (u_semop(ids->sem, &op, 1) != -EACCES)
		return 2;
	struct u_msg m = {};
	m.mtype = 1;
	if (u_msgsnd(ids->msg, &m, 1, IPC_NOWAIT) != -EACCES)
		return 3;
	if (u_msgrcv(ids->msg, &m, 1, 0, IPC_NOWAIT) != -EACCES)
		return 4;
	if (u_shmat(ids->shm, nullptr, 0) != -EACCES)
		return 5;
	if (u_msgctl(ids->msg, IPC_RMID, nullptr) != -EPERM || u_shmctl(ids->shm, IPC_RMID, nullptr) != -EPERM ||
	    u_semctl(ids->sem, 0, IPC_RMID) != -EPERM)
		return 6;
	/* Read access granted to others: statistics and a read-only attach work. */
	struct shmid64_ds ds = {};
	if (u_shmctl(ids->shm, IPC_STAT, &ds) != 0)
		return 7;
	long p = u_shmat(ids->shm, nullptr, SHM_RDONLY);
	if (p <= 0 || u_shmdt((void *)p) != 0)
		return 8;
	if (u_msgget(ids->key_msg, 0400) != -EACCES || u_shmget(ids->key_shm, 4096, 0400) != ids->shm)
		return 9;
	return 0;
}

UCASE(ipc_sem, permissions_for_other_users)
{
	struct perm_ids ids = {};
	ids.key_sem = case_key(2);
	ids.key_msg = case_key(3);
	ids.key_shm = case_key(4);
	ids.sem = (int)u_semget(ids.key_sem, 1, IPC_CREAT | 0600);
	ids.msg = (int)u_msgget(ids.key_msg, IPC_CREAT | 0600);
	ids.shm = (int)u_shmget(ids.key_shm, 4096, IPC_CREAT | 0644);
	UCHECK(ids.sem >= 0 && ids.msg >= 0 && ids.shm >= 0);
	UCHECK_EQ(as_user(unprivileged_user, &ids), 0);
	/* The owner hands the queue over: the new owner may remove it. */
	struct msqid64_ds ds = {};
	UCHECK_EQ(u_msgctl(ids.msg, IPC_STAT, &ds), 0);
	ds.msg_perm.uid = 1000;
	UCHECK_EQ(u_msgctl(ids.msg, IPC_SET, &ds), 0);
	UCHECK_EQ(as_user([](void *a) -> int {
		return u_msgctl(*(int *)a, IPC_RMID, nullptr) == 0 ? 0 : 1;
	}, &ids.msg), 0);
	UCHECK_EQ(u_semctl(ids.sem, 0, IPC_RMID), 0);
	UCHECK_EQ(u_shmctl(ids.shm, IPC_RMID, nullptr), 0);
}

UCASE(ipc_msg, new_namespace_sees_nothing)
{
	int key = case_key(5);
	int id = (int)u_msgget(key, IPC_CREAT | 0600);
	UCHECK(id >= 0);
	int shm = (int)u_shmget(key, 4096, IPC_CREAT | 0600);
	UCHECK(shm >= 0);
	long pid = rt_syscall(__NR_clone, (long)(CLONE_NEWIPC | SIGCHLD), 0, 0, 0, 0);
	if (pid == 0) {
		struct msqid64_ds ds;
		if (u_msgget(key, 0) != -ENOENT || u_msgctl(id, IPC_STAT, &ds) != -EINVAL)
			rt_exit(1);
		if (u_shmget(key, 4096, 0) != -ENOENT || u_semget(key, 1, 0) != -ENOENT)
			rt_exit(2);
		/* Objects made here vanish with the namespace. */
		int own = (int)u_msgget(key, IPC_CREAT | 0600);
		if (own < 0)
			rt_exit(3);
		struct u_msg m = {};
		m.mtype = 1;
		if (u_msgsnd(own, &m, 1, IPC_NOWAIT) != 0)
			rt_exit(4);
		long sp = u_shmat((int)u_shmget(IPC_PRIVATE, 4096, 0600), nullptr, 0);
		rt_exit(sp > 0 ? 0 : 5);
	}
	UCHECK(pid > 0);
	UCHECK_EQ(wait_code(pid), 0);
	UCHECK_EQ(u_msgget(key, 0), id);
	struct msqid64_ds ds = {};
	UCHECK_EQ(u_msgctl(id, IPC_STAT, &ds), 0);
	UCHECK_EQ(ds.msg_qnum, 0);
	UCHECK_EQ(u_msgctl(id, IPC_RMID, nullptr), 0);
	UCHECK_EQ(u_shmctl(shm, IPC_RMID, nullptr), 0);
	UCHECK_EQ(rt_syscall(__NR_clone, (long)(CLONE_NEWIPC | CLONE_SYSVSEM | SIGCHLD), 0, 0, 0, 0), -EINVAL);
}

/* --- POSIX message queues ---------------------------------------------------------------- */

static void mq_name(char *buf, unsigned long len, const char *tag)
{
	rt_snprintf(buf, len, "ipc_mq_%s_%ld", tag, rt_getpid());
}

static void realtime_after(struct u_timespec *ts, long ns)
{
	UCHECK_EQ(rt_syscall(__NR_clock_gettime, 0, (long)ts), 0);
	ts->tv_nsec += ns;
	while (ts->tv_nsec >= 1000000000) {
		ts->tv_nsec -= 1000000000;
		ts->tv_sec++;
	}
}

UCASE(ipc_mq, priorities_nonblock_and_timeouts)
{
	char name[64];
	mq_name(name, sizeof(name), "prio");
	struct mq_attr attr = {};
	attr.mq_maxmsg = 4;
	attr.mq_msgsize = 64;
	int q = (int)u_mq_open(name, O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
	UCHECK(q >= 0);
	UCHECK_EQ(u_mq_open(name, O_RDWR | O_CREAT | O_EXCL, 0600, &attr), -EEXIST);
	int nb = (int)u_mq_open(name, O_RDWR | O_NONBLOCK);
	UCHECK(nb >= 0);

	char buf[64];
	unsigned int prio = 0;
	UCHECK_EQ(u_mq_receive(nb, buf, sizeof(buf), &prio), -EAGAIN);
	UCHECK_EQ(u_mq_receive(q, buf, 10, &prio), -EMSGSIZE);
	UCHECK_EQ(u_mq_send(q, "x", 1, 32768), -EINVAL);
	UCHECK_EQ(u_mq_send(q, buf, 65, 0), -EMSGSIZE);

	const unsigned int prios[] = { 1, 5, 5, 3 };
	const char *texts[] = { "one", "five-a", "five-b", "three" };
	for (int i = 0; i < 4; i++)
		UCHECK_EQ(u_mq_send(q, texts[i], strlen(texts[i]), prios[i]), 0);
	UCHECK_EQ(u_mq_send(nb, "full", 4, 0), -EAGAIN);
	struct u_timespec past = { 1, 0 };
	UCHECK_EQ(u_mq_send(q, "full", 4, 0, &past), -ETIMEDOUT);

	struct mq_attr got = {};
	UCHECK_EQ(u_mq_getsetattr(nb, nullptr, &got), 0);
	UCHECK_EQ(got.mq_curmsgs, 4);
	UCHECK_EQ(got.mq_maxmsg, 4);
	UCHECK_EQ(got.mq_msgsize, 64);
	UCHECK_EQ(got.mq_flags, O_NONBLOCK);

	const int order[] = { 1, 2, 3, 0 };
	for (int i : order) {
		memset(buf, 0, sizeof(buf));
		UCHECK_EQ(u_mq_receive(q, buf, sizeof(buf), &prio), (long)strlen(texts[i]));
		UCHECK_EQ(prio, prios[i]);
		UCHECK(!strcmp(buf, texts[i]));
	}

	/* A deadline on an empty queue, then the descriptor made non-blocking. */
	struct u_timespec soon;
	realtime_after(&soon, 20 * 1000 * 1000);
	UCHECK_EQ(u_mq_receive(q, buf, sizeof(buf), &prio, &soon), -ETIMEDOUT);
	struct u_timespec bad = { 0, 1000000000 };
	UCHECK_EQ(u_mq_receive(q, buf, sizeof(buf), &prio, &bad), -EINVAL);
	struct mq_attr set = {};
	set.mq_flags = O_NONBLOCK;
	set.mq_maxmsg = 99; /* ignored */
	UCHECK_EQ(u_mq_getsetattr(q, &set, nullptr), 0);
	UCHECK_EQ(u_mq_receive(q, buf, sizeof(buf), &prio), -EAGAIN);
	UCHECK_EQ(u_mq_getsetattr(q, nullptr, &got), 0);
	UCHECK_EQ(got.mq_maxmsg, 4);
	set.mq_flags = 1;
	UCHECK_EQ(u_mq_getsetattr(q, &set, nullptr), -EINVAL);

	/* Descriptor access modes are enforced. */
	int ro = (int)u_mq_open(name, O_RDONLY);
	UCHECK(ro >= 0);
	UCHECK_EQ(u_mq_send(ro, "x", 1, 0), -EBADF);
	UCHECK_EQ(u_mq_open(name, O_WRONLY | O_RDWR), -EINVAL);

	UCHECK_EQ(u_mq_unlink(name), 0);
	UCHECK_EQ(u_mq_unlink(name), -ENOENT);
	UCHECK_EQ(u_mq_open(name, O_RDWR), -ENOENT);
	/* The open descriptors keep the queue itself. */
	UCHECK_EQ(u_mq_send(q, "late", 4, 0), 0);
	UCHECK_EQ(u_mq_receive(ro, buf, sizeof(buf), &prio), 4);
	rt_close(q);
	rt_close(nb);
	rt_close(ro);
	UCHECK_EQ(u_mq_send(1, "x", 1, 0), -EBADF);
}

struct u_sigevent {
	unsigned long value;
	int signo;
	int notify;
	char pad[48];
};
struct u_siginfo {
	int signo, err, code, pad;
	int pid;
	unsigned int uid;
	unsigned long value;
	char rest[96];
};

UCASE(ipc_mq, notify_by_signal_and_direct_handover)
{
	char name[64];
	mq_name(name, sizeof(name), "notify");
	int q = (int)u_mq_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
	UCHECK(q >= 0);
	unsigned long mask = 1UL << (SIGUSR1 - 1);
	UCHECK_EQ(rt_syscall(__NR_rt_sigprocmask, 0 /* SIG_BLOCK */, (long)&mask, 0, 8), 0);

	struct u_sigevent sev = {};
	sev.notify = SIGEV_SIGNAL;
	sev.signo = SIGUSR1;
	sev.value = 1234;
	UCHECK_EQ(u_mq_notify(q, &sev), 0);
	UCHECK_EQ(u_mq_notify(q, &sev), -EBUSY);
	struct u_sigevent badsev = {};
	badsev.notify = 7;
	UCHECK_EQ(u_mq_notify(q, &badsev), -EINVAL);

	/* A receiver already waiting takes the message: nothing to notify. */
	long pid = rt_fork();
	if (pid == 0) {
		char b[8192];
		unsigned int p;
		rt_exit(u_mq_receive(q, b, sizeof(b), &p) == 2 && p == 7 ? 0 : 1);
	}
	wait_sleeping(pid);
	UCHECK_EQ(u_mq_send(q, "hi", 2, 7), 0);
	UCHECK_EQ(wait_code(pid), 0);
	unsigned long pending = 0;
	UCHECK_EQ(rt_syscall(__NR_rt_sigpending, (long)&pending, 8), 0);
	UCHECK_EQ(pending & mask, 0);

	/* A message into the empty queue fires the registration once. */
	UCHECK_EQ(u_mq_send(q, "a", 1, 0), 0);
	struct u_siginfo si = {};
	struct u_timespec zero = { 0, 0 };
	UCHECK_EQ(rt_syscall(__NR_rt_sigtimedwait, (long)&mask, (long)&si, (long)&zero, 8), SIGUSR1);
	UCHECK_EQ(si.code, SI_MESGQ);
	UCHECK_EQ(si.value, 1234);
	UCHECK_EQ(si.pid, rt_getpid());
	UCHECK_EQ(u_mq_send(q, "b", 1, 0), 0);
	UCHECK_EQ(rt_syscall(__NR_rt_sigtimedwait, (long)&mask, (long)&si, (long)&zero, 8), -EAGAIN);

	/* The owner can register again and withdraw; a child's close leaves it in place. */
	UCHECK_EQ(u_mq_notify(q, &sev), 0);
	pid = rt_fork();
	if (pid == 0) {
		rt_close(q);
		rt_exit(0);
	}
	UCHECK_EQ(wait_code(pid), 0);
	UCHECK_EQ(u_mq_notify(q, &sev), -EBUSY);
	UCHECK_EQ(u_mq_notify(q, nullptr), 0);
	UCHECK_EQ(u_mq_notify(q, &sev), 0);
	UCHECK_EQ(u_mq_notify(q, nullptr), 0);

	/* The queue file of a mounted instance shows the state. */
	char dir[64], path[128], line[128];
	rt_snprintf(dir, sizeof(dir), "/ipc_mq_mnt_%ld", rt_getpid());
	UCHECK_EQ(rt_syscall(__NR_mkdir, (long)dir, 0700), 0);
	UCHECK_EQ(rt_syscall(__NR_mount, (long)"mqueue", (long)dir, (long)"mqueue", 0, 0), 0);
	rt_snprintf(path, sizeof(path), "%s/%s", dir, name);
	long fd = rt_open(path, O_RDONLY);
	UCHECK(fd >= 0);
	long n = rt_read((int)fd, line, sizeof(line) - 1);
	UCHECK(n > 0);
	line[n] = 0;
	UCHECK(!strcmp(line, "QSIZE:2          NOTIFY:0     SIGNO:0     NOTIFY_PID:0     \n"));
	rt_close((int)fd);
	UCHECK_EQ(rt_syscall(__NR_umount2, (long)dir, 0), 0);
	UCHECK_EQ(rt_syscall(__NR_rmdir, (long)dir), 0);
	rt_close(q);
	UCHECK_EQ(u_mq_unlink(name), 0);
}

static int mq_other_user(void *arg)
{
	const char *name = (const char *)arg;
	if (u_mq_open(name, O_RDONLY) != -EACCES || u_mq_open(name, O_WRONLY) != -EACCES)
		return 1;
	/* The queue directory is sticky: only the owner removes a queue. */
	if (u_mq_unlink(name) != -EPERM)
		return 2;
	return 0;
}

UCASE(ipc_mq, permissions_and_namespaces)
{
	char name[64];
	mq_name(name, sizeof(name), "perm");
	int q = (int)u_mq_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
	UCHECK(q >= 0);
	UCHECK_EQ(as_user(mq_other_user, name), 0);
	long pid = rt_syscall(__NR_clone, (long)(CLONE_NEWIPC | SIGCHLD), 0, 0, 0, 0);
	if (pid == 0) {
		if (u_mq_open(name, O_RDWR) != -ENOENT)
			rt_exit(1);
		int own = (int)u_mq_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
		rt_exit(own >= 0 && u_mq_send(own, "n", 1, 0) == 0 ? 0 : 2);
	}
	UCHECK(pid > 0);
	UCHECK_EQ(wait_code(pid), 0);
	struct mq_attr got = {};
	UCHECK_EQ(u_mq_getsetattr(q, nullptr, &got), 0);
	UCHECK_EQ(got.mq_curmsgs, 0);
	UCHECK_EQ(u_mq_unlink(name), 0);
	rt_close(q);
}

/* --- limits and the /proc view of a namespace ------------------------------------------- */

static int sysctl_and_proc_in_new_namespace()
{
	char buf[512];
	if (procfs_mount())
		return 1;
	/* A fresh namespace lists no queues and starts from the default limits. */
	static const char msg_header[] =
		"       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime      ctime\n";
	if (procfs_read("/proc/sysvipc/msg", buf, sizeof(buf)) != (long)strlen(msg_header) || strcmp(buf, msg_header))
		return 2;
	if (procfs_read("/proc/sys/kernel/msgmnb", buf, sizeof(buf)) <= 0 || strcmp(buf, "16384\n"))
		return 3;

	/* A requested identifier is used once, then the allocator goes back to its own. */
	if (procfs_write("/proc/sys/kernel/msg_next_id", "12345") <= 0)
		return 4;
	if (procfs_write("/proc/sys/kernel/msgmnb", "100") <= 0)
		return 5;
	if (u_msgget(IPC_PRIVATE, 0600) != 12345)
		return 6;
	if (procfs_read("/proc/sys/kernel/msg_next_id", buf, sizeof(buf)) <= 0 || strcmp(buf, "-1\n"))
		return 7;
	struct msqid64_ds ds = {};
	if (u_msgctl(12345, IPC_STAT, &ds) || ds.msg_qbytes != 100)
		return 8;
	if (procfs_read("/proc/sysvipc/msg", buf, sizeof(buf)) <= 0 ||
	    !procfs_field(buf, "         0      12345   600           0          0     0     0     0     0     0     0"))
		return 9;
	/* Out of range for the queue limits, and a semmni beyond the index capacity. */
	if (procfs_write("/proc/sys/kernel/msgmni", "40000") != -EINVAL)
		return 10;
	if (procfs_write("/proc/sys/kernel/sem", "250 32000 32 40000") != -ERANGE)
		return 11;
	if (procfs_read("/proc/sys/kernel/sem", buf, sizeof(buf)) <= 0 || strcmp(buf, "250\t32000\t32\t32000\n"))
		return 12;
	int shm = (int)u_shmget(IPC_PRIVATE, 5000, 0640);
	if (shm < 0 || procfs_read("/proc/sysvipc/shm", buf, sizeof(buf)) <= 0)
		return 13;
	char want[64];
	rt_snprintf(want, sizeof(want), "         0 %10d   640                  5000", shm);
	if (!procfs_field(buf, want))
		return 14;
	if (procfs_read("/proc/sys/fs/mqueue/msg_max", buf, sizeof(buf)) <= 0 || strcmp(buf, "10\n"))
		return 15;
	if (procfs_write("/proc/sys/fs/mqueue/msgsize_max", "64") != -EINVAL)
		return 16;
	return 0;
}

UCASE(ipc_msg, limits_and_proc_files_per_namespace)
{
	UCHECK_EQ(procfs_mount(), 0);
	char before[64];
	UCHECK(procfs_read("/proc/sys/kernel/msgmnb", before, sizeof(before)) > 0);
	long pid = rt_syscall(__NR_clone, (long)(CLONE_NEWIPC | SIGCHLD), 0, 0, 0, 0);
	if (pid == 0)
		rt_exit(sysctl_and_proc_in_new_namespace());
	UCHECK(pid > 0);
	UCHECK_EQ(wait_code(pid), 0);
	/* The parent's namespace kept its own value. */
	char after[64];
	UCHECK(procfs_read("/proc/sys/kernel/msgmnb", after, sizeof(after)) > 0);
	UCHECK(!strcmp(before, after));
}

/* --- the 32-bit entries ------------------------------------------------------------------- */

static long sys32(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
	long ret;
	asm volatile("int $0x80" : "=a"(ret) : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e) : "memory");
	return (int)ret;
}

enum : long { NR32_IPC = 117, NR32_SEMCTL = 394, NR32_SHMCTL = 396, NR32_MSGSND = 400, NR32_MSGCTL = 402 };

/* 32-bit programs pass addresses below 4 GiB: static storage of this program qualifies. */
static struct {
	int mtype;
	char mtext[16];
} msg32;
static struct {
	unsigned int msgp;
	int msgtyp;
} kludge32;
static unsigned char ds32[128];
static unsigned int semarg32;

UCASE(ipc_msg, compat_entries_and_multiplexer)
{
	int id = (int)sys32(NR32_IPC, 13 /* msgget */, IPC_PRIVATE, 0600);
	UCHECK(id >= 0);
	msg32.mtype = 3;
	memcpy(msg32.mtext, "abcdef", 6);
	UCHECK_EQ(sys32(NR32_MSGSND, id, (long)&msg32, 6, IPC_NOWAIT), 0);
	/* The native call sees the same queue. */
	struct msqid64_ds ds = {};
	UCHECK_EQ(u_msgctl(id, IPC_STAT, &ds), 0);
	UCHECK_EQ(ds.msg_qnum, 1);
	UCHECK_EQ(ds.msg_cbytes, 6);
	/* The 64-bit-ready 32-bit layout: qnum at 64, cbytes at 60, mode at 20. */
	memset(ds32, 0xff, sizeof(ds32));
	UCHECK_EQ(sys32(NR32_MSGCTL, id, IPC_STAT, (long)ds32), 0);
	unsigned int v;
	memcpy(&v, ds32 + 64, 4);
	UCHECK_EQ(v, 1);
	memcpy(&v, ds32 + 60, 4);
	UCHECK_EQ(v, 6);
	UCHECK_EQ(ds32[20] | (ds32[21] << 8), 0600);
	UCHECK_EQ(ds32[87], 0); /* unused fields are written 0 */
	/* The old layout through the multiplexer: 16-bit qnum at 46. */
	memset(ds32, 0xff, sizeof(ds32));
	UCHECK_EQ(sys32(NR32_IPC, 14 /* msgctl */, id, IPC_STAT, 0, (long)ds32), 0);
	UCHECK_EQ(ds32[46] | (ds32[47] << 8), 1);
	/* Version 0 receive reads its buffer and type from the kludge. */
	memset(&msg32, 0, sizeof(msg32));
	kludge32.msgp = (unsigned int)(unsigned long)&msg32;
	kludge32.msgtyp = 3;
	UCHECK_EQ(sys32(NR32_IPC, 12 /* msgrcv */, id, sizeof(msg32.mtext), IPC_NOWAIT, (long)&kludge32), 6);
	UCHECK_EQ(msg32.mtype, 3);
	UCHECK(!memcmp(msg32.mtext, "abcdef", 6));
	UCHECK_EQ(sys32(NR32_IPC, 12, id, sizeof(msg32.mtext), IPC_NOWAIT, 0), -EINVAL);
	UCHECK_EQ(sys32(NR32_IPC, 99), -ENOSYS);
	UCHECK_EQ(sys32(NR32_MSGCTL, id, IPC_RMID, 0), 0);

	/* Semaphores: SETVAL through the old semctl of the multiplexer, GETVAL through 394. */
	int sem = (int)sys32(NR32_IPC, 2 /* semget */, IPC_PRIVATE, 1, 0600);
	UCHECK(sem >= 0);
	semarg32 = 9;
	UCHECK_EQ(sys32(NR32_IPC, 3 /* semctl */, sem, 0, SETVAL, (long)&semarg32), 0);
	UCHECK_EQ(sys32(NR32_SEMCTL, sem, 0, GETVAL, 0), 9);
	UCHECK_EQ(sys32(NR32_SEMCTL, sem, 0, IPC_RMID, 0), 0);

	/* Shared memory: the old status layout carries the size at 16 and nattch at 36. */
	int shm = (int)sys32(NR32_IPC, 23 /* shmget */, IPC_PRIVATE, 8192, 0600);
	UCHECK(shm >= 0);
	memset(ds32, 0xff, sizeof(ds32));
	UCHECK_EQ(sys32(NR32_IPC, 24 /* shmctl */, shm, IPC_STAT, 0, (long)ds32), 0);
	memcpy(&v, ds32 + 16, 4);
	UCHECK_EQ(v, 8192);
	UCHECK_EQ(ds32[36] | (ds32[37] << 8), 0);
	UCHECK_EQ(sys32(NR32_SHMCTL, shm, IPC_RMID, 0), 0);
}

static char mq32_name[32];
static int mq32_attr[8];
static char mq32_buf[64];
static unsigned int mq32_prio;

UCASE(ipc_mq, compat_entries)
{
	rt_snprintf(mq32_name, sizeof(mq32_name), "ipc_mq32_%ld", rt_getpid());
	mq32_attr[1] = 2;  /* mq_maxmsg */
	mq32_attr[2] = 32; /* mq_msgsize */
	int q = (int)sys32(277, (long)mq32_name, O_RDWR | O_CREAT | O_EXCL, 0600, (long)mq32_attr);
	UCHECK(q >= 0);
	UCHECK_EQ(sys32(279, q, (long)"thirty-two", 10, 4, 0), 0);
	memset(mq32_attr, 0xff, sizeof(mq32_attr));
	UCHECK_EQ(sys32(282, q, 0, (long)mq32_attr), 0);
	UCHECK(mq32_attr[0] == 0 && mq32_attr[1] == 2 && mq32_attr[2] == 32 && mq32_attr[3] == 1);
	UCHECK_EQ(mq32_attr[4], 0);
	UCHECK_EQ(sys32(280, q, (long)mq32_buf, sizeof(mq32_buf), (long)&mq32_prio, 0), 10);
	UCHECK_EQ(mq32_prio, 4);
	UCHECK(!memcmp(mq32_buf, "thirty-two", 10));
	rt_close(q);
	UCHECK_EQ(sys32(278, (long)mq32_name), 0);
}
