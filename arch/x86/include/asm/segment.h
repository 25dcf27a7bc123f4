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
#include <asm/asm.h>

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

/* The selector in segment register `seg` ("ds", "es", "fs" or "gs"). */
#define savesegment(seg)                                                   \
	({                                                                 \
		unsigned short __s;                                        \
		__asm__ __volatile__("movw %%" seg ", %0" : "=rm"(__s));  \
		__s;                                                       \
	})

/*
 * Loads a selector without faulting the kernel: one that names no usable descriptor (set by a
 * tracer or a signal frame, or left behind by a descriptor since cleared) leaves the null
 * selector in the register instead.
 */
#define loadsegment_safe(seg, sel)                                              \
	do {                                                                    \
		unsigned int __v = (sel);                                       \
		__asm__ __volatile__("1:	movl %k0, %%" seg "\n"            \
				     "2:\n"                                     \
				     "	.pushsection .fixup,\"ax\"\n"           \
				     "3:	xorl %k0, %k0\n"                   \
				     "	movl %k0, %%" seg "\n"                   \
				     "	jmp 2b\n"                                \
				     "	.popsection\n" _ASM_EXTABLE(1b, 3b)      \
				     : "+r"(__v)                                \
				     :                                          \
				     : "memory");                               \
	} while (0)
#endif
