/*
 * Dynamic debug: every debug print site is a descriptor in the "__dyndbg" section plus a call
 * guarded by the site's flags. Sites start off (unless built with DEBUG) and are switched at run
 * time by queries such as "file init/main.cpp line 10-20 +pfl". This header needs nothing but
 * the basic types, so that printk.h can route pr_debug through it.
 */
#pragma once
#include <quarn/types.h>

/* Flag bits of a site, shown as the letters p, m, f, l, t ("_" for none). */
#define _DPRINTK_FLAGS_NONE          0
#define _DPRINTK_FLAGS_PRINT         (1 << 0) /* p: print the message */
#define _DPRINTK_FLAGS_INCL_MODNAME  (1 << 1) /* m: prefix the module name */
#define _DPRINTK_FLAGS_INCL_FUNCNAME (1 << 2) /* f: prefix the function name */
#define _DPRINTK_FLAGS_INCL_LINENO   (1 << 3) /* l: prefix the line number */
#define _DPRINTK_FLAGS_INCL_TID      (1 << 4) /* t: prefix the thread id */
#define _DPRINTK_FLAGS_INCL_ANY                                                               \
	(_DPRINTK_FLAGS_INCL_MODNAME | _DPRINTK_FLAGS_INCL_FUNCNAME | _DPRINTK_FLAGS_INCL_LINENO | \
	 _DPRINTK_FLAGS_INCL_TID)

#ifdef DEBUG
#define _DPRINTK_FLAGS_DEFAULT _DPRINTK_FLAGS_PRINT
#else
#define _DPRINTK_FLAGS_DEFAULT 0
#endif

/* One print site. flags is changed only under ddebug_lock; the site reads it without. */
struct _ddebug {
	const char *modname;
	const char *function;
	const char *filename;
	const char *format;
	u32 lineno;
	u8 flags;
} __aligned(8);
static_assert(__builtin_offsetof(struct _ddebug, lineno) == 32 &&
		      __builtin_offsetof(struct _ddebug, flags) == 36 && sizeof(struct _ddebug) == 40,
	      "the descriptor emitter below writes this layout");

/* The image's descriptors, grouped by the code they belong to (absent when no site exists). */
extern "C" {
extern struct _ddebug __start___dyndbg[] __attribute__((weak));
extern struct _ddebug __stop___dyndbg[] __attribute__((weak));
}

/*
 * The module name of a site: KBUILD_MODNAME when the file defines it, else the base name of the
 * source file without its extension and with "-" turned into "_" (init/main.cpp: "main").
 * Computed at compile time and shared by all sites of one file.
 */
namespace ddebug_detail {
template <size_t N> struct fixed_string {
	char s[N];
	consteval fixed_string(const char (&str)[N])
	{
		for (size_t i = 0; i < N; i++)
			s[i] = str[i];
	}
};

template <size_t N> struct modname_buf {
	char s[N];
};

template <size_t N> consteval modname_buf<N> modname_of(const char (&path)[N])
{
	modname_buf<N> out{};
	size_t start = 0, end = N - 1, j = 0;

	for (size_t i = 0; i + 1 < N; i++)
		if (path[i] == '/')
			start = i + 1;
	for (size_t i = start; i + 1 < N; i++) {
		if (path[i] == '.') {
			end = i;
			break;
		}
	}
	for (size_t i = start; i < end; i++)
		out.s[j++] = path[i] == '-' ? '_' : path[i];
	out.s[j] = '\0';
	return out;
}

template <fixed_string Path> inline constexpr auto modname = modname_of(Path.s);
}

#ifdef KBUILD_MODNAME
#define DYNDBG_MODNAME KBUILD_MODNAME
#else
#define DYNDBG_MODNAME (::ddebug_detail::modname<__FILE__>.s)
#endif

/*
 * The descriptor is emitted by the assembler into a "__dyndbg" section tied (SHF_LINK_ORDER) to
 * the code around the site, and `ptr` is set to it. A site in an inline function or template
 * whose duplicate copies the linker drops loses its duplicate descriptors with them, which a
 * static variable placed in the section could not do. The format recorded is the caller's,
 * without pr_fmt.
 */
#define DEFINE_DYNAMIC_DEBUG_METADATA(ptr, fmt)                                               \
	__asm__(".Lddsite%=:\n\t"                                                              \
		".pushsection __dyndbg,\"awo\",@progbits,.Lddsite%=\n\t"                      \
		".balign 8\n"                                                                 \
		".Lddesc%=:\n\t"                                                               \
		".quad %c1, %c2, %c3, %c4\n\t"                                                 \
		".long %c5\n\t"                                                                \
		".byte %c6\n\t"                                                                \
		".balign 8\n\t"                                                                \
		".popsection\n\t"                                                              \
		"leaq .Lddesc%=(%%rip), %0"                                                    \
		: "=r"(ptr)                                                                    \
		: "i"(DYNDBG_MODNAME), "i"(__func__), "i"(__FILE__), "i"(fmt), "i"(__LINE__), \
		  "i"(_DPRINTK_FLAGS_DEFAULT))

/* A disabled site costs one byte load and a not-taken branch. */
#define DYNAMIC_DEBUG_BRANCH(descriptor) \
	__builtin_expect(!!(READ_ONCE((descriptor)->flags) & _DPRINTK_FLAGS_PRINT), 0)

#define __dynamic_func_call(id, fmt, func, ...)                                               \
	do {                                                                                  \
		struct _ddebug *id;                                                           \
		DEFINE_DYNAMIC_DEBUG_METADATA(id, fmt);                                       \
		if (DYNAMIC_DEBUG_BRANCH(id))                                                 \
			func(id, ##__VA_ARGS__);                                              \
	} while (0)

#define _dynamic_func_call(fmt, func, ...) \
	__dynamic_func_call(__UNIQUE_ID(ddebug), fmt, func, ##__VA_ARGS__)

/* The message goes through the including file's pr_fmt, as for the other pr_* helpers. */
#define dynamic_pr_debug(fmt, ...) \
	_dynamic_func_call(fmt, __dynamic_pr_debug, pr_fmt(fmt), ##__VA_ARGS__)

/* Printing entry point of an enabled site: level 7, with the prefix its flags ask for. */
__printf(2, 3) void __dynamic_pr_debug(struct _ddebug *descriptor, const char *fmt, ...);

/* A parsed query; absent strings and zero line bounds match everything. */
struct ddebug_query {
	const char *filename;
	const char *module;
	const char *function;
	const char *format;
	unsigned int first_lineno, last_lineno;
};

/*
 * Registers n descriptors of a module (or built-in group) under name, which must stay valid
 * while registered. 0 or -ENOMEM.
 */
int ddebug_add_module(struct _ddebug *tab, unsigned int n, const char *modname);
/* Removes the table registered under this very name pointer; 0 or -ENOENT. */
int ddebug_remove_module(const char *mod_name);

/*
 * Runs queries separated by ";" or newlines (modname, when given, presets the module of each).
 * Every query is tried; returns the last error, else the number of sites matched. The text is
 * modified in place.
 */
int ddebug_exec_queries(char *query, const char *modname);
/* The module loader's handler of the "dyndbg" parameter: 0 when handled, else -ENOENT. */
int ddebug_dyndbg_module_param_cb(char *param, char *val, const char *modname);

/* The prefix a site's flags ask for, into buf (at least DYNAMIC_PREFIX_SIZE bytes). */
#define DYNAMIC_PREFIX_SIZE 64
char *dynamic_emit_prefix(const struct _ddebug *desc, char *buf);
/* The letters of a flag set ("_" for none) into buf (at least 7 bytes). */
char *ddebug_describe_flags(unsigned int flags, char *buf, size_t size);

/* Trace of a parsed query while dynamic_debug.verbose is set. */
void vpr_info_dq(const struct ddebug_query *query, const char *msg);
