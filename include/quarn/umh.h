/* User-mode helpers: starting user programs from the kernel, and disabling that around suspend. */
#pragma once
#include <quarn/types.h>
#include <quarn/gfp.h>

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
struct subprocess_info {
	const char *path;
	char **argv;
	char **envp;
	int wait;
	int retval;
	int (*init)(struct subprocess_info *info, struct cred *new_cred);
	void (*cleanup)(struct subprocess_info *info);
	void *data;
};

struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
						  int (*init)(struct subprocess_info *info, struct cred *new_cred),
						  void (*cleanup)(struct subprocess_info *info), void *data);
int call_usermodehelper_exec(struct subprocess_info *info, int wait);
