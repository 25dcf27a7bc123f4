/*
 * Task creation and release as the process code and the architecture see it: clone flags, the
 * clone argument record, copy_process and the architecture's hooks into fork and exit.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <quarn/rwlock.h>
#include <uapi/quarn/sched.h> /* the clone flags */

struct task_struct;
struct completion;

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

struct pid;
struct pt_regs;
struct mm_struct;
struct files_struct;
struct rusage;

/* Guards the task list, parent/child links, thread groups and pid attachments (writers: irqs off). */
extern rwlock_t tasklist_lock;
#include <quarn/percpu.h>
/* Thread-group leaders created on each CPU (nr_processes sums them). */
DECLARE_PER_CPU(unsigned long, process_counts);
/* When 0, CLONE_NEWUSER needs CAP_SYS_ADMIN. */
extern int unprivileged_userns_clone;

/*
 * Builds a new task from current, stopped and not yet runnable. `pid` is null for a normal
 * fork or &init_struct_pid for an idle task; `trace` the ptrace event to report (0 none).
 * An error pointer on failure, with nothing of the child left.
 */
struct task_struct *copy_process(struct pid *pid, int trace, int node, struct kernel_clone_args *args);
/* The system calls' fork: the child's thread ID as the caller sees it, or a negative errno. */
pid_t _do_fork(struct kernel_clone_args *args);
bool legacy_clone_args_valid(const struct kernel_clone_args *kargs);
int nr_processes(void);
/* Detaches the task from shared pieces named in unshare_flags (unshare(2)). */
[[nodiscard]] int ksys_unshare(unsigned long unshare_flags);
[[nodiscard]] int unshare_files(struct files_struct **displaced);

/* Address-space release on exit and exec: clear_child_tid, vfork completion, robust lists. */
void exit_mm_release(struct task_struct *tsk, struct mm_struct *mm);
void exec_mm_release(struct task_struct *tsk, struct mm_struct *mm);

/* The task's command name: set with the task lock held by __set_task_comm. */
void __set_task_comm(struct task_struct *tsk, const char *from, bool exec);
static inline void set_task_comm(struct task_struct *tsk, const char *from) { __set_task_comm(tsk, from, false); }
char *__get_task_comm(char *to, size_t len, struct task_struct *tsk);
#define get_task_comm(buf, tsk) __get_task_comm(buf, sizeof(buf), tsk)
void *try_get_task_stack(struct task_struct *tsk);
int free_vm_stack_cache(unsigned int cpu);

/* Architecture hooks. */
/* Sets the user registers of the current task for a new program's first instruction. */
void start_thread(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp);
void compat_start_thread(struct pt_regs *regs, u32 new_ip, u32 new_sp);
void flush_thread(void);
void arch_setup_new_exec(void);
void set_personality_64bit(void);
void set_personality_ia32(bool x32);
long do_arch_prctl_64(struct task_struct *task, int option, unsigned long arg2);
unsigned long arch_align_stack(unsigned long sp);
unsigned long arch_randomize_brk(struct mm_struct *mm);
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
/* Ends the whole thread group with exit_code (already in wait-status form). */
[[noreturn]] void do_group_exit(int exit_code);
/* Status and usage of a child, for wait4 and waitid. */
long kernel_wait4(pid_t upid, user_ptr<int> stat_addr, int options, user_ptr<struct rusage> ru);
long kernel_wait(pid_t pid, int *stat);
bool thread_group_exited(struct pid *pid);
void __wake_up_parent(struct task_struct *p, struct task_struct *parent);
/* Process 1 until the init namespace's init exists: orphans of kernel threads go there. */
extern struct task_struct *child_reaper;
