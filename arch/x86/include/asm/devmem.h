/* Physical-memory access for /dev/mem: what may be reached and how it is mapped. */
#pragma once
#include <quarn/types.h>

/* devmem_is_allowed() is declared with the page-table helpers (asm/pgtable.h). */
bool valid_phys_addr_range(phys_addr_t addr, size_t size);
bool valid_mmap_phys_addr_range(unsigned long pfn, size_t size);
void *xlate_dev_mem_ptr(phys_addr_t phys);
void unxlate_dev_mem_ptr(phys_addr_t phys, void *addr);
struct file;
bool phys_mem_access_prot_allowed(struct file *file, unsigned long pfn, unsigned long size,
				  unsigned long *vma_prot);
unsigned long phys_mem_access_prot(struct file *file, unsigned long pfn, unsigned long size, unsigned long prot);
