/* The x86 part of an address space: its never-reused identity and its TLB flush generation. */
#pragma once
#include <quarn/types.h>
#include <quarn/mutex.h>
#include <quarn/rwsem.h>

struct vdso_image;
struct ldt_struct;

typedef struct {
	/*
	 * Unique per address space and never reused, so a per-CPU identifier slot that still
	 * names this value can only hold this space's translations.
	 */
	u64 ctx_id;
	/*
	 * Incremented by every flush request for the space. Each CPU records how far its TLB
	 * has caught up; the increment also orders the request against address-space switches.
	 */
	atomic64_t tlb_gen;
	/* The vDSO mapped into the space: its user address and which image it is. */
	void *vdso;
	const struct vdso_image *vdso_image;
	/* The ABI of the program in the space: 0 (64-bit), TIF_IA32 (ia32) or TIF_X32 (x32). */
	unsigned short ia32_compat;
	/* The local descriptor table (none until the first modify_ldt write). */
	struct ldt_struct *ldt;
	/* Serialises modify_ldt calls of the space. */
	struct rw_semaphore ldt_usr_sem;
	/* Guards publishing a new LDT against its readers. */
	struct mutex lock;
	/* Protection keys: bit n set when key n is allocated (key 0 always is). */
	u16 pkey_allocation_map;
	/* The key that makes PROT_EXEC-only areas unreadable, or -1 while none is chosen. */
	s16 execute_only_pkey;
	/* MPX: the user bounds directory the kernel manages, or all ones when it manages none. */
	unsigned long bd_addr;
} mm_context_t;

/* The last context identity handed out; the boot address space has 1. */
extern atomic64_t last_mm_ctx_id;
