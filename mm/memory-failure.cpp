/*
 * Memory failure: a frame that holds corrupted data is marked poisoned and taken from its
 * users. Mappings become poison entries (a later access raises SIGBUS with the action-required
 * code), the page leaves the LRU lists and the page cache, and a reference is kept on it so
 * that it is never handed out again. Soft offlining migrates a suspect page's data first;
 * unpoisoning gives a retired frame back.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mm_inline.h>
#include <quarn/swap.h>
#include <quarn/migrate.h>
#include <quarn/memory-failure.h>
#include <quarn/rmap.h>
#include <quarn/pagemap.h>
#include <quarn/pagevec.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/panic.h>
#include <quarn/ratelimit.h>
#include <quarn/rcupdate.h>
#include <quarn/oom.h>
#include <quarn/fs.h>
#include <quarn/hugetlb.h>
#include <quarn/huge_mm.h>
#include <quarn/memremap.h>
#include <quarn/kdev_t.h>
#include <quarn/percpu.h>
#include <quarn/workqueue.h>
#include <quarn/spinlock.h>
#include <quarn/init.h>
#include <quarn/slab.h>
#include "internal.h"

int sysctl_memory_failure_early_kill;
int sysctl_memory_failure_recovery = 1;
atomic_long_t num_poisoned_pages;

enum mf_result { MF_IGNORED, MF_FAILED, MF_DELAYED, MF_RECOVERED };
static const char *const action_name[] = { "Ignored", "Failed", "Delayed", "Recovered" };

enum mf_action_page_type {
	MF_MSG_KERNEL,
	MF_MSG_KERNEL_HIGH_ORDER,
	MF_MSG_SLAB,
	MF_MSG_DIFFERENT_COMPOUND,
	MF_MSG_POISONED_HUGE,
	MF_MSG_HUGE,
	MF_MSG_FREE_HUGE,
	MF_MSG_NON_PMD_HUGE,
	MF_MSG_UNMAP_FAILED,
	MF_MSG_DIRTY_SWAPCACHE,
	MF_MSG_CLEAN_SWAPCACHE,
	MF_MSG_DIRTY_MLOCKED_LRU,
	MF_MSG_CLEAN_MLOCKED_LRU,
	MF_MSG_DIRTY_UNEVICTABLE_LRU,
	MF_MSG_CLEAN_UNEVICTABLE_LRU,
	MF_MSG_DIRTY_LRU,
	MF_MSG_CLEAN_LRU,
	MF_MSG_TRUNCATED_LRU,
	MF_MSG_BUDDY,
	MF_MSG_BUDDY_2ND,
	MF_MSG_DAX,
	MF_MSG_UNKNOWN,
};
static const char *const action_page_types[] = {
	"reserved kernel page", "high-order kernel page", "kernel slab page",
	"different compound page after locking", "huge page already hardware poisoned", "huge page",
	"free huge page", "non-pmd-sized huge page", "unmapping failed page", "dirty swapcache page",
	"clean swapcache page", "dirty mlocked LRU page", "clean mlocked LRU page",
	"dirty unevictable LRU page", "clean unevictable LRU page", "dirty LRU page",
	"clean LRU page", "already truncated LRU page", "free buddy page",
	"free buddy page (2nd try)", "dax page", "unknown page",
};

static void action_result(unsigned long pfn, enum mf_action_page_type type, enum mf_result result)
{
	pr_err("Memory failure: %#lx: recovery action for %s: %s\n", pfn, action_page_types[type],
	       action_name[result]);
}

/* --- the injection filter ------------------------------------------------------------------- */

u32 hwpoison_filter_enable;
u32 hwpoison_filter_dev_major = ~0U;
u32 hwpoison_filter_dev_minor = ~0U;
u64 hwpoison_filter_flags_mask;
u64 hwpoison_filter_flags_value;
u64 hwpoison_filter_memcg;

static int hwpoison_filter_dev(struct page *p)
{
	if (hwpoison_filter_dev_major == ~0U && hwpoison_filter_dev_minor == ~0U)
		return 0;
	/* Only pages of a file on a device can match a device. */
	if (PageSlab(p))
		return -EINVAL;
	struct address_space *mapping = page_mapping(p);
	if (!mapping || !mapping->host || PageAnon(p))
		return -EINVAL;
	dev_t dev = mapping->host->i_sb->s_dev;
	if (hwpoison_filter_dev_major != ~0U && hwpoison_filter_dev_major != MAJOR(dev))
		return -EINVAL;
	if (hwpoison_filter_dev_minor != ~0U && hwpoison_filter_dev_minor != MINOR(dev))
		return -EINVAL;
	return 0;
}

static int hwpoison_filter_flags(struct page *p)
{
	if (!hwpoison_filter_flags_mask)
		return 0;
	if ((stable_page_flags(p) & hwpoison_filter_flags_mask) == hwpoison_filter_flags_value)
		return 0;
	return -EINVAL;
}

/* Pages belong to no memory cgroup here: inode number 0. */
static int hwpoison_filter_task(struct page *p)
{
	(void)p;
	if (!hwpoison_filter_memcg)
		return 0;
	return -EINVAL;
}

int hwpoison_filter(struct page *p)
{
	if (!hwpoison_filter_enable)
		return 0;
	if (hwpoison_filter_dev(p) || hwpoison_filter_flags(p) || hwpoison_filter_task(p))
		return -EINVAL;
	return 0;
}

int get_hwpoison_page(struct page *page)
{
	struct page *head = compound_head(page);
	if (!PageHuge(head) && PageTransHuge(head)) {
		/* Only anonymous transparent huge pages can be split for this. */
		if (!PageAnon(head)) {
			pr_err("Memory failure: %#lx: non anonymous thp\n", page_to_pfn(page));
			return 0;
		}
	}
	if (get_page_unless_zero(head)) {
		if (head == compound_head(page))
			return 1;
		pr_info("Memory failure: %#lx cannot catch tail\n", page_to_pfn(page));
		put_page(head);
	}
	return 0;
}

/* --- poison entries ----------------------------------------------------------------------- */

static constexpr u64 HWPOISON_ENTRY = 1ULL << 11; /* not present, no migration marker */

bool is_hwpoison_pte(pte_t pte)
{
	return !pte_present(pte) && !is_migration_pte(pte) && (pte_val(pte) & HWPOISON_ENTRY);
}

pte_t make_hwpoison_pte(struct page *page)
{
	return __pte((page_to_pfn(page) << PAGE_SHIFT) | HWPOISON_ENTRY);
}

/* --- processes to signal ------------------------------------------------------------------ */

struct to_kill {
	struct task_struct *tsk;
	unsigned long addr; /* -EFAULT: no address found */
	short size_shift;
};

struct collect_ctx {
	struct to_kill kills[16];
	int nr;
	bool force_early;
};

static struct task_struct *task_early_kill(struct task_struct *tsk, bool force_early)
{
	if (!tsk->mm)
		return nullptr;
	if (force_early || sysctl_memory_failure_early_kill)
		return tsk;
	return nullptr;
}

/* Records one process to signal, with the page's address in it. */
static void add_to_kill(struct task_struct *tsk, struct page *p, unsigned long addr,
			struct collect_ctx *ctx)
{
	if (ctx->nr == (int)ARRAY_SIZE(ctx->kills)) {
		pr_err("Memory failure: Out of memory while machine check handling\n");
		return;
	}
	struct to_kill *tk = &ctx->kills[ctx->nr];
	tk->addr = addr;
	tk->size_shift = (short)(PAGE_SHIFT + compound_order(compound_head(p)));
	/* Without an address the process is still killed, with a plain signal. */
	if (tk->addr == (unsigned long)-EFAULT)
		pr_info("Memory failure: Unable to find user space address %lx in %s\n",
			page_to_pfn(p), tsk->comm);
	tk->tsk = get_task_struct(tsk);
	ctx->nr++;
}

static bool collect_one(struct page *page, struct vm_area_struct *vma, unsigned long address,
			void *arg)
{
	struct collect_ctx *ctx = (struct collect_ctx *)arg;
	struct task_struct *p;
	/* An area of the family that no longer maps the page (a copy was made) is left alone. */
	if (PageAnon(page) && !page_mapped_in_vma(page, vma))
		return true;
	rcu_read_lock();
	for_each_process(p) {
		struct task_struct *t = task_early_kill(p, ctx->force_early);
		if (!t || !process_shares_mm(p, vma->vm_mm))
			continue;
		add_to_kill(t, page, address, ctx);
	}
	rcu_read_unlock();
	return true;
}

static void kill_procs(struct collect_ctx *ctx, bool forcekill, bool fail, unsigned long pfn,
		       int flags)
{
	for (int i = 0; i < ctx->nr; i++) {
		struct to_kill *tk = &ctx->kills[i];
		if (forcekill) {
			if (fail || tk->addr == (unsigned long)-EFAULT) {
				pr_err("Memory failure: %#lx: forcibly killing %s:%d because of failure to "
				       "unmap corrupted page\n", pfn, tk->tsk->comm, task_pid_nr(tk->tsk));
				do_send_sig_info(SIGKILL, SEND_SIG_PRIV, tk->tsk, PIDTYPE_PID);
			} else {
				pr_err("Memory failure: %#lx: Sending SIGBUS to %s:%d due to hardware "
				       "memory corruption\n", pfn, tk->tsk->comm, task_pid_nr(tk->tsk));
				if ((flags & MF_ACTION_REQUIRED) && tk->tsk->mm == current->mm)
					force_sig_mceerr(BUS_MCEERR_AR, (void *)tk->addr, tk->size_shift);
				else if (send_sig_mceerr(BUS_MCEERR_AO, (void *)tk->addr, tk->size_shift,
							 tk->tsk) < 0) {
					pr_info("Memory failure: Error sending signal to %s:%d: %d\n",
						tk->tsk->comm, task_pid_nr(tk->tsk), -EINVAL);
					pr_err("Memory failure: %#lx: Cannot send advisory machine check "
					       "signal to %s:%d\n", pfn, tk->tsk->comm, task_pid_nr(tk->tsk));
				}
			}
		}
		put_task_struct(tk->tsk);
	}
	ctx->nr = 0;
}

/* --- taking the page from its users ---------------------------------------------------------- */

static bool poison_one(struct page *page, struct vm_area_struct *vma, unsigned long address, void *)
{
	struct mm_struct *mm = vma->vm_mm;
	struct page_vma_mapped_walk pvmw = {};
	pvmw.page = page;
	pvmw.vma = vma;
	pvmw.address = address;
	while (page_vma_mapped_walk(&pvmw)) {
		/* Only small mappings of a present page are replaced by a poison entry. */
		if (!pvmw.pte || !pte_present(*pvmw.pte))
			continue;
		pte_t old = ptep_clear_flush(vma, pvmw.address, pvmw.pte);
		if (pte_dirty(old))
			SetPageDirty(page);
		set_pte_at(mm, pvmw.address, pvmw.pte, make_hwpoison_pte(page));
		add_mm_counter(mm, PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES, -1);
		page_remove_rmap(page, false);
		put_page(page);
	}
	return page_mapped(page);
}

static bool hwpoison_user_mappings(struct page *p, unsigned long pfn, int flags)
{
	if (PageReserved(p) || PageSlab(p) || !PageLRU(p) || !page_mapped(p))
		return true;
	if (!PageAnon(p)) {
		/* Mapped page-cache pages would need the file's reverse map. */
		pr_err("Memory failure: %#lx: failed to unmap page (mapcount=%d)\n", pfn,
		       page_mapcount(p));
		return false;
	}
	struct collect_ctx ctx = {};
	ctx.force_early = flags & MF_ACTION_REQUIRED;
	struct rmap_walk_control rwc = {};
	rwc.arg = &ctx;
	rwc.rmap_one = collect_one;
	rmap_walk(p, &rwc);

	rwc.arg = nullptr;
	rwc.rmap_one = poison_one;
	rmap_walk(p, &rwc);
	bool unmap_success = !page_mapped(p);
	if (!unmap_success)
		pr_err("Memory failure: %#lx: failed to unmap page (mapcount=%d)\n", pfn,
		       page_mapcount(p));
	kill_procs(&ctx, PageDirty(p) || (flags & MF_MUST_KILL), !unmap_success, pfn, flags);
	return unmap_success;
}

/*
 * A mapped huge-pool page: every huge entry mapping it becomes a poison entry, so the next
 * touch of the range raises SIGBUS with the huge page's size; early-kill users hear now.
 */
static bool hwpoison_huge_user_mappings(struct page *hpage, unsigned long pfn, int flags)
{
	struct collect_ctx ctx = {};
	ctx.force_early = flags & MF_ACTION_REQUIRED;
	hugetlb_rmap_walk(hpage, collect_one, &ctx);
	bool unmap_success = hugetlb_try_to_unmap(hpage, true);
	if (!unmap_success)
		pr_err("Memory failure: %#lx: failed to unmap page (mapcount=%d)\n", pfn,
		       atomic_read(&hpage[1].compound_mapcount) + 1);
	kill_procs(&ctx, PageDirty(hpage) || (flags & MF_MUST_KILL), !unmap_success, pfn, flags);
	return unmap_success;
}

/* Takes the page off its LRU list for good (the isolation reference is dropped). */
static int delete_from_lru_cache(struct page *p)
{
	if (!isolate_lru_page(p)) {
		ClearPageActive(p);
		ClearPageUnevictable(p);
		put_page(p);
		return 0;
	}
	return -EIO;
}

static enum mf_result me_pagecache_clean(struct page *p, unsigned long pfn)
{
	delete_from_lru_cache(p);
	if (PageAnon(p))
		return MF_RECOVERED;
	struct address_space *mapping = page_mapping(p);
	if (!mapping)
		return MF_FAILED;
	/* Truncate the page: its data is lost, the file reads back from storage or as a hole. */
	ClearPageDirty(p);
	delete_from_page_cache(p);
	(void)pfn;
	return MF_RECOVERED;
}

static enum mf_result me_pagecache_dirty(struct page *p, unsigned long pfn)
{
	SetPageError(p);
	struct address_space *mapping = page_mapping(p);
	if (mapping)
		mapping_set_error(mapping, -EIO);
	return me_pagecache_clean(p, pfn);
}

/* Kernel pages are left alone: nothing can be taken from their users. */
static enum mf_result me_kernel(struct page *p, unsigned long pfn)
{
	(void)p;
	(void)pfn;
	return MF_IGNORED;
}

static enum mf_result me_unknown(struct page *p, unsigned long pfn)
{
	(void)p;
	pr_err("Memory failure: %#lx: Unknown page state\n", pfn);
	return MF_FAILED;
}

/* A dirty swap-cache page keeps its slot; a later swap-in sees the error. */
static enum mf_result me_swapcache_dirty(struct page *p, unsigned long pfn)
{
	(void)pfn;
	ClearPageDirty(p);
	ClearPageUptodate(p);
	return delete_from_lru_cache(p) ? MF_FAILED : MF_DELAYED;
}

static enum mf_result me_swapcache_clean(struct page *p, unsigned long pfn)
{
	(void)pfn;
	return delete_from_lru_cache(p) ? MF_FAILED : MF_RECOVERED;
}

/*
 * A huge-pool page: one that stopped being one meanwhile is done later; a file page is
 * truncated; an anonymous one is dissolved into ordinary pages.
 */
static enum mf_result me_huge_page(struct page *p, unsigned long pfn)
{
	struct page *hpage = compound_head(p);
	if (!PageHuge(hpage))
		return MF_DELAYED;
	struct address_space *mapping = page_mapping(hpage);
	if (mapping && !PageAnon(hpage)) {
		ClearPageDirty(hpage);
		delete_from_page_cache(hpage);
		return MF_RECOVERED;
	}
	unlock_page(hpage);
	if (PageAnon(hpage))
		put_page(hpage);
	int ret = dissolve_free_huge_page(p);
	lock_page(hpage);
	(void)pfn;
	return ret ? MF_FAILED : MF_RECOVERED;
}

/* Page flags of a state: the first row whose masked flags equal its value applies. */
#define PF(b) (1UL << PG_##b)
struct page_state {
	unsigned long mask;
	unsigned long res;
	enum mf_action_page_type type;
	enum mf_result (*action)(struct page *p, unsigned long pfn);
};

static const struct page_state error_states[] = {
	{ PF(reserved), PF(reserved), MF_MSG_KERNEL, me_kernel },
	{ PF(slab), PF(slab), MF_MSG_SLAB, me_kernel },
	{ PF(head), PF(head), MF_MSG_HUGE, me_huge_page },
	{ PF(swapcache) | PF(swapbacked) | PF(dirty), PF(swapcache) | PF(swapbacked) | PF(dirty),
	  MF_MSG_DIRTY_SWAPCACHE, me_swapcache_dirty },
	{ PF(swapcache) | PF(swapbacked) | PF(dirty), PF(swapcache) | PF(swapbacked),
	  MF_MSG_CLEAN_SWAPCACHE, me_swapcache_clean },
	{ PF(mlocked) | PF(dirty), PF(mlocked) | PF(dirty), MF_MSG_DIRTY_MLOCKED_LRU,
	  me_pagecache_dirty },
	{ PF(mlocked) | PF(dirty), PF(mlocked), MF_MSG_CLEAN_MLOCKED_LRU, me_pagecache_clean },
	{ PF(unevictable) | PF(dirty), PF(unevictable) | PF(dirty), MF_MSG_DIRTY_UNEVICTABLE_LRU,
	  me_pagecache_dirty },
	{ PF(unevictable) | PF(dirty), PF(unevictable), MF_MSG_CLEAN_UNEVICTABLE_LRU,
	  me_pagecache_clean },
	{ PF(lru) | PF(dirty), PF(lru) | PF(dirty), MF_MSG_DIRTY_LRU, me_pagecache_dirty },
	{ PF(lru) | PF(dirty), PF(lru), MF_MSG_CLEAN_LRU, me_pagecache_clean },
	{ 0, 0, MF_MSG_UNKNOWN, me_unknown },
};
#undef PF

static const struct page_state *find_state(unsigned long flags)
{
	const struct page_state *ps = error_states;
	while ((flags & ps->mask) != ps->res)
		ps++;
	return ps;
}

static int page_action(const struct page_state *ps, struct page *p, unsigned long pfn)
{
	enum mf_result result = ps->action(p, pfn);
	/* Our own reference is expected; any other user keeps the page in use. */
	int count = page_count(p) - 1;
	if (ps->action == me_swapcache_dirty && result == MF_DELAYED)
		count--;
	/* A kernel page always has its owner's reference: it was never ours to take. */
	if (count > 0 && ps->action != me_kernel) {
		pr_err("Memory failure: %#lx: %s still referenced by %d users\n", pfn,
		       action_page_types[ps->type], count);
		result = MF_FAILED;
	}
	action_result(pfn, ps->type, result);
	return (result == MF_RECOVERED || result == MF_DELAYED) ? 0 : -EBUSY;
}

/*
 * The state of the page now; when that is unknown (the unmapping took it off its lists), the
 * state it had before, with the dirty bit of now.
 */
static int identify_page_state(unsigned long pfn, struct page *p, unsigned long page_flags)
{
	const struct page_state *ps = find_state(p->flags);
	if (!ps->mask)
		ps = find_state((page_flags & ~(1UL << PG_dirty)) | (p->flags & (1UL << PG_dirty)));
	return page_action(ps, p, pfn);
}

/* Pushes the page out of the per-CPU caches so that its state settles. */
void shake_page(struct page *p, int access)
{
	if (PageHuge(p))
		return;
	if (!PageSlab(p)) {
		lru_add_drain_all();
		if (PageLRU(p))
			return;
		drain_all_pages(page_zone(p));
		if (PageLRU(p) || is_free_buddy_page(p))
			return;
	}
	/* The page may sit in an object cache of its node. */
	if (access)
		drop_slab_node(page_to_nid(p));
}

static void clear_poison(struct page *p)
{
	if (TestClearPageHWPoison(p))
		atomic_long_add(-1, &num_poisoned_pages);
}

/* A page of the huge-page pool: the head carries the mark for all of it. */
static int memory_failure_hugetlb(unsigned long pfn, int flags)
{
	struct page *p = pfn_to_page(pfn);
	struct page *head = compound_head(p);
	if (TestSetPageHWPoison(head)) {
		pr_err("Memory failure: %#lx: already hardware poisoned\n", pfn);
		return 0;
	}
	atomic_long_inc(&num_poisoned_pages);

	if (!(flags & MF_COUNT_INCREASED) && !get_hwpoison_page(p)) {
		/* A free huge page: dissolve it; the poisoned frame stays out of the allocator. */
		lock_page(head);
		if (hwpoison_filter(p)) {
			clear_poison(head);
			unlock_page(head);
			return 0;
		}
		unlock_page(head);
		if (head != p) {
			ClearPageHWPoison(head);
			SetPageHWPoison(p);
		}
		int ret = dissolve_free_huge_page(p);
		action_result(pfn, MF_MSG_FREE_HUGE, ret ? MF_IGNORED : MF_DELAYED);
		return ret ? -EBUSY : 0;
	}

	lock_page(head);
	unsigned long page_flags = head->flags;
	if (!PageHWPoison(head)) {
		pr_err("Memory failure: %#lx: just unpoisoned\n", pfn);
		atomic_long_add(-1, &num_poisoned_pages);
		unlock_page(head);
		put_page(head);
		return 0;
	}
	int res;
	if (compound_order(head) + PAGE_SHIFT > PMD_SHIFT) {
		action_result(pfn, MF_MSG_NON_PMD_HUGE, MF_IGNORED);
		res = -EBUSY;
	} else if (page_mapped(head) && !hwpoison_huge_user_mappings(head, pfn, flags)) {
		action_result(pfn, MF_MSG_UNMAP_FAILED, MF_IGNORED);
		res = -EBUSY;
	} else {
		res = identify_page_state(pfn, p, page_flags);
	}
	unlock_page(head);
	return res;
}

int memory_failure(unsigned long pfn, int flags)
{
	if (!sysctl_memory_failure_recovery)
		panic("Memory failure on page %lx", pfn);
	if (!pfn_valid(pfn) || !online_section_nr(pfn_to_section_nr(pfn))) {
		if (pfn_valid(pfn)) {
			struct dev_pagemap *pgmap = get_dev_pagemap(pfn, nullptr);
			if (pgmap) {
				/* Device memory is its driver's: nothing here can contain it. */
				put_dev_pagemap(pgmap);
				action_result(pfn, MF_MSG_DAX, MF_FAILED);
				return -EBUSY;
			}
		}
		pr_err("Memory failure: %#lx: memory outside kernel control\n", pfn);
		return -ENXIO;
	}
	struct page *p = pfn_to_page(pfn);
	if (PageHuge(p))
		return memory_failure_hugetlb(pfn, flags);
	if (TestSetPageHWPoison(p)) {
		pr_err("Memory failure: %#lx: already hardware poisoned\n", pfn);
		return 0;
	}
	atomic_long_inc(&num_poisoned_pages);
	struct page *orig_head = compound_head(p);
	struct page *hpage = orig_head;

	if (!(flags & MF_COUNT_INCREASED) && !get_hwpoison_page(p)) {
		if (is_free_buddy_page(p)) {
			action_result(pfn, MF_MSG_BUDDY, MF_DELAYED);
			return 0;
		}
		action_result(pfn, MF_MSG_KERNEL_HIGH_ORDER, MF_IGNORED);
		return -EBUSY;
	}
	if (PageTransHuge(hpage)) {
		lock_page(p);
		if (!PageAnon(p) || split_huge_page(p)) {
			unlock_page(p);
			if (!PageAnon(p))
				pr_err("Memory failure: %#lx: non anonymous thp\n", pfn);
			else
				pr_err("Memory failure: %#lx: thp split failed\n", pfn);
			clear_poison(p);
			put_page(p);
			return -EBUSY;
		}
		unlock_page(p);
		hpage = compound_head(p);
	}

	shake_page(p, 0);
	if (!PageLRU(p) && is_free_buddy_page(p)) {
		action_result(pfn, (flags & MF_COUNT_INCREASED) ? MF_MSG_BUDDY : MF_MSG_BUDDY_2ND,
			      MF_DELAYED);
		return 0;
	}
	lock_page(p);
	if (PageCompound(p) && compound_head(p) != orig_head) {
		action_result(pfn, MF_MSG_DIFFERENT_COMPOUND, MF_IGNORED);
		unlock_page(p);
		return -EBUSY;
	}
	unsigned long page_flags = PageHuge(p) ? hpage->flags : p->flags;
	if (!PageHWPoison(p)) {
		pr_err("Memory failure: %#lx: just unpoisoned\n", pfn);
		atomic_long_add(-1, &num_poisoned_pages);
		unlock_page(p);
		put_page(p);
		return 0;
	}
	if (hwpoison_filter(p)) {
		clear_poison(p);
		unlock_page(p);
		put_page(p);
		return 0;
	}
	if (PageTail(p) || PageLRU(p) || PageWriteback(p)) {
		wait_on_page_writeback(p);
		if (!hwpoison_user_mappings(p, pfn, flags)) {
			action_result(pfn, MF_MSG_UNMAP_FAILED, MF_IGNORED);
			unlock_page(p);
			return -EBUSY;
		}
		if (PageLRU(p) && !PageSwapCache(p) && !p->mapping) {
			action_result(pfn, MF_MSG_TRUNCATED_LRU, MF_IGNORED);
			unlock_page(p);
			return -EBUSY;
		}
	}
	int res = identify_page_state(pfn, p, page_flags);
	unlock_page(p);
	/* The reference taken (or handed in) stays: the frame never returns to the allocator. */
	return res;
}

/* --- reports queued from any context -------------------------------------------------------- */

static constexpr int MEMORY_FAILURE_FIFO_SIZE = 16;

struct memory_failure_entry {
	unsigned long pfn;
	int flags;
};

struct memory_failure_cpu {
	struct memory_failure_entry fifo[MEMORY_FAILURE_FIFO_SIZE];
	unsigned int in, out; /* free-running; in - out entries queued */
	spinlock_t lock;
	struct work_struct work;
};

static DEFINE_PER_CPU(struct memory_failure_cpu, memory_failure_cpu);

void memory_failure_queue(unsigned long pfn, int flags)
{
	unsigned long irqflags;
	local_irq_save(irqflags);
	struct memory_failure_cpu *mf_cpu = this_cpu_ptr(&memory_failure_cpu);
	spin_lock(&mf_cpu->lock);
	if (mf_cpu->in - mf_cpu->out < MEMORY_FAILURE_FIFO_SIZE) {
		mf_cpu->fifo[mf_cpu->in++ % MEMORY_FAILURE_FIFO_SIZE] = { pfn, flags };
		schedule_work_on(smp_processor_id(), &mf_cpu->work);
	} else {
		pr_err("Memory failure: buffer overflow when queuing memory failure at %#lx\n", pfn);
	}
	spin_unlock(&mf_cpu->lock);
	local_irq_restore(irqflags);
}

static void memory_failure_work_func(struct work_struct *work)
{
	struct memory_failure_cpu *mf_cpu = container_of(work, struct memory_failure_cpu, work);
	for (;;) {
		struct memory_failure_entry entry;
		unsigned long irqflags;
		spin_lock_irqsave(&mf_cpu->lock, irqflags);
		bool empty = mf_cpu->in == mf_cpu->out;
		if (!empty)
			entry = mf_cpu->fifo[mf_cpu->out++ % MEMORY_FAILURE_FIFO_SIZE];
		spin_unlock_irqrestore(&mf_cpu->lock, irqflags);
		if (empty)
			break;
		if (entry.flags & MF_SOFT_OFFLINE)
			soft_offline_page(pfn_to_page(entry.pfn), entry.flags);
		else
			memory_failure(entry.pfn, entry.flags);
	}
}

static int __init memory_failure_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct memory_failure_cpu *mf_cpu = &per_cpu(memory_failure_cpu, cpu);
		spin_lock_init(&mf_cpu->lock);
		mf_cpu->in = mf_cpu->out = 0;
		INIT_WORK(&mf_cpu->work, memory_failure_work_func);
	}
	return 0;
}
core_initcall(memory_failure_init);

/* --- soft offline and unpoison -------------------------------------------------------------- */

static struct page *new_page(struct page *p, unsigned long)
{
	return alloc_pages_node(page_to_nid(p), GFP_HIGHUSER_MOVABLE | __GFP_RETRY_MAYFAIL, 0);
}

int soft_offline_page(struct page *page, int flags)
{
	unsigned long pfn = page_to_pfn(page);

	if (PageHWPoison(page)) {
		pr_info("soft offline: %#lx page already poisoned\n", pfn);
		if (flags & MF_COUNT_INCREASED)
			put_page(page);
		return -EBUSY;
	}
	if (!(flags & MF_COUNT_INCREASED)) {
		if (!get_page_unless_zero(page)) {
			if (is_free_buddy_page(page) && set_hwpoison_free_buddy_page(page)) {
				atomic_long_inc(&num_poisoned_pages);
				pr_info("%s: %#lx free buddy page\n", "__get_any_page", pfn);
				return 0;
			}
			return -EBUSY;
		}
	}
	if (!PageLRU(page)) {
		lru_add_drain_all();
		if (!PageLRU(page)) {
			pr_info("soft_offline: %#lx: unknown non LRU page type %lx (%pGp)\n", pfn,
				page->flags, &page->flags);
			put_page(page);
			return -EIO;
		}
	}
	lock_page(page);
	wait_on_page_writeback(page);
	if (PageHWPoison(page)) {
		unlock_page(page);
		put_page(page);
		pr_info("soft offline: %#lx page already poisoned\n", pfn);
		return -EBUSY;
	}
	/* A clean page-cache page nobody maps is simply dropped. */
	struct address_space *mapping = page_mapping(page);
	if (mapping && !PageDirty(page) && !page_mapped(page) && !PageWriteback(page) &&
	    page_count(page) == 2) {
		delete_from_page_cache(page);
		unlock_page(page);
		SetPageHWPoison(page);
		atomic_long_inc(&num_poisoned_pages);
		pr_info("soft_offline: %#lx: invalidated\n", pfn);
		/* Our reference stays: the frame is retired. */
		return 0;
	}
	unlock_page(page);
	int ret = isolate_lru_page(page);
	put_page(page);
	if (ret) {
		pr_info("soft offline: %#lx: isolation failed: %d, page count %d, type %lx (%pGp)\n",
			pfn, ret, page_count(page), page->flags, &page->flags);
		return ret;
	}
	LIST_HEAD(pagelist);
	list_add(&page->lru, &pagelist);
	ret = migrate_pages(&pagelist, new_page, nullptr, 0, MIGRATE_SYNC, MR_MEMORY_FAILURE);
	if (ret) {
		putback_movable_pages(&pagelist);
		pr_info("soft offline: %#lx: migration failed %d, type %lx (%pGp)\n", pfn, ret,
			page->flags, &page->flags);
		if (ret > 0)
			ret = -EIO;
	}
	return ret;
}

int unpoison_memory(unsigned long pfn)
{
	static DEFINE_RATELIMIT_STATE(unpoison_rs, 5 * HZ, 10);
	if (!pfn_valid(pfn))
		return -ENXIO;
	struct page *p = pfn_to_page(pfn);
	struct page *page = compound_head(p);

	if (!PageHWPoison(p)) {
		if (__ratelimit(&unpoison_rs))
			pr_info("Unpoison: Page was already unpoisoned %#lx\n", pfn);
		return 0;
	}
	if (page_count(page) > 1) {
		if (__ratelimit(&unpoison_rs))
			pr_info("Unpoison: Someone grabs the hwpoison page %#lx\n", pfn);
		return 0;
	}
	if (page_mapped(page)) {
		if (__ratelimit(&unpoison_rs))
			pr_info("Unpoison: Someone maps the hwpoison page %#lx\n", pfn);
		return 0;
	}
	if (page_mapping(page)) {
		if (__ratelimit(&unpoison_rs))
			pr_info("Unpoison: the hwpoison page has non-NULL mapping %#lx\n", pfn);
		return 0;
	}
	if (!get_page_unless_zero(page)) {
		if (TestClearPageHWPoison(p))
			atomic_long_add(-1, &num_poisoned_pages);
		if (__ratelimit(&unpoison_rs))
			pr_info("Unpoison: Software-unpoisoned free page %#lx\n", pfn);
		return 0;
	}
	bool freeit = false;
	lock_page(page);
	if (TestClearPageHWPoison(page)) {
		if (__ratelimit(&unpoison_rs))
			pr_info("Unpoison: Software-unpoisoned page %#lx\n", pfn);
		atomic_long_add(-1, &num_poisoned_pages);
		freeit = true;
	}
	unlock_page(page);
	put_page(page);
	if (freeit)
		put_page(page); /* the reference memory failure kept */
	return 0;
}
