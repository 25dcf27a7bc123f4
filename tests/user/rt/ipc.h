/* System V IPC and POSIX message-queue calls for the ipc cases. */
#pragma once
#include "rt.h"
#include <quarn/ipc.h>
#include <quarn/sem.h>
#include <quarn/msg.h>
#include <quarn/shm.h>
#include <quarn/mqueue.h>

static inline long u_semget(int key, int nsems, int flg) { return rt_syscall(__NR_semget, key, nsems, flg); }
static inline long u_semop(int id, struct sembuf *sops, unsigned int n)
{
	return rt_syscall(__NR_semop, id, (long)sops, n);
}
struct u_timespec {
	long tv_sec;
	long tv_nsec;
};
static inline long u_semtimedop(int id, struct sembuf *sops, unsigned int n, const struct u_timespec *ts)
{
	return rt_syscall(__NR_semtimedop, id, (long)sops, n, (long)ts);
}
static inline long u_semctl(int id, int num, int cmd, long arg = 0)
{
	return rt_syscall(__NR_semctl, id, num, cmd, arg);
}
static inline long u_msgget(int key, int flg) { return rt_syscall(__NR_msgget, key, flg); }
static inline long u_msgsnd(int id, const void *msg, unsigned long sz, int flg)
{
	return rt_syscall(__NR_msgsnd, id, (long)msg, (long)sz, flg);
}
static inline long u_msgrcv(int id, void *msg, unsigned long sz, long type, int flg)
{
	return rt_syscall(__NR_msgrcv, id, (long)msg, (long)sz, type, flg);
}
static inline long u_msgctl(int id, int cmd, void *buf) { return rt_syscall(__NR_msgctl, id, cmd, (long)buf); }
static inline long u_shmget(int key, unsigned long size, int flg) { return rt_syscall(__NR_shmget, key, (long)size, flg); }
static inline long u_shmat(int id, const void *addr, int flg) { return rt_syscall(__NR_shmat, id, (long)addr, flg); }
static inline long u_shmdt(const void *addr) { return rt_syscall(__NR_shmdt, (long)addr); }
static inline long u_shmctl(int id, int cmd, void *buf) { return rt_syscall(__NR_shmctl, id, cmd, (long)buf); }

static inline long u_mq_open(const char *name, int oflag, int mode = 0600, struct mq_attr *attr = nullptr)
{
	return rt_syscall(__NR_mq_open, (long)name, oflag, mode, (long)attr);
}
static inline long u_mq_unlink(const char *name) { return rt_syscall(__NR_mq_unlink, (long)name); }
static inline long u_mq_send(int mqd, const void *msg, unsigned long len, unsigned int prio,
			     const struct u_timespec *ts = nullptr)
{
	return rt_syscall(__NR_mq_timedsend, mqd, (long)msg, (long)len, prio, (long)ts);
}
static inline long u_mq_receive(int mqd, void *msg, unsigned long len, unsigned int *prio,
				const struct u_timespec *ts = nullptr)
{
	return rt_syscall(__NR_mq_timedreceive, mqd, (long)msg, (long)len, (long)prio, (long)ts);
}
static inline long u_mq_notify(int mqd, const void *sev) { return rt_syscall(__NR_mq_notify, mqd, (long)sev); }
static inline long u_mq_getsetattr(int mqd, const struct mq_attr *in, struct mq_attr *out)
{
	return rt_syscall(__NR_mq_getsetattr, mqd, (long)in, (long)out);
}
