/* User-mode helpers: starting user programs from the kernel, and disabling that around suspend. */
#pragma once
#include <quarn/types.h>
#include <quarn/gfp.h>
#include <quarn/list.h>
#include <quarn/workqueue.h>

/* How far helpers are disabled: not, while tasks freeze, or fully. */
enum umh_disable_depth : int {
	UMH_ENABLED = 0,
	UMH_FREEZING,
	UMH_DISABLED,
};

void usermodehelper_disable(void);
int __usermodehelper_disable(enum umh_disable_depth depth);
void __usermodehelper_set_disable_depth(enum umh_disable_depth depth);
/* Holding helpers enabled across a use: 0 or -EAGAIN/-EBUSY; the wait returns the time left. */
int usermodehelper_read_trylock(void);
long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock(void);

/* Starting a user program from the kernel. */
#define UMH_NO_WAIT 0
#define UMH_WAIT_EXEC 1
#define UMH_WAIT_PROC 2
#define UMH_KILLABLE 4

struct cred;
struct file;
struct completion;
struct task_struct;
struct ctl_table;
/*
 * One request to run a user program. `complete` is the hand-over between the caller and the
 * helper side: whichever exchanges it with null second owns (and frees) the record.
 */
struct subprocess_info {
	struct work_struct work;
	struct completion *complete;
	const char *path;
	char **argv;
	char **envp;
	struct file *file;
	int wait;
	int retval;
	pid_t pid;
	int (*init)(struct subprocess_info *info, struct cred *new_cred);
	void (*cleanup)(struct subprocess_info *info);
	void *data;
};

struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
						  int (*init)(struct subprocess_info *info, struct cred *new_cred),
						  void (*cleanup)(struct subprocess_info *info), void *data);
int call_usermodehelper_exec(struct subprocess_info *info, int wait);
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);

/* A helper run from an executable image held in kernel memory, with pipes to and from it. */
struct umh_info {
	const char *cmdline;
	struct file *pipe_to_umh;
	struct file *pipe_from_umh;
	struct list_head list;
	void (*cleanup)(struct umh_info *info);
	pid_t pid;
};
struct subprocess_info *call_usermodehelper_setup_file(struct file *file,
						       int (*init)(struct subprocess_info *info, struct cred *new_cred),
						       void (*cleanup)(struct subprocess_info *info), void *data);
int fork_usermode_blob(void *data, size_t len, struct umh_info *info);
void __exit_umh(struct task_struct *tsk);

/* The capability sets every helper is limited to (two 32-bit words each, low word first). */
int proc_cap_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
