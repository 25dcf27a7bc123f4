/*
 * The memory-policy system calls: set_mempolicy, get_mempolicy, mbind, migrate_pages and
 * move_pages. Non-conforming pages are found by walking each area page by page and moved with
 * the migration core.
 */
#include <quarn/hugetlb.h>
#include <quarn/kernel.h>
#include <quarn/mempolicy.h>
#include <quarn/huge_mm.h>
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
#include <quarn/vmstat.h>
#include <quarn/mm_inline.h>
#include <quarn/pagewalk.h>
#include <quarn/compat_ioctl.h>
#include <asm/uaccess.h>
#include <asm/syscall_entries.h>

#ifndef CAP_SYS_NICE
#define CAP_SYS_NICE 23
#endif

#define NODEMASK_WORDS BITS_TO_LONGS(MAX_NUMNODES)

/* --- user node masks ----------------------------------------------------------------------- */

static long get_nodes(nodemask_t *nodes, user_ptr<const unsigned long> nmask, unsigned long maxnode)
{
	nodes_clear(*nodes);
	if (maxnode == 0)
		return 0;
	maxnode--;
	if (maxnode == 0 || !nmask)
		return 0;
	if (maxnode > PAGE_SIZE * BITS_PER_BYTE)
		return -EINVAL;

	unsigned long nlongs = BITS_TO_LONGS(maxnode);
	unsigned long endmask = (maxnode % BITS_PER_LONG) == 0 ? ~0UL
							       : (1UL << (maxnode % BITS_PER_LONG)) - 1;
	if (nlongs > NODEMASK_WORDS) {
		for (unsigned long k = NODEMASK_WORDS; k < nlongs; k++) {
			unsigned long t;
			if (copy_from_user(&t, nmask + k, sizeof(t)))
				return -EFAULT;
			if (k == nlongs - 1) {
				if (t & endmask)
					return -EINVAL;
			} else if (t) {
				return -EINVAL;
			}
		}
		nlongs = NODEMASK_WORDS;
		endmask = ~0UL;
	}
	if (copy_from_user(nodes->bits, nmask, nlongs * sizeof(unsigned long)))
		return -EFAULT;
	nodes->bits[nlongs - 1] &= endmask;
	return 0;
}

static long copy_nodes_to_user(user_ptr<unsigned long> mask, unsigned long maxnode,
			       const nodemask_t *nodes)
{
	unsigned long copy = ALIGN(maxnode - 1, 64) / 8;
	unsigned long nbytes = BITS_TO_LONGS(nr_node_ids) * sizeof(long);
	if (copy > nbytes) {
		if (copy > PAGE_SIZE)
			return -EINVAL;
		if (clear_user((user_ptr<char>(mask)) + nbytes, copy - nbytes))
			return -EFAULT;
		copy = nbytes;
	}
	return copy_to_user(mask, nodes->bits, copy) ? -EFAULT : 0;
}

static void get_policy_nodemask(struct mempolicy *p, nodemask_t *nodes)
{
	nodes_clear(*nodes);
	switch (p->mode) {
	case MPOL_BIND:
	case MPOL_INTERLEAVE:
		*nodes = p->v.nodes;
		break;
	case MPOL_PREFERRED:
		if (!(p->flags & MPOL_LOCAL_FLAG))
			node_set(p->v.preferred_node, *nodes);
		break;
	default:
		break;
	}
}

/* --- collecting pages ---------------------------------------------------------------------- */

static bool vma_migratable(struct vm_area_struct *vma)
{
	return !(vma->vm_flags & (VM_IO | VM_PFNMAP));
}

/* Isolates a page for migration; 0 or -EIO when strict and it could not be taken. */
static int migrate_page_add(struct page *page, struct list_head *pagelist, unsigned long flags)
{
	struct page *head = compound_head(page);
	if (PageHuge(head)) {
		/* A huge-pool page moves off its active list; an unshared one unless all move. */
		if ((flags & MBIND_MOVE_ALL) || atomic_read(&head[1].compound_mapcount) == 0) {
			if (!isolate_huge_page(head, pagelist) && (flags & MBIND_STRICT))
				return -EIO;
		}
		return 0;
	}
	if ((flags & MBIND_MOVE_ALL) || page_mapcount(head) == 1) {
		if (!isolate_lru_page(head)) {
			list_add_tail(&head->lru, pagelist);
			inc_node_page_state(head, page_is_file_cache(head) ? NR_ISOLATED_FILE
									 : NR_ISOLATED_ANON);
		} else if (flags & MBIND_STRICT) {
			return -EIO;
		}
	}
	return 0;
}

struct queue_pages {
	struct list_head *pagelist;
	unsigned long flags;
	const nodemask_t *nmask;
	unsigned long start, end;
	struct vm_area_struct *prev;
};

/* Whether the page's node membership in the mask differs from the invert flag. */
static bool queue_pages_required(struct page *page, struct queue_pages *qp)
{
	bool in_mask = node_isset(page_to_nid(page), *qp->nmask);
	return in_mask != !!(qp->flags & MBIND_INVERT);
}

/* A huge entry: its page is queued like a small one; the zero page stays. */
static int queue_pages_pmd(pmd_t *pmd, struct vm_area_struct *vma, struct queue_pages *qp)
{
	struct mm_struct *mm = vma->vm_mm;
	spin_lock(&mm->page_table_lock);
	pmd_t v = *pmd;
	if (!pmd_trans_huge(v) || is_huge_zero_pmd(v)) {
		spin_unlock(&mm->page_table_lock);
		return 0;
	}
	struct page *page = pfn_to_page(pmd_pfn(v));
	get_page(page);
	spin_unlock(&mm->page_table_lock);
	int ret = 0;
	if (!queue_pages_required(page, qp))
		ret = 0;
	else if (!(qp->flags & (MBIND_MOVE | MBIND_MOVE_ALL)))
		ret = -EIO;
	else if (!vma_migratable(vma) || migrate_page_add(page, qp->pagelist, qp->flags))
		ret = 1;
	put_page(page);
	cond_resched();
	return ret;
}

/*
 * The present pages of one table: 1 when a non-conforming page could not be queued, -EIO when
 * the walk stopped at one without a move flag, 0 otherwise.
 */
static int queue_pages_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end,
				 struct mm_walk *walk)
{
	struct queue_pages *qp = (struct queue_pages *)walk->private_;
	struct vm_area_struct *vma = walk->vma;
	unsigned long flags = qp->flags;
	bool has_unmovable = false;
	pmd_t pmdval = __pmd(READ_ONCE(pmd->pmd));

	/* A huge page mapped whole is queued whole. */
	if (pmd_trans_huge(pmdval))
		return queue_pages_pmd(pmd, vma, qp);
	if (pmd_none(pmdval) || !pmd_present(pmdval) || pmd_large(pmdval))
		return 0;
	spinlock_t *ptl;
	pte_t *mapped_pte = pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
	pte_t *pte = mapped_pte;
	for (; addr != end; pte++, addr += PAGE_SIZE) {
		if (!pte_present(*pte))
			continue;
		struct page *page = vm_normal_page(vma, addr, *pte);
		if (!page || PageReserved(page))
			continue;
		if (!queue_pages_required(page, qp))
			continue;
		if (flags & (MBIND_MOVE | MBIND_MOVE_ALL)) {
			if (!vma_migratable(vma)) {
				has_unmovable = true;
				break;
			}
			if (migrate_page_add(page, qp->pagelist, flags))
				has_unmovable = true;
		} else {
			break;
		}
	}
	pte_unmap_unlock(mapped_pte, ptl);
	cond_resched();
	if (has_unmovable)
		return 1;
	return addr != end ? -EIO : 0;
}

static int queue_pages_test_walk(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *vma = walk->vma;
	struct queue_pages *qp = (struct queue_pages *)walk->private_;
	unsigned long flags = qp->flags;

	if (!vma_migratable(vma) && !(flags & MBIND_STRICT))
		return 1;
	if (!(flags & MBIND_DISCONTIG_OK)) {
		if (!vma->vm_next && vma->vm_end < qp->end)
			return -EFAULT;
		if (qp->prev && qp->prev->vm_end < vma->vm_start)
			return -EFAULT;
		if (!qp->prev && vma->vm_start > qp->start)
			return -EFAULT;
	}
	qp->prev = vma;
	if (flags & (MBIND_STRICT | MBIND_MOVE | MBIND_MOVE_ALL))
		return 0;
	return 1;
}

/* A huge-pool page mapped by one huge entry. */
static int queue_pages_hugetlb(pte_t *pte, unsigned long hmask, unsigned long addr,
			       unsigned long end, struct mm_walk *walk)
{
	(void)hmask;
	(void)addr;
	(void)end;
	struct queue_pages *qp = (struct queue_pages *)walk->private_;
	struct mm_struct *mm = walk->mm;
	spin_lock(&mm->page_table_lock);
	pte_t entry = *pte;
	if ((pte_val(entry) & (_PAGE_PRESENT | _PAGE_PSE)) != (_PAGE_PRESENT | _PAGE_PSE)) {
		spin_unlock(&mm->page_table_lock);
		return 0;
	}
	struct page *page = pfn_to_page(pte_pfn(entry));
	int ret = 0;
	if (!queue_pages_required(page, qp))
		goto unlock;
	if (!(qp->flags & (MBIND_MOVE | MBIND_MOVE_ALL))) {
		ret = -EIO;
		goto unlock;
	}
	/* isolate_huge_page takes its own reference under the pool lock. */
	if (migrate_page_add(page, qp->pagelist, qp->flags))
		ret = 1;
unlock:
	spin_unlock(&mm->page_table_lock);
	return ret;
}

static const struct mm_walk_ops queue_pages_walk_ops = {
	.pmd_entry = queue_pages_pte_range,
	.hugetlb_entry = queue_pages_hugetlb,
	.test_walk = queue_pages_test_walk,
};

/*
 * Queues the present pages of [start, end) whose node is (or, with MBIND_INVERT, is not) in
 * nmask. 1: a non-conforming page could not be queued; -EIO: strict without a move flag found
 * one; -EFAULT: a hole where none is allowed; 0 otherwise.
 */
static int queue_pages_range(struct mm_struct *mm, unsigned long start, unsigned long end,
			     const nodemask_t *nmask, unsigned long flags, struct list_head *pagelist)
{
	struct queue_pages qp = { pagelist, flags, nmask, start, end, nullptr };
	struct vm_area_struct *first = find_vma(mm, start);
	if (!first || first->vm_start >= end)
		return (flags & MBIND_DISCONTIG_OK) ? 0 : -EFAULT;
	return walk_page_range(mm, start, end, &queue_pages_walk_ops, &qp);
}

static struct page *alloc_new_node_page(struct page *page, unsigned long node)
{
	if (PageHuge(page))
		return alloc_huge_page_node(page_hstate_of(page), (int)node);
	if (PageTransHuge(page)) {
		struct page *thp = __alloc_pages_node((int)node, GFP_TRANSHUGE_LIGHT | __GFP_THISNODE, HPAGE_PMD_ORDER);
		if (thp)
			prep_transhuge_page(thp);
		return thp;
	}
	return __alloc_pages_node((int)node, GFP_HIGHUSER_MOVABLE | __GFP_THISNODE, 0);
}

/* Target for mbind: allocated under the new policy of the area the page sits in. */
static struct page *new_page(struct page *page, unsigned long start)
{
	struct vm_area_struct *vma = find_vma(current->mm, start);
	unsigned long address = -EFAULT;
	while (vma) {
		address = page_address_in_vma(page, vma);
		if (address != (unsigned long)-EFAULT)
			break;
		vma = vma->vm_next;
	}
	if (PageHuge(page)) {
		struct hstate *h = page_hstate_of(page);
		return vma ? alloc_huge_page_vma(h, vma, address & huge_page_mask(h))
			   : alloc_huge_page_node(h, NUMA_NO_NODE);
	}
	if (PageTransHuge(page)) {
		struct page *thp = vma ? alloc_pages_vma(GFP_TRANSHUGE_LIGHT, HPAGE_PMD_ORDER, vma,
							  address & HPAGE_PMD_MASK, numa_node_id())
				       : nullptr;
		if (thp)
			prep_transhuge_page(thp);
		return thp;
	}
	if (!vma)
		return alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_RETRY_MAYFAIL, 0);
	return alloc_page_vma(GFP_HIGHUSER_MOVABLE | __GFP_RETRY_MAYFAIL, vma, address);
}

static void putback_isolated(struct list_head *pagelist)
{
	struct page *page, *next;
	list_for_each_entry_safe(page, next, pagelist, lru) {
		if (PageHuge(page)) {
			putback_active_hugepage(page);
			continue;
		}
		list_del(&page->lru);
		dec_node_page_state(page, page_is_file_cache(page) ? NR_ISOLATED_FILE : NR_ISOLATED_ANON);
		putback_lru_page(page);
	}
}

static int migrate_list(struct list_head *pagelist, new_page_t get_new, unsigned long priv,
			int reason)
{
	if (list_empty(pagelist))
		return 0;
	/* The isolation counters are given back here: migration keeps only the list. */
	struct page *page;
	list_for_each_entry(page, pagelist, lru)
		if (!PageHuge(page))
			dec_node_page_state(page, page_is_file_cache(page) ? NR_ISOLATED_FILE : NR_ISOLATED_ANON);
	int nr = migrate_pages(pagelist, get_new, nullptr, priv, MIGRATE_SYNC, reason);
	if (!list_empty(pagelist))
		putback_movable_pages(pagelist);
	return nr;
}

/* Moves every page of mm on node source to node dest. */
static int migrate_to_node(struct mm_struct *mm, int source, int dest, unsigned long flags)
{
	nodemask_t nmask;
	LIST_HEAD(pagelist);
	nodes_clear(nmask);
	node_set(source, nmask);
	if (!mm->mmap)
		return 0;
	int err = queue_pages_range(mm, mm->mmap->vm_start, mm->task_size, &nmask,
				    flags | MBIND_DISCONTIG_OK, &pagelist);
	if (err < 0) {
		putback_isolated(&pagelist);
		return err;
	}
	return migrate_list(&pagelist, alloc_new_node_page, (unsigned long)dest, MR_SYSCALL);
}

/*
 * Moves the pages of mm from the nodes of from to the nodes of to, pairing the n-th node of
 * from with the n-th of to (modulo its weight). Returns the number of pages not moved.
 */
static int do_migrate_pages(struct mm_struct *mm, const nodemask_t *from, const nodemask_t *to,
			    unsigned long flags)
{
	int busy = 0, err = 0;
	lru_add_drain_all();
	down_read(&mm->mmap_sem);
	nodemask_t tmp = *from;
	while (!nodes_empty(tmp)) {
		int source = NUMA_NO_NODE, dest = 0, s;
		for_each_node_mask(s, tmp) {
			/* The n-th source node goes to the n-th target node. */
			int idx = 0, n;
			for_each_node_mask(n, *from) {
				if (n == s)
					break;
				idx++;
			}
			int w = nodes_weight(*to), d = first_node(*to);
			for (int k = 0; k < idx % w; k++)
				d = next_node(d, *to);
			if (s == d)
				continue;
			source = s;
			dest = d;
			/* A source that is also a target is moved after the target is emptied. */
			if (!node_isset(dest, tmp))
				break;
		}
		if (source == NUMA_NO_NODE)
			break;
		node_clear(source, tmp);
		err = migrate_to_node(mm, source, dest, flags);
		if (err > 0)
			busy += err;
		if (err < 0)
			break;
	}
	up_read(&mm->mmap_sem);
	return err < 0 ? err : busy;
}

/* --- mbind --------------------------------------------------------------------------------- */

static int vma_replace_policy(struct vm_area_struct *vma, struct mempolicy *pol)
{
	struct mempolicy *new_ = nullptr;
	if (pol) {
		new_ = __mpol_dup(pol);
		if (IS_ERR(new_))
			return (int)PTR_ERR(new_);
	}
	if (vma->vm_ops && vma->vm_ops->set_policy) {
		int err = vma->vm_ops->set_policy(vma, new_);
		if (err) {
			mpol_put(new_);
			return err;
		}
	}
	struct mempolicy *old = vma->vm_policy;
	vma->vm_policy = new_;
	mpol_put(old);
	return 0;
}

static int mbind_range(struct mm_struct *mm, unsigned long start, unsigned long end,
		       struct mempolicy *new_pol)
{
	struct vm_area_struct *vma = find_vma(mm, start);
	if (!vma || vma->vm_start > start)
		return -EFAULT;
	for (; vma && vma->vm_start < end; vma = vma->vm_next) {
		unsigned long vmstart = max(start, vma->vm_start);
		unsigned long vmend = min(end, vma->vm_end);
		if (mpol_equal(vma->vm_policy, new_pol))
			continue;
		if (vma->vm_start != vmstart) {
			/* The area keeps the upper part. */
			int err = split_vma(mm, vma, vmstart, 1);
			if (err)
				return err;
		}
		if (vma->vm_end != vmend) {
			int err = split_vma(mm, vma, vmend, 0);
			if (err)
				return err;
		}
		int err = vma_replace_policy(vma, new_pol);
		if (err)
			return err;
	}
	return 0;
}

static long do_mbind(unsigned long start, unsigned long len, unsigned short mode,
		     unsigned short mode_flags, nodemask_t *nmask, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	LIST_HEAD(pagelist);

	if (flags & ~(unsigned long)MBIND_VALID)
		return -EINVAL;
	if ((flags & MBIND_MOVE_ALL) && !capable(CAP_SYS_NICE))
		return -EPERM;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (mode == MPOL_DEFAULT)
		flags &= ~(unsigned long)MBIND_STRICT;
	if (len > current->mm->task_size)
		return -EINVAL;
	len = (len + PAGE_SIZE - 1) & PAGE_MASK;
	unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;

	struct mempolicy *n = mpol_new(mode, mode_flags, nmask);
	if (IS_ERR(n))
		return PTR_ERR(n);
	if (!n)
		flags |= MBIND_DISCONTIG_OK;
	if (flags & (MBIND_MOVE | MBIND_MOVE_ALL))
		lru_add_drain_all();

	down_write(&mm->mmap_sem);
	task_lock(current);
	long err;
	{
		nodemask_t allowed = node_states[N_MEMORY];
		if (n) {
			/* The same checks do_set_mempolicy makes, against the nodes with memory. */
			nodemask_t m;
			if (n->mode == MPOL_PREFERRED && nodes_empty(*nmask)) {
				n->flags |= MPOL_LOCAL_FLAG;
				err = 0;
			} else {
				if (mode_flags & MPOL_MODE_FLAGS)
					n->w.user_nodemask = *nmask;
				else
					n->w.cpuset_mems_allowed = allowed;
				nodes_and(m, *nmask, allowed);
				if (nodes_empty(m)) {
					err = -EINVAL;
				} else {
					if (n->mode == MPOL_PREFERRED)
						n->v.preferred_node = (short)first_node(m);
					else
						n->v.nodes = m;
					err = 0;
				}
			}
		} else {
			err = 0;
		}
	}
	task_unlock(current);
	if (err)
		goto up_out;

	{
		int ret = queue_pages_range(mm, start, end, nmask, flags | MBIND_INVERT, &pagelist);
		if (ret < 0) {
			err = ret;
			goto up_out;
		}
		err = mbind_range(mm, start, end, n);
		if (!err) {
			int nr_failed = 0;
			if (!list_empty(&pagelist))
				nr_failed = migrate_list(&pagelist, new_page, start,
							 MR_MEMPOLICY_MBIND);
			if (ret > 0 || (nr_failed && (flags & MBIND_STRICT)))
				err = -EIO;
		} else {
			putback_isolated(&pagelist);
		}
	}
up_out:
	if (!list_empty(&pagelist))
		putback_isolated(&pagelist);
	up_write(&mm->mmap_sem);
	mpol_put(n);
	return err;
}

static long split_mode(unsigned long mode, unsigned short *lmode, unsigned short *mode_flags)
{
	*mode_flags = (unsigned short)(mode & MPOL_MODE_FLAGS);
	*lmode = (unsigned short)(mode & ~(unsigned long)MPOL_MODE_FLAGS);
	if ((mode & ~(unsigned long)MPOL_MODE_FLAGS) >= MPOL_MAX)
		return -EINVAL;
	if ((*mode_flags & MPOL_STATIC_NODES_FLAG) && (*mode_flags & MPOL_RELATIVE_NODES_FLAG))
		return -EINVAL;
	return 0;
}

static long kernel_mbind(unsigned long start, unsigned long len, unsigned long mode,
			 user_ptr<const unsigned long> nmask, unsigned long maxnode, unsigned int flags)
{
	unsigned short lmode, mode_flags;
	nodemask_t nodes;
	long err = split_mode(mode, &lmode, &mode_flags);
	if (err)
		return err;
	err = get_nodes(&nodes, nmask, maxnode);
	if (err)
		return err;
	return do_mbind(start, len, lmode, mode_flags, &nodes, flags);
}

static long sys_mbind(unsigned long start, unsigned long len, unsigned long mode,
		      user_ptr<const unsigned long> nmask, unsigned long maxnode, unsigned int flags)
{
	return kernel_mbind(start, len, mode, nmask, maxnode, flags);
}
SYSCALL_ENTRY64(__x64_sys_mbind, sys_mbind)
SYSCALL_ENTRY32(__ia32_sys_mbind, sys_mbind)

static long sys_set_mempolicy(int mode, user_ptr<const unsigned long> nmask, unsigned long maxnode)
{
	unsigned short lmode, mode_flags;
	nodemask_t nodes;
	if (mode < 0)
		return -EINVAL;
	long err = split_mode((unsigned long)mode, &lmode, &mode_flags);
	if (err)
		return err;
	err = get_nodes(&nodes, nmask, maxnode);
	if (err)
		return err;
	return do_set_mempolicy(lmode, mode_flags, &nodes);
}
SYSCALL_ENTRY64(__x64_sys_set_mempolicy, sys_set_mempolicy)
SYSCALL_ENTRY32(__ia32_sys_set_mempolicy, sys_set_mempolicy)

/* --- get_mempolicy ------------------------------------------------------------------------- */

static long lookup_node(struct mm_struct *mm, unsigned long addr)
{
	struct page *p = nullptr;
	down_read(&mm->mmap_sem);
	long ret = get_user_pages_remote(current, mm, addr & PAGE_MASK, 1, 0, &p, nullptr, nullptr);
	up_read(&mm->mmap_sem);
	if (ret == 0)
		return -EFAULT;
	if (ret > 0) {
		ret = page_to_nid(p);
		put_page(p);
	}
	return ret;
}

static long do_get_mempolicy(int *policy, nodemask_t *nmask, unsigned long addr,
			     unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = nullptr;
	struct mempolicy *pol = current->mempolicy, *pol_refcount = nullptr;
	long err;

	if (flags & ~(unsigned long)(MPOL_GET_NODE | MPOL_GET_ADDR | MPOL_GET_MEMS_ALLOWED))
		return -EINVAL;
	if (flags & MPOL_GET_MEMS_ALLOWED) {
		if (flags & (MPOL_GET_NODE | MPOL_GET_ADDR))
			return -EINVAL;
		*policy = 0;
		task_lock(current);
		*nmask = node_states[N_MEMORY];
		task_unlock(current);
		return 0;
	}

	if (flags & MPOL_GET_ADDR) {
		down_read(&mm->mmap_sem);
		vma = find_vma(mm, addr);
		if (!vma || vma->vm_start > addr) {
			up_read(&mm->mmap_sem);
			return -EFAULT;
		}
		if (vma->vm_ops && vma->vm_ops->get_policy)
			pol = vma->vm_ops->get_policy(vma, addr);
		else
			pol = vma->vm_policy;
	} else if (addr) {
		return -EINVAL;
	}
	if (!pol)
		pol = &default_policy;

	if (flags & MPOL_GET_NODE) {
		if (flags & MPOL_GET_ADDR) {
			/* The policy is pinned while the mmap lock is dropped to fault the page in. */
			pol_refcount = pol;
			vma = nullptr;
			mpol_get(pol);
			up_read(&mm->mmap_sem);
			err = lookup_node(mm, addr);
			if (err < 0)
				goto out;
			*policy = (int)err;
		} else if (pol == current->mempolicy && pol->mode == MPOL_INTERLEAVE) {
			*policy = next_node_in(current->il_prev, pol->v.nodes);
		} else {
			err = -EINVAL;
			goto out;
		}
	} else {
		*policy = pol == &default_policy ? (int)MPOL_DEFAULT : (int)pol->mode;
		*policy |= (pol->flags & MPOL_MODE_FLAGS);
	}

	err = 0;
	if (nmask) {
		if (pol->flags & MPOL_MODE_FLAGS) {
			*nmask = pol->w.user_nodemask;
		} else {
			task_lock(current);
			if (pol == &default_policy)
				nodes_clear(*nmask);
			else
				get_policy_nodemask(pol, nmask);
			task_unlock(current);
		}
	}
out:
	mpol_cond_put(pol);
	if (vma)
		up_read(&mm->mmap_sem);
	if (pol_refcount)
		mpol_put(pol_refcount);
	return err;
}

static long sys_get_mempolicy(user_ptr<int> policy, user_ptr<unsigned long> nmask,
			      unsigned long maxnode, unsigned long addr, unsigned long flags)
{
	int pval;
	nodemask_t nodes;
	if (nmask && maxnode < nr_node_ids)
		return -EINVAL;
	long err = do_get_mempolicy(&pval, &nodes, addr, flags);
	if (err)
		return err;
	if (policy && put_user(pval, policy))
		return -EFAULT;
	if (nmask)
		err = copy_nodes_to_user(nmask, maxnode, &nodes);
	return err;
}
SYSCALL_ENTRY64(__x64_sys_get_mempolicy, sys_get_mempolicy)

/*
 * A 32-bit caller's node mask is an array of 32-bit words: the mask is cleared over maxnode - 1
 * bits (rounded up to bytes) and the nodes written word by word. A mask argument with maxnode
 * 0 would make that clear run over 512 MiB of the caller's memory: it is refused, as a mask
 * shorter than the node ids is.
 */
static long compat_sys_get_mempolicy(user_ptr<int> policy, user_ptr<u32> nmask, u32 maxnode,
				     u32 addr, u32 flags)
{
	unsigned long nr_bits = min((unsigned long)(u32)(maxnode - 1), (unsigned long)nr_node_ids);
	if (nmask && (!maxnode || nr_bits + 1 < nr_node_ids))
		return -EINVAL;
	int pval;
	nodemask_t nodes;
	long err = do_get_mempolicy(&pval, &nodes, addr, flags);
	if (err)
		return err;
	if (policy && put_user(pval, policy))
		return -EFAULT;
	if (!nmask)
		return 0;
	unsigned long clear = ALIGN((unsigned long)maxnode - 1, 8) / 8;
	if (clear > PAGE_SIZE)
		return -EINVAL;
	if (clear_user(user_ptr<char>(nmask), clear))
		return -EFAULT;
	for (unsigned long i = 0; i * 32 < nr_bits; i++) {
		u32 word = (u32)(nodes.bits[i / 2] >> (32 * (i % 2)));
		if (nr_bits - i * 32 < 32)
			word &= (1U << (nr_bits - i * 32)) - 1;
		if (put_user(word, nmask + i))
			return -EFAULT;
	}
	return 0;
}
SYSCALL_ENTRY32(__ia32_compat_sys_get_mempolicy, compat_sys_get_mempolicy)

/* --- migrate_pages and move_pages ---------------------------------------------------------- */

/* The target task with the caller's right to move its memory checked; a referenced task. */
static struct task_struct *find_mm_target(pid_t pid, long *err)
{
	struct task_struct *task;
	if (pid) {
		task = find_get_task_by_vpid(pid);
		if (!task) {
			*err = -ESRCH;
			return nullptr;
		}
	} else {
		task = current;
		get_task_struct(task);
	}
	if (!ptrace_may_access(task, (PTRACE_MODE_READ | PTRACE_MODE_REALCREDS))) {
		put_task_struct(task);
		*err = -EPERM;
		return nullptr;
	}
	return task;
}

static long sys_migrate_pages(pid_t pid, unsigned long maxnode,
			      user_ptr<const unsigned long> old_nodes,
			      user_ptr<const unsigned long> new_nodes)
{
	nodemask_t old_, new_;
	long err = get_nodes(&old_, old_nodes, maxnode);
	if (err)
		return err;
	err = get_nodes(&new_, new_nodes, maxnode);
	if (err)
		return err;

	struct task_struct *task = find_mm_target(pid, &err);
	if (!task)
		return err;
	nodemask_t allowed = node_states[N_MEMORY];
	if (!nodes_subset(new_, allowed) && !capable(CAP_SYS_NICE)) {
		err = -EPERM;
		goto out_put;
	}
	nodes_and(new_, new_, allowed);
	if (nodes_empty(new_)) {
		err = -EINVAL;
		goto out_put;
	}
	err = security_task_movememory(task);
	if (err)
		goto out_put;
	{
		struct mm_struct *mm = get_task_mm(task);
		put_task_struct(task);
		if (!mm)
			return -EINVAL;
		err = do_migrate_pages(mm, &old_, &new_,
				       capable(CAP_SYS_NICE) ? MBIND_MOVE_ALL : MBIND_MOVE);
		mmput(mm);
		return err;
	}
out_put:
	put_task_struct(task);
	return err;
}
SYSCALL_ENTRY64(__x64_sys_migrate_pages, sys_migrate_pages)
SYSCALL_ENTRY32(__ia32_sys_migrate_pages, sys_migrate_pages)

/* The node of each page, or -ENOENT (not present) or -EFAULT (no area or a special page). */
static int page_status(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma || addr < vma->vm_start)
		return -EFAULT;
	/* Not present, or the zero page: no page of its own yet. */
	struct page *page = follow_page(vma, addr, FOLL_GET);
	if (IS_ERR(page))
		return (int)PTR_ERR(page);
	if (!page)
		return -ENOENT;
	int nid = page_to_nid(page);
	put_page(page);
	return nid;
}

/* Isolates the page at addr for a move to node; 0 queued, 1 already there, or an error. */
static int add_page_for_migration(struct mm_struct *mm, unsigned long addr, int node,
				  struct list_head *pagelist, bool migrate_all)
{
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma || addr < vma->vm_start || !vma_migratable(vma))
		return -EFAULT;
	struct page *page = follow_page(vma, addr, FOLL_GET);
	if (IS_ERR(page))
		return (int)PTR_ERR(page);
	if (!page)
		return -ENOENT;
	int err;
	if (PageReserved(page)) {
		err = -EFAULT;
	} else if (page_to_nid(page) == node) {
		err = 1;
	} else if (page_mapcount(page) > 1 && !migrate_all) {
		err = -EACCES;
	} else if (PageHuge(page)) {
		err = isolate_huge_page(compound_head(page), pagelist) ? 0 : -EBUSY;
	} else if (isolate_lru_page(compound_head(page))) {
		err = -EBUSY;
	} else {
		/* A huge page moves whole. */
		struct page *head = compound_head(page);
		list_add_tail(&head->lru, pagelist);
		inc_node_page_state(head, page_is_file_cache(head) ? NR_ISOLATED_FILE : NR_ISOLATED_ANON);
		err = 0;
	}
	put_page(page);
	return err;
}

static long do_pages_stat(struct mm_struct *mm, unsigned long nr_pages,
			  user_ptr<const user_ptr<void>> pages, user_ptr<int> status)
{
	for (unsigned long i = 0; i < nr_pages; i++) {
		unsigned long p;
		if (copy_from_user(&p, user_ptr<const void>(pages + i), sizeof(p)))
			return -EFAULT;
		down_read(&mm->mmap_sem);
		int st = page_status(mm, p);
		up_read(&mm->mmap_sem);
		if (put_user(st, status + i))
			return -EFAULT;
		cond_resched();
	}
	return 0;
}

static long do_pages_move(struct mm_struct *mm, const nodemask_t *allowed, unsigned long nr_pages,
			  user_ptr<const user_ptr<void>> pages, user_ptr<const int> nodes,
			  user_ptr<int> status, int flags)
{
	long err = 0, not_moved = 0;
	lru_add_drain_all();
	for (unsigned long i = 0; i < nr_pages; i++) {
		unsigned long p;
		int node;
		if (copy_from_user(&p, user_ptr<const void>(pages + i), sizeof(p)) ||
		    get_user(node, nodes + i))
			return -EFAULT;
		if (node < 0 || node >= MAX_NUMNODES || !node_state(node, N_MEMORY))
			return -ENODEV;
		if (!node_isset(node, *allowed))
			return -EACCES;

		LIST_HEAD(pagelist);
		unsigned long addr = p;
		down_read(&mm->mmap_sem);
		int st = add_page_for_migration(mm, addr, node, &pagelist,
						flags & MBIND_MOVE_ALL);
		up_read(&mm->mmap_sem);
		if (st == 0) {
			int nr = migrate_list(&pagelist, alloc_new_node_page, (unsigned long)node,
					      MR_SYSCALL);
			if (nr)
				not_moved += nr > 0 ? nr : 1;
		}
		/* The status is where the page is now (or why it could not be looked at). */
		if (st >= 0) {
			down_read(&mm->mmap_sem);
			st = page_status(mm, addr);
			up_read(&mm->mmap_sem);
		}
		if (put_user(st, status + i))
			return -EFAULT;
		cond_resched();
	}
	return err ? err : not_moved;
}

static long sys_move_pages(pid_t pid, unsigned long nr_pages, user_ptr<const user_ptr<void>> pages,
			   user_ptr<const int> nodes, user_ptr<int> status, int flags)
{
	if (flags & ~(MBIND_MOVE | MBIND_MOVE_ALL))
		return -EINVAL;
	if ((flags & MBIND_MOVE_ALL) && !capable(CAP_SYS_NICE))
		return -EPERM;
	long err;
	struct task_struct *task = find_mm_target(pid, &err);
	if (!task)
		return err;
	err = security_task_movememory(task);
	if (err) {
		put_task_struct(task);
		return err;
	}
	nodemask_t allowed = node_states[N_MEMORY];
	struct mm_struct *mm = get_task_mm(task);
	put_task_struct(task);
	if (!mm)
		return -EINVAL;
	if (nodes)
		err = do_pages_move(mm, &allowed, nr_pages, pages, nodes, status, flags);
	else
		err = do_pages_stat(mm, nr_pages, pages, status);
	mmput(mm);
	return err;
}
SYSCALL_ENTRY64(__x64_sys_move_pages, sys_move_pages)

/* A 32-bit caller's page array holds 32-bit pointers: they are widened into user scratch space. */
static long compat_sys_move_pages(pid_t pid, u32 nr_pages, user_ptr<const u32> pages32,
				  user_ptr<const int> nodes, user_ptr<int> status, int flags)
{
	user_ptr<u64> pages = user_ptr<u64>(compat_alloc_user_space((unsigned long)nr_pages * sizeof(u64)));
	if (nr_pages && !pages)
		return -EFAULT;
	for (u32 i = 0; i < nr_pages; i++) {
		u32 p;
		if (get_user(p, pages32 + i))
			return -EFAULT;
		if (put_user((u64)p, pages + i))
			return -EFAULT;
	}
	return sys_move_pages(pid, nr_pages, user_ptr<const user_ptr<void>>(pages.addr()), nodes, status,
			      flags);
}
SYSCALL_ENTRY32(__ia32_compat_sys_move_pages, compat_sys_move_pages)
SYSCALL_ENTRY64(__x32_compat_sys_move_pages, compat_sys_move_pages)
