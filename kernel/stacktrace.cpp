/*
 * Saving and printing stack traces: a small layer over the architecture's stack walkers that
 * stores return addresses into a caller's array, skipping a number of leading entries, and
 * prints or formats such an array one symbolised line per entry.
 */
#include <quarn/kernel.h>
#include <quarn/stacktrace.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <asm/uaccess.h>
#include <asm/stacktrace.h>

bool stack_trace_consume_entry(void *cookie, unsigned long addr, bool reliable)
{
	struct stacktrace_cookie *c = (struct stacktrace_cookie *)cookie;

	if (c->len >= c->size)
		return false;
	if (c->skip > 0) {
		c->skip--;
		return true;
	}
	c->store[c->len++] = addr;
	return c->len < c->size;
}

bool stack_trace_consume_entry_nosched(void *cookie, unsigned long addr, bool reliable)
{
	if (in_sched_functions(addr))
		return true;
	return stack_trace_consume_entry(cookie, addr, reliable);
}

/* Not inlined: its own frame is the entry that skip + 1 drops. */
noinline unsigned int stack_trace_save(unsigned long *store, unsigned int size,
							 unsigned int skipnr)
{
	struct stacktrace_cookie c = { .store = store, .size = size, .skip = skipnr + 1, .len = 0 };

	arch_stack_walk(stack_trace_consume_entry, &c, current, nullptr);
	return c.len;
}

unsigned int stack_trace_save_regs(struct pt_regs *regs, unsigned long *store, unsigned int size,
				   unsigned int skipnr)
{
	struct stacktrace_cookie c = { .store = store, .size = size, .skip = skipnr, .len = 0 };

	arch_stack_walk(stack_trace_consume_entry, &c, current, regs);
	return c.len;
}

noinline unsigned int stack_trace_save_tsk(struct task_struct *tsk,
							     unsigned long *store, unsigned int size,
							     unsigned int skipnr)
{
	/* The caller's own walk starts inside this function: drop that entry too. */
	struct stacktrace_cookie c = { .store = store, .size = size,
				       .skip = skipnr + (tsk == current ? 1U : 0U), .len = 0 };

	if (!try_get_task_stack(tsk))
		return 0;
	arch_stack_walk(stack_trace_consume_entry_nosched, &c, tsk, nullptr);
	put_task_stack(tsk);
	return c.len;
}

int stack_trace_save_tsk_reliable(struct task_struct *tsk, unsigned long *store, unsigned int size)
{
	struct stacktrace_cookie c = { .store = store, .size = size, .skip = 0, .len = 0 };

	if (!try_get_task_stack(tsk))
		return 0;
	int ret = arch_stack_walk_reliable(stack_trace_consume_entry, &c, tsk);
	put_task_stack(tsk);
	return ret ? ret : (int)c.len;
}

unsigned int stack_trace_save_user(unsigned long *store, unsigned int size)
{
	struct stacktrace_cookie c = { .store = store, .size = size, .skip = 0, .len = 0 };

	/* Kernel threads have no user stack. */
	if (current->flags & PF_KTHREAD)
		return 0;
	mm_segment_t fs = get_fs();
	set_fs(USER_DS);
	arch_stack_walk_user(stack_trace_consume_entry, &c, task_pt_regs(current));
	set_fs(fs);
	return c.len;
}

void stack_trace_print(const unsigned long *entries, unsigned int nr_entries, int spaces)
{
	if (WARN_ON(!entries))
		return;
	for (unsigned int i = 0; i < nr_entries; i++)
		printk("%*c%pS\n", 1 + spaces, ' ', (void *)entries[i]);
}

int stack_trace_snprint(char *buf, size_t size, const unsigned long *entries, unsigned int nr_entries,
			int spaces)
{
	int total = 0;

	if (WARN_ON(!entries))
		return 0;
	for (unsigned int i = 0; i < nr_entries && size; i++) {
		int generated = snprintf(buf, size, "%*c%pS\n", 1 + spaces, ' ', (void *)entries[i]);
		total += generated;
		if ((size_t)generated >= size) {
			buf += size;
			size = 0;
		} else {
			buf += generated;
			size -= (size_t)generated;
		}
	}
	return total;
}
