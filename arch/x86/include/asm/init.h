/* Identity mappings in separate page tables (kexec, hibernation, boot-time encryption). */
#pragma once
#include <quarn/types.h>
#include <asm/pgtable_types.h>

struct x86_mapping_info {
	void *(*alloc_pgt_page)(void *context); /* a zeroed page for a new table, or NULL */
	void *context;
	unsigned long page_flag;  /* flags of the 2 MiB or 1 GiB leaves */
	unsigned long offset;     /* virtual minus physical address; 0 for a true identity map */
	bool direct_gbpages;      /* use 1 GiB leaves */
	unsigned long kernpg_flag; /* flags that link tables; 0: the kernel's table flags */
};

/* Maps [pstart + offset, pend + offset) to [pstart, pend); 0 or -ENOMEM (tables built so far stay). */
[[nodiscard]] int kernel_ident_mapping_init(struct x86_mapping_info *info, pgd_t *pgd_page,
					    unsigned long pstart, unsigned long pend);
