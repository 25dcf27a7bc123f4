/* The identity every namespace object carries: its namespace-file inode and its kind's operations. */
#pragma once
#include <quarn/types.h>
#include <quarn/atomic.h>

struct proc_ns_operations;

struct ns_common {
	atomic_long_t stashed;
	const struct proc_ns_operations *ops;
	unsigned int inum;
};

/* Fixed namespace-file inode numbers of the initial namespaces. */
#define PROC_IPC_INIT_INO  0xEFFFFFFFU
#define PROC_UTS_INIT_INO  0xEFFFFFFEU
#define PROC_USER_INIT_INO 0xEFFFFFFDU
#define PROC_PID_INIT_INO  0xEFFFFFFCU
#define PROC_CGROUP_INIT_INO 0xEFFFFFFBU

int ns_alloc_inum(struct ns_common *ns);
void ns_free_inum(struct ns_common *ns);
