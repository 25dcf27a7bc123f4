/* An IPC namespace: the System V objects of three kinds, their limits and the POSIX queues. */
#pragma once
#include <quarn/ipc.h>
#include <quarn/atomic.h>
#include <quarn/ns_common.h>

struct user_namespace;
struct vfsmount;
struct ctl_table_header;

struct ipc_namespace {
	refcount_t count;
	struct ipc_ids ids[3];
	int sem_ctls[4];
	int used_sems;
	unsigned int msg_ctlmax;
	unsigned int msg_ctlmnb;
	unsigned int msg_ctlmni;
	atomic_t msg_bytes;
	atomic_t msg_hdrs;
	size_t shm_ctlmax;
	size_t shm_ctlall;
	unsigned long shm_tot;
	int shm_ctlmni;
	int shm_rmid_forced;
	struct vfsmount *mq_mnt;
	unsigned int mq_queues_count;
	unsigned int mq_queues_max;
	unsigned int mq_msg_max;
	unsigned int mq_msgsize_max;
	unsigned int mq_msg_default;
	unsigned int mq_msgsize_default;
	struct user_namespace *user_ns;
	struct ns_common ns;
};

#define IPC_SEM_IDS 0
#define IPC_MSG_IDS 1
#define IPC_SHM_IDS 2

extern struct ipc_namespace init_ipc_ns;

struct ipc_namespace *copy_ipcs(unsigned long flags, struct user_namespace *user_ns,
				struct ipc_namespace *ns);
void put_ipc_ns(struct ipc_namespace *ns);
static inline struct ipc_namespace *get_ipc_ns(struct ipc_namespace *ns)
{
	if (ns)
		refcount_inc(&ns->count);
	return ns;
}
struct ipc_namespace *get_ipc_ns_exported(struct ipc_namespace *ns);
struct ipc_namespace *show_init_ipc_ns(void);
/* The caller's namespace. */
struct ipc_namespace *current_ipc_ns(void);

void sem_init_ns(struct ipc_namespace *ns);
void sem_exit_ns(struct ipc_namespace *ns);
void msg_init_ns(struct ipc_namespace *ns);
void msg_exit_ns(struct ipc_namespace *ns);
void shm_init_ns(struct ipc_namespace *ns);
void shm_exit_ns(struct ipc_namespace *ns);
int mq_init_ns(struct ipc_namespace *ns);
void mq_put_mnt(struct ipc_namespace *ns);
void mq_clear_sbinfo(struct ipc_namespace *ns);
struct ctl_table_header *mq_register_sysctl_table(void);
void shm_destroy_orphaned(struct ipc_namespace *ns);
