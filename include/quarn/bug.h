/* WARN and BUG: report unexpected states; WARN continues, BUG kills the current task. */
#pragma once
#include <quarn/types.h>

#define BUGFLAG_WARNING (1 << 0)
#define BUGFLAG_ONCE    (1 << 1)
#define BUGFLAG_DONE    (1 << 2)
#define BUGFLAG_TAINT(taint) ((taint) << 8)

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

extern "C" {
__printf(4, 5) __cold void warn_slowpath_fmt(const char *file, int line, unsigned taint, const char *fmt, ...);
[[noreturn]] __cold void __bug_at(const char *file, int line);
}

#define __WARN_printf(taint, fmt...) warn_slowpath_fmt(__FILE__, __LINE__, taint, fmt)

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
#define WARN_ON(condition)                                                 \
	({                                                                 \
		int __ret_warn_on = !!(condition);                         \
		if (unlikely(__ret_warn_on))                               \
			__WARN_printf(TAINT_WARN, nullptr);                \
		unlikely(__ret_warn_on);                                   \
	})
#define WARN_ONCE(condition, format...)                                    \
	({                                                                 \
		static bool __warned;                                      \
		int __ret_warn_once = !!(condition);                       \
		if (unlikely(__ret_warn_once && !__warned)) {              \
			__warned = true;                                   \
			__WARN_printf(TAINT_WARN, format);                 \
		}                                                          \
		unlikely(__ret_warn_once);                                 \
	})
#define WARN_ON_ONCE(condition)                                            \
	({                                                                 \
		static bool __warned;                                      \
		int __ret_warn_once = !!(condition);                       \
		if (unlikely(__ret_warn_once && !__warned)) {              \
			__warned = true;                                   \
			__WARN_printf(TAINT_WARN, nullptr);                \
		}                                                          \
		unlikely(__ret_warn_once);                                 \
	})
#define BUG() __bug_at(__FILE__, __LINE__)
#define BUG_ON(condition) do { if (unlikely(condition)) BUG(); } while (0)
