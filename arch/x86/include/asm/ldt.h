/*
 * The local descriptor table of an address space and the three TLS descriptors of a thread:
 * building descriptors from the user record and back, and the hooks that fork, exec, exit and
 * the context switch call.
 */
#pragma once
#include <quarn/types.h>
#include <asm/desc_defs.h>
#include <quarn/user_ptr.h>
#include <uapi/quarn/ldt.h>

struct mm_struct;
struct task_struct;
struct thread_struct;

/* An LDT is replaced whole on every write; readers see one array and its length. */
struct ldt_struct {
	struct desc_struct *entries;
	unsigned int nr_entries;
	int slot;
};

/* An empty record (read_exec_only and seg_not_present only) clears a descriptor. */
bool ldt_info_empty(const struct user_desc *info);
/* A record that is all zero. */
bool ldt_info_zero(const struct user_desc *info);
struct desc_struct fill_ldt(const struct user_desc *info);
void fill_user_desc(struct user_desc *info, int idx, const struct desc_struct *desc);

/* Fork copies the parent's LDT into the child's address space. */
int ldt_dup_context(struct mm_struct *old_mm, struct mm_struct *mm);
/* The address space is being freed: drop its LDT. */
void destroy_context_ldt(struct mm_struct *mm);
/* The mappings of an address space are torn down (nothing extra without isolation). */
void ldt_arch_exit_mmap(struct mm_struct *mm);
/* Load mm's LDT (or none) into this CPU's LDT register when it differs; preemption off. */
void load_mm_ldt(struct mm_struct *mm);
/* The descriptor of an LDT selector of mm, for address translation; false if none. */
bool ldt_get_descriptor(struct mm_struct *mm, unsigned int index, struct desc_struct *out);

/* TLS descriptors of a thread (global-table slots 12-14). */
int do_set_thread_area(struct task_struct *p, int idx, user_ptr<struct user_desc> u_info, int can_allocate);
int do_get_thread_area(struct task_struct *p, int idx, user_ptr<struct user_desc> u_info);

/* The TLS register set (three 16-byte user_desc records for slots 12-14). */
struct user_regset;
int regset_tls_active(struct task_struct *target, const struct user_regset *regset);
int regset_tls_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		   unsigned int count, void *kbuf, user_ptr<void> ubuf);
int regset_tls_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		   unsigned int count, const void *kbuf, user_ptr<const void> ubuf);
