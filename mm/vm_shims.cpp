/*
 * Stand-ins for what the address-space code calls in areas not built yet: resource limits
 * (processes) and the mapping hooks of the security layer. Each is weak; the owner's
 * definition replaces it at link time.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/capability.h>
#include <quarn/pending_vm.h>
#include <quarn/fs.h>
#include <quarn/pagemap.h>
#include <asm/processor.h>

/* No limits are kept yet: every resource is unlimited. */


/* Below mmap_min_addr only a task with the raw-I/O capability may map. */
__weak int security_mmap_addr(unsigned long addr)
{
	if (addr < mmap_min_addr && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	return 0;
}

__weak int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags)
{
	(void)file;
	(void)prot;
	(void)flags;
	return 0;
}

__weak int security_vm_enough_memory_mm(struct mm_struct *mm, long pages)
{
	return __vm_enough_memory(mm, pages, capable(CAP_SYS_ADMIN));
}

