/* A task's root and working directory and its umask; shared by threads that share them. */
#pragma once
#include <quarn/types.h>
#include <quarn/spinlock.h>
#include <quarn/seqlock.h>
#include <quarn/path.h>

struct task_struct;

struct fs_struct {
	int users;      /* guarded by lock */
	spinlock_t lock;
	seqcount_t seq; /* written around root and pwd changes */
	int umask;
	int in_exec;
	struct path root, pwd;
};

extern struct fs_struct init_fs;

void exit_fs(struct task_struct *tsk);
void set_fs_root(struct fs_struct *fs, const struct path *path);
void set_fs_pwd(struct fs_struct *fs, const struct path *path);
struct fs_struct *copy_fs_struct(struct fs_struct *old);
void free_fs_struct(struct fs_struct *fs);
[[nodiscard]] int unshare_fs_struct(void);
void get_fs_root(struct fs_struct *fs, struct path *root);
void get_fs_pwd(struct fs_struct *fs, struct path *pwd);
int current_umask(void);
void chroot_fs_refs(const struct path *old_root, const struct path *new_root);
