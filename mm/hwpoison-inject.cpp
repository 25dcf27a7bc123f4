/*
 * Injecting memory failures for testing, under debugfs "hwpoison/": a frame number written to
 * "corrupt-pfn" is reported as failed, one written to "unpoison-pfn" is given back; the
 * "corrupt-filter-*" files set the filter that limits which pages an injection may hit.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/fs.h>
#include <quarn/debugfs.h>
#include <quarn/kstrtox.h>
#include <quarn/capability.h>
#include <quarn/memory-failure.h>
#include <quarn/hugetlb.h>

/*
 * Injects into pages that are on an LRU list or free; others only when the filter lets them
 * through. The reference taken here goes with the report.
 */
static int hwpoison_inject(u64 val)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	unsigned long pfn = (unsigned long)val;
	if (!pfn_valid(pfn))
		return -ENXIO;
	struct page *p = pfn_to_page(pfn);
	struct page *hpage = compound_head(p);
	if (!get_hwpoison_page(p))
		return 0;
	if (!hwpoison_filter_enable)
		return memory_failure(pfn, MF_COUNT_INCREASED);
	shake_page(hpage, 0);
	/* Filtering only makes sense for pages whose state has settled. */
	if (!PageLRU(hpage) && !PageHuge(p)) {
		put_page(hpage);
		return 0;
	}
	if (hwpoison_filter(hpage)) {
		put_page(hpage);
		return 0;
	}
	return memory_failure(pfn, MF_COUNT_INCREASED);
}

static int hwpoison_unpoison(u64 val)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	return unpoison_memory((unsigned long)val);
}

static ssize_t pfn_write(struct file *file, user_ptr<const char> buf, size_t count,
			 int (*op)(u64))
{
	(void)file;
	unsigned long long val;
	int ret = kstrtoull_from_user(buf, count, 0, &val);
	if (ret)
		return ret;
	ret = op(val);
	return ret < 0 ? ret : (ssize_t)count;
}

static ssize_t corrupt_pfn_write(struct file *file, user_ptr<const char> buf, size_t count,
				 loff_t *)
{
	return pfn_write(file, buf, count, hwpoison_inject);
}

static ssize_t unpoison_pfn_write(struct file *file, user_ptr<const char> buf, size_t count,
				  loff_t *)
{
	return pfn_write(file, buf, count, hwpoison_unpoison);
}

static const struct file_operations hwpoison_fops = {
	.write = corrupt_pfn_write,
};

static const struct file_operations unpoison_fops = {
	.write = unpoison_pfn_write,
};

static int __init pfn_inject_init(void)
{
	struct dentry *dir = debugfs_create_dir("hwpoison", nullptr);
	if (IS_ERR_OR_NULL(dir))
		return -ENOMEM;
	debugfs_create_file("corrupt-pfn", 0200, dir, nullptr, &hwpoison_fops);
	debugfs_create_file("unpoison-pfn", 0200, dir, nullptr, &unpoison_fops);
	debugfs_create_u32("corrupt-filter-enable", 0600, dir, &hwpoison_filter_enable);
	debugfs_create_u32("corrupt-filter-dev-major", 0600, dir, &hwpoison_filter_dev_major);
	debugfs_create_u32("corrupt-filter-dev-minor", 0600, dir, &hwpoison_filter_dev_minor);
	debugfs_create_u64("corrupt-filter-flags-mask", 0600, dir, &hwpoison_filter_flags_mask);
	debugfs_create_u64("corrupt-filter-flags-value", 0600, dir, &hwpoison_filter_flags_value);
	debugfs_create_u64("corrupt-filter-memcg", 0600, dir, &hwpoison_filter_memcg);
	return 0;
}
late_initcall(pfn_inject_init);
