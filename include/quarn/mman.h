/* Translating the user mapping flags into area flags, and the legacy flag mask of mmap. */
#pragma once
#include <uapi/quarn/mman.h>
#include <quarn/mm.h>

/* The mmap flags MAP_SHARED accepts silently; others need MAP_SHARED_VALIDATE support. */
#define MAP_LEGACY_MASK 0x7c07f973UL
static_assert(MAP_LEGACY_MASK == (MAP_SHARED | MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS | MAP_32BIT |
				  MAP_GROWSDOWN | MAP_DENYWRITE | MAP_EXECUTABLE | MAP_LOCKED |
				  MAP_NORESERVE | MAP_POPULATE | MAP_NONBLOCK | MAP_STACK |
				  MAP_HUGETLB | (0x1fUL << 26)));

static inline unsigned long calc_vm_prot_bits(unsigned long prot, unsigned long pkey)
{
	return (prot & PROT_READ ? VM_READ : 0) | (prot & PROT_WRITE ? VM_WRITE : 0) |
	       (prot & PROT_EXEC ? VM_EXEC : 0) | ((pkey & 0xf) * VM_PKEY_BIT0);
}
static inline unsigned long calc_vm_flag_bits(unsigned long flags)
{
	return (flags & MAP_GROWSDOWN ? VM_GROWSDOWN : 0) | (flags & MAP_DENYWRITE ? VM_DENYWRITE : 0) |
	       (flags & MAP_LOCKED ? VM_LOCKED : 0) | (flags & MAP_SYNC ? VM_SYNC : 0);
}
static inline bool arch_validate_prot(unsigned long prot, unsigned long addr)
{
	(void)addr;
	return (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM)) == 0;
}
