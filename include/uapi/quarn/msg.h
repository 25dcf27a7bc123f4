/* System V message queues: flags, commands and user layouts. */
#pragma once
#include <quarn/ipc.h>

#define MSG_STAT     11
#define MSG_INFO     12
#define MSG_STAT_ANY 13

#define MSG_NOERROR 010000
#define MSG_EXCEPT  020000
#define MSG_COPY    040000

#define MSGMNI 32000
#define MSGMAX 8192
#define MSGMNB 16384
#define MSGPOOL 512000
#define MSGTQL MSGMNB
#define MSGMAP MSGMNB
#define MSGSSZ 16
#define MSGSEG 0xffff

struct msgbuf {
	long mtype;
	char mtext[1];
};

struct msqid64_ds {
	struct ipc64_perm msg_perm;
	long long msg_stime;
	long long msg_rtime;
	long long msg_ctime;
	unsigned long long msg_cbytes;
	unsigned long long msg_qnum;
	unsigned long long msg_qbytes;
	int msg_lspid;
	int msg_lrpid;
	unsigned long long __unused4;
	unsigned long long __unused5;
};

struct msginfo {
	int msgpool;
	int msgmap;
	int msgmax;
	int msgmnb;
	int msgmni;
	int msgssz;
	int msgtql;
	unsigned short msgseg;
};
