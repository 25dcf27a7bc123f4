/*
 * The user-access window. On CPUs with SMAP the kernel may touch user pages only while
 * EFLAGS.AC is set: STAC opens the window and CLAC closes it. Both are patched in at boot by
 * alternatives; without SMAP the sites stay 3-byte NOPs.
 */
#pragma once
#include <asm/cpufeatures.h>
#include <asm/alternative.h>

#define __ASM_CLAC ".byte 0x0f,0x01,0xca"
#define __ASM_STAC ".byte 0x0f,0x01,0xcb"

#ifdef __ASSEMBLY__

#define ASM_CLAC ALTERNATIVE "", "clac", X86_FEATURE_SMAP
#define ASM_STAC ALTERNATIVE "", "stac", X86_FEATURE_SMAP

#else

static __always_inline void clac(void)
{
	/* "memory": the window must not be moved across the accesses it guards. */
	alternative("", __ASM_CLAC, X86_FEATURE_SMAP);
}

static __always_inline void stac(void)
{
	alternative("", __ASM_STAC, X86_FEATURE_SMAP);
}

#define ASM_CLAC ALTERNATIVE("", __ASM_CLAC, X86_FEATURE_SMAP)
#define ASM_STAC ALTERNATIVE("", __ASM_STAC, X86_FEATURE_SMAP)

#endif
