/* The kernel's virtual address layout on x86-64 (4-level paging). */
#pragma once
#include <quarn/types.h>

/* Bases that address randomisation may move (1 GiB-aligned inside their window). */
extern "C" unsigned long page_offset_base;
extern unsigned long vmalloc_base;
extern unsigned long vmemmap_base;

constexpr unsigned long __PAGE_OFFSET_DEFAULT = 0xffff888000000000UL;
constexpr unsigned long __VMALLOC_BASE_DEFAULT = 0xffffc90000000000UL;
constexpr unsigned long __VMEMMAP_BASE_DEFAULT = 0xffffea0000000000UL;
constexpr unsigned long VMALLOC_SIZE_TB = 32;
#define VMALLOC_START vmalloc_base
#define VMALLOC_END   (VMALLOC_START + (VMALLOC_SIZE_TB << 40) - 1)
#define VMEMMAP_START vmemmap_base

/* Fixed regions. */
constexpr unsigned long LDT_BASE_ADDR = 0xffff880000000000UL;
constexpr unsigned long CPU_ENTRY_AREA_BASE = 0xfffffe0000000000UL;
constexpr unsigned long ESPFIX_BASE_ADDR = 0xffffff0000000000UL;
constexpr unsigned long EFI_VA_END = 0xffffffef00000000UL;
constexpr unsigned long KERNEL_IMAGE_SIZE = 1024UL * 1024 * 1024;
constexpr unsigned long MODULES_VADDR = 0xffffffff80000000UL + KERNEL_IMAGE_SIZE;
constexpr unsigned long MODULES_END = 0xffffffffff000000UL;
/* Highest physical address the direct map can reach. */
constexpr unsigned long MAXMEM = 1UL << 46;

/* The first address above the 47-bit user half; every kernel address has bits 63..47 set. */
constexpr unsigned long TASK_SIZE_MAX = (1UL << 47) - 4096;
