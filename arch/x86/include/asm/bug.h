/*
 * The x86 trap sites of BUG and WARN: a UD2 instruction and a bug-table entry that points at
 * it. The invalid-opcode handler steps over a warning's UD2 (LEN_OF_BUG_INSN bytes).
 */
#pragma once

#define ASM_UD2         ".byte 0x0f, 0x0b"
#define INSN_UD2        0x0b0f
#define LEN_OF_BUG_INSN 2

/* Entry fields count from the entry's first byte (label 2). */
#define _BUG_FLAGS(ins, flags)                                                          \
	do {                                                                            \
		__asm__ __volatile__("1:\t" ins "\n"                                    \
				     ".pushsection __bug_table,\"aw\"\n"                \
				     "\t.balign 4\n"                                    \
				     "2:\t.long 1b - 2b\n"                              \
				     "\t.long %c0 - 2b\n"                               \
				     "\t.word %c1\n"                                    \
				     "\t.word %c2\n"                                    \
				     "\t.org 2b + %c3\n"                                \
				     ".popsection"                                      \
				     :                                                  \
				     : "i"(__FILE__), "i"(__LINE__), "i"(flags),        \
				       "i"(sizeof(struct bug_entry)));                  \
	} while (0)

#define BUG()                                  \
	do {                                   \
		_BUG_FLAGS(ASM_UD2, 0);        \
		__builtin_unreachable();       \
	} while (0)

#define __WARN_FLAGS(flags) _BUG_FLAGS(ASM_UD2, BUGFLAG_WARNING | (flags))

#ifndef __ASSEMBLY__
struct pt_regs;
/* Invalid-opcode traps from kernel mode: 1 if it was a warning, reported and stepped over. */
int fixup_bug(struct pt_regs *regs, int trapnr);
#endif
