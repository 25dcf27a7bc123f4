/* Everyday helpers: arithmetic, alignment, formatted output and panic. */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/printk.h>
#include <quarn/err.h>
#include <quarn/errno.h>

#define ALIGN(x, a)          (((x) + ((a) - 1)) & ~((__typeof__(x))(a) - 1))
#define ALIGN_DOWN(x, a)     ((x) & ~((__typeof__(x))(a) - 1))
#define IS_ALIGNED(x, a)     (((x) & ((__typeof__(x))(a) - 1)) == 0)
#define PTR_ALIGN(p, a)      ((__typeof__(p))ALIGN((unsigned long)(p), (a)))
#define DIV_ROUND_UP(n, d)   (((n) + (d) - 1) / (d))
#define DIV_ROUND_UP_ULL(n, d) ((unsigned long long)DIV_ROUND_UP((unsigned long long)(n), (d)))
#define DIV_ROUND_CLOSEST(x, d) (((x) + ((d) / 2)) / (d))
#define roundup(x, y)        ((((x) + ((y) - 1)) / (y)) * (y))
#define rounddown(x, y)      ((x) - ((x) % (y)))
#define round_up(x, y)       ((((x) - 1) | ((__typeof__(x))((y) - 1))) + 1)
#define round_down(x, y)     ((x) & ~((__typeof__(x))((y) - 1)))
#define SZ_1K   0x400UL
#define SZ_4K   0x1000UL
#define SZ_64K  0x10000UL
#define SZ_1M   0x100000UL
#define SZ_2M   0x200000UL
#define SZ_16M  0x1000000UL
#define SZ_1G   0x40000000UL
#define SZ_4G   0x100000000ULL

template <typename A, typename B> static constexpr auto min(A a, B b) { return a < b ? a : b; }
template <typename A, typename B> static constexpr auto max(A a, B b) { return a > b ? a : b; }
#define min_t(type, x, y)    ((type)(x) < (type)(y) ? (type)(x) : (type)(y))
#define max_t(type, x, y)    ((type)(x) > (type)(y) ? (type)(x) : (type)(y))
#define clamp(val, lo, hi)   min(max(val, lo), hi)
#define clamp_t(type, v, lo, hi) min_t(type, max_t(type, v, lo), hi)
#define clamp_val(val, lo, hi) clamp_t(__typeof__(val), val, lo, hi)
#define swap(a, b)           do { auto __tmp = (a); (a) = (b); (b) = __tmp; } while (0)
#define abs(x)               ({ auto __x = (x); __x < 0 ? -__x : __x; })
#define upper_32_bits(n)     ((u32)(((n) >> 16) >> 16))
#define lower_32_bits(n)     ((u32)((n) & 0xffffffff))

#define _RET_IP_             (unsigned long)__builtin_return_address(0)
#define _THIS_IP_            ({ __label__ __here; __here: (unsigned long)&&__here; })

/* A nested format and its arguments, printed by %pV. */
struct va_format {
	const char *fmt;
	va_list *va;
};

extern "C" {
__printf(3, 4) int snprintf(char *buf, size_t size, const char *fmt, ...);
__printf(3, 0) int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int scnprintf(char *buf, size_t size, const char *fmt, ...);
__printf(3, 0) int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(2, 3) int sprintf(char *buf, const char *fmt, ...);
__printf(2, 0) int vsprintf(char *buf, const char *fmt, va_list args);
__scanf(2, 3) int sscanf(const char *buf, const char *fmt, ...);
__scanf(2, 0) int vsscanf(const char *buf, const char *fmt, va_list args);
/* Binary printf: vbin_printf stores the arguments now (size in 32-bit words, result the words
 * needed), bstr_printf formats them later. */
__printf(3, 0) int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...);
int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf);
int num_to_str(char *buf, int size, unsigned long long num, unsigned int width);
extern int kptr_restrict;

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);

__printf(1, 2) __cold [[noreturn]] void panic(const char *fmt, ...);
void __cold dump_stack(void);
void add_taint(unsigned flag, int lockdep_ok);
int test_taint(unsigned flag);
unsigned long get_taint(void);

extern int oops_in_progress;

/*
 * Marks a place that may sleep. Reached in atomic context (preemption or bottom halves
 * disabled, interrupt or NMI handling) or with interrupts off once the scheduler runs, it
 * reports the caller (at most once a second) and taints the kernel; it never sleeps itself.
 * preempt_offset is the count the caller legitimately holds (0 for plain callers).
 */
void __might_sleep(const char *file, int line, int preempt_offset);
/*
 * The sleeping-lock and wait paths call might_sleep() on every acquisition, so the check is part
 * of the debug configuration only; elsewhere it compiles to nothing.
 */
#ifdef CONFIG_DEBUG_ATOMIC_SLEEP
#define might_sleep() __might_sleep(__FILE__, __LINE__, 0)
#else
#define might_sleep() do { } while (0)
#endif
#define might_sleep_if(cond)                  \
	do {                                  \
		if (cond)                     \
			might_sleep();        \
	} while (0)
extern int panic_timeout;
extern int panic_on_oops;
}

/* memparse and friends live in lib/cmdline.cpp. */
extern "C" {
unsigned long long memparse(const char *ptr, char **retptr);
int get_option(char **str, int *pint);
char *get_options(const char *str, int nints, int *ints);
char *next_arg(char *args, char **param, char **val);
bool parse_option_str(const char *str, const char *option);
}

#include <quarn/kstrtox.h>
#include <quarn/bug.h>
