/*
 * Idle page tracking: /sys/kernel/mm/page_idle/bitmap, one bit per page frame in 64-bit
 * words. Writing a 1 marks the frame's user page idle (after consuming the accessed bits of
 * its mappings); reading gives 1 for pages still idle, consuming the accessed bits again.
 * Only pages on an LRU list take part: everything else reads 0 and ignores writes.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/mm_inline.h>
#include <quarn/mmzone.h>
#include <quarn/memblock.h>
#include <quarn/pagemap.h>
#include <quarn/rmap.h>
#include <quarn/page_idle.h>
#include <quarn/ksm.h>
#include <quarn/sched.h>
#include <quarn/kobject.h>
#include <quarn/sysfs.h>

static constexpr unsigned BITMAP_CHUNK_BITS = 64;
static constexpr unsigned BITMAP_CHUNK_SIZE = 8;

/* A referenced user page at pfn, or none. */
static struct page *page_idle_get_page(unsigned long pfn)
{
	struct page *page = pfn_to_online_page(pfn);
	if (!page || !PageLRU(compound_head(page)) || !get_page_unless_zero(page))
		return nullptr;
	pg_data_t *pgdat = page_pgdat(page);
	spin_lock_irq(&pgdat->lru_lock);
	bool on_lru = PageLRU(page);
	spin_unlock_irq(&pgdat->lru_lock);
	if (!on_lru) {
		put_page(page);
		return nullptr;
	}
	return page;
}

static bool page_idle_clear_pte_refs_one(struct page *page, struct vm_area_struct *vma,
					 unsigned long addr, void *)
{
	struct page_vma_mapped_walk pvmw = {};
	pvmw.page = page;
	pvmw.vma = vma;
	pvmw.address = addr;
	bool referenced = false;
	while (page_vma_mapped_walk(&pvmw)) {
		addr = pvmw.address;
		if (pvmw.pte) {
			/*
			 * A device-private entry has no accessed bit. The small entry's bit is cleared
			 * without a flush by itself: flushed here, so that an access through a cached
			 * translation sets it again and the page does not read idle after a use.
			 */
			if (pte_present(*pvmw.pte) && ptep_clear_flush_young_notify(vma, addr, pvmw.pte)) {
				flush_tlb_range(vma, addr, addr + PAGE_SIZE);
				referenced = true;
			}
		} else if (pmdp_clear_flush_young_notify(vma, addr, pvmw.pmd)) {
			referenced = true;
		}
	}
	if (referenced) {
		ClearPageIdle(page);
		/* Reclaim still counts the access we consumed. */
		set_bit(PG_young, &page->flags);
	}
	return true;
}

void page_idle_clear_pte_refs(struct page *page)
{
	if (!page_mapped(page) || !page->mapping)
		return;
	/* Anonymous pages are walked unlocked; page-cache and KSM pages need their lock. */
	bool need_lock = !PageAnon(page) || PageKsm(page);
	if (need_lock && !trylock_page(page))
		return;
	struct rmap_walk_control rwc = {};
	rwc.rmap_one = page_idle_clear_pte_refs_one;
	rmap_walk(page, &rwc);
	if (need_lock)
		unlock_page(page);
}

static ssize_t page_idle_bitmap_read(struct file *, struct kobject *, struct bin_attribute *,
				     char *buf, loff_t pos, size_t count)
{
	u64 *out = (u64 *)buf;
	if (pos % BITMAP_CHUNK_SIZE || count % BITMAP_CHUNK_SIZE)
		return -EINVAL;
	unsigned long pfn = (unsigned long)pos * BITS_PER_BYTE;
	if (pfn >= max_pfn)
		return 0;
	unsigned long end_pfn = pfn + count * BITS_PER_BYTE;
	if (end_pfn > max_pfn)
		end_pfn = max_pfn;
	for (; pfn < end_pfn; pfn++) {
		unsigned bit = pfn % BITMAP_CHUNK_BITS;
		if (!bit)
			*out = 0;
		struct page *page = page_idle_get_page(pfn);
		if (page) {
			if (PageIdle(page)) {
				page_idle_clear_pte_refs(page);
				if (PageIdle(page))
					*out |= 1ULL << bit;
			}
			put_page(page);
		}
		if (bit == BITMAP_CHUNK_BITS - 1)
			out++;
		cond_resched();
	}
	return (char *)out - buf;
}

static ssize_t page_idle_bitmap_write(struct file *, struct kobject *, struct bin_attribute *,
				      char *buf, loff_t pos, size_t count)
{
	const u64 *in = (const u64 *)buf;
	if (pos % BITMAP_CHUNK_SIZE || count % BITMAP_CHUNK_SIZE)
		return -EINVAL;
	unsigned long pfn = (unsigned long)pos * BITS_PER_BYTE;
	if (pfn >= max_pfn)
		return -ENXIO;
	unsigned long end_pfn = pfn + count * BITS_PER_BYTE;
	if (end_pfn > max_pfn)
		end_pfn = max_pfn;
	for (; pfn < end_pfn; pfn++) {
		unsigned bit = pfn % BITMAP_CHUNK_BITS;
		if ((*in >> bit) & 1) {
			struct page *page = page_idle_get_page(pfn);
			if (page) {
				page_idle_clear_pte_refs(page);
				SetPageIdle(page);
				put_page(page);
			}
		}
		if (bit == BITMAP_CHUNK_BITS - 1)
			in++;
		cond_resched();
	}
	return (const char *)in - buf;
}

static struct bin_attribute page_idle_bitmap_attr =
	__BIN_ATTR(bitmap, 0600, page_idle_bitmap_read, page_idle_bitmap_write, 0);

static struct bin_attribute *page_idle_bin_attrs[] = {
	&page_idle_bitmap_attr,
	nullptr,
};

static const struct attribute_group page_idle_attr_group = {
	.name = "page_idle",
	.bin_attrs = page_idle_bin_attrs,
};

static int __init page_idle_init(void)
{
	if (!mm_kobj)
		return -ENOMEM;
	int err = sysfs_create_group(mm_kobj, &page_idle_attr_group);
	if (err) {
		pr_err("page_idle: register sysfs failed\n");
		return err;
	}
	return 0;
}
subsys_initcall(page_idle_init);
