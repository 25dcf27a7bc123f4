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

/* --- poison entries ----------------------------------------------------------------------- */

static constexpr u64 HWPOISON_ENTRY = 1ULL << 11; /* not present, no migration marker */

bool is_hwpoison_pte(pte_t pte)
{
	return !pte_present(pte) && !is_migration_pte(pte) && (pte_val(pte) & HWPOISON_ENTRY);
}

static pte_t make_hwpoison_entry(struct page *page)
{
	return __pte((page_to_pfn(page) << PAGE_SHIFT) | HWPOISON_ENTRY);
}

/* --- processes to signal ------------------------------------------------------------------ */

struct to_kill {
	struct task_struct *tsk;
	unsigned long addr;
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

static bool collect_one(struct page *page, struct vm_area_struct *vma, unsigned long address,
			void *arg)
{
	struct collect_ctx *ctx = (struct collect_ctx *)arg;
	struct task_struct *p;
	rcu_read_lock();
	for_each_process(p) {
		struct task_struct *t = task_early_kill(p, ctx->force_early);
		if (!t || !process_shares_mm(p, vma->vm_mm))
			continue;
		if (ctx->nr == (int)ARRAY_SIZE(ctx->kills)) {
			pr_err("Memory failure: Out of memory while machine check handling\n");
			break;
		}
		ctx->kills[ctx->nr].tsk = get_task_struct(t);
		ctx->kills[ctx->nr].addr = address;
		ctx->nr++;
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
			if (fail) {
				pr_err("Memory failure: %#lx: forcibly killing %s:%d because of failure to "
				       "unmap corrupted page\n", pfn, tk->tsk->comm, task_pid_nr(tk->tsk));
				do_send_sig_info(SIGKILL, SEND_SIG_PRIV, tk->tsk, PIDTYPE_PID);
			} else {
				pr_err("Memory failure: %#lx: Sending SIGBUS to %s:%d due to hardware "
				       "memory corruption\n", pfn, tk->tsk->comm, task_pid_nr(tk->tsk));
				if ((flags & MF_ACTION_REQUIRED) && tk->tsk->mm == current->mm)
					force_sig_mceerr(BUS_MCEERR_AR, (void *)tk->addr, PAGE_SHIFT);
				else
					send_sig_mceerr(BUS_MCEERR_AO, (void *)tk->addr, PAGE_SHIFT, tk->tsk);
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
	pgd_t *pgd = pgd_offset(mm, address);
	if (pgd_none(*pgd))
		return true;
	p4d_t *p4d = p4d_offset(pgd, address);
	if (p4d_none(*p4d))
		return true;
	pud_t *pud = pud_offset(p4d, address);
	if (pud_none(*pud) || pud_large(*pud))
		return true;
	pmd_t *pmd = pmd_offset(pud, address);
	if (pmd_none(*pmd) || pmd_large(*pmd) || !pmd_present(*pmd))
		return true;
	spinlock_t *ptl;
	pte_t *pte = pte_offset_map_lock(mm, pmd, address, &ptl);
	if (pte_present(*pte) && pte_pfn(*pte) == page_to_pfn(page)) {
		pte_t old = ptep_clear_flush(vma, address, pte);
		if (pte_dirty(old))
			SetPageDirty(page);
		set_pte_at(mm, address, pte, make_hwpoison_entry(page));
		add_mm_counter(mm, PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES, -1);
		page_remove_rmap(page, false);
		put_page(page);
	}
	pte_unmap_unlock(pte, ptl);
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

static int identify_page_state(unsigned long pfn, struct page *p, unsigned long page_flags)
{
	enum mf_action_page_type type;
	enum mf_result result;
	unsigned long flags = p->flags;
	bool dirty = flags & (1UL << PG_dirty);

	auto has = [&](unsigned long f, int bit) { return (f >> bit) & 1; };
	unsigned long f = flags;
	if (!has(f, PG_lru) && !has(f, PG_mlocked) && !has(f, PG_unevictable))
		f = page_flags | (dirty ? (1UL << PG_dirty) : 0);
	if (has(f, PG_reserved) || has(f, PG_slab)) {
		type = has(f, PG_reserved) ? MF_MSG_KERNEL : MF_MSG_SLAB;
		result = MF_IGNORED;
	} else if (has(f, PG_mlocked)) {
		type = has(f, PG_dirty) ? MF_MSG_DIRTY_MLOCKED_LRU : MF_MSG_CLEAN_MLOCKED_LRU;
		result = has(f, PG_dirty) ? me_pagecache_dirty(p, pfn) : me_pagecache_clean(p, pfn);
	} else if (has(f, PG_unevictable)) {
		type = has(f, PG_dirty) ? MF_MSG_DIRTY_UNEVICTABLE_LRU : MF_MSG_CLEAN_UNEVICTABLE_LRU;
		result = has(f, PG_dirty) ? me_pagecache_dirty(p, pfn) : me_pagecache_clean(p, pfn);
	} else if (has(f, PG_lru)) {
		type = has(f, PG_dirty) ? MF_MSG_DIRTY_LRU : MF_MSG_CLEAN_LRU;
		result = has(f, PG_dirty) ? me_pagecache_dirty(p, pfn) : me_pagecache_clean(p, pfn);
	} else {
		pr_err("Memory failure: %#lx: Unknown page state\n", pfn);
		type = MF_MSG_UNKNOWN;
		result = MF_FAILED;
	}
	action_result(pfn, type, result);
	return (result == MF_RECOVERED || result == MF_DELAYED) ? 0 : -EBUSY;
}

static void shake_page(struct page *p)
{
	lru_add_drain_all();
	if (PageLRU(p) || is_free_buddy_page(p))
		return;
	drain_all_pages(page_zone(p));
}

int memory_failure(unsigned long pfn, int flags)
{
	if (!sysctl_memory_failure_recovery)
		panic("Memory failure on page %lx", pfn);
	if (!pfn_valid(pfn)) {
		pr_err("Memory failure: %#lx: memory outside kernel control\n", pfn);
		return -ENXIO;
	}
	struct page *p = pfn_to_page(pfn);
	if (TestSetPageHWPoison(p)) {
		pr_err("Memory failure: %#lx: already hardware poisoned\n", pfn);
		return 0;
	}
	atomic_long_inc(&num_poisoned_pages);

	if (!(flags & MF_COUNT_INCREASED) && !get_page_unless_zero(compound_head(p))) {
		if (is_free_buddy_page(p)) {
			set_hwpoison_free_buddy_page(p);
			action_result(pfn, MF_MSG_BUDDY, MF_DELAYED);
			return 0;
		}
		action_result(pfn, MF_MSG_KERNEL_HIGH_ORDER, MF_IGNORED);
		return -EBUSY;
	}
	if (PageCompound(p)) {
		/* Huge pages are not split here. */
		action_result(pfn, MF_MSG_HUGE, MF_IGNORED);
		return -EBUSY;
	}
	shake_page(p);
	lock_page(p);
	unsigned long page_flags = p->flags;
	if (!PageHWPoison(p)) {
		pr_err("Memory failure: %#lx: just unpoisoned\n", pfn);
		atomic_long_add(-1, &num_poisoned_pages);
		unlock_page(p);
		put_page(p);
		return 0;
	}
	if (PageLRU(p) || PageWriteback(p)) {
		wait_on_page_writeback(p);
		if (!hwpoison_user_mappings(p, pfn, flags)) {
			action_result(pfn, MF_MSG_UNMAP_FAILED, MF_IGNORED);
			unlock_page(p);
			return -EBUSY;
		}
		if (PageLRU(p) && !PageAnon(p) && !p->mapping) {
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
