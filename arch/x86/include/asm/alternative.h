/*
 * Alternative instructions: a site is built with the generic sequence and carries, in a side
 * table, a replacement keyed by a CPU capability or bug bit. Once the boot CPU is identified,
 * alternative_instructions() writes the replacement over every site whose bit the CPU has.
 *
 * The tables live in sections whose names are C identifiers, so the linker provides their
 * __start_/__stop_ bounds: altinstructions (struct alt_instr), altinstr_replacement (the
 * replacement bytes), smp_locks (LOCK prefixes that a one-CPU system may drop) and
 * parainstructions (paravirtual call sites).
 */
#pragma once
#include <quarn/compiler.h>

#define ALT_SEC_INSTR   "altinstructions"
#define ALT_SEC_REPL    "altinstr_replacement"
#define ALT_SEC_LOCKS   "smp_locks"
#define ALT_SEC_PARAVIRT "parainstructions"

/* Capability bits span the capability words and the bug words. */
#define ALT_CPUID_LIMIT 640
/* A site of 255 bytes marks a corrupt table. */
#define ALT_INSTRLEN_BAD 255
#define ALT_MAX_INSTRLEN 254

#ifdef __ASSEMBLY__
#include <asm/alternative-asm.h>
#else
#include <quarn/types.h>

struct alt_instr {
	s32 instr_offset;  /* the site, relative to this field */
	s32 repl_offset;   /* the replacement, relative to this field */
	u16 cpuid;         /* capability or bug bit: word * 32 + bit */
	u8 instrlen;       /* site length including the padding */
	u8 replacementlen; /* replacement length */
	u8 padlen;         /* NOP padding at the end of the site */
} __packed;
static_assert(sizeof(struct alt_instr) == 13, "alternative entry is 13 bytes");

static inline u8 *alt_instr_site(struct alt_instr *a) { return (u8 *)&a->instr_offset + a->instr_offset; }
static inline u8 *alt_instr_repl(struct alt_instr *a) { return (u8 *)&a->repl_offset + a->repl_offset; }

/*
 * LOCK prefixes that may be switched off on a uniprocessor machine record their address in
 * smp_locks.
 */
#define LOCK_PREFIX_HERE                                  \
	".pushsection " ALT_SEC_LOCKS ",\"a\"\n"          \
	".balign 4\n"                                     \
	".long 671f - .\n"                                \
	".popsection\n"                                   \
	"671:"
#define LOCK_PREFIX LOCK_PREFIX_HERE "\n\tlock; "

/*
 * Inline-assembly building blocks. The site (661..662) is padded with 0x90 bytes up to the
 * longest replacement (663 marks its end); replacement n sits between 66n1 and 66n2.
 */
#define b_replacement(num)  "664" #num
#define e_replacement(num)  "665" #num
#define alt_end_marker      "663"
#define alt_slen            "662b-661b"
#define alt_total_slen      alt_end_marker "b-661b"
#define alt_rlen(num)       e_replacement(num) "f-" b_replacement(num) "f"

/* GAS comparisons give -1 for true: the leading minus turns it into a count. */
#define __OLDINSTR(oldinstr, num)                                                        \
	"661:\n\t" oldinstr "\n662:\n"                                                   \
	".skip -(((" alt_rlen(num) ")-(" alt_slen ")) > 0) * "                           \
	"((" alt_rlen(num) ")-(" alt_slen ")),0x90\n"

#define OLDINSTR(oldinstr, num) __OLDINSTR(oldinstr, num) alt_end_marker ":\n"

/* max(a, b) without branches, as GAS expressions. */
#define alt_max_short(a, b) "((" a ") ^ (((" a ") ^ (" b ")) & -(-((" a ") < (" b ")))))"

#define OLDINSTR_2(oldinstr, num1, num2)                                                 \
	"661:\n\t" oldinstr "\n662:\n"                                                   \
	".skip -((" alt_max_short(alt_rlen(num1), alt_rlen(num2)) " - (" alt_slen ")) > 0) * " \
	"(" alt_max_short(alt_rlen(num1), alt_rlen(num2)) " - (" alt_slen ")), 0x90\n"   \
	alt_end_marker ":\n"

#define ALTINSTR_ENTRY(feature, num)                                                     \
	" .long 661b - .\n"                                                              \
	" .long " b_replacement(num) "f - .\n"                                           \
	" .word " __stringify(feature) "\n"                                              \
	" .byte " alt_total_slen "\n"                                                    \
	" .byte " alt_rlen(num) "\n"                                                     \
	" .byte " alt_end_marker "b-662b\n"

#define ALTINSTR_REPLACEMENT(newinstr, feature, num)                                     \
	b_replacement(num) ":\n\t" newinstr "\n" e_replacement(num) ":\n"

#define ALTERNATIVE(oldinstr, newinstr, feature)                                         \
	OLDINSTR(oldinstr, 1)                                                            \
	".pushsection " ALT_SEC_INSTR ",\"a\"\n"                                         \
	ALTINSTR_ENTRY(feature, 1)                                                       \
	".popsection\n"                                                                  \
	".pushsection " ALT_SEC_REPL ", \"ax\"\n"                                        \
	ALTINSTR_REPLACEMENT(newinstr, feature, 1)                                       \
	".popsection\n"

/* The later entry is applied last, so feature2 wins when the CPU has both. */
#define ALTERNATIVE_2(oldinstr, newinstr1, feature1, newinstr2, feature2)                \
	OLDINSTR_2(oldinstr, 1, 2)                                                       \
	".pushsection " ALT_SEC_INSTR ",\"a\"\n"                                         \
	ALTINSTR_ENTRY(feature1, 1)                                                      \
	ALTINSTR_ENTRY(feature2, 2)                                                      \
	".popsection\n"                                                                  \
	".pushsection " ALT_SEC_REPL ", \"ax\"\n"                                        \
	ALTINSTR_REPLACEMENT(newinstr1, feature1, 1)                                     \
	ALTINSTR_REPLACEMENT(newinstr2, feature2, 2)                                     \
	".popsection\n"

/* A statement whose instructions depend on a feature (no operands). */
#define alternative(oldinstr, newinstr, feature) \
	__asm__ __volatile__(ALTERNATIVE(oldinstr, newinstr, feature) : : : "memory")

#define alternative_2(oldinstr, newinstr1, feature1, newinstr2, feature2) \
	__asm__ __volatile__(ALTERNATIVE_2(oldinstr, newinstr1, feature1, newinstr2, feature2) ::: "memory")

#define alternative_input(oldinstr, newinstr, feature, input...) \
	__asm__ __volatile__(ALTERNATIVE(oldinstr, newinstr, feature) : : "i"(0), ##input)

#define alternative_io(oldinstr, newinstr, feature, output, input...) \
	__asm__ __volatile__(ALTERNATIVE(oldinstr, newinstr, feature) : output : "i"(0), ##input)

/*
 * A call whose target depends on features; the replacement CALL is re-based when copied.
 * Operand 0 names the generic function, 1 and 2 the replacements.
 */
#define alternative_call(oldfunc, newfunc, feature, output, input...)                     \
	__asm__ __volatile__(ALTERNATIVE("call %P[old]", "call %P[new]", feature)         \
			     : output : [old] "i"(oldfunc), [new] "i"(newfunc), ##input)

#define alternative_call_2(oldfunc, newfunc1, feature1, newfunc2, feature2, output, input...) \
	__asm__ __volatile__(ALTERNATIVE_2("call %P[old]", "call %P[new1]", feature1,          \
					   "call %P[new2]", feature2)                          \
			     : output                                                          \
			     : [old] "i"(oldfunc), [new1] "i"(newfunc1), [new2] "i"(newfunc2), ##input)

#define ASM_OUTPUT2(a...) a
#define ASM_NO_INPUT_CLOBBER(clbr...) "i"(0) : clbr

struct module;
struct paravirt_patch_site;

extern int alternatives_patched;
extern int debug_alternative;
extern int noreplace_smp;
extern int uniproc_patched;

void alternative_instructions(void);
void apply_alternatives(struct alt_instr *start, struct alt_instr *end);
void apply_paravirt(struct paravirt_patch_site *start, struct paravirt_patch_site *end);
void add_nops(void *insns, unsigned int len);
void optimize_nops(struct alt_instr *a, u8 *instr);

void alternatives_smp_module_add(struct module *mod, const char *name, void *locks,
				 void *locks_end, void *text, void *text_end);
void alternatives_smp_module_del(struct module *mod);
void alternatives_enable_smp(void);
int alternatives_text_reserved(void *start, void *end);

/* Section bounds (weak: a build whose image has no such site leaves them null). */
extern "C" {
extern struct alt_instr __start_altinstructions[] __weak, __stop_altinstructions[] __weak;
extern s32 __start_smp_locks[] __weak, __stop_smp_locks[] __weak;
extern struct paravirt_patch_site __start_parainstructions[] __weak,
	__stop_parainstructions[] __weak;
}
#endif
