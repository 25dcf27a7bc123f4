/* A snapshot of the system call a task is executing, for /proc and ptrace users. */
#pragma once
#include <quarn/types.h>
#include <uapi/quarn/seccomp.h>

struct task_struct;

struct syscall_info {
	u64 sp; /* user stack pointer */
	struct seccomp_data data; /* nr -1 when not in a system call; arch not filled */
};

/* 0 with *info filled, or -EAGAIN when the task is running or its registers cannot be located. */
[[nodiscard]] int task_current_syscall(struct task_struct *target, struct syscall_info *info);
[[nodiscard]] int collect_syscall(struct task_struct *target, struct syscall_info *info);

/* Waits until the task is off its CPU in `state`: a context-switch token, or 0 when it left it. */
unsigned long wait_task_inactive(struct task_struct *p, long match_state);
