/*
 * MMU notifiers: registration on an address space and the dispatch of each hook. The lists are
 * walked under one system-wide SRCU domain, so hooks may sleep when their range allows it;
 * list changes take the per-mm lock, and removal waits a grace period before anything goes.
 */
#include <quarn/kernel.h>
#include <quarn/mmu_notifier.h>
#include <quarn/mm.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/srcu.h>
#include <quarn/slab.h>
#include <quarn/printk.h>
#include <quarn/bug.h>

DEFINE_STATIC_SRCU(srcu);

#define for_each_notifier(mn, mm)                                                          \
	for (struct hlist_node *__n = READ_ONCE((mm)->mmu_notifier_mm->list.first);          \
	     __n && ((mn) = hlist_entry(__n, struct mmu_notifier, hlist), true);              \
	     __n = READ_ONCE(__n->next))

/* Unlinks a notifier while readers may stand on it: its next pointer stays valid. */
static void notifier_unlink(struct mmu_notifier *mn)
{
	struct hlist_node *n = &mn->hlist;
	if (hlist_unhashed(n))
		return;
	struct hlist_node *next = n->next;
	WRITE_ONCE(*n->pprev, next);
	if (next)
		next->pprev = n->pprev;
	n->pprev = nullptr;
}

void __mmu_notifier_release(struct mm_struct *mm)
{
	struct mmu_notifier *mn;
	int id = srcu_read_lock(&srcu);
	for_each_notifier(mn, mm)
		if (mn->ops->release)
			mn->ops->release(mn, mm);

	spin_lock(&mm->mmu_notifier_mm->lock);
	while (mm->mmu_notifier_mm->list.first) {
		mn = hlist_entry(mm->mmu_notifier_mm->list.first, struct mmu_notifier, hlist);
		notifier_unlink(mn);
	}
	spin_unlock(&mm->mmu_notifier_mm->lock);
	srcu_read_unlock(&srcu, id);
	synchronize_srcu(&srcu);
}

int __mmu_notifier_clear_flush_young(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	struct mmu_notifier *mn;
	int young = 0;
	int id = srcu_read_lock(&srcu);
	for_each_notifier(mn, mm)
		if (mn->ops->clear_flush_young)
			young |= mn->ops->clear_flush_young(mn, mm, start, end);
	srcu_read_unlock(&srcu, id);
	return young;
}

int __mmu_notifier_clear_young(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	struct mmu_notifier *mn;
	int young = 0;
	int id = srcu_read_lock(&srcu);
	for_each_notifier(mn, mm)
		if (mn->ops->clear_young)
			young |= mn->ops->clear_young(mn, mm, start, end);
	srcu_read_unlock(&srcu, id);
	return young;
}

int __mmu_notifier_test_young(struct mm_struct *mm, unsigned long address)
{
	struct mmu_notifier *mn;
	int young = 0;
	int id = srcu_read_lock(&srcu);
	for_each_notifier(mn, mm) {
		if (mn->ops->test_young) {
			young = mn->ops->test_young(mn, mm, address);
			if (young)
				break;
		}
	}
	srcu_read_unlock(&srcu, id);
	return young;
}

void __mmu_notifier_change_pte(struct mm_struct *mm, unsigned long address, pte_t pte)
{
	struct mmu_notifier *mn;
	int id = srcu_read_lock(&srcu);
	for_each_notifier(mn, mm)
		if (mn->ops->change_pte)
			mn->ops->change_pte(mn, mm, address, pte);
	srcu_read_unlock(&srcu, id);
}

int __mmu_notifier_invalidate_range_start(struct mmu_notifier_range *range)
{
	struct mmu_notifier *mn;
	int ret = 0;
	int id = srcu_read_lock(&srcu);
	for_each_notifier(mn, range->mm) {
		if (!mn->ops->invalidate_range_start)
			continue;
		int r = mn->ops->invalidate_range_start(mn, range);
		if (r) {
			bool blockable = range->flags & MMU_NOTIFIER_RANGE_BLOCKABLE;
			pr_info("%pS callback failed with %d in %sblockable context.\n",
				(void *)mn->ops->invalidate_range_start, r, blockable ? "" : "non-");
			WARN_ON(blockable || r != -EAGAIN);
			ret = r;
		}
	}
	srcu_read_unlock(&srcu, id);
	return ret;
}

void __mmu_notifier_invalidate_range_end(struct mmu_notifier_range *range, bool only_end)
{
	struct mmu_notifier *mn;
	int id = srcu_read_lock(&srcu);
	for_each_notifier(mn, range->mm) {
		if (!only_end && mn->ops->invalidate_range)
			mn->ops->invalidate_range(mn, range->mm, range->start, range->end);
		if (mn->ops->invalidate_range_end)
			mn->ops->invalidate_range_end(mn, range);
	}
	srcu_read_unlock(&srcu, id);
}

void __mmu_notifier_invalidate_range(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	struct mmu_notifier *mn;
	int id = srcu_read_lock(&srcu);
	for_each_notifier(mn, mm)
		if (mn->ops->invalidate_range)
			mn->ops->invalidate_range(mn, mm, start, end);
	srcu_read_unlock(&srcu, id);
}

/*
 * The caller holds mmap_sem for writing and a user reference. Writers of the address space's
 * entries hold mmap_sem or run inside an SRCU walk, which the list insertion is safe against.
 */
int __mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm)
{
	BUG_ON(atomic_read(&mm->mm_users) <= 0);
	mn->mm = mm;
	mn->users = 1;

	struct mmu_notifier_mm *mmu_notifier_mm = nullptr;
	if (!mm->mmu_notifier_mm) {
		mmu_notifier_mm = (struct mmu_notifier_mm *)kmalloc(sizeof(*mmu_notifier_mm),
								    GFP_KERNEL);
		if (!mmu_notifier_mm)
			return -ENOMEM;
		INIT_HLIST_HEAD(&mmu_notifier_mm->list);
		spin_lock_init(&mmu_notifier_mm->lock);
	}
	int ret = mm_take_all_locks(mm);
	if (ret) {
		kfree(mmu_notifier_mm);
		return ret;
	}
	mmgrab(mm);
	if (mmu_notifier_mm)
		WRITE_ONCE(mm->mmu_notifier_mm, mmu_notifier_mm);
	spin_lock(&mm->mmu_notifier_mm->lock);
	hlist_add_head(&mn->hlist, &mm->mmu_notifier_mm->list);
	spin_unlock(&mm->mmu_notifier_mm->lock);
	mm_drop_all_locks(mm);
	BUG_ON(atomic_read(&mm->mm_users) <= 0);
	return 0;
}

int mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm)
{
	down_write(&mm->mmap_sem);
	int ret = __mmu_notifier_register(mn, mm);
	up_write(&mm->mmap_sem);
	return ret;
}

static struct mmu_notifier *find_get_mmu_notifier(struct mm_struct *mm,
						  const struct mmu_notifier_ops *ops)
{
	struct mmu_notifier *mn;
	spin_lock(&mm->mmu_notifier_mm->lock);
	hlist_for_each_entry(mn, &mm->mmu_notifier_mm->list, hlist) {
		if (mn->ops != ops)
			continue;
		if (likely(mn->users != UINT_MAX))
			mn->users++;
		else
			mn = (struct mmu_notifier *)ERR_PTR(-EOVERFLOW);
		spin_unlock(&mm->mmu_notifier_mm->lock);
		return mn;
	}
	spin_unlock(&mm->mmu_notifier_mm->lock);
	return nullptr;
}

struct mmu_notifier *mmu_notifier_get_locked(const struct mmu_notifier_ops *ops,
					     struct mm_struct *mm)
{
	struct mmu_notifier *mn;
	if (mm->mmu_notifier_mm) {
		mn = find_get_mmu_notifier(mm, ops);
		if (mn)
			return mn;
	}
	mn = ops->alloc_notifier(mm);
	if (IS_ERR(mn))
		return mn;
	mn->ops = ops;
	int ret = __mmu_notifier_register(mn, mm);
	if (ret) {
		ops->free_notifier(mn);
		return (struct mmu_notifier *)ERR_PTR(ret);
	}
	return mn;
}

static void mmu_notifier_free_rcu(struct rcu_head *rcu)
{
	struct mmu_notifier *mn = container_of(rcu, struct mmu_notifier, rcu);
	struct mm_struct *mm = mn->mm;
	mn->ops->free_notifier(mn);
	mmdrop(mm);
}

void mmu_notifier_put(struct mmu_notifier *mn)
{
	struct mm_struct *mm = mn->mm;
	spin_lock(&mm->mmu_notifier_mm->lock);
	if (WARN_ON(!mn->users) || --mn->users) {
		spin_unlock(&mm->mmu_notifier_mm->lock);
		return;
	}
	notifier_unlink(mn);
	spin_unlock(&mm->mmu_notifier_mm->lock);
	call_srcu(&srcu, &mn->rcu, mmu_notifier_free_rcu);
}

void mmu_notifier_synchronize(void)
{
	synchronize_srcu(&srcu);
}

void mmu_notifier_unregister(struct mmu_notifier *mn, struct mm_struct *mm)
{
	BUG_ON(atomic_read(&mm->mm_count) <= 0);
	if (!hlist_unhashed(&mn->hlist)) {
		int id = srcu_read_lock(&srcu);
		if (mn->ops->release)
			mn->ops->release(mn, mm);
		srcu_read_unlock(&srcu, id);
		spin_lock(&mm->mmu_notifier_mm->lock);
		notifier_unlink(mn);
		spin_unlock(&mm->mmu_notifier_mm->lock);
	}
	synchronize_srcu(&srcu);
	BUG_ON(atomic_read(&mm->mm_count) <= 0);
	mmdrop(mm);
}

bool mmu_notifier_range_update_to_read_only(const struct mmu_notifier_range *range)
{
	if (!range->vma || range->event != MMU_NOTIFY_PROTECTION_VMA)
		return false;
	return range->vma->vm_flags & VM_READ;
}

void __mmu_notifier_mm_destroy(struct mm_struct *mm)
{
	BUG_ON(mm->mmu_notifier_mm->list.first);
	kfree(mm->mmu_notifier_mm);
	mm->mmu_notifier_mm = (struct mmu_notifier_mm *)0xdead000000000100UL;
}
