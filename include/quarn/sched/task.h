/*
 * Task creation and release as the process code and the architecture see it: clone flags, the
 * clone argument record, copy_process and the architecture's hooks into fork and exit.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <quarn/rwlock.h>

struct task_struct;
struct completion;

#define CSIGNAL              0x000000ffUL /* low byte: the signal sent to the parent at exit */
#define CLONE_VM             0x00000100UL
#define CLONE_FS             0x00000200UL
#define CLONE_FILES          0x00000400UL
#define CLONE_SIGHAND        0x00000800UL
#define CLONE_PIDFD          0x00001000UL
#define CLONE_PTRACE         0x00002000UL
#define CLONE_VFORK          0x00004000UL
#define CLONE_PARENT         0x00008000UL
#define CLONE_THREAD         0x00010000UL
#define CLONE_NEWNS          0x00020000UL
#define CLONE_SYSVSEM        0x00040000UL
#define CLONE_SETTLS         0x00080000UL
#define CLONE_PARENT_SETTID  0x00100000UL
#define CLONE_CHILD_CLEARTID 0x00200000UL
#define CLONE_DETACHED       0x00400000UL
#define CLONE_UNTRACED       0x00800000UL
#define CLONE_CHILD_SETTID   0x01000000UL
#define CLONE_NEWCGROUP      0x02000000UL
#define CLONE_NEWUTS         0x04000000UL
#define CLONE_NEWIPC         0x08000000UL
#define CLONE_NEWUSER        0x10000000UL
#define CLONE_NEWPID         0x20000000UL
#define CLONE_NEWNET         0x40000000UL
#define CLONE_IO             0x80000000UL

struct kernel_clone_args {
	u64 flags;
	user_ptr<int> pidfd;
	user_ptr<int> child_tid;
	user_ptr<int> parent_tid;
	int exit_signal;
	unsigned long stack;
	unsigned long stack_size;
	unsigned long tls;
};

extern rwlock_t tasklist_lock;

/* idle: an idle task (process identifier 0, linked into no list). */
struct task_struct *copy_process(bool idle, int node, struct kernel_clone_args *args);
pid_t _do_fork(struct kernel_clone_args *args);
void *try_get_task_stack(struct task_struct *tsk);
int free_vm_stack_cache(unsigned int cpu);

/* Architecture hooks. */
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src);
int copy_thread_tls(unsigned long clone_flags, unsigned long sp, unsigned long arg, struct task_struct *p,
		    unsigned long tls);
void exit_thread(struct task_struct *tsk);
void release_thread(struct task_struct *dead_task);
void arch_release_task_struct(struct task_struct *tsk);
unsigned long task_struct_size(void);
unsigned long KSTK_ESP(struct task_struct *task);

/* Exit. */
void release_task(struct task_struct *p);
[[noreturn]] void complete_and_exit(struct completion *comp, long code);
extern struct task_struct *child_reaper;
