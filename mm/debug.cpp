/*
 * Page dumps for diagnostics, and the names of page and area flags that reports print.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mm_inline.h>
#include <quarn/mm_debug.h>
#include <quarn/page-flags.h>
#include <quarn/rmap.h>
#include <quarn/hugetlb.h>
#include <quarn/fs.h>
#include <quarn/dcache.h>
#include <quarn/hexdump.h>
#include <quarn/printk.h>
#include <quarn/string.h>

#define PF(bit, name) { 1UL << PG_##bit, name }
const struct trace_print_flags pageflag_names[] = {
	PF(locked, "locked"),	      PF(waiters, "waiters"),	PF(error, "error"),
	PF(referenced, "referenced"), PF(uptodate, "uptodate"), PF(dirty, "dirty"),
	PF(lru, "lru"),		      PF(active, "active"),	PF(workingset, "workingset"),
	PF(slab, "slab"),	      PF(owner_priv_1, "owner_priv_1"), PF(arch_1, "arch_1"),
	PF(reserved, "reserved"),     PF(private, "private"),	PF(private_2, "private_2"),
	PF(writeback, "writeback"),   PF(head, "head"),		PF(mappedtodisk, "mappedtodisk"),
	PF(reclaim, "reclaim"),	      PF(swapbacked, "swapbacked"), PF(unevictable, "unevictable"),
	PF(mlocked, "mlocked"),	      PF(uncached, "uncached"), PF(hwpoison, "hwpoison"),
	PF(young, "young"),	      PF(idle, "idle"),		{ 0, nullptr },
};
#undef PF

const struct trace_print_flags vmaflag_names[] = {
	{ 0x1, "read" },	     { 0x2, "write" },		 { 0x4, "exec" },
	{ 0x8, "shared" },	     { 0x10, "mayread" },	 { 0x20, "maywrite" },
	{ 0x40, "mayexec" },	     { 0x80, "mayshare" },	 { 0x100, "growsdown" },
	{ 0x200, "uffd_missing" },   { 0x400, "pfnmap" },	 { 0x800, "denywrite" },
	{ 0x1000, "uffd_wp" },	     { 0x2000, "locked" },	 { 0x4000, "io" },
	{ 0x8000, "seqread" },	     { 0x10000, "randread" },	 { 0x20000, "dontcopy" },
	{ 0x40000, "dontexpand" },   { 0x80000, "lockonfault" }, { 0x100000, "account" },
	{ 0x200000, "noreserve" },   { 0x400000, "hugetlb" },	 { 0x1000000, "pat" },
	{ 0x2000000, "wipeonfork" }, { 0x4000000, "dontdump" },	 { 0x8000000, "softdirty" },
	{ 0x10000000, "mixedmap" },  { 0x20000000, "hugepage" }, { 0x40000000, "nohugepage" },
	{ 0x80000000, "mergeable" }, { 0, nullptr },
};

size_t format_flag_names(char *buf, size_t size, unsigned long flags,
			 const struct trace_print_flags *names)
{
	size_t len = 0;
	if (size)
		buf[0] = '\0';
	for (; names->name && flags; names++) {
		if ((flags & names->mask) != names->mask)
			continue;
		flags &= ~names->mask;
		int n = snprintf(buf + len, size > len ? size - len : 0, "%s%s", len ? "|" : "",
				 names->name);
		len += (size_t)n;
	}
	if (flags)
		len += (size_t)snprintf(buf + len, size > len ? size - len : 0, "%s%#lx", len ? "|" : "",
					flags);
	return len;
}

void __dump_page(struct page *page, const char *reason)
{
	bool poisoned = page->flags == ~0UL;
	if (poisoned) {
		pr_warn("page:%px is uninitialized and poisoned\n", page);
		goto hex_only;
	}
	{
		struct page *head = compound_head(page);
		/* A slab page keeps its cache where a mapping would be. */
		struct address_space *mapping = PageSlab(head) ? nullptr : page_mapping(page);
		int mapcount;
		if (PageSlab(head))
			mapcount = 0;
		else if (PageCompound(page))
			mapcount = page_mapcount(page);
		else
			mapcount = atomic_read(&page->_mapcount) + 1;

		unsigned long index = page->index;
		if (PageHuge(head))
			index = (head->index << compound_order(head)) + (unsigned long)(page - head);
		else if (PageTail(page))
			index = head->index + (unsigned long)(page - head);

		if (PageCompound(page))
			pr_warn("page:%px refcount:%d mapcount:%d mapping:%px index:%#lx compound_mapcount: %d\n",
				page, page_ref_count(page), mapcount, page->mapping, index,
				atomic_read(&head[1].compound_mapcount) + 1);
		else
			pr_warn("page:%px refcount:%d mapcount:%d mapping:%px index:%#lx\n", page,
				page_ref_count(page), mapcount, page->mapping, index);

		unsigned long m = PageSlab(head) ? 0 : (unsigned long)head->mapping;
		const char *type = (m & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_FLAGS ? "ksm "
				   : (m & PAGE_MAPPING_ANON)			   ? "anon "
										   : "";
		if (mapping && !(m & PAGE_MAPPING_FLAGS)) {
			struct inode *host = mapping->host;
			struct dentry *d = nullptr;
			if (host && !hlist_empty(&host->i_dentry))
				d = hlist_entry(host->i_dentry.first, struct dentry, d_alias);
			if (d)
				pr_warn("%ps name:\"%s\"\n", mapping->a_ops, (const char *)d->d_name.name);
			else
				pr_warn("%ps\n", mapping->a_ops);
		}
		char names[256];
		format_flag_names(names, sizeof(names), page->flags & ((1UL << __NR_PAGEFLAGS) - 1),
				  pageflag_names);
		pr_warn("%sflags: %#lx(%s)\n", type, page->flags, names);
	}
hex_only:
	print_hex_dump(KERN_WARNING, "raw: ", DUMP_PREFIX_NONE, 32, sizeof(unsigned long), page,
		       sizeof(struct page), false);
	if (reason)
		pr_warn("page dumped because: %s\n", reason);
	if (!poisoned && page->mem_cgroup)
		pr_warn("page->mem_cgroup:%px\n", page->mem_cgroup);
}

void dump_page(struct page *page, const char *reason)
{
	__dump_page(page, reason);
}
