/*
 * NUMA memory policies: the policy object, its lookup for a task or an address, node selection
 * for allocations, the shared trees of shmem objects, and the calls that set, query and enforce
 * policies (set_mempolicy, get_mempolicy, mbind, migrate_pages, move_pages).
 *
 * There are no CPU sets here: the nodes a task may use are the nodes with memory.
 */
#include <quarn/sched/numa_balancing.h>
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/mempolicy.h>
#include <quarn/hugetlb.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/syscalls.h>
#include <quarn/migrate.h>
#include <quarn/swap.h>
#include <quarn/rmap.h>
#include <quarn/pid.h>
#include <quarn/capability.h>
#include <quarn/security.h>
#include <quarn/pending_vm.h>
#include <quarn/pending_security.h>
#include <quarn/topology.h>
#include <quarn/printk.h>
#include <quarn/ctype.h>

#ifndef CAP_SYS_NICE
#define CAP_SYS_NICE 23
#endif

static struct kmem_cache *policy_cache;
static struct kmem_cache *sn_cache;

/* Local allocation, for tasks without their own policy before the per-node ones exist. */
struct mempolicy default_policy = {
	.refcnt = ATOMIC_INIT(1),
	.mode = MPOL_PREFERRED,
	.flags = MPOL_LOCAL_FLAG,
	.v = {},
	.w = {},
};
static struct mempolicy preferred_node_policy[MAX_NUMNODES];

/* The nodes a task may allocate from. */
static nodemask_t task_mems_allowed(void)
{
	return node_states[N_MEMORY];
}

/* --- policy objects ------------------------------------------------------------------------ */

static struct mempolicy *alloc_policy(void)
{
	if (policy_cache)
		return (struct mempolicy *)kmem_cache_alloc(policy_cache, GFP_KERNEL);
	return (struct mempolicy *)kmalloc(sizeof(struct mempolicy), GFP_KERNEL);
}

struct mempolicy *mpol_new(unsigned short mode, unsigned short flags, nodemask_t *nodes)
{
	if (mode == MPOL_DEFAULT) {
		if (nodes && !nodes_empty(*nodes))
			return (struct mempolicy *)ERR_PTR(-EINVAL);
		return nullptr;
	}
	if (mode == MPOL_PREFERRED) {
		if (nodes_empty(*nodes)) {
			if ((flags & MPOL_STATIC_NODES_FLAG) || (flags & MPOL_RELATIVE_NODES_FLAG))
				return (struct mempolicy *)ERR_PTR(-EINVAL);
		}
	} else if (mode == MPOL_LOCAL) {
		if (!nodes_empty(*nodes) || (flags & MPOL_STATIC_NODES_FLAG) ||
		    (flags & MPOL_RELATIVE_NODES_FLAG))
			return (struct mempolicy *)ERR_PTR(-EINVAL);
		mode = MPOL_PREFERRED;
	} else if (nodes_empty(*nodes)) {
		return (struct mempolicy *)ERR_PTR(-EINVAL);
	}
	struct mempolicy *policy = alloc_policy();
	if (!policy)
		return (struct mempolicy *)ERR_PTR(-ENOMEM);
	memset(policy, 0, sizeof(*policy));
	atomic_set(&policy->refcnt, 1);
	policy->mode = mode;
	policy->flags = flags;
	return policy;
}

void __mpol_put(struct mempolicy *pol)
{
	if (!atomic_dec_and_test(&pol->refcnt))
		return;
	if (policy_cache)
		kmem_cache_free(policy_cache, pol);
	else
		kfree(pol);
}

struct mempolicy *__mpol_dup(struct mempolicy *old)
{
	struct mempolicy *n = alloc_policy();
	if (!n)
		return (struct mempolicy *)ERR_PTR(-ENOMEM);
	*n = *old;
	atomic_set(&n->refcnt, 1);
	return n;
}

bool __mpol_equal(struct mempolicy *a, struct mempolicy *b)
{
	if (!a || !b)
		return false;
	if (a->mode != b->mode || a->flags != b->flags)
		return false;
	if ((a->flags & MPOL_MODE_FLAGS) && !nodes_equal(a->w.user_nodemask, b->w.user_nodemask))
		return false;
	switch (a->mode) {
	case MPOL_BIND:
	case MPOL_INTERLEAVE:
		return nodes_equal(a->v.nodes, b->v.nodes);
	case MPOL_PREFERRED:
		if (a->flags & MPOL_LOCAL_FLAG)
			return true;
		return a->v.preferred_node == b->v.preferred_node;
	default:
		return false;
	}
}

/* Fold orig modulo the weight of rel, then map bit n onto the n-th node of rel. */
static void mpol_relative_nodemask(nodemask_t *ret, const nodemask_t *orig, const nodemask_t *rel)
{
	nodemask_t tmp;
	nodes_clear(tmp);
	nodes_clear(*ret);
	int w = nodes_weight(*rel);
	if (!w)
		return;
	int n;
	for_each_node_mask(n, *orig)
		node_set(n % w, tmp);
	int idx = 0;
	for_each_node_mask(n, *rel) {
		if (node_isset(idx, tmp))
			node_set(n, *ret);
		idx++;
	}
}

static int mpol_set_nodemask(struct mempolicy *pol, const nodemask_t *nodes)
{
	if (!pol)
		return 0;
	nodemask_t allowed = task_mems_allowed();
	if (pol->mode == MPOL_PREFERRED && nodes_empty(*nodes)) {
		pol->flags |= MPOL_LOCAL_FLAG;
		return 0;
	}
	nodemask_t m;
	if (pol->flags & MPOL_RELATIVE_NODES_FLAG)
		mpol_relative_nodemask(&m, nodes, &allowed);
	else
		nodes_and(m, *nodes, allowed);
	if (pol->flags & MPOL_MODE_FLAGS)
		pol->w.user_nodemask = *nodes;
	else
		pol->w.cpuset_mems_allowed = allowed;

	if (pol->mode == MPOL_PREFERRED) {
		if (nodes_empty(m))
			return -EINVAL;
		pol->v.preferred_node = (short)first_node(m);
		return 0;
	}
	if (nodes_empty(m))
		return -EINVAL;
	pol->v.nodes = m;
	return 0;
}

/* --- lookup -------------------------------------------------------------------------------- */

struct mempolicy *get_task_policy(struct task_struct *p)
{
	struct mempolicy *pol = p->mempolicy;
	if (pol)
		return pol;
	int node = numa_node_id();
	if (node != NUMA_NO_NODE && node < MAX_NUMNODES && preferred_node_policy[node].mode)
		return &preferred_node_policy[node];
	return &default_policy;
}

struct mempolicy *__get_vma_policy(struct vm_area_struct *vma, unsigned long addr)
{
	if (!vma)
		return nullptr;
	if (vma->vm_ops && vma->vm_ops->get_policy)
		return vma->vm_ops->get_policy(vma, addr);
	return vma->vm_policy;
}

struct mempolicy *get_vma_policy(struct vm_area_struct *vma, unsigned long addr)
{
	struct mempolicy *pol = __get_vma_policy(vma, addr);
	return pol ? pol : get_task_policy(current);
}

int vma_dup_policy(struct vm_area_struct *src, struct vm_area_struct *dst)
{
	dst->vm_policy = nullptr;
	if (!src->vm_policy)
		return 0;
	struct mempolicy *pol = __mpol_dup(src->vm_policy);
	if (IS_ERR(pol))
		return (int)PTR_ERR(pol);
	dst->vm_policy = pol;
	return 0;
}

void mpol_put_task_policy(struct task_struct *task)
{
	task_lock(task);
	struct mempolicy *pol = task->mempolicy;
	task->mempolicy = nullptr;
	task_unlock(task);
	mpol_put(pol);
}

/* A child starts with its own copy of the parent's policy. */
int mpol_fork(struct task_struct *child)
{
	struct mempolicy *pol = current->mempolicy;
	child->mempolicy = nullptr;
	if (!pol)
		return 0;
	struct mempolicy *n = __mpol_dup(pol);
	if (IS_ERR(n))
		return (int)PTR_ERR(n);
	child->mempolicy = n;
	return 0;
}

long do_set_mempolicy(unsigned short mode, unsigned short flags, nodemask_t *nodes)
{
	struct mempolicy *n = mpol_new(mode, flags, nodes);
	if (IS_ERR(n))
		return PTR_ERR(n);
	task_lock(current);
	int ret = mpol_set_nodemask(n, nodes);
	if (ret) {
		task_unlock(current);
		mpol_put(n);
		return ret;
	}
	struct mempolicy *old = current->mempolicy;
	current->mempolicy = n;
	if (n && n->mode == MPOL_INTERLEAVE)
		current->il_prev = MAX_NUMNODES - 1;
	task_unlock(current);
	mpol_put(old);
	return 0;
}

void numa_default_policy(void)
{
	(void)do_set_mempolicy(MPOL_DEFAULT, 0, nullptr);
}

/* --- node selection ------------------------------------------------------------------------ */

unsigned int offset_il_node(struct mempolicy *pol, unsigned long n)
{
	unsigned int nnodes = (unsigned int)nodes_weight(pol->v.nodes);
	if (!nnodes)
		return (unsigned int)numa_node_id();
	unsigned int target = (unsigned int)(n % nnodes);
	int nid = first_node(pol->v.nodes);
	for (unsigned int i = 0; i < target; i++)
		nid = next_node(nid, pol->v.nodes);
	return (unsigned int)nid;
}

static unsigned int interleave_nodes(struct mempolicy *policy)
{
	struct task_struct *me = current;
	int next = next_node_in(me->il_prev, policy->v.nodes);
	if (next < MAX_NUMNODES)
		me->il_prev = (short)next;
	return (unsigned int)next;
}

static int policy_node(struct mempolicy *policy, int nd)
{
	if (policy->mode == MPOL_PREFERRED && !(policy->flags & MPOL_LOCAL_FLAG))
		return policy->v.preferred_node;
	return nd;
}

static nodemask_t *policy_nodemask(struct mempolicy *policy)
{
	if (policy->mode == MPOL_BIND) {
		nodemask_t allowed = task_mems_allowed();
		if (nodes_intersects(policy->v.nodes, allowed))
			return &policy->v.nodes;
	}
	return nullptr;
}

static struct page *alloc_page_interleave(gfp_t gfp, unsigned int order, unsigned int nid)
{
	return __alloc_pages(gfp, order, (int)nid);
}

static struct page *alloc_pages_policy(gfp_t gfp, int order, struct mempolicy *pol,
				       unsigned long ilx, bool have_ilx, int node)
{
	if (pol->mode == MPOL_INTERLEAVE) {
		unsigned int nid = have_ilx ? offset_il_node(pol, ilx) : interleave_nodes(pol);
		return alloc_page_interleave(gfp, (unsigned int)order, nid);
	}
	nodemask_t *nmask = policy_nodemask(pol);
	int preferred = policy_node(pol, node);
	/* A bind policy prefers the local node when it is one of its own. */
	if (nmask && !node_isset(preferred, *nmask))
		preferred = first_node(*nmask);
	return __alloc_pages_nodemask(gfp, (unsigned int)order, preferred, nmask);
}

struct page *alloc_pages_vma(gfp_t gfp, int order, struct vm_area_struct *vma, unsigned long addr,
			     int node)
{
	struct mempolicy *pol = get_vma_policy(vma, addr);
	unsigned long ilx = 0;
	if (vma)
		ilx = vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
	struct page *page = alloc_pages_policy(gfp, order, pol, ilx >> order, vma != nullptr, node);
	mpol_cond_put(pol);
	return page;
}

/*
 * The node and node mask a huge page for addr of a huge-page mapping comes from. *mpol gets
 * the policy (the caller drops it with mpol_cond_put); *nodemask the bind mask, or none.
 */
int huge_node(struct vm_area_struct *vma, unsigned long addr, gfp_t gfp_flags,
	      struct mempolicy **mpol, nodemask_t **nodemask)
{
	(void)gfp_flags;
	*mpol = get_vma_policy(vma, addr);
	*nodemask = nullptr;
	struct mempolicy *pol = *mpol;
	if (pol->mode == MPOL_INTERLEAVE) {
		unsigned long shift = huge_page_shift(hstate_vma(vma));
		unsigned long off = (vma->vm_pgoff >> (shift - PAGE_SHIFT)) + ((addr - vma->vm_start) >> shift);
		return (int)offset_il_node(pol, off);
	}
	int nid = policy_node(pol, numa_node_id());
	if (pol->mode == MPOL_BIND) {
		*nodemask = policy_nodemask(pol);
		if (*nodemask && !node_isset(nid, **nodemask))
			nid = first_node(**nodemask);
	}
	return nid;
}

/* The current task's policy; interrupt context and kernel threads allocate locally. */
struct page *alloc_pages_current(gfp_t gfp, unsigned int order)
{
	if (in_interrupt() || !current->mempolicy || (gfp & __GFP_THISNODE))
		return __alloc_pages_nodemask(gfp, order, numa_node_id(), nullptr);
	return alloc_pages_policy(gfp, (int)order, current->mempolicy, 0, false, numa_node_id());
}

/* --- shared policy trees ------------------------------------------------------------------- */

static struct sp_node *sp_lookup(struct shared_policy *sp, unsigned long start, unsigned long end)
{
	struct rb_node *n = sp->root.rb_node;
	while (n) {
		struct sp_node *p = rb_entry(n, struct sp_node, nd);
		if (start >= p->end)
			n = n->rb_right;
		else if (end <= p->start)
			n = n->rb_left;
		else
			break;
	}
	if (!n)
		return nullptr;
	for (;;) {
		struct rb_node *prev = rb_prev(n);
		if (!prev)
			break;
		struct sp_node *w = rb_entry(prev, struct sp_node, nd);
		if (w->end <= start)
			break;
		n = prev;
	}
	return rb_entry(n, struct sp_node, nd);
}

static void sp_insert(struct shared_policy *sp, struct sp_node *new_)
{
	struct rb_node **p = &sp->root.rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		struct sp_node *nd = rb_entry(parent, struct sp_node, nd);
		if (new_->start < nd->start)
			p = &(*p)->rb_left;
		else if (new_->end > nd->end)
			p = &(*p)->rb_right;
		else
			BUG();
	}
	rb_link_node(&new_->nd, parent, p);
	rb_insert_color(&new_->nd, &sp->root);
}

static void sp_free(struct sp_node *n)
{
	mpol_put(n->policy);
	kmem_cache_free(sn_cache, n);
}

static void sp_delete(struct shared_policy *sp, struct sp_node *n)
{
	rb_erase(&n->nd, &sp->root);
	sp_free(n);
}

static void sp_node_init(struct sp_node *node, unsigned long start, unsigned long end,
			 struct mempolicy *pol)
{
	node->start = start;
	node->end = end;
	node->policy = pol;
}

static struct sp_node *sp_alloc(unsigned long start, unsigned long end, struct mempolicy *pol)
{
	struct sp_node *n = (struct sp_node *)kmem_cache_alloc(sn_cache, GFP_KERNEL);
	if (!n)
		return nullptr;
	struct mempolicy *newpol = __mpol_dup(pol);
	if (IS_ERR(newpol)) {
		kmem_cache_free(sn_cache, n);
		return nullptr;
	}
	newpol->flags |= MPOL_SHARED_FLAG;
	sp_node_init(n, start, end, newpol);
	return n;
}

struct mempolicy *mpol_shared_policy_lookup(struct shared_policy *sp, unsigned long idx)
{
	if (!sp->root.rb_node)
		return nullptr;
	struct mempolicy *pol = nullptr;
	read_lock(&sp->lock);
	struct sp_node *sn = sp_lookup(sp, idx, idx + 1);
	if (sn) {
		mpol_get(sn->policy);
		pol = sn->policy;
	}
	read_unlock(&sp->lock);
	return pol;
}

static int shared_policy_replace(struct shared_policy *sp, unsigned long start, unsigned long end,
				 struct sp_node *new_)
{
	struct sp_node *n_new = nullptr;
	struct mempolicy *mpol_new_ = nullptr;
restart:
	write_lock(&sp->lock);
	struct sp_node *n = sp_lookup(sp, start, end);
	while (n && n->start < end) {
		struct rb_node *next = rb_next(&n->nd);
		if (n->start >= start) {
			if (n->end <= end) {
				sp_delete(sp, n);
			} else {
				n->start = end;
			}
		} else {
			if (n->end > end) {
				if (!n_new)
					goto alloc_new;
				*mpol_new_ = *n->policy;
				atomic_set(&mpol_new_->refcnt, 1);
				sp_node_init(n_new, end, n->end, mpol_new_);
				n->end = start;
				sp_insert(sp, n_new);
				n_new = nullptr;
				mpol_new_ = nullptr;
				break;
			}
			n->end = start;
		}
		if (!next)
			break;
		n = rb_entry(next, struct sp_node, nd);
	}
	if (new_)
		sp_insert(sp, new_);
	write_unlock(&sp->lock);
	if (mpol_new_)
		mpol_put(mpol_new_);
	if (n_new)
		kmem_cache_free(sn_cache, n_new);
	return 0;

alloc_new:
	write_unlock(&sp->lock);
	n_new = (struct sp_node *)kmem_cache_alloc(sn_cache, GFP_KERNEL);
	if (!n_new)
		goto err_out;
	mpol_new_ = alloc_policy();
	if (!mpol_new_)
		goto err_out;
	goto restart;
err_out:
	if (n_new)
		kmem_cache_free(sn_cache, n_new);
	return -ENOMEM;
}

void mpol_shared_policy_init(struct shared_policy *sp, struct mempolicy *mpol)
{
	sp->root = RB_ROOT;
	rwlock_init(&sp->lock);
	if (!mpol)
		return;
	struct mempolicy *n = mpol_new(mpol->mode, mpol->flags & MPOL_MODE_FLAGS,
				       &mpol->w.user_nodemask);
	if (IS_ERR_OR_NULL(n))
		goto put_mpol;
	task_lock(current);
	{
		int ret = mpol_set_nodemask(n, &mpol->w.user_nodemask);
		task_unlock(current);
		if (!ret) {
			struct vm_area_struct pvma;
			memset(&pvma, 0, sizeof(pvma));
			pvma.vm_end = current->mm ? current->mm->task_size : 0x7ffffffff000UL;
			(void)mpol_set_shared_policy(sp, &pvma, n);
		}
	}
	mpol_put(n);
put_mpol:
	mpol_put(mpol);
}

int mpol_set_shared_policy(struct shared_policy *sp, struct vm_area_struct *vma,
			   struct mempolicy *npol)
{
	unsigned long sz = vma_pages(vma);
	struct sp_node *new_ = nullptr;
	if (npol) {
		new_ = sp_alloc(vma->vm_pgoff, vma->vm_pgoff + sz, npol);
		if (!new_)
			return -ENOMEM;
	}
	int err = shared_policy_replace(sp, vma->vm_pgoff, vma->vm_pgoff + sz, new_);
	if (err && new_)
		sp_free(new_);
	return err;
}

void mpol_free_shared_policy(struct shared_policy *sp)
{
	if (!sp->root.rb_node)
		return;
	write_lock(&sp->lock);
	struct rb_node *next = rb_first(&sp->root);
	while (next) {
		struct sp_node *n = rb_entry(next, struct sp_node, nd);
		next = rb_next(&n->nd);
		sp_delete(sp, n);
	}
	write_unlock(&sp->lock);
}

struct page *alloc_page_shared_policy(gfp_t gfp, struct shared_policy *sp, unsigned long idx)
{
	struct mempolicy *pol = sp ? mpol_shared_policy_lookup(sp, idx) : nullptr;
	if (!pol)
		return alloc_pages(gfp, 0);
	struct page *page = alloc_pages_policy(gfp, 0, pol, idx, true, numa_node_id());
	mpol_cond_put(pol);
	return page;
}

/* --- text form ----------------------------------------------------------------------------- */

static const char *const policy_modes[MPOL_MAX] = {
	"default", "prefer", "bind", "interleave", "local",
};

int mpol_parse_str(char *str, struct mempolicy **mpol)
{
	struct mempolicy *new_ = nullptr;
	unsigned short mode_flags = 0;
	nodemask_t nodes;
	char *nodelist = strchr(str, ':');
	char *flags = strchr(str, '=');
	int err = 1, mode;

	nodes_clear(nodes);
	if (flags)
		*flags++ = '\0';
	if (nodelist) {
		*nodelist++ = '\0';
		if (bitmap_parselist(nodelist, nodes.bits, MAX_NUMNODES))
			goto out;
		if (!nodes_subset(nodes, node_states[N_MEMORY]))
			goto out;
	}
	for (mode = 0; mode < MPOL_MAX; mode++)
		if (!strcmp(str, policy_modes[mode]))
			break;
	if (mode >= MPOL_MAX)
		goto out;

	switch (mode) {
	case MPOL_PREFERRED:
		if (nodelist) {
			char *rest = nodelist;
			if (!*rest)
				goto out;
			while (isdigit(*rest))
				rest++;
			if (*rest)
				goto out;
		}
		break;
	case MPOL_INTERLEAVE:
		if (!nodelist)
			nodes = node_states[N_MEMORY];
		break;
	case MPOL_LOCAL:
		if (nodelist)
			goto out;
		mode = MPOL_PREFERRED;
		break;
	case MPOL_DEFAULT:
		if (!nodelist)
			err = 0;
		goto out;
	case MPOL_BIND:
		if (!nodelist)
			goto out;
		break;
	}

	if (flags) {
		if (!strcmp(flags, "static"))
			mode_flags |= MPOL_STATIC_NODES_FLAG;
		else if (!strcmp(flags, "relative"))
			mode_flags |= MPOL_RELATIVE_NODES_FLAG;
		else
			goto out;
	}

	new_ = mpol_new((unsigned short)mode, mode_flags, &nodes);
	if (IS_ERR(new_))
		goto out;
	if (mode == MPOL_PREFERRED) {
		if (nodelist)
			new_->v.preferred_node = (short)first_node(nodes);
		else
			new_->flags |= MPOL_LOCAL_FLAG;
	} else {
		new_->v.nodes = nodes;
	}
	new_->w.user_nodemask = nodes;
	err = 0;

out:
	if (nodelist)
		*--nodelist = ':';
	if (flags)
		*--flags = '=';
	if (!err)
		*mpol = new_;
	return err;
}

void mpol_to_str(char *buffer, int maxlen, struct mempolicy *pol)
{
	char *p = buffer;
	nodemask_t nodes;
	nodes_clear(nodes);
	unsigned short mode = MPOL_DEFAULT, flags = 0;

	if (pol && pol != &default_policy && !(pol->flags & MPOL_MIGRATE_TO_TOUCHER_FLAG)) {
		mode = pol->mode;
		flags = pol->flags;
	}
	switch (mode) {
	case MPOL_DEFAULT:
		break;
	case MPOL_PREFERRED:
		if (flags & MPOL_LOCAL_FLAG)
			mode = MPOL_LOCAL;
		else
			node_set(pol->v.preferred_node, nodes);
		break;
	case MPOL_BIND:
	case MPOL_INTERLEAVE:
		nodes = pol->v.nodes;
		break;
	default:
		snprintf(p, (size_t)maxlen, "unknown");
		return;
	}
	p += scnprintf(p, (size_t)(buffer + maxlen - p), "%s", policy_modes[mode]);
	if (flags & MPOL_MODE_FLAGS) {
		p += scnprintf(p, (size_t)(buffer + maxlen - p), "=");
		if (flags & MPOL_STATIC_NODES_FLAG)
			p += scnprintf(p, (size_t)(buffer + maxlen - p), "static");
		else if (flags & MPOL_RELATIVE_NODES_FLAG)
			p += scnprintf(p, (size_t)(buffer + maxlen - p), "relative");
	}
	if (!nodes_empty(nodes))
		p += scnprintf(p, (size_t)(buffer + maxlen - p), ":%*pbl", MAX_NUMNODES, nodes.bits);
}

/* --- start-up ------------------------------------------------------------------------------ */

static void __init check_numabalancing_enable(void);

void __init numa_policy_init(void)
{
	policy_cache = kmem_cache_create("numa_policy", sizeof(struct mempolicy), 0, SLAB_PANIC,
					 nullptr);
	sn_cache = kmem_cache_create("shared_policy_node", sizeof(struct sp_node), 0, SLAB_PANIC,
				     nullptr);
	for (int nid = 0; nid < MAX_NUMNODES; nid++) {
		struct mempolicy *p = &preferred_node_policy[nid];
		atomic_set(&p->refcnt, 1);
		p->mode = MPOL_PREFERRED;
		p->flags = MPOL_MIGRATE_ON_FAULT_FLAG | MPOL_MIGRATE_TO_TOUCHER_FLAG;
		p->v.preferred_node = (short)nid;
	}

	/* Boot-time allocations are spread over the nodes with enough memory. */
	nodemask_t interleave_nodes_mask;
	nodes_clear(interleave_nodes_mask);
	unsigned long largest = 0;
	int prefer = 0, nid;
	for_each_node_state(nid, N_MEMORY) {
		unsigned long total_pages = NODE_DATA(nid)->node_present_pages;
		if (largest < total_pages) {
			largest = total_pages;
			prefer = nid;
		}
		if ((total_pages << PAGE_SHIFT) >= (16 << 20))
			node_set(nid, interleave_nodes_mask);
	}
	if (nodes_empty(interleave_nodes_mask))
		node_set(prefer, interleave_nodes_mask);
	if (do_set_mempolicy(MPOL_INTERLEAVE, 0, &interleave_nodes_mask))
		pr_err("mempolicy: %s: interleaving failed\n", __func__);
	check_numabalancing_enable();
}

/* --- automatic NUMA balancing --------------------------------------------------------------- */

static int numabalancing_override;

static void __init check_numabalancing_enable(void)
{
	bool numabalancing_default = true;
	if (numabalancing_override)
		set_numabalancing_state(numabalancing_override == 1);
	if (num_online_nodes() > 1 && !numabalancing_override) {
		pr_info("mempolicy: %s automatic NUMA balancing. Configure with numa_balancing= or the kernel.numa_balancing sysctl\n",
			numabalancing_default ? "Enabling" : "Disabling");
		set_numabalancing_state(numabalancing_default);
	}
}

static int __init setup_numabalancing(char *str)
{
	int ret = 0;
	if (!str)
		goto out;
	if (!strcmp(str, "enable")) {
		numabalancing_override = 1;
		ret = 1;
	} else if (!strcmp(str, "disable")) {
		numabalancing_override = -1;
		ret = 1;
	}
out:
	if (!ret)
		pr_warn("mempolicy: Unable to parse numa_balancing=\n");
	return ret;
}
__setup("numa_balancing=", setup_numabalancing);

bool vma_policy_mof(struct vm_area_struct *vma)
{
	struct mempolicy *pol;
	if (vma->vm_ops && vma->vm_ops->get_policy) {
		pol = vma->vm_ops->get_policy(vma, vma->vm_start);
		bool ret = pol && (pol->flags & MPOL_MIGRATE_ON_FAULT_FLAG);
		mpol_cond_put(pol);
		return ret;
	}
	pol = vma->vm_policy;
	if (!pol)
		pol = get_task_policy(current);
	return pol->flags & MPOL_MIGRATE_ON_FAULT_FLAG;
}

int mpol_misplaced(struct page *page, struct vm_area_struct *vma, unsigned long addr)
{
	struct mempolicy *pol = get_vma_policy(vma, addr);
	int curnid = page_to_nid(page);
	int thiscpu = raw_smp_processor_id();
	int thisnid = cpu_to_node(thiscpu);
	int polnid = NUMA_NO_NODE;
	int ret = -1;

	if (!(pol->flags & MPOL_MIGRATE_ON_FAULT_FLAG))
		goto out;
	switch (pol->mode) {
	case MPOL_INTERLEAVE: {
		unsigned long pgoff = vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
		polnid = (int)offset_il_node(pol, pgoff);
		break;
	}
	case MPOL_PREFERRED:
		if (pol->flags & MPOL_LOCAL_FLAG)
			polnid = numa_node_id();
		else
			polnid = pol->v.preferred_node;
		break;
	case MPOL_BIND: {
		if (node_isset(curnid, pol->v.nodes))
			goto out;
		struct zoneref *z = first_zones_zonelist(node_zonelist(numa_node_id(), GFP_HIGHUSER),
							 ZONE_NORMAL, &pol->v.nodes);
		if (!z->zone)
			goto out;
		polnid = zone_to_nid(z->zone);
		break;
	}
	default:
		BUG();
	}
	if (pol->flags & MPOL_MIGRATE_TO_TOUCHER_FLAG) {
		polnid = thisnid;
		if (!should_numa_migrate_memory(current, page, curnid, thiscpu))
			goto out;
	}
	if (curnid != polnid)
		ret = polnid;
out:
	mpol_cond_put(pol);
	return ret;
}
