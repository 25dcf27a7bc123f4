/*
 * Segment selectors and the slots of the per-CPU descriptor table. Usable from assembly:
 * the entry code pushes these selectors into the frames it builds.
 */
#pragma once

/* Slots of the 16-entry table (the TSS and LDT descriptors take two slots each). */
#define GDT_ENTRY_KERNEL32_CS       1
#define GDT_ENTRY_KERNEL_CS         2
#define GDT_ENTRY_KERNEL_DS         3
#define GDT_ENTRY_DEFAULT_USER32_CS 4
#define GDT_ENTRY_DEFAULT_USER_DS   5
#define GDT_ENTRY_DEFAULT_USER_CS   6
#define GDT_ENTRY_TSS               8
#define GDT_ENTRY_LDT               10
#define GDT_ENTRY_TLS_MIN           12
#define GDT_ENTRY_TLS_MAX           14
#define GDT_ENTRY_CPUNODE           15
#define GDT_ENTRIES                 16
#define GDT_ENTRY_TLS_ENTRIES       3

#define __KERNEL32_CS   (GDT_ENTRY_KERNEL32_CS * 8)
#define __KERNEL_CS     (GDT_ENTRY_KERNEL_CS * 8)
#define __KERNEL_DS     (GDT_ENTRY_KERNEL_DS * 8)
#define __USER32_CS     (GDT_ENTRY_DEFAULT_USER32_CS * 8 + 3)
#define __USER_DS       (GDT_ENTRY_DEFAULT_USER_DS * 8 + 3)
#define __USER_CS       (GDT_ENTRY_DEFAULT_USER_CS * 8 + 3)
#define __CPUNODE_SEG   (GDT_ENTRY_CPUNODE * 8 + 3)

/* The per-CPU number segment's limit: (node << 12) | cpu. */
#define VDSO_CPUNODE_BITS 12
#define VDSO_CPUNODE_MASK 0xfff

#ifndef __ASSEMBLY__
static_assert(__KERNEL_CS == 0x10 && __KERNEL_DS == 0x18, "kernel selectors");
static_assert(__USER32_CS == 0x23 && __USER_DS == 0x2b && __USER_CS == 0x33, "user selectors");

static inline void loadsegment_fs(unsigned short sel)
{
	__asm__ __volatile__("movl %k0, %%fs" ::"r"(sel) : "memory");
}
static inline void loadsegment_gs_raw(unsigned short sel)
{
	__asm__ __volatile__("movl %k0, %%gs" ::"r"(sel) : "memory");
}
#endif
