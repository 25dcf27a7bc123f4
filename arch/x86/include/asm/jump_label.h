/*
 * x86 jump-label sites: a 5-byte slot that is either a NOP (fall through) or a JMP rel32 to
 * the site's target. Each site records (site, target, key | branch) in __jump_table.
 */
#pragma once

#define JUMP_LABEL_NOP_SIZE 5

#ifndef __ASSEMBLY__
#include <quarn/types.h>
#include <asm/nops.h>

struct static_key;

/* Sites are built as the default NOP; the form that matches the key is written at boot. */
static __always_inline bool arch_static_branch(struct static_key *key, bool branch)
{
	asm goto("1: .byte 0x0f,0x1f,0x44,0x00,0x00\n\t"
		 ".pushsection __jump_table, \"aw\"\n\t"
		 ".balign 8\n\t"
		 ".long 1b - ., %l[l_yes] - .\n\t"
		 ".quad %c0 + %c1 - .\n\t"
		 ".popsection\n\t"
		 :
		 : "i"(key), "i"(branch)
		 :
		 : l_yes);
	return false;
l_yes:
	return true;
}

static __always_inline bool arch_static_branch_jump(struct static_key *key, bool branch)
{
	asm goto("1: .byte 0xe9\n\t .long %l[l_yes] - 2f\n\t"
		 "2:\n\t"
		 ".pushsection __jump_table, \"aw\"\n\t"
		 ".balign 8\n\t"
		 ".long 1b - ., %l[l_yes] - .\n\t"
		 ".quad %c0 + %c1 - .\n\t"
		 ".popsection\n\t"
		 :
		 : "i"(key), "i"(branch)
		 :
		 : l_yes);
	return false;
l_yes:
	return true;
}
#endif
