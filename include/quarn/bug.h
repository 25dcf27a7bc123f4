/*
 * WARN and BUG: report unexpected states. Each site compiles to a trapping instruction plus a
 * bug-table entry (asm/bug.h); the trap handler looks the entry up (report_bug) to print the
 * file and line. WARN continues after the trap, BUG ends the current task.
 */
#pragma once
#include <quarn/types.h>

#define BUGFLAG_WARNING     (1 << 0)
#define BUGFLAG_ONCE        (1 << 1)
#define BUGFLAG_DONE        (1 << 2)
#define BUGFLAG_NO_CUT_HERE (1 << 3)
#define BUGFLAG_TAINT(taint) ((taint) << 8)
#define BUG_GET_TAINT(bug)  ((bug)->flags >> 8)

#define TAINT_PROPRIETARY_MODULE 0
#define TAINT_FORCED_MODULE      1
#define TAINT_CPU_OUT_OF_SPEC    2
#define TAINT_FORCED_RMMOD       3
#define TAINT_MACHINE_CHECK      4
#define TAINT_BAD_PAGE           5
#define TAINT_USER               6
#define TAINT_DIE                7
#define TAINT_OVERRIDDEN_ACPI_TABLE 8
#define TAINT_WARN               9
#define TAINT_CRAP               10
#define TAINT_FIRMWARE_WORKAROUND 11
#define TAINT_OOT_MODULE         12
#define TAINT_UNSIGNED_MODULE    13
#define TAINT_SOFTLOCKUP         14
#define TAINT_LIVEPATCH          15
#define TAINT_AUX                16
#define TAINT_RANDSTRUCT         17
#define TAINT_FLAGS_COUNT        18

#define LOCKDEP_STILL_OK  0
#define LOCKDEP_NOW_UNRELIABLE 1

#define CUT_HERE "------------[ cut here ]------------\n"

#ifndef __ASSEMBLY__
/*
 * One entry per trap site; both displacements count from the start of the entry, so the table
 * needs no relocation.
 */
struct bug_entry {
	s32 bug_addr_disp; /* to the trapping instruction */
	s32 file_disp;     /* to the NUL-terminated source file name */
	u16 line;
	u16 flags;
};
static_assert(sizeof(struct bug_entry) == 12, "bug_entry is 12 bytes");

enum bug_trap_type {
	BUG_TRAP_TYPE_NONE = 0, /* no entry: an ordinary invalid opcode */
	BUG_TRAP_TYPE_WARN = 1, /* a warning was reported or suppressed: step over the trap */
	BUG_TRAP_TYPE_BUG = 2,  /* a BUG: the caller ends the context */
};

struct pt_regs;
struct module;

static inline unsigned long bug_addr(const struct bug_entry *bug)
{
	return (unsigned long)bug + bug->bug_addr_disp;
}

extern "C" {
extern struct bug_entry __start___bug_table[], __stop___bug_table[];
__printf(1, 2) __cold void __warn_printk(const char *fmt, ...);
}

struct bug_entry *find_bug(unsigned long bugaddr);
struct bug_entry *module_find_bug(unsigned long bugaddr);
enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs);
void generic_bug_clear_once(void);
int is_valid_bugaddr(unsigned long addr);

#include <asm/bug.h>

#define __WARN() __WARN_FLAGS(BUGFLAG_TAINT(TAINT_WARN))
#define __WARN_printf(taint, arg...)                                        \
	do {                                                                \
		__warn_printk(arg);                                         \
		__WARN_FLAGS(BUGFLAG_NO_CUT_HERE | BUGFLAG_TAINT(taint));   \
	} while (0)

#define WARN_ON(condition)                                                 \
	({                                                                 \
		int __ret_warn_on = !!(condition);                         \
		if (unlikely(__ret_warn_on))                               \
			__WARN();                                          \
		unlikely(__ret_warn_on);                                   \
	})
#define WARN(condition, format...)                                         \
	({                                                                 \
		int __ret_warn_on = !!(condition);                         \
		if (unlikely(__ret_warn_on))                               \
			__WARN_printf(TAINT_WARN, format);                 \
		unlikely(__ret_warn_on);                                   \
	})
#define WARN_TAINT(condition, taint, format...)                            \
	({                                                                 \
		int __ret_warn_on = !!(condition);                         \
		if (unlikely(__ret_warn_on))                               \
			__WARN_printf(taint, format);                      \
		unlikely(__ret_warn_on);                                   \
	})
/* The once-only flag of WARN_ON_ONCE lives in its bug-table entry (the done bit). */
#define WARN_ON_ONCE(condition)                                            \
	({                                                                 \
		int __ret_warn_on = !!(condition);                         \
		if (unlikely(__ret_warn_on))                               \
			__WARN_FLAGS(BUGFLAG_ONCE | BUGFLAG_TAINT(TAINT_WARN)); \
		unlikely(__ret_warn_on);                                   \
	})
/* A formatted once-only warning keeps its own flag, so the message is printed once too. */
#define WARN_ONCE(condition, format...)                                    \
	({                                                                 \
		static bool __warned;                                      \
		int __ret_warn_once = !!(condition);                       \
		if (unlikely(__ret_warn_once && !__warned)) {              \
			__warned = true;                                   \
			WARN(1, format);                                   \
		}                                                          \
		unlikely(__ret_warn_once);                                 \
	})
#define WARN_TAINT_ONCE(condition, taint, format...)                       \
	({                                                                 \
		static bool __warned;                                      \
		int __ret_warn_once = !!(condition);                       \
		if (unlikely(__ret_warn_once && !__warned)) {              \
			__warned = true;                                   \
			WARN_TAINT(1, taint, format);                      \
		}                                                          \
		unlikely(__ret_warn_once);                                 \
	})

#define BUG_ON(condition) do { if (unlikely(condition)) BUG(); } while (0)
#endif
