/*
 * /proc/kpagecount, /proc/kpageflags and /proc/kpagecgroup: one 64-bit value per physical
 * page frame, indexed by frame number (file offset = frame * 8).
 */
#include <quarn/kernel.h>
#include <quarn/memory-failure.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/memblock.h>
#include <quarn/rmap.h>
#include <quarn/page-flags.h>
#include <quarn/uaccess.h>
#include <quarn/stat.h>
#include <quarn/sched.h>
#include "internal.h"

#define KPMSIZE sizeof(u64)

enum {
	KPF_LOCKED = 0, KPF_ERROR = 1, KPF_REFERENCED = 2, KPF_UPTODATE = 3, KPF_DIRTY = 4,
	KPF_LRU = 5, KPF_ACTIVE = 6, KPF_SLAB = 7, KPF_WRITEBACK = 8, KPF_RECLAIM = 9,
	KPF_BUDDY = 10, KPF_MMAP = 11, KPF_ANON = 12, KPF_SWAPCACHE = 13, KPF_SWAPBACKED = 14,
	KPF_COMPOUND_HEAD = 15, KPF_COMPOUND_TAIL = 16, KPF_HUGE = 17, KPF_UNEVICTABLE = 18,
	KPF_HWPOISON = 19, KPF_NOPAGE = 20, KPF_KSM = 21, KPF_THP = 22, KPF_OFFLINE = 23,
	KPF_ZERO_PAGE = 24, KPF_IDLE = 25, KPF_PGTABLE = 26,
	KPF_RESERVED = 32, KPF_MLOCKED = 33, KPF_MAPPEDTODISK = 34, KPF_PRIVATE = 35,
	KPF_PRIVATE_2 = 36, KPF_OWNER_PRIVATE = 37, KPF_ARCH = 38, KPF_UNCACHED = 39,
};

static inline u64 kpf_copy_bit(u64 kflags, int ubit, int kbit)
{
	return ((kflags >> kbit) & 1) << ubit;
}

u64 stable_page_flags(struct page *page)
{
	if (!page)
		return 1ULL << KPF_NOPAGE;
	u64 k = page->flags;
	u64 u = 0;
	if (page_mapcount_raw(page) >= 0 && !PageSlab(page))
		u |= 1ULL << KPF_MMAP;
	if (PageAnon(page))
		u |= 1ULL << KPF_ANON;
	if (PageHead(page))
		u |= 1ULL << KPF_COMPOUND_HEAD;
	if (PageTail(page))
		u |= 1ULL << KPF_COMPOUND_TAIL;
	if (is_zero_pfn(page_to_pfn(page)))
		u |= 1ULL << KPF_ZERO_PAGE;
	if (PageBuddy(page))
		u |= 1ULL << KPF_BUDDY;
	u |= kpf_copy_bit(k, KPF_LOCKED, PG_locked);
	u |= kpf_copy_bit(k, KPF_SLAB, PG_slab);
	u |= kpf_copy_bit(k, KPF_ERROR, PG_error);
	u |= kpf_copy_bit(k, KPF_DIRTY, PG_dirty);
	u |= kpf_copy_bit(k, KPF_UPTODATE, PG_uptodate);
	u |= kpf_copy_bit(k, KPF_WRITEBACK, PG_writeback);
	u |= kpf_copy_bit(k, KPF_LRU, PG_lru);
	u |= kpf_copy_bit(k, KPF_REFERENCED, PG_referenced);
	u |= kpf_copy_bit(k, KPF_ACTIVE, PG_active);
	u |= kpf_copy_bit(k, KPF_RECLAIM, PG_reclaim);
	u |= kpf_copy_bit(k, KPF_SWAPBACKED, PG_swapbacked);
	u |= kpf_copy_bit(k, KPF_UNEVICTABLE, PG_unevictable);
	u |= kpf_copy_bit(k, KPF_MLOCKED, PG_mlocked);
	u |= kpf_copy_bit(k, KPF_HWPOISON, PG_hwpoison);
	u |= kpf_copy_bit(k, KPF_RESERVED, PG_reserved);
	u |= kpf_copy_bit(k, KPF_MAPPEDTODISK, PG_mappedtodisk);
	u |= kpf_copy_bit(k, KPF_PRIVATE, PG_private);
	u |= kpf_copy_bit(k, KPF_PRIVATE_2, PG_private_2);
	u |= kpf_copy_bit(k, KPF_ARCH, PG_arch_1);
	u |= kpf_copy_bit(k, KPF_UNCACHED, PG_uncached);
	return u;
}

static u64 page_count_value(struct page *page)
{
	if (!page)
		return 0;
	if (PageSlab(page) || PageBuddy(page))
		return 0;
	int c = page_mapcount(page);
	return c > 0 ? (u64)c : 0;
}

static u64 page_cgroup_value(struct page *page) { return 0; }

static ssize_t kpage_read(user_ptr<char> buf, size_t count, loff_t *ppos,
			  u64 (*value)(struct page *))
{
	loff_t end = (loff_t)max_pfn * (loff_t)KPMSIZE;
	if (*ppos < 0)
		return -EINVAL;
	if (*ppos >= end)
		count = 0;
	else if ((loff_t)count > end - *ppos)
		count = (size_t)(end - *ppos);
	if ((*ppos % KPMSIZE) || (count % KPMSIZE))
		return -EINVAL;
	unsigned long pfn = (unsigned long)(*ppos / KPMSIZE);
	ssize_t done = 0;
	while (count > 0) {
		u64 v = value(pfn_to_online_page(pfn));
		if (copy_to_user(buf + done, &v, KPMSIZE)) {
			*ppos += done;
			return -EFAULT;
		}
		pfn++;
		done += KPMSIZE;
		count -= KPMSIZE;
		cond_resched();
	}
	*ppos += done;
	return done;
}

static ssize_t kpagecount_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	return kpage_read(buf, count, ppos, page_count_value);
}

static ssize_t kpageflags_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	return kpage_read(buf, count, ppos, stable_page_flags);
}

static ssize_t kpagecgroup_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	return kpage_read(buf, count, ppos, page_cgroup_value);
}

static loff_t kpage_lseek(struct file *file, loff_t offset, int orig)
{
	switch (orig) {
	case SEEK_SET:
		file->f_pos = offset;
		break;
	case SEEK_CUR:
		file->f_pos += offset;
		break;
	default:
		return -EINVAL;
	}
	return file->f_pos;
}

static const struct proc_ops kpagecount_proc_ops = {
	.proc_read = kpagecount_read,
	.proc_lseek = kpage_lseek,
};
static const struct proc_ops kpageflags_proc_ops = {
	.proc_read = kpageflags_read,
	.proc_lseek = kpage_lseek,
};
static const struct proc_ops kpagecgroup_proc_ops = {
	.proc_read = kpagecgroup_read,
	.proc_lseek = kpage_lseek,
};

static int __init proc_page_init(void)
{
	proc_create("kpagecount", S_IRUSR, nullptr, &kpagecount_proc_ops);
	proc_create("kpageflags", S_IRUSR, nullptr, &kpageflags_proc_ops);
	proc_create("kpagecgroup", S_IRUSR, nullptr, &kpagecgroup_proc_ops);
	return 0;
}
fs_initcall(proc_page_init);
