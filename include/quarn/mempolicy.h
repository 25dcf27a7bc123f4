/*
 * NUMA memory policies: on which nodes the pages of a task, of a range of its address space or
 * of a shared memory object are allocated. A policy is immutable once installed and shared by
 * reference: tasks, areas and shared-tree ranges each hold one.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/nodemask.h>
#include <quarn/gfp.h>
#include <quarn/rbtree.h>
#include <quarn/rwlock.h>
#include <uapi/quarn/mempolicy.h>

struct vm_area_struct;
struct task_struct;
struct mm_struct;
struct page;

/* Internal flags, never passed by users. */
#define MPOL_SHARED_FLAG             0x1
#define MPOL_LOCAL_FLAG              0x2
#define MPOL_MIGRATE_ON_FAULT_FLAG   0x8
#define MPOL_MIGRATE_TO_TOUCHER_FLAG 0x10

/* Internal mbind flags. */
#define MBIND_DISCONTIG_OK 16
#define MBIND_INVERT       32

struct mempolicy {
	atomic_t refcnt;
	unsigned short mode;
	unsigned short flags;
	union {
		short preferred_node;
		nodemask_t nodes;
	} v;
	union {
		nodemask_t cpuset_mems_allowed;
		nodemask_t user_nodemask;
	} w;
};

/* The policies of a shared memory object, by page-offset range. */
struct shared_policy {
	struct rb_root root;
	rwlock_t lock;
};

struct sp_node {
	struct rb_node nd;
	unsigned long start, end;
	struct mempolicy *policy;
};

/* Local allocation: tasks without a policy of their own before the per-node ones exist. */
extern struct mempolicy default_policy;

struct mempolicy *mpol_new(unsigned short mode, unsigned short flags, nodemask_t *nodes);
void __mpol_put(struct mempolicy *pol);
static inline void mpol_put(struct mempolicy *pol)
{
	if (pol)
		__mpol_put(pol);
}
static inline void mpol_get(struct mempolicy *pol)
{
	if (pol)
		atomic_inc(&pol->refcnt);
}
/* Drops a reference taken by a shared-tree lookup; other policies are borrowed. */
static inline void mpol_cond_put(struct mempolicy *pol)
{
	if (pol && (pol->flags & MPOL_SHARED_FLAG))
		__mpol_put(pol);
}
bool __mpol_equal(struct mempolicy *a, struct mempolicy *b);
static inline bool mpol_equal(struct mempolicy *a, struct mempolicy *b)
{
	return a == b || __mpol_equal(a, b);
}
struct mempolicy *__mpol_dup(struct mempolicy *pol);

struct mempolicy *get_task_policy(struct task_struct *p);
struct mempolicy *__get_vma_policy(struct vm_area_struct *vma, unsigned long addr);
struct mempolicy *get_vma_policy(struct vm_area_struct *vma, unsigned long addr);
int vma_dup_policy(struct vm_area_struct *src, struct vm_area_struct *dst);
void mpol_put_task_policy(struct task_struct *task);
int mpol_fork(struct task_struct *child);
long do_set_mempolicy(unsigned short mode, unsigned short flags, nodemask_t *nodes);
void numa_default_policy(void);
void numa_policy_init(void);
unsigned int offset_il_node(struct mempolicy *pol, unsigned long n);

/* Allocation under the policy that applies to an address of an area. */
struct page *alloc_pages_vma(gfp_t gfp, int order, struct vm_area_struct *vma, unsigned long addr,
			     int node);
#define alloc_page_vma(gfp, vma, addr) alloc_pages_vma((gfp), 0, (vma), (addr), numa_node_id())

/* The node (and bind mask) of a huge-page allocation for addr under the area's policy. */
int huge_node(struct vm_area_struct *vma, unsigned long addr, gfp_t gfp_flags,
	      struct mempolicy **mpol, nodemask_t **nodemask);

/* Shared policy trees (shmem). */
void mpol_shared_policy_init(struct shared_policy *sp, struct mempolicy *mpol);
int mpol_set_shared_policy(struct shared_policy *sp, struct vm_area_struct *vma,
			   struct mempolicy *npol);
struct mempolicy *mpol_shared_policy_lookup(struct shared_policy *sp, unsigned long idx);
void mpol_free_shared_policy(struct shared_policy *sp);
/* Allocation for page offset idx of a shared object under its tree (or the task's policy). */
struct page *alloc_page_shared_policy(gfp_t gfp, struct shared_policy *sp, unsigned long idx);

/* Whether the policy of the area asks for its pages to follow their users on NUMA faults. */
bool vma_policy_mof(struct vm_area_struct *vma);
/* The node a page touched at addr should move to, or -1 when it is well placed. */
int mpol_misplaced(struct page *page, struct vm_area_struct *vma, unsigned long addr);

int mpol_parse_str(char *str, struct mempolicy **mpol);
void mpol_to_str(char *buffer, int maxlen, struct mempolicy *pol);
