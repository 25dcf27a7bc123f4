/*
 * shmem's huge-page policy: the global switch (the "shmem_enabled" control file), each
 * mount's "huge=" value, and the test whether a shmem area may be mapped with huge pages.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/fs.h>
#include <quarn/mount.h>
#include <quarn/shmem_fs.h>
#include <quarn/huge_mm.h>
#include <quarn/sysfs.h>
#include <quarn/string.h>
#include <quarn/kobject.h>
#include <asm/cpufeature.h>
#include <quarn/sched.h>
#include <quarn/mman.h>
#include <quarn/pagemap.h>
#include <quarn/shrinker.h>

int shmem_parse_huge(const char *str)
{
	if (!strcmp(str, "never"))
		return SHMEM_HUGE_NEVER;
	if (!strcmp(str, "always"))
		return SHMEM_HUGE_ALWAYS;
	if (!strcmp(str, "within_size"))
		return SHMEM_HUGE_WITHIN_SIZE;
	if (!strcmp(str, "advise"))
		return SHMEM_HUGE_ADVISE;
	if (!strcmp(str, "deny"))
		return SHMEM_HUGE_DENY;
	if (!strcmp(str, "force"))
		return SHMEM_HUGE_FORCE;
	return -EINVAL;
}

const char *shmem_format_huge(int huge)
{
	switch (huge) {
	case SHMEM_HUGE_NEVER:
		return "never";
	case SHMEM_HUGE_ALWAYS:
		return "always";
	case SHMEM_HUGE_WITHIN_SIZE:
		return "within_size";
	case SHMEM_HUGE_ADVISE:
		return "advise";
	case SHMEM_HUGE_DENY:
		return "deny";
	case SHMEM_HUGE_FORCE:
		return "force";
	default:
		return "bad_val";
	}
}

ssize_t shmem_enabled_sysfs_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	static const int values[] = { SHMEM_HUGE_ALWAYS, SHMEM_HUGE_WITHIN_SIZE, SHMEM_HUGE_ADVISE,
				      SHMEM_HUGE_NEVER,  SHMEM_HUGE_DENY,        SHMEM_HUGE_FORCE };
	int count = 0;
	for (int v : values)
		count += sysfs_emit_at(buf, count, v == shmem_huge ? "[%s] " : "%s ", shmem_format_huge(v));
	buf[count - 1] = '\n';
	return count;
}

ssize_t shmem_enabled_sysfs_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	char tmp[16];
	if (count + 1 > sizeof(tmp))
		return -EINVAL;
	memcpy(tmp, buf, count);
	tmp[count] = '\0';
	if (count && tmp[count - 1] == '\n')
		tmp[count - 1] = '\0';
	int huge = shmem_parse_huge(tmp);
	if (huge == -EINVAL)
		return -EINVAL;
	if (!boot_cpu_has(X86_FEATURE_PSE) && huge != SHMEM_HUGE_NEVER && huge != SHMEM_HUGE_DENY)
		return -EINVAL;
	shmem_huge = huge;
	if (shmem_huge > SHMEM_HUGE_DENY && !IS_ERR_OR_NULL(shm_mnt))
		SHMEM_SB(shm_mnt->mnt_sb)->huge = (unsigned char)shmem_huge;
	return (ssize_t)count;
}

bool shmem_huge_enabled(struct vm_area_struct *vma)
{
	if ((vma->vm_flags & VM_NOHUGEPAGE) || test_bit(MMF_DISABLE_THP, &vma->vm_mm->flags))
		return false;
	if (shmem_huge == SHMEM_HUGE_FORCE)
		return true;
	if (shmem_huge == SHMEM_HUGE_DENY)
		return false;
	struct inode *inode = file_inode(vma->vm_file);
	switch (SHMEM_SB(inode->i_sb)->huge) {
	case SHMEM_HUGE_NEVER:
		return false;
	case SHMEM_HUGE_ALWAYS:
		return true;
	case SHMEM_HUGE_WITHIN_SIZE: {
		loff_t i_size = i_size_read(inode);
		pgoff_t off = (vma->vm_pgoff + HPAGE_PMD_NR - 1) & ~(pgoff_t)(HPAGE_PMD_NR - 1);
		if (i_size >= (loff_t)HPAGE_PMD_SIZE && (pgoff_t)(i_size >> PAGE_SHIFT) >= off)
			return true;
		return vma->vm_flags & VM_HUGEPAGE;
	}
	case SHMEM_HUGE_ADVISE:
		return vma->vm_flags & VM_HUGEPAGE;
	default:
		return false;
	}
}

/*
 * Placement of a shmem mapping (or shared anonymous memory, file null): the plain free area,
 * moved so that the address and the file offset agree within 2 MiB when huge pages may back
 * the object. Every obstacle falls back to the plain address.
 */
unsigned long shmem_get_unmapped_area(struct file *file, unsigned long uaddr, unsigned long len,
				      unsigned long pgoff, unsigned long flags)
{
	unsigned long task_size = current->mm->task_size ? current->mm->task_size : TASK_SIZE_MAX;
	if (len > task_size)
		return (unsigned long)-ENOMEM;
	unsigned long (*get_area)(struct file *, unsigned long, unsigned long, unsigned long, unsigned long) =
		current->mm->get_unmapped_area ? current->mm->get_unmapped_area : arch_get_unmapped_area;
	unsigned long addr = get_area(file, uaddr, len, pgoff, flags);
	if (IS_ERR_VALUE(addr) || (addr & ~PAGE_MASK) || addr > task_size - len)
		return addr;
	if (shmem_huge == SHMEM_HUGE_DENY || len < HPAGE_PMD_SIZE || (flags & MAP_FIXED) || uaddr == addr)
		return addr;
	if (shmem_huge != SHMEM_HUGE_FORCE) {
		struct super_block *sb;
		if (file)
			sb = file_inode(file)->i_sb;
		else if (!IS_ERR_OR_NULL(shm_mnt))
			sb = shm_mnt->mnt_sb;
		else
			return addr;
		if (SHMEM_SB(sb)->huge == SHMEM_HUGE_NEVER)
			return addr;
	}
	unsigned long offset = (pgoff << PAGE_SHIFT) & (HPAGE_PMD_SIZE - 1);
	if (offset && offset + len < 2 * HPAGE_PMD_SIZE)
		return addr;
	if ((addr & (HPAGE_PMD_SIZE - 1)) == offset)
		return addr;
	unsigned long inflated_len = len + HPAGE_PMD_SIZE - PAGE_SIZE;
	if (inflated_len > task_size || inflated_len < len)
		return addr;
	unsigned long inflated_addr = get_area(nullptr, 0, inflated_len, 0, flags);
	if (IS_ERR_VALUE(inflated_addr) || (inflated_addr & ~PAGE_MASK))
		return addr;
	unsigned long inflated_offset = inflated_addr & (HPAGE_PMD_SIZE - 1);
	inflated_addr += offset - inflated_offset;
	if (inflated_offset > offset)
		inflated_addr += HPAGE_PMD_SIZE;
	if (inflated_addr > task_size - len)
		return addr;
	return inflated_addr;
}

/* The inode goes back to the head of its mount's list; the caller still holds it. */
static void shmem_shrinklist_put_back(struct shmem_sb_info *sbinfo, struct shmem_inode_info *info)
{
	spin_lock(&sbinfo->shrinklist_lock);
	list_move(&info->shrinklist, &sbinfo->shrinklist);
	sbinfo->shrinklist_len++;
	spin_unlock(&sbinfo->shrinklist_lock);
}

unsigned long shmem_unused_huge_shrink(struct shmem_sb_info *sbinfo, struct shrink_control *sc,
				       unsigned long nr_to_split)
{
	LIST_HEAD(list);
	LIST_HEAD(to_remove);
	unsigned long batch = sc ? sc->nr_to_scan : 128;
	unsigned long split = 0;

	if (list_empty(&sbinfo->shrinklist))
		return SHRINK_STOP;
	spin_lock(&sbinfo->shrinklist_lock);
	struct shmem_inode_info *info, *next;
	list_for_each_entry_safe(info, next, &sbinfo->shrinklist, shrinklist) {
		struct inode *inode = igrab(&info->vfs_inode);
		if (!inode) {
			/* Being evicted: eviction takes nothing off a list it is not on. */
			list_del_init(&info->shrinklist);
		} else if (round_up(inode->i_size, (loff_t)PAGE_SIZE) ==
			   round_up(inode->i_size, (loff_t)HPAGE_PMD_SIZE)) {
			/* The last huge unit is full: nothing to gain. */
			list_move(&info->shrinklist, &to_remove);
		} else {
			list_move(&info->shrinklist, &list);
		}
		sbinfo->shrinklist_len--;
		if (!--batch)
			break;
	}
	spin_unlock(&sbinfo->shrinklist_lock);

	list_for_each_entry_safe(info, next, &to_remove, shrinklist) {
		list_del_init(&info->shrinklist);
		iput(&info->vfs_inode);
	}

	list_for_each_entry_safe(info, next, &list, shrinklist) {
		struct inode *inode = &info->vfs_inode;
		if (nr_to_split && split >= nr_to_split) {
			shmem_shrinklist_put_back(sbinfo, info);
			iput(inode);
			continue;
		}
		pgoff_t index = (pgoff_t)(inode->i_size >> PAGE_SHIFT) & ~(pgoff_t)(HPAGE_PMD_NR - 1);
		struct page *page = find_get_page(inode->i_mapping, index);
		if (!page) {
			list_del_init(&info->shrinklist);
			iput(inode);
			continue;
		}
		if (!PageTransHuge(page)) {
			put_page(page);
			list_del_init(&info->shrinklist);
			iput(inode);
			continue;
		}
		if (!trylock_page(page)) {
			put_page(page);
			shmem_shrinklist_put_back(sbinfo, info);
			iput(inode);
			continue;
		}
		int ret = split_huge_page(page);
		unlock_page(page);
		put_page(page);
		if (ret) {
			shmem_shrinklist_put_back(sbinfo, info);
			iput(inode);
			continue;
		}
		split++;
		list_del_init(&info->shrinklist);
		iput(inode);
	}
	return split;
}
