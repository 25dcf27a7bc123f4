/* POSIX message queues: attributes and notification, shared by the kernel and user programs. */
#pragma once

struct mq_attr {
	long long mq_flags;
	long long mq_maxmsg;
	long long mq_msgsize;
	long long mq_curmsgs;
	long long __reserved[4];
};

#define MQ_PRIO_MAX  32768
#define MQ_BYTES_MAX 819200

/* Notification kinds and the signal code of a queue notification. */
#define SIGEV_SIGNAL 0
#define SIGEV_NONE   1
#define SIGEV_THREAD 2
#define SI_MESGQ     (-3)

#define NOTIFY_COOKIE_LEN 32
