/* Escaping and unescaping byte strings, and human-readable sizes. */
#pragma once
#include <quarn/types.h>

#define ESCAPE_SPACE   0x01 /* \t \n \v \f \r */
#define ESCAPE_SPECIAL 0x02 /* backslash, bell (\a), escape (\e) */
#define ESCAPE_NULL    0x04 /* \0 */
#define ESCAPE_OCTAL   0x08 /* \ooo */
#define ESCAPE_ANY     (ESCAPE_OCTAL | ESCAPE_SPACE | ESCAPE_SPECIAL | ESCAPE_NULL)
#define ESCAPE_NP      0x10 /* leave printable bytes alone */
#define ESCAPE_ANY_NP  (ESCAPE_ANY | ESCAPE_NP)
#define ESCAPE_HEX     0x20 /* \xhh */

#define UNESCAPE_SPACE   0x01 /* \n \r \t \v \f */
#define UNESCAPE_OCTAL   0x02 /* \o, \oo, \ooo */
#define UNESCAPE_HEX     0x04 /* \xh, \xhh */
#define UNESCAPE_SPECIAL 0x08 /* \" \\ \a \e */
#define UNESCAPE_ANY     (UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_HEX | UNESCAPE_SPECIAL)

enum string_size_units {
	STRING_UNITS_10 = 0, /* 1000: kB, MB, ... */
	STRING_UNITS_2 = 1,  /* 1024: KiB, MiB, ... */
};

extern "C" {
/*
 * Escapes isz bytes of src into dst (osz bytes, no terminator) by the classes in flags; with a
 * non-empty `only`, bytes outside it pass unchanged. Returns the length the whole output needs,
 * which may exceed osz.
 */
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
		      const char *only);
/* Every byte that is not printable ASCII, and '"' and '\\', as \xhh; same result rule. */
int string_escape_mem_ascii(const char *src, size_t isz, char *dst, size_t osz);

/*
 * Undoes escapes of src into dst, writing at most size bytes including the terminator (nothing
 * at all for size 0). Returns the length written, terminator excluded.
 */
int string_unescape(char *src, char *dst, size_t size, unsigned int flags);

/* Size of size x blk_size bytes with three significant digits, e.g. "4.00 MiB", into buf. */
void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len);
}

/* In place: the output is never longer than the input. */
static inline int string_unescape_inplace(char *buf, unsigned int flags)
{
	return string_unescape(buf, buf, (size_t)-1, flags);
}
static inline int string_unescape_any(char *src, char *dst, size_t size)
{
	return string_unescape(src, dst, size, UNESCAPE_ANY);
}
static inline int string_unescape_any_inplace(char *buf)
{
	return string_unescape_any(buf, buf, (size_t)-1);
}

/* Escaped copies for safe logging; these wait for the general allocator. */
struct task_struct;
struct file;
char *kstrdup_quotable(const char *src, gfp_t gfp);
char *kstrdup_quotable_cmdline(struct task_struct *task, gfp_t gfp);
char *kstrdup_quotable_file(struct file *file, gfp_t gfp);
