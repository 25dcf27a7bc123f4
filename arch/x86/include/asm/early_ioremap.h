/*
 * Temporary mappings for boot code before vmalloc exists: eight slots of up to 64 pages
 * (256 KiB) in the fixed-mapping area. Every mapping must be unmapped with the size it was made
 * with; failures return NULL after a warning.
 */
#pragma once
#include <quarn/types.h>
#include <asm/pgtable_types.h>

void early_ioremap_init(void);
void early_ioremap_setup(void);
void early_ioremap_reset(void);
void early_ioremap_shutdown(void);
pmd_t *early_ioremap_pmd(unsigned long addr);
void __early_set_fixmap(unsigned idx, phys_addr_t phys, pgprot_t flags);

void *early_ioremap(resource_size_t phys_addr, unsigned long size);
void *early_memremap(u64 phys_addr, unsigned long size);
void *early_memremap_ro(u64 phys_addr, unsigned long size);
void *early_memremap_prot(u64 phys_addr, unsigned long size, unsigned long prot_val);
void *early_memremap_encrypted(u64 phys_addr, unsigned long size);
void *early_memremap_encrypted_wp(u64 phys_addr, unsigned long size);
void *early_memremap_decrypted(u64 phys_addr, unsigned long size);
void *early_memremap_decrypted_wp(u64 phys_addr, unsigned long size);
void early_iounmap(void *addr, unsigned long size);
void early_memunmap(void *addr, unsigned long size);
void copy_from_early_mem(void *dest, u64 src, unsigned long size);
pgprot_t early_memremap_pgprot_adjust(u64 phys_addr, unsigned long size, pgprot_t prot);

/* Slots in use now (for tests and the leak check). */
unsigned int early_ioremap_slots_in_use(void);
