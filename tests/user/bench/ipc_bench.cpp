/*
 * System V and POSIX IPC costs within one process: a semaphore up and down, a message sent and
 * received, and a POSIX queue message sent and received.
 */
#include "ubench.h"
#include "../rt/ipc.h"

UBENCH(ipc, semop_up_down, 1000)
{
	int id = (int)u_semget(IPC_PRIVATE, 1, 0600);
	if (id < 0)
		return ubench_fail(b, "semget");
	struct sembuf ops[2] = { { 0, 1, 0 }, { 0, -1, 0 } };
	bool ok = true;
	ubench_start(b);
	UBENCH_LOOP(b)
	{
		ok &= u_semop(id, &ops[0], 1) == 0;
		ok &= u_semop(id, &ops[1], 1) == 0;
	}
	ubench_stop(b);
	u_semctl(id, 0, IPC_RMID);
	if (!ok)
		ubench_fail(b, "semop");
}

UBENCH(ipc, msg_send_receive_64, 1000)
{
	int id = (int)u_msgget(IPC_PRIVATE, 0600);
	if (id < 0)
		return ubench_fail(b, "msgget");
	static struct {
		long mtype;
		char mtext[64];
	} m;
	m.mtype = 1;
	bool ok = true;
	ubench_start(b);
	UBENCH_LOOP(b)
	{
		ok &= u_msgsnd(id, &m, sizeof(m.mtext), IPC_NOWAIT) == 0;
		ok &= u_msgrcv(id, &m, sizeof(m.mtext), 0, IPC_NOWAIT) == (long)sizeof(m.mtext);
	}
	ubench_stop(b);
	b->bytes = 2 * sizeof(m.mtext);
	u_msgctl(id, IPC_RMID, nullptr);
	if (!ok)
		ubench_fail(b, "msgsnd/msgrcv");
}

UBENCH(ipc, mq_send_receive_64, 1000)
{
	char name[64];
	rt_snprintf(name, sizeof(name), "ubench_mq_%ld", rt_getpid());
	int q = (int)u_mq_open(name, O_RDWR | O_CREAT, 0600);
	if (q < 0)
		return ubench_fail(b, "mq_open");
	static char buf[8192];
	unsigned int prio;
	bool ok = true;
	ubench_start(b);
	UBENCH_LOOP(b)
	{
		ok &= u_mq_send(q, buf, 64, 1) == 0;
		ok &= u_mq_receive(q, buf, sizeof(buf), &prio) == 64;
	}
	ubench_stop(b);
	b->bytes = 128;
	rt_close(q);
	u_mq_unlink(name);
	if (!ok)
		ubench_fail(b, "mq_send/mq_receive");
}
