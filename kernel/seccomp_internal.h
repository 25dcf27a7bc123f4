/*
 * Secure computing's inner pieces, shared by kernel/seccomp.cpp, its signal and notification
 * glue and the in-kernel tests.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/refcount.h>
#include <quarn/mutex.h>
#include <quarn/spinlock.h>
#include <quarn/seccomp.h>
#include <quarn/filter.h>

struct notification;

/* A node of the filter tree shared by threads, children and notification files. */
struct seccomp_filter {
	refcount_t usage;        /* tasks reaching it directly, newer nodes, listener files */
	bool log;                /* attached with SECCOMP_FILTER_FLAG_LOG */
	struct seccomp_filter *prev;
	struct bpf_prog *prog;   /* keeps the submitted classic program for read-out */
	struct notification *notif; /* guarded by notify_lock */
	struct mutex notify_lock;
};

#define BPF_MAXINSNS_PER_PATH 32768U /* over a new filter and all it stacks on */

/* The classic-program check run between the common check and the translation. */
[[nodiscard]] int seccomp_check_filter(struct sock_filter *filter, unsigned int flen);
/* A filter from a kernel copy of a classic program: an error pointer on failure. */
[[nodiscard]] struct seccomp_filter *seccomp_prepare_filter_kern(const struct sock_filter *insns,
								 unsigned int len);
/* The combined result of a chain, newest first; *match is the filter that decided. */
u32 seccomp_run_filters_chain(struct seccomp_filter *f, const struct seccomp_data *sd,
			      struct seccomp_filter **match);
void __put_seccomp_filter(struct seccomp_filter *filter);

/* Signal glue (kernel/seccomp_sig.cpp). */
spinlock_t *seccomp_lock(struct task_struct *task);
void seccomp_send_sigsys(int syscall, int reason);
/* Reports PTRACE_EVENT_SECCOMP to a tracer that asked for it; false when none did. */
bool seccomp_ptrace_event(unsigned long msg);
bool seccomp_fatal_signal_pending(void);

/* User notification (kernel/seccomp_notify.cpp). */
long seccomp_do_user_notification(int this_syscall, struct seccomp_filter *match,
				  const struct seccomp_data *sd, bool *cont);
[[nodiscard]] int seccomp_new_listener(struct seccomp_filter *filter, struct file **filep);
bool seccomp_has_listener(struct seccomp_filter *filter);

/* The actions_logged setting: names <-> bits (kernel.seccomp.actions_logged). */
[[nodiscard]] int seccomp_names_from_actions_logged(char *names, size_t size, u32 actions_logged,
						    const char *sep);
[[nodiscard]] int seccomp_actions_logged_from_names(u32 *actions_logged, char *names);
[[nodiscard]] int seccomp_actions_logged_write(const char *text);
u32 seccomp_actions_logged_value(void);
