/*
 * Descriptor tables: the files a set of threads reach by number. file_lock guards every
 * change; readers find a file under RCU, the table pointer being published after it is filled.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/spinlock.h>
#include <quarn/wait.h>
#include <quarn/file.h>

#define NR_OPEN_DEFAULT 64 /* BITS_PER_LONG */

struct fdtable {
	unsigned int max_fds;
	struct file **fd; /* current descriptor array */
	unsigned long *close_on_exec;
	unsigned long *open_fds;
	unsigned long *full_fds_bits;
	struct callback_head rcu;
};

struct files_struct {
	atomic_t count;
	bool resize_in_progress;
	wait_queue_head_t resize_wait;
	struct fdtable *fdt;
	struct fdtable fdtab;
	spinlock_t file_lock;
	unsigned int next_fd;                    /* guarded by file_lock */
	unsigned long close_on_exec_init[1];
	unsigned long open_fds_init[1];
	unsigned long full_fds_bits_init[1];
	struct file *fd_array[NR_OPEN_DEFAULT];
};

static inline struct fdtable *files_fdtable(struct files_struct *files) { return READ_ONCE(files->fdt); }

extern struct files_struct init_files;

struct file *fcheck_files(struct files_struct *files, unsigned int fd);
#define fcheck(fd) fcheck_files(current->files, fd)

struct files_struct *dup_fd(struct files_struct *oldf, int *errorp);
/* Boot: the cache of descriptor tables that fork and exec copy into. */
void files_cache_init(void);
void do_close_on_exec(struct files_struct *files);
void put_files_struct(struct files_struct *files);
void exit_files(struct task_struct *tsk);
void reset_files_struct(struct files_struct *files);
[[nodiscard]] int unshare_files(struct files_struct **displaced);
[[nodiscard]] int __alloc_fd(struct files_struct *files, unsigned int start, unsigned int end,
			     unsigned int flags);
void __fd_install(struct files_struct *files, unsigned int fd, struct file *file);
[[nodiscard]] int expand_files(struct files_struct *files, unsigned int nr);
struct fdtable *alloc_fdtable(unsigned int nr);
void __free_fdtable(struct fdtable *fdt);
