/*
 * The local descriptor table of an address space: modify_ldt(2) reads and writes it, fork
 * copies it, the space's teardown frees it. A write never edits the table in place: it builds
 * a larger-or-equal copy, publishes it, makes every CPU running the space load it, and only
 * then frees the old one.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/mm.h>
#include <quarn/mm_types.h>
#include <quarn/slab.h>
#include <quarn/gfp.h>
#include <quarn/vmalloc.h>
#include <quarn/string.h>
#include <quarn/smp.h>
#include <quarn/percpu.h>
#include <quarn/preempt.h>
#include <quarn/uaccess.h>
#include <quarn/syscalls.h>
#include <asm/uaccess.h>
#include <asm/desc.h>
#include <asm/ldt.h>
#include <asm/mmu_context.h>
#include <asm/tlbflush.h>
#include <asm/asm.h>

/* --- descriptors ------------------------------------------------------------------------------ */

bool ldt_info_empty(const struct user_desc *info)
{
	return info->base_addr == 0 && info->limit == 0 && info->contents == 0 && info->read_exec_only == 1 &&
	       info->seg_32bit == 0 && info->limit_in_pages == 0 && info->seg_not_present == 1 &&
	       info->useable == 0;
}

bool ldt_info_zero(const struct user_desc *info)
{
	return info->base_addr == 0 && info->limit == 0 && info->contents == 0 && info->read_exec_only == 0 &&
	       info->seg_32bit == 0 && info->limit_in_pages == 0 && info->seg_not_present == 0 &&
	       info->useable == 0;
}

struct desc_struct fill_ldt(const struct user_desc *info)
{
	unsigned type = 1u | (info->read_exec_only ? 0u : 2u) | ((unsigned)info->contents << 2);
	/* flags word: type 0-3, S 4, DPL 5-6, P 7, AVL 12, L 13 (never), D 14, G 15 */
	u16 flags = (u16)(type | (1u << 4) | (3u << 5) | ((info->seg_not_present ? 0u : 1u) << 7) |
			  ((unsigned)info->useable << 12) | ((unsigned)info->seg_32bit << 14) |
			  ((unsigned)info->limit_in_pages << 15));
	return desc_struct::make(flags, info->base_addr, info->limit & 0xfffffu);
}

void fill_user_desc(struct user_desc *info, int idx, const struct desc_struct *desc)
{
	memset(info, 0, sizeof(*info));
	info->entry_number = (u32)idx;
	info->base_addr = desc->base();
	info->limit = desc->limit();
	info->seg_32bit = desc->d();
	info->contents = (desc->type() >> 2) & 3;
	info->read_exec_only = !(desc->type() & 2);
	info->limit_in_pages = desc->g();
	info->seg_not_present = !desc->present();
	info->useable = (desc->raw >> 52) & 1;
	info->lm = desc->l();
}

/* --- the table -------------------------------------------------------------------------------- */

static struct ldt_struct *alloc_ldt_struct(unsigned int num_entries)
{
	if (num_entries > LDT_ENTRIES)
		return nullptr;
	struct ldt_struct *ldt = (struct ldt_struct *)kmalloc(sizeof(*ldt), GFP_KERNEL);
	if (!ldt)
		return nullptr;
	unsigned long size = (unsigned long)num_entries * LDT_ENTRY_SIZE;
	if (size <= PAGE_SIZE)
		ldt->entries = (struct desc_struct *)get_zeroed_page(GFP_KERNEL);
	else
		ldt->entries = (struct desc_struct *)vzalloc(size);
	if (!ldt->entries) {
		kfree(ldt);
		return nullptr;
	}
	ldt->nr_entries = num_entries;
	ldt->slot = -1;
	return ldt;
}

static void free_ldt_struct(struct ldt_struct *ldt)
{
	if (!ldt)
		return;
	if ((unsigned long)ldt->nr_entries * LDT_ENTRY_SIZE > PAGE_SIZE)
		vfree(ldt->entries);
	else
		free_page((unsigned long)ldt->entries);
	kfree(ldt);
}

/*
 * What this CPU's LDT register holds: the array and its length. A table freed and another
 * allocated at the same place with the same length needs no reload, since the register caches
 * only base and limit.
 */
struct loaded_ldt {
	const void *entries;
	unsigned int nr_entries;
};
static DEFINE_PER_CPU(struct loaded_ldt, cpu_loaded_ldt);

static inline unsigned short store_ldt_selector(void)
{
	unsigned short sel;
	__asm__ __volatile__("sldt %0" : "=r"(sel));
	return sel;
}

static void set_ldt(const void *entries, unsigned int nr)
{
	struct loaded_ldt *cur = this_cpu_ptr(&cpu_loaded_ldt);
	if (!nr)
		entries = nullptr;
	/* A CPU brought up again starts with no LDT loaded whatever the record says. */
	if (cur->entries == entries && cur->nr_entries == nr && (!nr || store_ldt_selector()))
		return;
	cur->entries = entries;
	cur->nr_entries = nr;
	if (!nr) {
		native_load_ldt_null();
		return;
	}
	struct ldttss_desc d = ldttss_desc::make(DESC_LDT, (unsigned long)entries, nr * LDT_ENTRY_SIZE - 1);
	write_gdt_entry(get_current_gdt_rw(), GDT_ENTRY_LDT, &d, DESC_LDT);
	__asm__ __volatile__("lldt %w0" ::"q"(GDT_ENTRY_LDT * 8) : "memory");
}

void load_mm_ldt(struct mm_struct *mm)
{
	struct ldt_struct *ldt = mm ? READ_ONCE(mm->context.ldt) : nullptr;
	if (ldt)
		set_ldt(ldt->entries, ldt->nr_entries);
	else
		set_ldt(nullptr, 0);
}

bool ldt_get_descriptor(struct mm_struct *mm, unsigned int index, struct desc_struct *out)
{
	bool ok = false;
	if (!mm)
		return false;
	mutex_lock(&mm->context.lock);
	struct ldt_struct *ldt = mm->context.ldt;
	if (ldt && index < ldt->nr_entries) {
		*out = ldt->entries[index];
		ok = true;
	}
	mutex_unlock(&mm->context.lock);
	return ok;
}

/* Runs on every CPU of the space (and the writer's): switch to the newly published table. */
static void flush_ldt(void *info)
{
	struct mm_struct *mm = (struct mm_struct *)info;
	if (this_cpu_read(cpu_tlbstate.loaded_mm) != mm)
		return;
	load_mm_ldt(mm);
	/* A data selector into the LDT caches the old descriptor: load it again. */
	unsigned short ds = savesegment("ds"), es = savesegment("es");
	if (ds & 4)
		loadsegment_safe("ds", ds);
	if (es & 4)
		loadsegment_safe("es", es);
}

static void install_ldt(struct mm_struct *mm, struct ldt_struct *ldt)
{
	mutex_lock(&mm->context.lock);
	smp_store_release(&mm->context.ldt, ldt);
	/* Every CPU that runs the space loads the new table before the old one may go. */
	on_each_cpu_mask(mm_cpumask(mm), flush_ldt, mm, true);
	preempt_disable();
	flush_ldt(mm);
	preempt_enable();
	mutex_unlock(&mm->context.lock);
}

int ldt_dup_context(struct mm_struct *old_mm, struct mm_struct *mm)
{
	int ret = 0;
	if (!old_mm)
		return 0;
	mutex_lock(&old_mm->context.lock);
	struct ldt_struct *old = old_mm->context.ldt;
	if (old) {
		struct ldt_struct *ldt = alloc_ldt_struct(old->nr_entries);
		if (!ldt) {
			ret = -ENOMEM;
		} else {
			memcpy(ldt->entries, old->entries, (unsigned long)old->nr_entries * LDT_ENTRY_SIZE);
			mm->context.ldt = ldt;
		}
	}
	mutex_unlock(&old_mm->context.lock);
	return ret;
}

void destroy_context_ldt(struct mm_struct *mm)
{
	free_ldt_struct(mm->context.ldt);
	mm->context.ldt = nullptr;
}

void ldt_arch_exit_mmap(struct mm_struct *mm)
{
	(void)mm;
}

/* --- modify_ldt ---------------------------------------------------------------------------------- */

static int read_ldt(user_ptr<void> ptr, unsigned long bytecount)
{
	struct mm_struct *mm = current->mm;
	int ret;

	down_read(&mm->context.ldt_usr_sem);
	struct ldt_struct *ldt = mm->context.ldt;
	if (!ldt) {
		ret = 0;
		goto out;
	}
	if (bytecount > LDT_ENTRIES * LDT_ENTRY_SIZE)
		bytecount = LDT_ENTRIES * LDT_ENTRY_SIZE;
	{
		unsigned long size = (unsigned long)ldt->nr_entries * LDT_ENTRY_SIZE;
		if (size > bytecount)
			size = bytecount;
		if (copy_to_user(ptr, ldt->entries, size)) {
			ret = -EFAULT;
			goto out;
		}
		if (size != bytecount && clear_user(ptr + size, bytecount - size)) {
			ret = -EFAULT;
			goto out;
		}
	}
	ret = (int)bytecount;
out:
	up_read(&mm->context.ldt_usr_sem);
	return ret;
}

static int read_default_ldt(user_ptr<void> ptr, unsigned long bytecount)
{
	if (bytecount > 128)
		bytecount = 128;
	if (clear_user(ptr, bytecount))
		return -EFAULT;
	return (int)bytecount;
}

static int write_ldt(user_ptr<void> ptr, unsigned long bytecount, bool oldmode)
{
	struct mm_struct *mm = current->mm;
	struct user_desc info;
	struct desc_struct desc;

	if (bytecount != sizeof(info))
		return -EINVAL;
	if (copy_from_user(&info, ptr, sizeof(info)))
		return -EFAULT;
	if (info.entry_number >= LDT_ENTRIES)
		return -EINVAL;
	if (info.contents == 3) {
		if (oldmode || info.seg_not_present == 0)
			return -EINVAL;
	}

	if ((oldmode && info.base_addr == 0 && info.limit == 0) || ldt_info_empty(&info)) {
		desc.raw = 0;
	} else {
		desc = fill_ldt(&info);
		if (oldmode)
			desc.raw &= ~(1ULL << 52); /* avl */
	}

	if (down_write_killable(&mm->context.ldt_usr_sem))
		return -EINTR;

	struct ldt_struct *old = mm->context.ldt;
	unsigned int old_nr = old ? old->nr_entries : 0;
	unsigned int new_nr = info.entry_number + 1 > old_nr ? info.entry_number + 1 : old_nr;
	int err = 0;
	struct ldt_struct *ldt = alloc_ldt_struct(new_nr);
	if (!ldt) {
		err = -ENOMEM;
		goto out;
	}
	if (old)
		memcpy(ldt->entries, old->entries, (unsigned long)old_nr * LDT_ENTRY_SIZE);
	ldt->entries[info.entry_number] = desc;

	install_ldt(mm, ldt);
	free_ldt_struct(old);
out:
	up_write(&mm->context.ldt_usr_sem);
	return err;
}

static int do_modify_ldt(int func, user_ptr<void> ptr, unsigned long bytecount)
{
	if (!current->mm)
		return -EINVAL;
	switch (func) {
	case MODIFY_LDT_READ:
		return read_ldt(ptr, bytecount);
	case MODIFY_LDT_WRITE_OLD:
		return write_ldt(ptr, bytecount, true);
	case MODIFY_LDT_READ_DEFAULT:
		return read_default_ldt(ptr, bytecount);
	case MODIFY_LDT_WRITE:
		return write_ldt(ptr, bytecount, false);
	}
	return -ENOSYS;
}

/* The result is an int handed back zero-extended, as this call always has. */
static long sys_modify_ldt(int func, user_ptr<void> ptr, unsigned long bytecount)
{
	return (long)(unsigned int)do_modify_ldt(func, ptr, bytecount);
}
SYSCALL_ENTRY64(__x64_sys_modify_ldt, sys_modify_ldt)

static long compat_sys_modify_ldt(int func, user_ptr<void> ptr, unsigned int bytecount)
{
	return (long)(unsigned int)do_modify_ldt(func, ptr, bytecount);
}
SYSCALL_ENTRY32(__ia32_sys_modify_ldt, compat_sys_modify_ldt)
