/*
 * Process memory views: maps, smaps and smaps_rollup (one block per mapping or their sum),
 * pagemap (one 64-bit record per virtual page) and the clear_refs control.
 */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/mm.h>
#include <quarn/rmap.h>
#include <quarn/page-flags.h>
#include <quarn/sched/mm.h>
#include <quarn/uaccess.h>
#include <quarn/kstrtox.h>
#include <quarn/kdev_t.h>
#include <quarn/pending_vm.h>
#include <quarn/pending_security.h>
#include <quarn/huge_mm.h>
#include <asm/pkeys.h>
#include "../../mm/vm_internal.h"
#include "internal.h"

struct proc_maps_private {
	struct inode *inode;
	struct mm_struct *mm; /* grabbed at open; null for a task without an address space */
	struct vm_area_struct *tail_vma;
};

static void *m_start(struct seq_file *m, loff_t *ppos)
{
	struct proc_maps_private *priv = (struct proc_maps_private *)m->private_;
	struct mm_struct *mm = priv->mm;
	loff_t pos = *ppos;
	if (!mm || !mmget_not_zero(mm))
		return nullptr;
	if (down_read_killable(&mm->mmap_sem)) {
		mmput(mm);
		return ERR_PTR(-EINTR);
	}
	struct vm_area_struct *vma = mm->mmap;
	while (vma && pos--)
		vma = vma->vm_next;
	if (vma)
		return vma;
	up_read(&mm->mmap_sem);
	mmput(mm);
	return nullptr;
}

static void *m_next(struct seq_file *m, void *v, loff_t *ppos)
{
	struct proc_maps_private *priv = (struct proc_maps_private *)m->private_;
	struct vm_area_struct *next = ((struct vm_area_struct *)v)->vm_next;
	(*ppos)++;
	if (next)
		return next;
	up_read(&priv->mm->mmap_sem);
	mmput(priv->mm);
	return nullptr;
}

static void m_stop(struct seq_file *m, void *v)
{
	struct proc_maps_private *priv = (struct proc_maps_private *)m->private_;
	if (v && !IS_ERR(v)) {
		up_read(&priv->mm->mmap_sem);
		mmput(priv->mm);
	}
}

static int proc_maps_open(struct inode *inode, struct file *file, const struct seq_operations *ops)
{
	int ret = seq_open_private(file, ops, sizeof(struct proc_maps_private));
	if (ret)
		return ret;
	struct seq_file *m = (struct seq_file *)file->private_data;
	struct proc_maps_private *priv = (struct proc_maps_private *)m->private_;
	priv->inode = inode;
	priv->mm = proc_mem_open(inode, PTRACE_MODE_READ);
	if (IS_ERR(priv->mm)) {
		int err = (int)PTR_ERR(priv->mm);
		seq_release_private(inode, file);
		return err;
	}
	return 0;
}

static int proc_map_release(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	struct proc_maps_private *priv = (struct proc_maps_private *)seq->private_;
	if (priv->mm)
		mmdrop(priv->mm);
	return seq_release_private(inode, file);
}

static void show_vma_header_prefix(struct seq_file *m, unsigned long start, unsigned long end,
				   unsigned long flags, unsigned long long pgoff, dev_t dev,
				   unsigned long ino)
{
	seq_setwidth(m, 25 + sizeof(void *) * 6 - 1);
	seq_put_hex_ll(m, nullptr, start, 8);
	seq_put_hex_ll(m, "-", end, 8);
	seq_putc(m, ' ');
	seq_putc(m, flags & VM_READ ? 'r' : '-');
	seq_putc(m, flags & VM_WRITE ? 'w' : '-');
	seq_putc(m, flags & VM_EXEC ? 'x' : '-');
	seq_putc(m, flags & VM_MAYSHARE ? 's' : 'p');
	seq_put_hex_ll(m, " ", pgoff, 8);
	seq_put_hex_ll(m, " ", MAJOR(dev), 2);
	seq_put_hex_ll(m, ":", MINOR(dev), 2);
	seq_put_decimal_ull(m, " ", ino);
	seq_putc(m, ' ');
}

static void show_map_vma(struct seq_file *m, struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->vm_mm;
	struct file *file = vma->vm_file;
	unsigned long ino = 0;
	unsigned long long pgoff = 0;
	dev_t dev = 0;
	const char *name = nullptr;

	if (file) {
		struct inode *inode = file_inode(vma->vm_file);
		dev = inode->i_sb->s_dev;
		ino = inode->i_ino;
		pgoff = ((loff_t)vma->vm_pgoff) << PAGE_SHIFT;
	}
	show_vma_header_prefix(m, vma->vm_start, vma->vm_end, vma->vm_flags, pgoff, dev, ino);

	if (file) {
		seq_pad(m, ' ');
		seq_file_path(m, file, "\n");
		goto done;
	}
	if (vma->vm_ops && vma->vm_ops->name) {
		name = vma->vm_ops->name(vma);
		if (name)
			goto done;
	}
	if (!mm) {
		name = "[vdso]";
		goto done;
	}
	if (vma->vm_start <= mm->brk && vma->vm_end >= mm->start_brk) {
		name = "[heap]";
		goto done;
	}
	if (vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack)
		name = "[stack]";
done:
	if (name) {
		seq_pad(m, ' ');
		seq_puts(m, name);
	}
	seq_putc(m, '\n');
}

static int show_map(struct seq_file *m, void *v)
{
	show_map_vma(m, (struct vm_area_struct *)v);
	return 0;
}

static const struct seq_operations proc_pid_maps_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = show_map,
};

static int pid_maps_open(struct inode *inode, struct file *file)
{
	return proc_maps_open(inode, file, &proc_pid_maps_op);
}

const struct file_operations proc_pid_maps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = pid_maps_open,
	.release = proc_map_release,
};

/* --- smaps ---------------------------------------------------------------------------------- */

struct mem_size_stats {
	unsigned long resident;
	unsigned long shared_clean;
	unsigned long shared_dirty;
	unsigned long private_clean;
	unsigned long private_dirty;
	unsigned long referenced;
	unsigned long anonymous;
	unsigned long anonymous_thp;
	unsigned long swap;
	u64 pss;
};

/* Adds up the present pages of [start, end); caller holds mmap_sem. */
static void smap_gather_stats(struct vm_area_struct *vma, struct mem_size_stats *mss)
{
	struct mm_struct *mm = vma->vm_mm;
	spin_lock(&mm->page_table_lock);
	for (unsigned long addr = vma->vm_start; addr < vma->vm_end; addr += PAGE_SIZE) {
		pmd_t *pmd = mm_find_pmd(mm, addr);
		if (pmd && is_huge_zero_pmd(*pmd)) {
			/* The shared huge zero page is nobody's memory. */
			addr = (addr & HPAGE_PMD_MASK) + HPAGE_PMD_SIZE - PAGE_SIZE;
			continue;
		}
		if (pmd && pmd_trans_huge(*pmd)) {
			/* A huge entry: 2 MiB of one page, counted whole. */
			pmd_t v = *pmd;
			struct page *page = pfn_to_page(pmd_pfn(v));
			int mapcount = page_mapcount(page);
			mss->resident += HPAGE_PMD_SIZE;
			mss->anonymous += HPAGE_PMD_SIZE;
			mss->anonymous_thp += HPAGE_PMD_SIZE;
			if (pmd_val(v) & _PAGE_ACCESSED)
				mss->referenced += HPAGE_PMD_SIZE;
			bool dirty = pmd_val(v) & _PAGE_DIRTY;
			if (mapcount >= 2)
				(dirty ? mss->shared_dirty : mss->shared_clean) += HPAGE_PMD_SIZE;
			else
				(dirty ? mss->private_dirty : mss->private_clean) += HPAGE_PMD_SIZE;
			mss->pss += ((u64)HPAGE_PMD_SIZE << 12) / (u64)(mapcount ? mapcount : 1);
			addr = (addr & HPAGE_PMD_MASK) + HPAGE_PMD_SIZE - PAGE_SIZE;
			continue;
		}
		pte_t *pte = walk_pte(mm, addr);
		if (!pte)
			continue;
		pte_t ptent = *pte;
		pte_unmap(pte);
		if (!pte_present(ptent))
			continue;
		unsigned long pfn = pte_pfn(ptent);
		if (!pfn_valid(pfn))
			continue;
		struct page *page = pfn_to_page(pfn);
		int mapcount = page_mapcount(page);
		bool dirty = pte_dirty(ptent) || PageDirty(page);
		mss->resident += PAGE_SIZE;
		if (pte_young(ptent) || PageReferenced(page))
			mss->referenced += PAGE_SIZE;
		if (PageAnon(page))
			mss->anonymous += PAGE_SIZE;
		if (mapcount >= 2) {
			if (dirty)
				mss->shared_dirty += PAGE_SIZE;
			else
				mss->shared_clean += PAGE_SIZE;
			mss->pss += ((u64)PAGE_SIZE << 12) / (u64)mapcount;
		} else {
			if (dirty)
				mss->private_dirty += PAGE_SIZE;
			else
				mss->private_clean += PAGE_SIZE;
			mss->pss += (u64)PAGE_SIZE << 12;
		}
	}
	spin_unlock(&mm->page_table_lock);
}

static void seq_put_kb(struct seq_file *m, const char *s, unsigned long bytes)
{
	seq_puts(m, s);
	seq_put_decimal_ull_width(m, "", bytes >> 10, 8);
	seq_puts(m, " kB\n");
}

static void __show_smap(struct seq_file *m, const struct mem_size_stats *mss)
{
	seq_put_kb(m, "Rss:           ", mss->resident);
	seq_put_kb(m, "Pss:           ", (unsigned long)(mss->pss >> 12));
	seq_put_kb(m, "Shared_Clean:  ", mss->shared_clean);
	seq_put_kb(m, "Shared_Dirty:  ", mss->shared_dirty);
	seq_put_kb(m, "Private_Clean: ", mss->private_clean);
	seq_put_kb(m, "Private_Dirty: ", mss->private_dirty);
	seq_put_kb(m, "Referenced:    ", mss->referenced);
	seq_put_kb(m, "Anonymous:     ", mss->anonymous);
	seq_put_kb(m, "LazyFree:      ", 0);
	seq_put_kb(m, "AnonHugePages: ", mss->anonymous_thp);
	seq_put_kb(m, "ShmemPmdMapped:", 0);
	seq_put_kb(m, "FilePmdMapped: ", 0);
	seq_put_kb(m, "Shared_Hugetlb:", 0);
	seq_put_kb(m, "Private_Hugetlb:", 0);
	seq_put_kb(m, "Swap:          ", mss->swap);
	seq_put_kb(m, "SwapPss:       ", 0);
}

static void show_smap_vma_flags(struct seq_file *m, struct vm_area_struct *vma)
{
	static const struct {
		unsigned long flag;
		char name[3];
	} mnemonics[] = {
		{ VM_READ, "rd" },  { VM_WRITE, "wr" },	  { VM_EXEC, "ex" },
		{ VM_SHARED, "sh" }, { VM_MAYREAD, "mr" }, { VM_MAYWRITE, "mw" },
		{ VM_MAYEXEC, "me" }, { VM_MAYSHARE, "ms" }, { VM_GROWSDOWN, "gd" },
	};
	seq_puts(m, "VmFlags: ");
	for (const auto &mn : mnemonics) {
		if (vma->vm_flags & mn.flag) {
			seq_putc(m, mn.name[0]);
			seq_putc(m, mn.name[1]);
			seq_putc(m, ' ');
		}
	}
	seq_putc(m, '\n');
}

static int show_smap(struct seq_file *m, void *v)
{
	struct vm_area_struct *vma = (struct vm_area_struct *)v;
	struct mem_size_stats mss = {};
	smap_gather_stats(vma, &mss);
	show_map_vma(m, vma);
	seq_put_kb(m, "Size:           ", vma->vm_end - vma->vm_start);
	seq_put_kb(m, "KernelPageSize: ", PAGE_SIZE);
	seq_put_kb(m, "MMUPageSize:    ", PAGE_SIZE);
	__show_smap(m, &mss);
	seq_printf(m, "THPeligible:    %d\n", 0);
	if (arch_pkeys_enabled())
		seq_printf(m, "ProtectionKey:  %8u\n", (unsigned int)vma_pkey(vma));
	show_smap_vma_flags(m, vma);
	return 0;
}

static const struct seq_operations proc_pid_smaps_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = show_smap,
};

static int pid_smaps_open(struct inode *inode, struct file *file)
{
	return proc_maps_open(inode, file, &proc_pid_smaps_op);
}

const struct file_operations proc_pid_smaps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = pid_smaps_open,
	.release = proc_map_release,
};

static int show_smaps_rollup(struct seq_file *m, void *v)
{
	struct proc_maps_private *priv = (struct proc_maps_private *)m->private_;
	struct mem_size_stats mss = {};
	struct mm_struct *mm = priv->mm;
	unsigned long vma_start = 0, last_vma_end = 0;
	if (!mm || !mmget_not_zero(mm))
		return -ESRCH;
	int ret = down_read_killable(&mm->mmap_sem);
	if (ret) {
		mmput(mm);
		return ret;
	}
	struct vm_area_struct *vma = mm->mmap;
	if (vma)
		vma_start = vma->vm_start;
	for (; vma; vma = vma->vm_next) {
		smap_gather_stats(vma, &mss);
		last_vma_end = vma->vm_end;
	}
	show_vma_header_prefix(m, vma_start, last_vma_end, 0, 0, 0, 0);
	seq_pad(m, ' ');
	seq_puts(m, "[rollup]\n");
	__show_smap(m, &mss);
	up_read(&mm->mmap_sem);
	mmput(mm);
	return 0;
}

static int smaps_rollup_open(struct inode *inode, struct file *file)
{
	struct proc_maps_private *priv =
		(struct proc_maps_private *)kzalloc(sizeof(*priv), GFP_KERNEL_ACCOUNT);
	if (!priv)
		return -ENOMEM;
	int ret = single_open(file, show_smaps_rollup, priv);
	if (ret) {
		kfree(priv);
		return ret;
	}
	priv->inode = inode;
	priv->mm = proc_mem_open(inode, PTRACE_MODE_READ);
	if (IS_ERR(priv->mm)) {
		ret = (int)PTR_ERR(priv->mm);
		single_release(inode, file);
		kfree(priv);
		return ret;
	}
	return 0;
}

static int smaps_rollup_release(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	struct proc_maps_private *priv = (struct proc_maps_private *)seq->private_;
	if (priv->mm)
		mmdrop(priv->mm);
	kfree(priv);
	return single_release(inode, file);
}

const struct file_operations proc_pid_smaps_rollup_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = smaps_rollup_open,
	.release = smaps_rollup_release,
};

/* --- clear_refs ----------------------------------------------------------------------------- */

enum clear_refs_types {
	CLEAR_REFS_ALL = 1,
	CLEAR_REFS_ANON,
	CLEAR_REFS_MAPPED,
	CLEAR_REFS_SOFT_DIRTY,
	CLEAR_REFS_MM_HIWATER_RSS,
	CLEAR_REFS_LAST,
};

static ssize_t clear_refs_write(struct file *file, user_ptr<const char> buf, size_t count,
				loff_t *ppos)
{
	char buffer[32];
	int itype;
	memset(buffer, 0, sizeof(buffer));
	if (count > sizeof(buffer) - 1)
		count = sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, count))
		return -EFAULT;
	int rv = kstrtoint(strstrip(buffer), 10, &itype);
	if (rv < 0)
		return rv;
	if (itype < CLEAR_REFS_ALL || itype >= CLEAR_REFS_LAST)
		return -EINVAL;
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(task);
	put_task_struct(task);
	if (!mm)
		return (ssize_t)count;
	if (itype == CLEAR_REFS_MM_HIWATER_RSS) {
		down_write(&mm->mmap_sem);
		mm->hiwater_rss = get_mm_rss(mm);
		up_write(&mm->mmap_sem);
		mmput(mm);
		return (ssize_t)count;
	}
	if (itype != CLEAR_REFS_SOFT_DIRTY) {
		down_read(&mm->mmap_sem);
		for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
			if (itype == CLEAR_REFS_ANON && vma->vm_file)
				continue;
			if (itype == CLEAR_REFS_MAPPED && !vma->vm_file)
				continue;
			spin_lock(&mm->page_table_lock);
			for (unsigned long addr = vma->vm_start; addr < vma->vm_end; addr += PAGE_SIZE) {
				pmd_t *pmd = mm_find_pmd(mm, addr);
				if (pmd && pmd_trans_huge(*pmd)) {
					/* The huge entry's own accessed bit, once per block. */
					if (!(addr & ~HPAGE_PMD_MASK))
						__atomic_fetch_and(&pmd->pmd, ~(u64)_PAGE_ACCESSED, __ATOMIC_SEQ_CST);
					continue;
				}
				pte_t *pte = walk_pte(mm, addr);
				if (!pte)
					continue;
				if (pte_present(*pte))
					ptep_test_and_clear_young(vma, addr, pte);
				pte_unmap(pte);
			}
			spin_unlock(&mm->page_table_lock);
		}
		flush_tlb_mm(mm);
		up_read(&mm->mmap_sem);
	}
	mmput(mm);
	return (ssize_t)count;
}

const struct file_operations proc_clear_refs_operations = {
	.llseek = noop_llseek,
	.write = clear_refs_write,
};

/* --- pagemap -------------------------------------------------------------------------------- */

#define PM_ENTRY_BYTES     sizeof(u64)
#define PM_PFRAME_BITS     55
#define PM_PFRAME_MASK     ((1ULL << PM_PFRAME_BITS) - 1)
#define PM_SOFT_DIRTY      (1ULL << 55)
#define PM_MMAP_EXCLUSIVE  (1ULL << 56)
#define PM_FILE            (1ULL << 61)
#define PM_SWAP            (1ULL << 62)
#define PM_PRESENT         (1ULL << 63)

static int pagemap_open(struct inode *inode, struct file *file)
{
	struct mm_struct *mm = proc_mem_open(inode, PTRACE_MODE_READ);
	if (IS_ERR(mm))
		return (int)PTR_ERR(mm);
	file->private_data = mm;
	return 0;
}

static int pagemap_release(struct inode *inode, struct file *file)
{
	struct mm_struct *mm = (struct mm_struct *)file->private_data;
	if (mm)
		mmdrop(mm);
	return 0;
}

/* The record of one virtual page; caller holds mmap_sem and the page-table lock. */
static u64 pagemap_entry(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr,
			 bool show_pfn)
{
	if (!vma || addr < vma->vm_start)
		return 0;
	u64 flags = 0, frame = 0;
	pmd_t *pmd = mm_find_pmd(mm, addr);
	if (pmd && pmd_trans_huge(*pmd)) {
		/* A huge entry (PROT_NONE ones too) maps every small page of its block. */
		pmd_t v = *pmd;
		unsigned long pfn = pmd_pfn(v) + ((addr & ~HPAGE_PMD_MASK) >> PAGE_SHIFT);
		if (show_pfn)
			frame = pfn;
		flags |= PM_PRESENT;
		struct page *page = pfn_to_page(pmd_pfn(v));
		if (!is_huge_zero_pmd(v)) {
			if (!PageAnon(page))
				flags |= PM_FILE;
			if (total_mapcount(page) == 1)
				flags |= PM_MMAP_EXCLUSIVE;
		}
		return (frame & PM_PFRAME_MASK) | flags;
	}
	pte_t *pte = walk_pte(mm, addr);
	if (!pte)
		return 0;
	pte_t ptent = *pte;
	pte_unmap(pte);
	if (pte_present(ptent)) {
		unsigned long pfn = pte_pfn(ptent);
		if (show_pfn)
			frame = pfn;
		flags |= PM_PRESENT;
		if (pfn_valid(pfn)) {
			struct page *page = pfn_to_page(pfn);
			if (!PageAnon(page))
				flags |= PM_FILE;
			if (page_mapcount(page) == 1)
				flags |= PM_MMAP_EXCLUSIVE;
		}
	} else if (pte_val(ptent)) {
		flags |= PM_SWAP;
	}
	return (frame & PM_PFRAME_MASK) | flags;
}

static ssize_t pagemap_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	struct mm_struct *mm = (struct mm_struct *)file->private_data;
	if (!mm || !mmget_not_zero(mm))
		return 0;
	ssize_t ret = -EINVAL;
	if ((*ppos % PM_ENTRY_BYTES) || (count % PM_ENTRY_BYTES))
		goto out_mm;
	{
		/* Frame numbers are shown only to the privileged. */
		bool show_pfn = capable(CAP_SYS_ADMIN);
		unsigned long svpfn = (unsigned long)(*ppos / PM_ENTRY_BYTES);
		unsigned long start_vaddr = svpfn << PAGE_SHIFT;
		unsigned long end_vaddr = TASK_SIZE_MAX;
		if (svpfn > TASK_SIZE_MAX >> PAGE_SHIFT)
			start_vaddr = end_vaddr;
		u64 *buffer = (u64 *)kmalloc(PAGE_SIZE, GFP_KERNEL);
		ret = -ENOMEM;
		if (!buffer)
			goto out_mm;
		ret = 0;
		while (count && start_vaddr < end_vaddr) {
			unsigned long n = min(count / PM_ENTRY_BYTES, PAGE_SIZE / PM_ENTRY_BYTES);
			unsigned long end = start_vaddr + (n << PAGE_SHIFT);
			if (end < start_vaddr || end > end_vaddr)
				end = end_vaddr;
			n = (end - start_vaddr) >> PAGE_SHIFT;
			int err = down_read_killable(&mm->mmap_sem);
			if (err) {
				ret = ret ? ret : err;
				break;
			}
			spin_lock(&mm->page_table_lock);
			struct vm_area_struct *vma = find_vma(mm, start_vaddr);
			for (unsigned long i = 0; i < n; i++) {
				unsigned long addr = start_vaddr + (i << PAGE_SHIFT);
				while (vma && addr >= vma->vm_end)
					vma = vma->vm_next;
				buffer[i] = pagemap_entry(mm, vma, addr, show_pfn);
			}
			spin_unlock(&mm->page_table_lock);
			up_read(&mm->mmap_sem);
			size_t len = n * PM_ENTRY_BYTES;
			if (copy_to_user(buf, buffer, len)) {
				ret = ret ? ret : -EFAULT;
				break;
			}
			ret += (ssize_t)len;
			buf += len;
			count -= len;
			start_vaddr = end;
			cond_resched();
		}
		*ppos += ret > 0 ? ret : 0;
		kfree(buffer);
	}
out_mm:
	mmput(mm);
	return ret;
}

const struct file_operations proc_pagemap_operations = {
	.llseek = generic_file_llseek,
	.read = pagemap_read,
	.open = pagemap_open,
	.release = pagemap_release,
};

/* --- numa_maps ------------------------------------------------------------------------------ */

#include <quarn/nodemask.h>
#include <quarn/mmzone.h>
#include <quarn/swap.h>

struct numa_maps {
	unsigned long pages;
	unsigned long anon;
	unsigned long active;
	unsigned long writeback;
	unsigned long mapcount_max;
	unsigned long dirty;
	unsigned long swapcache;
	unsigned long node[MAX_NUMNODES];
};

struct numa_maps_private {
	struct proc_maps_private proc_maps;
	struct numa_maps md;
};

static void gather_stats(struct page *page, struct numa_maps *md, bool pte_dirty_bit,
			 unsigned long nr_pages)
{
	int count = page_mapcount(page);
	md->pages += nr_pages;
	if (pte_dirty_bit || PageDirty(page))
		md->dirty += nr_pages;
	if (PageSwapCache(page))
		md->swapcache += nr_pages;
	if (PageActive(page) || PageUnevictable(page))
		md->active += nr_pages;
	if (PageWriteback(page))
		md->writeback += nr_pages;
	if (PageAnon(page))
		md->anon += nr_pages;
	if ((unsigned long)count > md->mapcount_max)
		md->mapcount_max = (unsigned long)count;
	int nid = page_to_nid(page);
	if (nid >= 0 && nid < MAX_NUMNODES)
		md->node[nid] += nr_pages;
}

/* Every present, normal page of the mapping; caller holds mmap_sem. */
static void gather_pte_stats(struct vm_area_struct *vma, struct numa_maps *md)
{
	struct mm_struct *mm = vma->vm_mm;
	spin_lock(&mm->page_table_lock);
	for (unsigned long addr = vma->vm_start; addr < vma->vm_end; addr += PAGE_SIZE) {
		pte_t *pte = walk_pte(mm, addr);
		if (!pte)
			continue;
		pte_t ptent = *pte;
		pte_unmap(pte);
		if (!pte_present(ptent))
			continue;
		unsigned long pfn = pte_pfn(ptent);
		if (!pfn_valid(pfn))
			continue;
		struct page *page = pfn_to_page(pfn);
		if (PageReserved(page))
			continue;
		int nid = page_to_nid(page);
		if (!node_state(nid, N_MEMORY))
			continue;
		gather_stats(page, md, pte_dirty(ptent), 1);
	}
	spin_unlock(&mm->page_table_lock);
}

static int show_numa_map(struct seq_file *m, void *v)
{
	struct numa_maps_private *numa_priv = (struct numa_maps_private *)m->private_;
	struct vm_area_struct *vma = (struct vm_area_struct *)v;
	struct numa_maps *md = &numa_priv->md;
	struct file *file = vma->vm_file;
	struct mm_struct *mm = vma->vm_mm;
	if (!mm)
		return 0;
	memset(md, 0, sizeof(*md));
	/* Every mapping follows the default policy: there are no per-mapping policies here. */
	seq_printf(m, "%08lx %s", vma->vm_start, "default");
	if (file) {
		seq_puts(m, " file=");
		seq_file_path(m, file, "\n\t= ");
	} else if (vma->vm_start <= mm->brk && vma->vm_end >= mm->start_brk) {
		seq_puts(m, " heap");
	} else if (vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack) {
		seq_puts(m, " stack");
	}
	gather_pte_stats(vma, md);
	if (!md->pages)
		goto out;
	if (md->anon)
		seq_printf(m, " anon=%lu", md->anon);
	if (md->dirty)
		seq_printf(m, " dirty=%lu", md->dirty);
	if (md->pages != md->anon && md->pages != md->dirty)
		seq_printf(m, " mapped=%lu", md->pages);
	if (md->mapcount_max > 1)
		seq_printf(m, " mapmax=%lu", md->mapcount_max);
	if (md->swapcache)
		seq_printf(m, " swapcache=%lu", md->swapcache);
	if (md->active < md->pages)
		seq_printf(m, " active=%lu", md->active);
	if (md->writeback)
		seq_printf(m, " writeback=%lu", md->writeback);
	int nid;
	for_each_node_state(nid, N_MEMORY) {
		if (md->node[nid])
			seq_printf(m, " N%d=%lu", nid, md->node[nid]);
	}
	seq_printf(m, " kernelpagesize_kB=%lu", PAGE_SIZE >> 10);
out:
	seq_putc(m, '\n');
	return 0;
}

static const struct seq_operations proc_pid_numa_maps_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = show_numa_map,
};

static int pid_numa_maps_open(struct inode *inode, struct file *file)
{
	int ret = seq_open_private(file, &proc_pid_numa_maps_op, sizeof(struct numa_maps_private));
	if (ret)
		return ret;
	struct seq_file *m = (struct seq_file *)file->private_data;
	struct proc_maps_private *priv = (struct proc_maps_private *)m->private_;
	priv->inode = inode;
	priv->mm = proc_mem_open(inode, PTRACE_MODE_READ);
	if (IS_ERR(priv->mm)) {
		int err = (int)PTR_ERR(priv->mm);
		seq_release_private(inode, file);
		return err;
	}
	return 0;
}

const struct file_operations proc_pid_numa_maps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = pid_numa_maps_open,
	.release = proc_map_release,
};
