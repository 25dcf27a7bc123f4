/* The kernel log's front end: printk, its level prefixes and the pr_* helpers. */
#pragma once
#include <quarn/types.h>
#include <quarn/dynamic_debug.h>

#define KERN_SOH        "\001"
#define KERN_SOH_ASCII  '\001'
#define KERN_EMERG      KERN_SOH "0"
#define KERN_ALERT      KERN_SOH "1"
#define KERN_CRIT       KERN_SOH "2"
#define KERN_ERR        KERN_SOH "3"
#define KERN_WARNING    KERN_SOH "4"
#define KERN_NOTICE     KERN_SOH "5"
#define KERN_INFO       KERN_SOH "6"
#define KERN_DEBUG      KERN_SOH "7"
#define KERN_DEFAULT    ""
#define KERN_CONT       KERN_SOH "c"

#define LOGLEVEL_SCHED   -2
#define LOGLEVEL_DEFAULT -1
#define LOGLEVEL_EMERG   0
#define LOGLEVEL_ALERT   1
#define LOGLEVEL_CRIT    2
#define LOGLEVEL_ERR     3
#define LOGLEVEL_WARNING 4
#define LOGLEVEL_NOTICE  5
#define LOGLEVEL_INFO    6
#define LOGLEVEL_DEBUG   7

#define CONSOLE_LOGLEVEL_SILENT  0
#define CONSOLE_LOGLEVEL_MIN     1
#define CONSOLE_LOGLEVEL_DEBUG   10
#define CONSOLE_LOGLEVEL_MOTORMOUTH 15
#define CONSOLE_LOGLEVEL_DEFAULT 7
#define CONSOLE_LOGLEVEL_QUIET   4
#define MESSAGE_LOGLEVEL_DEFAULT 4

extern int console_printk[4];
#define console_loglevel         (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])

/* Sizes shared by the log's writers and readers. */
#define PREFIX_MAX          32
#define LOG_LINE_MAX        (1024 - PREFIX_MAX)  /* formatting buffer: 991 text bytes + NUL */
#define CONSOLE_EXT_LOG_MAX 8192

extern bool printk_time;
extern bool ignore_loglevel;
extern int suppress_printk;
extern int printk_delay_msec;

/* The level character of a leading level prefix, or 0. */
static inline int printk_get_level(const char *buffer)
{
	if (buffer[0] == KERN_SOH_ASCII && buffer[1]) {
		switch (buffer[1]) {
		case '0' ... '7':
		case 'c':
			return buffer[1];
		}
	}
	return 0;
}

static inline const char *printk_skip_level(const char *buffer)
{
	return printk_get_level(buffer) ? buffer + 2 : buffer;
}

static inline const char *printk_skip_headers(const char *buffer)
{
	while (printk_get_level(buffer))
		buffer = printk_skip_level(buffer);
	return buffer;
}

/* Let every message reach the consoles (used by oops and panic). */
static inline void console_verbose(void)
{
	if (console_loglevel)
		console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
}

extern "C" {
__printf(1, 2) __cold int printk(const char *fmt, ...);
__printf(1, 0) int vprintk(const char *fmt, va_list args);
__printf(5, 0) int vprintk_emit(int facility, int level, const char *dict, size_t dictlen,
				 const char *fmt, va_list args);
__printf(1, 2) __cold int printk_deferred(const char *fmt, ...);
__printf(1, 2) void early_printk(const char *fmt, ...);
__printf(1, 0) int vprintk_deferred(const char *fmt, va_list args);
}

char *log_buf_addr_get(void);
u32 log_buf_len_get(void);
void log_buf_vmcoreinfo_setup(void);

/* One rate limit shared by every printk_ratelimit() user (5 s, burst 10). */
struct ratelimit_state;
extern struct ratelimit_state printk_ratelimit_state;
int __printk_ratelimit(const char *func);
#define printk_ratelimit() __printk_ratelimit(__func__)
/* False while no more than interval_msec have passed since *caller_jiffies (0: never). */
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msec);

void wake_up_klogd(void);
void defer_console_output(void);
bool printk_percpu_data_ready(void);

/* Printk-safe and NMI contexts: messages go to per-CPU buffers and reach the log later. */
void __printk_safe_enter(void);
void __printk_safe_exit(void);
void printk_nmi_enter(void);
void printk_nmi_exit(void);
void printk_nmi_direct_enter(void);
void printk_nmi_direct_exit(void);
void printk_safe_init(void);
void printk_safe_flush(void);
void printk_safe_flush_on_panic(void);

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define pr_emerg(fmt, ...)   printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...)   printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...)    printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...)     printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...)    printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warning           pr_warn
#define pr_notice(fmt, ...)  printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...)    printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...)    printk(KERN_CONT fmt, ##__VA_ARGS__)
/* Debug messages are switched individually at run time (dyndbg= and friends). */
#define pr_debug(fmt, ...)   dynamic_pr_debug(fmt, ##__VA_ARGS__)
#define pr_devel(fmt, ...)   do { if (0) printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__); } while (0)

#define printk_once(fmt, ...)                                     \
	({                                                        \
		static bool __print_once;                         \
		bool __ret_print_once = !__print_once;            \
		if (!__print_once) {                              \
			__print_once = true;                      \
			printk(fmt, ##__VA_ARGS__);               \
		}                                                 \
		__ret_print_once;                                 \
	})
#define pr_warn_once(fmt, ...) printk_once(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_once(fmt, ...)  printk_once(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_once(fmt, ...) printk_once(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice_once(fmt, ...) printk_once(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)

/* The file operations of /dev/kmsg (the kernel log device, minor 1:11). */
struct file_operations;
extern const struct file_operations devkmsg_fops;
