/*
 * A task's set of namespaces (other than its user namespace, which its credentials carry and
 * its PID namespace, which its pid carries). Shared by tasks until one of them changes a kind;
 * `pid_ns_for_children` is where the task's future children get their numbers.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/atomic.h>

struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct pid_namespace;
struct net;
struct cgroup_namespace;
struct task_struct;
struct user_namespace;
struct fs_struct;
struct cred;

struct nsproxy {
	atomic_t count;
	struct uts_namespace *uts_ns;
	struct ipc_namespace *ipc_ns;
	struct mnt_namespace *mnt_ns;
	struct pid_namespace *pid_ns_for_children;
	struct net *net_ns;
	struct cgroup_namespace *cgroup_ns;
};

extern struct nsproxy init_nsproxy;

#define CLONE_NS_FLAGS_ALL                                                                  \
	(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET |            \
	 CLONE_NEWCGROUP)

[[nodiscard]] int copy_namespaces(unsigned long flags, struct task_struct *tsk);
void exit_task_namespaces(struct task_struct *tsk);
void switch_task_namespaces(struct task_struct *tsk, struct nsproxy *new_ns);
void free_nsproxy(struct nsproxy *ns);
[[nodiscard]] int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp,
					     struct cred *new_cred, struct fs_struct *new_fs);
static inline void get_nsproxy(struct nsproxy *ns) { atomic_inc(&ns->count); }
static inline void put_nsproxy(struct nsproxy *ns)
{
	if (atomic_dec_and_test(&ns->count))
		free_nsproxy(ns);
}
