/*
 * Stand-ins for services the HPET device uses that other areas own; each is weak and the
 * owner's definition replaces it at link time.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>

/* Mapping device memory into a process needs page-frame mappings of the VM layer. */
__weak int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len)
{
	return -ENODEV;
}
