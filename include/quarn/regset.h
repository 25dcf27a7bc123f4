/*
 * Register-set views: each machine view of a task (the x86-64 one, the i386 one) is a list of
 * register sets, each with its element count and size, its core-note type and the operations
 * that read, write and test it. Tracers' GETREGSET/SETREGSET and core dumps go through them.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>

struct task_struct;
struct user_regset;

typedef int user_regset_active_fn(struct task_struct *target, const struct user_regset *regset);
typedef int user_regset_get_fn(struct task_struct *target, const struct user_regset *regset,
			       unsigned int pos, unsigned int count, void *kbuf, user_ptr<void> ubuf);
typedef int user_regset_set_fn(struct task_struct *target, const struct user_regset *regset,
			       unsigned int pos, unsigned int count, const void *kbuf,
			       user_ptr<const void> ubuf);
typedef int user_regset_writeback_fn(struct task_struct *target, const struct user_regset *regset,
				     int immediate);
typedef unsigned int user_regset_get_size_fn(struct task_struct *target,
					     const struct user_regset *regset);

struct user_regset {
	user_regset_get_fn *get;
	user_regset_set_fn *set;
	user_regset_active_fn *active;
	user_regset_writeback_fn *writeback;
	user_regset_get_size_fn *get_size;
	unsigned int n;
	unsigned int size;
	unsigned int align;
	unsigned int bias;
	unsigned int core_note_type;
};

struct user_regset_view {
	const char *name;
	const struct user_regset *regsets;
	unsigned int n;
	u32 e_flags;
	u16 e_machine;
	u8 ei_osabi;
};

/* The view of a task: the 64-bit one for a task running 64-bit code, else the 32-bit one. */
const struct user_regset_view *task_user_regset_view(struct task_struct *task);

/* Bytes in one set of a task: `get_size` when the set has one, else n × size. */
static inline unsigned int regset_size(struct task_struct *target, const struct user_regset *regset)
{
	if (regset->get_size)
		return regset->get_size(target, regset);
	return regset->n * regset->size;
}

/* The views themselves, for the tracer paths that always use one of them. */
extern const struct user_regset_view user_x86_64_view;
extern const struct user_regset_view user_x86_32_view;

/* The byte offset of a named register in the saved frame, or -EINVAL; the reverse lookup. */
int regs_query_register_offset(const char *name);
const char *regs_query_register_name(unsigned int offset);
