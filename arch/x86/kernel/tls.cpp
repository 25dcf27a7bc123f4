/*
 * The three TLS descriptors of a thread, loaded into global-table slots 12-14 whenever the
 * thread runs: set_thread_area(2) and get_thread_area(2) of 32-bit programs, the thread-area
 * requests of tracers and CLONE_SETTLS of a 32-bit caller.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/preempt.h>
#include <quarn/uaccess.h>
#include <quarn/syscalls.h>
#include <asm/uaccess.h>
#include <asm/desc.h>
#include <asm/segment.h>
#include <asm/ldt.h>
#include <asm/idtentry.h>
#include <asm/asm.h>

static_assert(GDT_ENTRY_TLS_FIRST == GDT_ENTRY_TLS_MIN && GDT_ENTRY_TLS_LAST == GDT_ENTRY_TLS_MAX,
	      "TLS slots seen by user space");

/* Data segments only, 32-bit and present; an empty or zero record clears the slot. */
static bool tls_desc_okay(const struct user_desc *info)
{
	if (ldt_info_empty(info) || ldt_info_zero(info))
		return true;
	if (!info->seg_32bit)
		return false;
	if (info->contents > 1)
		return false;
	if (info->seg_not_present)
		return false;
	return true;
}

static void set_tls_desc(struct task_struct *p, int idx, const struct user_desc *info, int n)
{
	struct thread_struct *t = &p->thread;
	struct desc_struct *desc = &t->tls_array[idx - GDT_ENTRY_TLS_MIN];

	preempt_disable();
	for (int i = 0; i < n; i++, info++, desc++) {
		if (ldt_info_empty(info) || ldt_info_zero(info))
			desc->raw = 0;
		else
			*desc = fill_ldt(info);
	}
	if (p == current) {
		struct desc_struct *gdt = get_cpu_gdt_rw((unsigned int)smp_processor_id());
		for (unsigned int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
			gdt[GDT_ENTRY_TLS_MIN + i] = t->tls_array[i];
	}
	preempt_enable();
}

static int get_free_idx(void)
{
	struct thread_struct *t = &current->thread;
	for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
		if (t->tls_array[i].raw == 0)
			return i + GDT_ENTRY_TLS_MIN;
	return -ESRCH;
}

int do_set_thread_area(struct task_struct *p, int idx, user_ptr<struct user_desc> u_info, int can_allocate)
{
	struct user_desc info;

	if (copy_from_user(&info, u_info, sizeof(info)))
		return -EFAULT;
	if (!tls_desc_okay(&info))
		return -EINVAL;

	if (idx == -1)
		idx = (int)info.entry_number;
	if (idx == -1 && can_allocate) {
		idx = get_free_idx();
		if (idx < 0)
			return idx;
		if (put_user((u32)idx, user_ptr<u32>(u_info.addr() + offsetof(struct user_desc, entry_number))))
			return -EFAULT;
	}
	if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_MAX)
		return -EINVAL;

	set_tls_desc(p, idx, &info, 1);

	unsigned short sel = (unsigned short)(idx * 8 + 3);
	if (p == current) {
		/* A register that holds the selector caches the old descriptor: load it again. */
		if (savesegment("ds") == sel)
			loadsegment_safe("ds", sel);
		if (savesegment("es") == sel)
			loadsegment_safe("es", sel);
		if (savesegment("fs") == sel)
			loadsegment_safe("fs", sel);
		if (savesegment("gs") == sel)
			native_load_gs_index(sel);
	} else {
		if (p->thread.fsindex == sel)
			p->thread.fsbase = info.base_addr;
		if (p->thread.gsindex == sel)
			p->thread.gsbase = info.base_addr;
	}
	return 0;
}

int do_get_thread_area(struct task_struct *p, int idx, user_ptr<struct user_desc> u_info)
{
	struct user_desc info;

	if (idx == -1) {
		u32 n;
		if (get_user(n, user_ptr<u32>(u_info.addr() + offsetof(struct user_desc, entry_number))))
			return -EFAULT;
		idx = (int)n;
	}
	if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_MAX)
		return -EINVAL;
	unsigned int index = (unsigned int)(idx - GDT_ENTRY_TLS_MIN);
	index &= 3; /* bounded above; keeps a mispredicted check from reading further */
	if (index >= GDT_ENTRY_TLS_ENTRIES)
		return -EINVAL;
	fill_user_desc(&info, idx, &p->thread.tls_array[index]);
	if (copy_to_user(u_info, &info, sizeof(info)))
		return -EFAULT;
	return 0;
}

static long sys_set_thread_area(user_ptr<struct user_desc> u_info)
{
	return do_set_thread_area(current, -1, u_info, 1);
}
static long sys_get_thread_area(user_ptr<struct user_desc> u_info)
{
	return do_get_thread_area(current, -1, u_info);
}
/* The 64-bit table has no slot for these: only 32-bit programs reach them. */
SYSCALL_ENTRY64(__x64_sys_set_thread_area, sys_set_thread_area)
SYSCALL_ENTRY64(__x64_sys_get_thread_area, sys_get_thread_area)
SYSCALL_ENTRY32(__ia32_sys_set_thread_area, sys_set_thread_area)
SYSCALL_ENTRY32(__ia32_sys_get_thread_area, sys_get_thread_area)

/* --- the TLS register set of 32-bit tracers and core dumps ------------------------------------- */

/* Entries up to and including the last one in use (0-3). */
int regset_tls_active(struct task_struct *target, const struct user_regset *regset)
{
	(void)regset;
	struct thread_struct *t = &target->thread;
	int n = GDT_ENTRY_TLS_ENTRIES;
	while (n > 0 && t->tls_array[n - 1].raw == 0)
		n--;
	return n;
}

int regset_tls_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		   unsigned int count, void *kbuf, user_ptr<void> ubuf)
{
	(void)regset;
	const unsigned int size = sizeof(struct user_desc);
	if (pos >= GDT_ENTRY_TLS_ENTRIES * size || pos % size || count % size)
		return -EINVAL;
	if (count > GDT_ENTRY_TLS_ENTRIES * size - pos)
		count = GDT_ENTRY_TLS_ENTRIES * size - pos;
	for (unsigned int i = pos / size; count; i++, count -= size) {
		struct user_desc info;
		fill_user_desc(&info, (int)(GDT_ENTRY_TLS_MIN + i), &target->thread.tls_array[i]);
		if (kbuf) {
			memcpy(kbuf, &info, size);
			kbuf = (char *)kbuf + size;
		} else {
			if (copy_to_user(ubuf, &info, size))
				return -EFAULT;
			ubuf = ubuf + size;
		}
	}
	return 0;
}

int regset_tls_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		   unsigned int count, const void *kbuf, user_ptr<const void> ubuf)
{
	(void)regset;
	const unsigned int size = sizeof(struct user_desc);
	struct user_desc infobuf[GDT_ENTRY_TLS_ENTRIES];

	if (pos >= GDT_ENTRY_TLS_ENTRIES * size || pos % size || count % size)
		return -EINVAL;
	if (count > GDT_ENTRY_TLS_ENTRIES * size - pos)
		count = GDT_ENTRY_TLS_ENTRIES * size - pos;
	if (kbuf)
		memcpy(infobuf, kbuf, count);
	else if (copy_from_user(infobuf, ubuf, count))
		return -EFAULT;
	/* All or nothing: every record is checked before any slot changes. */
	for (unsigned int i = 0; i < count / size; i++)
		if (!tls_desc_okay(&infobuf[i]))
			return -EINVAL;
	set_tls_desc(target, (int)(GDT_ENTRY_TLS_MIN + pos / size), infobuf, (int)(count / size));
	return 0;
}
