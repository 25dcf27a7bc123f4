/*
 * vm.drop_caches: writing 1 drops the clean, unmapped page cache of every file system, 2 the
 * reclaimable kernel objects (dentries, inodes and whatever else has a shrinker), 3 both; 4
 * silences the message that every write logs.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/fs.h>
#include <quarn/pagemap.h>
#include <quarn/swap.h>
#include <quarn/sysctl.h>
#include <quarn/vmstat.h>
#include <quarn/sched.h>
#include "internal.h"

static int sysctl_drop_caches;
static int stfu;

static void drop_pagecache_sb(struct super_block *sb, void *)
{
	struct inode *inode, *toput_inode = nullptr;

	spin_lock(&sb->s_inode_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		spin_lock(&inode->i_lock);
		if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) ||
		    (inode->i_mapping->nrpages == 0 && !need_resched())) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		/* Our reference keeps the inode, and so our place in the list. */
		atomic_inc(&inode->i_count);
		spin_unlock(&inode->i_lock);
		spin_unlock(&sb->s_inode_list_lock);

		invalidate_mapping_pages(inode->i_mapping, 0, (pgoff_t)-1);
		iput(toput_inode);
		toput_inode = inode;

		cond_resched();
		spin_lock(&sb->s_inode_list_lock);
	}
	spin_unlock(&sb->s_inode_list_lock);
	iput(toput_inode);
}

static int drop_caches_sysctl_handler(struct ctl_table *table, int write, void *buffer,
				      size_t *length, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, length, ppos);
	if (ret || !write)
		return ret;
	if (sysctl_drop_caches & 1) {
		/* Pages still in the per-CPU add lists hold a reference: flush them first. */
		lru_add_drain_all();
		iterate_supers(drop_pagecache_sb, nullptr);
		count_vm_event(DROP_PAGECACHE);
	}
	if (sysctl_drop_caches & 2) {
		drop_slab();
		count_vm_event(DROP_SLAB);
	}
	if (!stfu)
		pr_info("%s (%d): drop_caches: %d\n", current->comm, task_pid_nr(current),
			sysctl_drop_caches);
	stfu |= sysctl_drop_caches & 4;
	return 0;
}

static int one = 1;
static int four = 4;

static struct ctl_table drop_caches_table[] = {
	{ "drop_caches", &sysctl_drop_caches, sizeof(int), 0200, nullptr,
	  drop_caches_sysctl_handler, nullptr, &one, &four },
	{},
};

static int __init drop_caches_sysctl_init(void)
{
	register_sysctl("vm", drop_caches_table);
	return 0;
}
fs_initcall(drop_caches_sysctl_init);
