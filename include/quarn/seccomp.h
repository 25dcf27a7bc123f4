/*
 * Secure computing: a task's mode and its stack of filters (kernel/seccomp.cpp). The system-call
 * entry calls __secure_computing when the task has TIF_SECCOMP; task creation shares the filters
 * with copy_seccomp and drops them with put_seccomp_filter.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <uapi/quarn/seccomp.h>

struct seccomp_filter;
struct task_struct;

/* Thread flag (thread_info flags): run __secure_computing at system-call entry. */
#define TIF_SECCOMP 8

/* Per task; changed only under the task's siglock. */
struct seccomp {
	int mode;
	struct seccomp_filter *filter;
};

/* 0: run the call; -1: skip it, the return value is already in the saved registers. */
int __secure_computing(const struct seccomp_data *sd);
int prctl_get_seccomp(void);
long prctl_set_seccomp(unsigned long seccomp_mode, user_ptr<char> filter);

/* Task creation (caller holds the parent's siglock) and release. */
void copy_seccomp(struct task_struct *p);
void get_seccomp_filter(struct task_struct *tsk);
void put_seccomp_filter(struct task_struct *tsk);

/* Tracer read-out of filters. */
long seccomp_get_filter(struct task_struct *task, unsigned long filter_off, user_ptr<void> data);
long seccomp_get_metadata(struct task_struct *task, unsigned long size, user_ptr<void> data);
