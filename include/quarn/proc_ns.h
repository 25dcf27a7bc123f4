/*
 * Namespace files: every namespace kind offers one operations record through which its
 * /proc/<pid>/ns/<name> link, its nsfs file and setns reach it.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/ns_common.h>

struct task_struct;
struct nsproxy;
struct user_namespace;
struct path;
struct file;
struct inode;

struct proc_ns_operations {
	const char *name;
	const char *real_ns_name;
	int type;
	struct ns_common *(*get)(struct task_struct *task);
	void (*put)(struct ns_common *ns);
	int (*install)(struct nsproxy *nsproxy, struct ns_common *ns);
	struct user_namespace *(*owner)(struct ns_common *ns);
	struct ns_common *(*get_parent)(struct ns_common *ns);
};

extern const struct proc_ns_operations netns_operations;
extern const struct proc_ns_operations utsns_operations;
extern const struct proc_ns_operations ipcns_operations;
extern const struct proc_ns_operations pidns_operations;
extern const struct proc_ns_operations pidns_for_children_operations;
extern const struct proc_ns_operations userns_operations;
extern const struct proc_ns_operations mntns_operations;
extern const struct proc_ns_operations cgroupns_operations;

/* nsfs: the one dentry and inode of a namespace, named "<kind>:[<inum>]". */
typedef struct ns_common *ns_get_path_helper_t(void *data);
void *ns_get_path_cb(struct path *path, ns_get_path_helper_t ns_get_cb, void *private_data);
void *ns_get_path(struct path *path, struct task_struct *task, const struct proc_ns_operations *ns_ops);
int open_related_ns(struct ns_common *ns, struct ns_common *(*get_ns)(struct ns_common *ns));
int ns_get_name(char *buf, size_t size, struct task_struct *task, const struct proc_ns_operations *ns_ops);
struct file *proc_ns_fget(int fd);
struct ns_common *get_proc_ns(struct inode *inode);
/* The owning user namespace of any namespace, counted, if the caller may see it. */
struct ns_common *ns_get_owner(struct ns_common *ns);
