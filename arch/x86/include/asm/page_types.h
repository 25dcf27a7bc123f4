/* Address-space layout constants of the kernel image and the direct map. */
#pragma once

#define __START_KERNEL_map   0xffffffff80000000
#define __PHYSICAL_START     0x1000000
#define __START_KERNEL       (__START_KERNEL_map + __PHYSICAL_START)
#define __PAGE_OFFSET_BASE   0xffff888000000000
#define __PHYSICAL_MASK_SHIFT 46
#define PAGE_SHIFT           12
#define PAGE_SIZE            (1UL << PAGE_SHIFT)
#define PMD_SHIFT            21
#define PMD_SIZE             (1UL << PMD_SHIFT)
#define PUD_SHIFT            30
#define PGDIR_SHIFT          39
#define PTRS_PER_PGD         512
#define THREAD_SIZE          (16 * 1024)
#define PTREGS_SIZE          168

#ifndef __ASSEMBLY__
#include <quarn/types.h>
#define PAGE_MASK            (~(PAGE_SIZE - 1))
/* The byte offset of an address within its page. */
#define offset_in_page(p)    ((unsigned long)(p) & ~PAGE_MASK)

extern "C" unsigned long page_offset_base;
extern "C" unsigned long phys_base;

static inline unsigned long __phys_addr_symbol(unsigned long x)
{
	return x - __START_KERNEL_map + phys_base;
}
static inline unsigned long __phys_addr(unsigned long x)
{
	return x >= __START_KERNEL_map ? x - __START_KERNEL_map + phys_base : x - page_offset_base;
}
#define __pa(x)              __phys_addr((unsigned long)(x))
#define __pa_symbol(x)       __phys_addr_symbol((unsigned long)(x))
#define __va(x)              ((void *)((unsigned long)(x) + page_offset_base))
#define PFN_DOWN(x)          ((x) >> PAGE_SHIFT)
#define PFN_UP(x)            (((x) + PAGE_SIZE - 1) >> PAGE_SHIFT)
#define PFN_PHYS(x)          ((phys_addr_t)(x) << PAGE_SHIFT)
#endif
