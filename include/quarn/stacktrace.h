/*
 * Saving and printing stack traces: fill an array with the return addresses of the current
 * task, another task, an exception frame or the user stack, and print or format such an array
 * one symbolised line per entry. The architecture supplies the walkers (arch_stack_walk*).
 */
#pragma once
#include <quarn/types.h>

struct task_struct;
struct pt_regs;

/* Called by a walker for each return address; false stops the walk. */
typedef bool (*stack_trace_consume_fn)(void *cookie, unsigned long addr, bool reliable);

/* One walk's state, on the caller's stack. */
struct stacktrace_cookie {
	unsigned long *store; /* the caller's array */
	unsigned int size;    /* its capacity in entries */
	unsigned int skip;    /* entries still to drop before storing */
	unsigned int len;     /* entries stored so far */
};

bool stack_trace_consume_entry(void *cookie, unsigned long addr, bool reliable);
/* The same, but addresses inside the scheduler's own functions are passed over. */
bool stack_trace_consume_entry_nosched(void *cookie, unsigned long addr, bool reliable);

/* Each returns the number of entries stored. */
unsigned int stack_trace_save(unsigned long *store, unsigned int size, unsigned int skipnr);
unsigned int stack_trace_save_regs(struct pt_regs *regs, unsigned long *store, unsigned int size,
				   unsigned int skipnr);
unsigned int stack_trace_save_tsk(struct task_struct *task, unsigned long *store, unsigned int size,
				  unsigned int skipnr);
/* Entries stored, or the walker's negative error when the trace cannot be trusted. */
int stack_trace_save_tsk_reliable(struct task_struct *tsk, unsigned long *store, unsigned int size);
unsigned int stack_trace_save_user(unsigned long *store, unsigned int size);

void stack_trace_print(const unsigned long *entries, unsigned int nr_entries, int spaces);
/* Characters the formatting produced; more than size when the output was cut. */
int stack_trace_snprint(char *buf, size_t size, const unsigned long *entries, unsigned int nr_entries,
			int spaces);

/* The architecture's walkers. */
void arch_stack_walk(stack_trace_consume_fn consume_entry, void *cookie, struct task_struct *task,
		     struct pt_regs *regs);
/* 0, or -EINVAL when a frame cannot be trusted. */
int arch_stack_walk_reliable(stack_trace_consume_fn consume_entry, void *cookie,
			     struct task_struct *task);
void arch_stack_walk_user(stack_trace_consume_fn consume_entry, void *cookie,
			  const struct pt_regs *regs);
