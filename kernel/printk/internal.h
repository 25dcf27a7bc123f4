/*
 * Shared by the printk files (and their tests): the record format, the ring and its lock, the
 * front end's storing state, the rendering helpers and the per-CPU printk context.
 */
#pragma once
#include <quarn/kernel.h>
#include <quarn/spinlock.h>
#include <quarn/percpu.h>
#include <quarn/console.h>
#include <quarn/wait.h>

enum log_flags : u8 {
	LOG_NEWLINE = 2, /* a complete line: ended by a newline, or carries a dictionary */
	LOG_CONT = 8,    /* emitted with the continuation prefix */
};

/* Record header in the ring; its layout is read by crash-dump tools, so it is fixed. */
struct printk_log {
	u64 ts_nsec;
	u16 len;       /* whole record with padding; 0 marks a wrap to offset 0 */
	u16 text_len;
	u16 dict_len;
	u8 facility;
	u8 flags : 5;
	u8 level : 3;
} __packed __aligned(4);
static_assert(sizeof(struct printk_log) == 16, "record header layout");
static_assert(__alignof__(struct printk_log) == 4, "records are 4-byte aligned in the ring");

static inline char *log_text(const struct printk_log *msg) { return (char *)msg + sizeof(*msg); }
static inline char *log_dict(const struct printk_log *msg) { return log_text(msg) + msg->text_len; }

#define LOG_ALIGN 4
#define __LOG_BUF_LEN (1u << 18)
#define LOG_FACILITY_USER 1

/*
 * One ring of records in a byte array. Positions pair a sequence number with the byte index of
 * that record. Invariant: log_first_seq <= clear_seq <= log_next_seq. The main log is guarded
 * by logbuf_lock; a private ring (tests) by its owner.
 */
struct log_ring {
	char *log_buf;
	u32 log_buf_len;
	u64 log_first_seq;
	u32 log_first_idx;
	u64 log_next_seq;
	u32 log_next_idx;
	u64 clear_seq;
	u32 clear_idx;

	/* The record at idx, or the one at offset 0 when idx holds a wrap marker. */
	struct printk_log *log_from_idx(u32 idx) const;
	/* The index behind the record at idx (following a wrap marker). */
	u32 log_next(u32 idx) const;
	[[nodiscard]] int log_make_free_space(u32 msg_size);
	u16 log_store(int facility, int level, u8 flags, u64 ts_nsec, const char *dict, u16 dict_len,
		      const char *text, u16 text_len);
	/* Move a reader that fell behind the oldest record to it; returns how many it lost. */
	u64 catch_up(u64 *seq, u32 *idx) const;
	void reset(char *buf, u32 len);

private:
	bool logbuf_has_space(u32 msg_size, bool empty) const;
};

/* A line being assembled from continuation fragments of one caller. */
struct printk_cont {
	char buf[LOG_LINE_MAX];
	size_t len;      /* 0: empty */
	u32 caller_id;
	u64 ts_nsec;     /* of the first fragment */
	u8 level;
	u8 facility;
	u8 flags;
};

/* Everything vprintk_store writes: the ring, the continuation buffer and the formatting buffer. */
struct log_state {
	struct log_ring ring;
	struct printk_cont cont;
	char textbuf[LOG_LINE_MAX];
};

extern struct log_state main_log;
extern raw_spinlock_t logbuf_lock;
extern bool __printk_percpu_data_ready;

/* Readers of the log (/dev/kmsg, syslog) sleep here until a record is complete. */
extern struct wait_queue_head log_wait;

/* The syslog(2) READ position; new consoles replay from here. */
extern u64 syslog_seq;
extern u32 syslog_idx;

/* --- the printk-safe context around logbuf_lock and the console semaphore ---------------------- */

#define PRINTK_SAFE_CONTEXT_MASK       0x3fffffff
#define PRINTK_NMI_DIRECT_CONTEXT_MASK 0x40000000
#define PRINTK_NMI_CONTEXT_MASK        0x80000000

DECLARE_PER_CPU(int, printk_context);

#define printk_safe_enter_irqsave(flags)  do { local_irq_save(flags); __printk_safe_enter(); } while (0)
#define printk_safe_exit_irqrestore(flags) do { __printk_safe_exit(); local_irq_restore(flags); } while (0)
#define logbuf_lock_irqsave(flags)  do { printk_safe_enter_irqsave(flags); raw_spin_lock(&logbuf_lock); } while (0)
#define logbuf_unlock_irqrestore(flags) do { raw_spin_unlock(&logbuf_lock); printk_safe_exit_irqrestore(flags); } while (0)

/* Holds logbuf_lock, with interrupts off and in printk-safe context, for a scope. */
class [[nodiscard]] logbuf_guard {
public:
	logbuf_guard() { logbuf_lock_irqsave(flags_); }
	~logbuf_guard() { unlock(); }
	logbuf_guard(const logbuf_guard &) = delete;
	logbuf_guard &operator=(const logbuf_guard &) = delete;
	void unlock()
	{
		if (held_) {
			held_ = false;
			logbuf_unlock_irqrestore(flags_);
		}
	}

private:
	unsigned long flags_;
	bool held_ = true;
};

/* --- rendering ------------------------------------------------------------------------------- */

size_t msg_print_text(const struct printk_log *msg, bool syslog, bool time, char *buf, size_t size);
size_t msg_print_ext_header(char *buf, size_t size, const struct printk_log *msg, u64 seq);
size_t msg_print_ext_body(char *buf, size_t size, const char *dict, size_t dict_len, const char *text,
			  size_t text_len);

/* --- the front end ----------------------------------------------------------------------------- */

u32 printk_caller_id(void);
int vprintk_store_in(struct log_state *state, u32 caller_id, int facility, int level, const char *dict,
		     size_t dictlen, const char *fmt, va_list args);
int vprintk_store(int facility, int level, const char *dict, size_t dictlen, const char *fmt,
		  va_list args);
int vprintk_default(const char *fmt, va_list args);
__printf(1, 0) int vprintk_func(const char *fmt, va_list args);
int log_buf_len_setup(char *str);

/* Console output after a completed record (taken by trylock, handed over between printers). */
int console_trylock_spinning(void);
/* Deferred work: run by this CPU's interrupt work, or at the latest by its next printk. */
void printk_run_deferred_work(void);

/* --- safe buffers ------------------------------------------------------------------------------ */

__printf(1, 0) int vprintk_safe(const char *fmt, va_list args);
__printf(1, 0) int vprintk_nmi(const char *fmt, va_list args);
bool printk_safe_pending(void);
void printk_safe_flush_this_cpu(void);
/* Pass text from a safe buffer into the log line by line (exposed for tests). */
void printk_safe_flush_text(const char *text, int len);

/* --- consoles ---------------------------------------------------------------------------------- */

#define MAX_CMDLINECONSOLES 8

/* One console= entry; options point into the command line. */
struct console_cmdline {
	char name[16];
	int index;
	char *options;
};

extern struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
extern int preferred_console;
extern int console_msg_format;
extern int keep_bootcon;

/* Record an entry in table (0, or -E2BIG when all slots hold other entries). */
int __add_preferred_console(struct console_cmdline *table, int *preferred, const char *name, int idx,
			    char *options);
/* The console= option's value into table; options stay in str. */
void console_cmdline_parse(struct console_cmdline *table, int *preferred, char *str);

/* The next record to print on the consoles; guarded by logbuf_lock. */
extern u64 console_seq;
extern u32 console_idx;
