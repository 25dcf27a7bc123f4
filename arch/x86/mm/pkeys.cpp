/*
 * Memory protection keys: allocating and freeing the keys of an address space, the
 * execute-only key, the key of an area on mprotect, the pkey_alloc and pkey_free calls, and
 * the initial rights register value new programs start from ("init_pkru=").
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/sched.h>
#include <quarn/syscalls.h>
#include <quarn/kstrtox.h>
#include <quarn/debugfs.h>
#include <quarn/fs.h>
#include <quarn/err.h>
#include <quarn/uaccess.h>
#include <asm/kdebugfs.h>
#include <asm/cpufeature.h>
#include <asm/pkeys.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/xstate.h>
#include <asm/fpu/types.h>

/* Keys 1 to 15 start access-disabled; key 0 is open. */
u32 init_pkru_value = 0x55555554;

bool arch_pkeys_enabled(void)
{
	return boot_cpu_has(X86_FEATURE_OSPKE);
}

int arch_max_pkey(void)
{
	return arch_pkeys_enabled() ? 16 : 1;
}

int vma_pkey(struct vm_area_struct *vma)
{
	return vma_pkey_of_flags(vma->vm_flags);
}

bool mm_pkey_is_allocated(struct mm_struct *mm, int pkey)
{
	if (pkey < 0 || pkey >= arch_max_pkey())
		return false;
	/* The execute-only key is the kernel's, never the program's. */
	if (pkey == mm->context.execute_only_pkey)
		return false;
	return mm->context.pkey_allocation_map & (1U << pkey);
}

int mm_pkey_alloc(struct mm_struct *mm)
{
	u16 all = (u16)((1U << arch_max_pkey()) - 1);
	u16 map = mm->context.pkey_allocation_map;
	if ((map & all) == all)
		return -1;
	int key = __builtin_ctz((unsigned)(u16)~map);
	mm->context.pkey_allocation_map = (u16)(map | (1U << key));
	return key;
}

int mm_pkey_free(struct mm_struct *mm, int pkey)
{
	if (!mm_pkey_is_allocated(mm, pkey))
		return -EINVAL;
	mm->context.pkey_allocation_map &= (u16)~(1U << pkey);
	return 0;
}

static bool pkru_access_disabled(u32 pkru, int pkey)
{
	return pkru & (PKRU_AD_BIT << (pkey * PKRU_BITS_PER_PKEY));
}

static bool pkru_write_disabled(u32 pkru, int pkey)
{
	return pkru & (PKRU_WD_BIT << (pkey * PKRU_BITS_PER_PKEY));
}

int __execute_only_pkey(struct mm_struct *mm)
{
	int key = mm->context.execute_only_pkey;
	bool need_to_set_mm_pkey = false;
	if (key == -1) {
		key = mm_pkey_alloc(mm);
		if (key < 0)
			return -1;
		need_to_set_mm_pkey = true;
	}
	/* Already unreadable for this thread: nothing to write. */
	if (!need_to_set_mm_pkey && pkru_access_disabled(rdpkru(), key))
		return key;
	if (arch_set_user_pkey_access(current, key, PKEY_DISABLE_ACCESS)) {
		mm_pkey_free(mm, key);
		return -1;
	}
	if (need_to_set_mm_pkey)
		mm->context.execute_only_pkey = (s16)key;
	return key;
}

int execute_only_pkey(struct mm_struct *mm)
{
	if (!arch_pkeys_enabled())
		return -1;
	return __execute_only_pkey(mm);
}

static bool vma_is_pkey_exec_only(struct vm_area_struct *vma)
{
	if ((vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC)) != VM_EXEC)
		return false;
	return vma_pkey(vma) == vma->vm_mm->context.execute_only_pkey;
}

int __arch_override_mprotect_pkey(struct vm_area_struct *vma, int prot, int pkey)
{
	if (pkey != -1)
		return pkey;
	if (prot == PROT_EXEC) {
		int key = __execute_only_pkey(vma->vm_mm);
		if (key > 0)
			return key;
	} else if (vma_is_pkey_exec_only(vma)) {
		/* Readable again: the area leaves the execute-only key. */
		return 0;
	}
	return vma_pkey(vma);
}

int arch_override_mprotect_pkey(struct vm_area_struct *vma, int prot, int pkey)
{
	if (!arch_pkeys_enabled())
		return 0;
	return __arch_override_mprotect_pkey(vma, prot, pkey);
}

bool arch_vma_access_permitted(struct vm_area_struct *vma, bool write, bool execute, bool foreign)
{
	/* Keys guard data accesses of the owning threads only. */
	if (execute || foreign || !arch_pkeys_enabled())
		return true;
	if (!current->mm || vma->vm_mm != current->mm)
		return true;
	u32 pkru = rdpkru();
	int key = vma_pkey(vma);
	if (pkru_access_disabled(pkru, key))
		return false;
	return !(write && pkru_write_disabled(pkru, key));
}

/* --- system calls ---------------------------------------------------------------------------- */

static long sys_pkey_alloc(unsigned long flags, unsigned long init_val)
{
	if (flags || (init_val & ~(unsigned long)(PKEY_DISABLE_ACCESS | PKEY_DISABLE_WRITE)))
		return -EINVAL;
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	int pkey = mm_pkey_alloc(mm);
	long ret = -ENOSPC;
	if (pkey >= 0) {
		ret = arch_set_user_pkey_access(current, pkey, init_val);
		if (ret)
			mm_pkey_free(mm, pkey);
		else
			ret = pkey;
	}
	up_write(&mm->mmap_sem);
	return ret;
}
SYSCALL_ENTRY64(__x64_sys_pkey_alloc, sys_pkey_alloc)
SYSCALL_ENTRY32(__ia32_sys_pkey_alloc, sys_pkey_alloc)

static long sys_pkey_free(int pkey)
{
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	long ret = mm_pkey_free(mm, pkey);
	up_write(&mm->mmap_sem);
	return ret;
}
SYSCALL_ENTRY64(__x64_sys_pkey_free, sys_pkey_free)
SYSCALL_ENTRY32(__ia32_sys_pkey_free, sys_pkey_free)

/* --- the initial rights ------------------------------------------------------------------------- */

/* Keeps the PKRU component of the initial FPU state equal to init_pkru_value. */
void set_init_pkru_fpstate(u32 pkru)
{
	if (!(xfeatures_mask & XFEATURE_MASK_PKRU))
		return;
	/* Absent while the initial image keeps it in its initial state: resets use init_pkru_value. */
	auto *pk = (struct pkru_state *)get_xsave_addr(&init_fpstate.xsave, XFEATURE_PKRU);
	if (pk)
		pk->pkru = pkru;
}

void copy_init_pkru_to_fpregs(void)
{
	u32 init_pkru_value_snapshot = READ_ONCE(init_pkru_value);
	if (!arch_pkeys_enabled())
		return;
	if (xfeatures_mask & XFEATURE_MASK_PKRU) {
		auto *pk = (struct pkru_state *)get_xsave_addr(&current_fpu()->state.xsave, XFEATURE_PKRU);
		if (pk)
			pk->pkru = init_pkru_value_snapshot;
	}
	if (rdpkru() != init_pkru_value_snapshot)
		wrpkru(init_pkru_value_snapshot);
}

static int __init setup_init_pkru(char *opt)
{
	unsigned int new_init_pkru;
	if (kstrtouint(opt, 0, &new_init_pkru))
		return 1;
	WRITE_ONCE(init_pkru_value, new_init_pkru);
	return 1;
}
__setup("init_pkru=", setup_init_pkru);

static ssize_t init_pkru_read_file(struct file *file, user_ptr<char> user_buf, size_t count,
				   loff_t *ppos)
{
	char buf[32];
	unsigned int len = (unsigned int)snprintf(buf, sizeof(buf), "0x%x\n", READ_ONCE(init_pkru_value));
	return simple_read_from_buffer(user_buf, count, ppos, buf, len);
}

static ssize_t init_pkru_write_file(struct file *file, user_ptr<const char> user_buf, size_t count,
				    loff_t *ppos)
{
	char buf[32];
	size_t buf_size = min(count, sizeof(buf) - 1);
	if (copy_from_user(buf, user_buf, buf_size))
		return -EFAULT;
	buf[buf_size] = '\0';
	unsigned int new_init_pkru;
	if (kstrtouint(buf, 0, &new_init_pkru))
		return -EINVAL;
	/* Key 0 must stay open: the kernel itself runs user accesses through it. */
	if (new_init_pkru & (PKRU_AD_BIT | PKRU_WD_BIT))
		return -EINVAL;
	WRITE_ONCE(init_pkru_value, new_init_pkru);
	if (!(xfeatures_mask & XFEATURE_MASK_PKRU))
		return -EINVAL;
	auto *pk = (struct pkru_state *)get_xsave_addr(&init_fpstate.xsave, XFEATURE_PKRU);
	if (!pk)
		return -EINVAL;
	pk->pkru = new_init_pkru;
	return (ssize_t)count;
}

static const struct file_operations fops_init_pkru = {
	.llseek = default_llseek,
	.read = init_pkru_read_file,
	.write = init_pkru_write_file,
};

static int __init create_init_pkru_value(void)
{
	debugfs_create_file("init_pkru", 0600, arch_debugfs_dir, nullptr, &fops_init_pkru);
	return 0;
}
late_initcall(create_init_pkru_value);
