/* System V shared memory: the per-task list of created segments. */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <uapi/quarn/shm.h>

struct task_struct;
struct file;

struct sysv_shm {
	struct list_head shm_clist;
};

void exit_shm(struct task_struct *task);
bool is_file_shm_hugepages(struct file *file);
long do_shmat(int shmid, unsigned long shmaddr, int shmflg, unsigned long *raddr,
	      unsigned long shmlba);
long ksys_shmdt(unsigned long shmaddr);
void shm_init(void);
