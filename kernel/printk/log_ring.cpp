/*
 * The kernel log ring: variable-length records in one byte array, their storage and wrap rule,
 * eviction of the oldest records, the plain and extended renderings, and sizing at boot.
 */
#define pr_fmt(fmt) "printk: " fmt

#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/memblock.h>
#include <quarn/log2.h>
#include <quarn/sched/clock.h>
#include "internal.h"
#include <quarn/kexec.h>

#define __LOG_CPU_MAX_BUF_LEN (1 << 12)
#define LOG_BUF_LEN_MAX       ((u32)1 << 31)

/* A record's length field is 16 bits: nothing larger may ever be stored. */
static constexpr u32 LOG_RECORD_MAX = 0xffff & ~(u32)(LOG_ALIGN - 1);

static char __log_buf[__LOG_BUF_LEN] __aligned(LOG_ALIGN);

struct log_state main_log = {
	{ __log_buf, __LOG_BUF_LEN, 0, 0, 0, 0, 0, 0 },
	{},
	{},
};

/* Guards main_log and the reader positions; taken with logbuf_guard. */
DEFINE_RAW_SPINLOCK(logbuf_lock);

u64 syslog_seq;
u32 syslog_idx;

static unsigned long new_log_buf_len __initdata;

static const char trunc_msg[] = "<truncated>";

/* --- navigation and storage -------------------------------------------------------------------- */

void log_ring::reset(char *buf, u32 len)
{
	log_buf = buf;
	log_buf_len = len;
	log_first_seq = log_next_seq = clear_seq = 0;
	log_first_idx = log_next_idx = clear_idx = 0;
}

struct printk_log *log_ring::log_from_idx(u32 idx) const
{
	auto *msg = (struct printk_log *)(log_buf + idx);
	if (!msg->len)
		return (struct printk_log *)log_buf;
	return msg;
}

u32 log_ring::log_next(u32 idx) const
{
	auto *msg = (struct printk_log *)(log_buf + idx);
	if (!msg->len) {
		msg = (struct printk_log *)log_buf;
		return msg->len;
	}
	return idx + msg->len;
}

/* Room for a record of msg_size, always keeping space for a later wrap marker. */
bool log_ring::logbuf_has_space(u32 msg_size, bool empty) const
{
	u32 free;
	if (log_next_idx > log_first_idx || empty)
		free = max(log_buf_len - log_next_idx, log_first_idx);
	else
		free = log_first_idx - log_next_idx;
	return (u64)free >= (u64)msg_size + sizeof(struct printk_log);
}

int log_ring::log_make_free_space(u32 msg_size)
{
	while (log_first_seq < log_next_seq && !logbuf_has_space(msg_size, false)) {
		log_first_idx = log_next(log_first_idx);
		log_first_seq++;
	}
	if (clear_seq < log_first_seq) {
		clear_seq = log_first_seq;
		clear_idx = log_first_idx;
	}
	if (logbuf_has_space(msg_size, log_first_seq == log_next_seq))
		return 0;
	return -ENOMEM;
}

static u32 msg_used_size(u32 text_len, u32 dict_len, u32 *pad_len)
{
	u32 size = sizeof(struct printk_log) + text_len + dict_len;
	*pad_len = (-size) & (LOG_ALIGN - 1);
	return size + *pad_len;
}

/* Shorten a message that cannot fit: a quarter of the ring at most, no dictionary, a marker. */
static u32 truncate_msg(u32 buf_len, u16 *text_len, u16 *trunc_msg_len, u16 *dict_len, u32 *pad_len)
{
	*trunc_msg_len = sizeof(trunc_msg) - 1;
	u32 max_text_len = min(buf_len / 4, LOG_RECORD_MAX - (u32)sizeof(struct printk_log) -
						     *trunc_msg_len - (LOG_ALIGN - 1));
	if (*text_len > max_text_len)
		*text_len = (u16)max_text_len;
	*dict_len = 0;
	return msg_used_size(*text_len + *trunc_msg_len, 0, pad_len);
}

u16 log_ring::log_store(int facility, int level, u8 flags, u64 ts_nsec, const char *dict,
			u16 dict_len, const char *text, u16 text_len)
{
	u16 trunc_msg_len = 0;
	u32 pad_len;
	u32 size = msg_used_size(text_len, dict_len, &pad_len);

	if (size > LOG_RECORD_MAX || log_make_free_space(size)) {
		size = truncate_msg(log_buf_len, &text_len, &trunc_msg_len, &dict_len, &pad_len);
		if (log_make_free_space(size))
			return 0;
	}

	if (log_next_idx + size + sizeof(struct printk_log) > log_buf_len) {
		/* Not enough room behind the write index: leave a wrap marker and start over. */
		memset(log_buf + log_next_idx, 0, sizeof(struct printk_log));
		log_next_idx = 0;
	}

	auto *msg = (struct printk_log *)(log_buf + log_next_idx);
	memcpy(log_text(msg), text, text_len);
	msg->text_len = text_len;
	if (trunc_msg_len) {
		memcpy(log_text(msg) + text_len, trunc_msg, trunc_msg_len);
		msg->text_len += trunc_msg_len;
	}
	if (dict_len)
		memcpy(log_dict(msg), dict, dict_len);
	msg->dict_len = dict_len;
	msg->facility = (u8)facility;
	msg->level = level & 7;
	msg->flags = flags & 0x1f;
	msg->ts_nsec = ts_nsec ? ts_nsec : local_clock();
	memset(log_dict(msg) + dict_len, 0, pad_len);
	msg->len = (u16)size;

	log_next_idx += msg->len;
	log_next_seq++;
	return msg->text_len;
}

u64 log_ring::catch_up(u64 *seq, u32 *idx) const
{
	if (*seq >= log_first_seq)
		return 0;
	u64 lost = log_first_seq - *seq;
	*seq = log_first_seq;
	*idx = log_first_idx;
	return lost;
}

/* --- rendering --------------------------------------------------------------------------------- */

static size_t print_prefix(const struct printk_log *msg, bool syslog, bool time, char *buf)
{
	size_t len = 0;
	if (syslog)
		len = scnprintf(buf, PREFIX_MAX, "<%u>", (unsigned)((msg->facility << 3) | msg->level));
	if (time) {
		u64 ts = msg->ts_nsec;
		len += scnprintf(buf + len, PREFIX_MAX - len, "[%5lu.%06lu] ",
				 (unsigned long)(ts / 1000000000), (unsigned long)(ts % 1000000000) / 1000);
	}
	return len;
}

size_t msg_print_text(const struct printk_log *msg, bool syslog, bool time, char *buf, size_t size)
{
	const char *text = log_text(msg);
	size_t text_size = msg->text_len;
	char prefix[PREFIX_MAX];
	size_t prefix_len = print_prefix(msg, syslog, time, prefix);
	size_t len = 0;

	do {
		const char *next = (const char *)memchr(text, '\n', text_size);
		size_t text_len;
		if (next) {
			text_len = next - text;
			next++;
			text_size -= next - text;
		} else {
			text_len = text_size;
		}

		if (buf) {
			/* Whole lines only, and never filling the buffer completely. */
			if (prefix_len + text_len + 1 >= size - len)
				break;
			memcpy(buf + len, prefix, prefix_len);
			len += prefix_len;
			memcpy(buf + len, text, text_len);
			len += text_len;
			buf[len++] = '\n';
		} else {
			len += prefix_len + text_len + 1;
		}
		text = next;
	} while (text);

	return len;
}

size_t msg_print_ext_header(char *buf, size_t size, const struct printk_log *msg, u64 seq)
{
	return scnprintf(buf, size, "%u,%llu,%llu,%c%s;", (unsigned)((msg->facility << 3) | msg->level),
			 (unsigned long long)seq, (unsigned long long)(msg->ts_nsec / 1000),
			 (msg->flags & LOG_CONT) ? 'c' : '-', "");
}

namespace {
/* Output window [p, e): bytes that do not fit are dropped, escapes are cut short. */
struct ext_out {
	char *p, *e;
	void put(char c)
	{
		if (p < e)
			*p++ = c;
	}
	void put_escaped(unsigned char c)
	{
		if (c < ' ' || c >= 127 || c == '\\')
			p += scnprintf(p, e - p, "\\x%02x", c);
		else
			put((char)c);
	}
};
} // namespace

size_t msg_print_ext_body(char *buf, size_t size, const char *dict, size_t dict_len, const char *text,
			  size_t text_len)
{
	ext_out o{ buf, buf + size };
	for (size_t i = 0; i < text_len; i++)
		o.put_escaped((unsigned char)text[i]);
	o.put('\n');

	if (dict_len) {
		bool line = true;
		for (size_t i = 0; i < dict_len; i++) {
			unsigned char c = (unsigned char)dict[i];
			if (line) {
				o.put(' ');
				line = false;
			}
			if (c == '\0') {
				o.put('\n');
				line = true;
				continue;
			}
			o.put_escaped(c);
		}
		o.put('\n');
	}
	return o.p - buf;
}

/* --- sizing at boot ---------------------------------------------------------------------------- */

char *log_buf_addr_get(void)
{
	return main_log.ring.log_buf;
}

u32 log_buf_len_get(void)
{
	return main_log.ring.log_buf_len;
}

static void __init log_buf_len_update(u64 size)
{
	if (size > (u64)LOG_BUF_LEN_MAX) {
		size = LOG_BUF_LEN_MAX;
		pr_err("log_buf over 2G is not supported.\n");
	}
	if (size)
		size = roundup_pow_of_two(size);
	if (size > main_log.ring.log_buf_len)
		new_log_buf_len = (unsigned long)size;
}

int __init log_buf_len_setup(char *str)
{
	if (!str)
		return -EINVAL;
	log_buf_len_update(memparse(str, &str));
	return 0;
}
early_param("log_buf_len", log_buf_len_setup);

static void __init log_buf_add_cpu(void)
{
	unsigned int possible_cpus = nr_cpu_ids;
	if (possible_cpus <= 1)
		return;
	unsigned int cpu_extra = (possible_cpus - 1) * __LOG_CPU_MAX_BUF_LEN;
	/* Small machines need nothing beyond the static ring. */
	if (cpu_extra <= __LOG_BUF_LEN / 2)
		return;
	pr_info("log_buf_len individual max cpu contribution: %d bytes\n", __LOG_CPU_MAX_BUF_LEN);
	pr_info("log_buf_len total cpu_extra contributions: %d bytes\n", cpu_extra);
	pr_info("log_buf_len min size: %d bytes\n", __LOG_BUF_LEN);
	log_buf_len_update((u64)cpu_extra + __LOG_BUF_LEN);
}

void __init setup_log_buf(int early)
{
	if (!early && !__printk_percpu_data_ready) {
		printk_safe_init();
		__printk_percpu_data_ready = true;
	}

	if (main_log.ring.log_buf != __log_buf)
		return;
	if (!early && !new_log_buf_len)
		log_buf_add_cpu();
	if (!new_log_buf_len)
		return;

	char *new_log_buf = (char *)memblock_alloc(new_log_buf_len, LOG_ALIGN);
	if (!new_log_buf) {
		pr_err("log_buf_len: %lu bytes not available\n", new_log_buf_len);
		return;
	}

	u32 free;
	{
		logbuf_guard guard;
		/* Every index stays valid: the old ring becomes the start of the new one. */
		main_log.ring.log_buf_len = (u32)new_log_buf_len;
		main_log.ring.log_buf = new_log_buf;
		new_log_buf_len = 0;
		free = __LOG_BUF_LEN - main_log.ring.log_next_idx;
		memcpy(new_log_buf, __log_buf, __LOG_BUF_LEN);
	}
	pr_info("log_buf_len: %u bytes\n", main_log.ring.log_buf_len);
	pr_info("early log buf free: %u(%u%%)\n", free, (free * 100) / __LOG_BUF_LEN);
}

/* --- crash dumps -------------------------------------------------------------------------------- */

void log_buf_vmcoreinfo_setup(void)
{
	struct log_ring *r = &main_log.ring;
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "log_buf", (unsigned long)&r->log_buf);
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "log_buf_len", (unsigned long)&r->log_buf_len);
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "log_first_idx", (unsigned long)&r->log_first_idx);
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "clear_idx", (unsigned long)&r->clear_idx);
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "log_next_idx", (unsigned long)&r->log_next_idx);
	vmcoreinfo_append_str("SIZE(%s)=%lu\n", "printk_log", (unsigned long)sizeof(struct printk_log));
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", "printk_log", "ts_nsec",
			      (unsigned long)offsetof(struct printk_log, ts_nsec));
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", "printk_log", "len",
			      (unsigned long)offsetof(struct printk_log, len));
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", "printk_log", "text_len",
			      (unsigned long)offsetof(struct printk_log, text_len));
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", "printk_log", "dict_len",
			      (unsigned long)offsetof(struct printk_log, dict_len));
}
