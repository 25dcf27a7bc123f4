/*
 * Log dumpers: on panic, oops, or (if asked) restart, halt and power-off, registered dumpers get
 * the log from the clear position to the newest record, line by line or in chunks from the end.
 */
#define MODULE_PARAM_PREFIX "printk."

#include <quarn/kernel.h>
#include <quarn/kmsg_dump.h>
#include <quarn/moduleparam.h>
#include <quarn/list.h>
#include "internal.h"
#include <quarn/rcupdate.h>

/* Writers take dump_list_lock; a dump walks the list without it (removal waits for walkers). */
static LIST_HEAD(dump_list);
static DEFINE_SPINLOCK(dump_list_lock);

bool always_kmsg_dump;
module_param_named(always_kmsg_dump, always_kmsg_dump, bool, 0644);

int kmsg_dump_register(struct kmsg_dumper *dumper)
{
	if (!dumper->dump)
		return -EINVAL;
	spin_irqsave_guard guard(&dump_list_lock);
	if (dumper->registered)
		return -EBUSY;
	dumper->registered = true;
	list_add_tail(&dumper->list, &dump_list);
	return 0;
}

int kmsg_dump_unregister(struct kmsg_dumper *dumper)
{
	int err = -EINVAL;
	{
		spin_irqsave_guard guard(&dump_list_lock);
		if (dumper->registered) {
			dumper->registered = false;
			/* A dump walking past this entry still finds its successor. */
			__list_del_entry(&dumper->list);
			err = 0;
		}
	}
	synchronize_rcu();
	return err;
}

void kmsg_dump(enum kmsg_dump_reason reason)
{
	if (reason > KMSG_DUMP_OOPS && !always_kmsg_dump)
		return;

	struct kmsg_dumper *dumper;
	list_for_each_entry(dumper, &dump_list, list) {
		if (dumper->max_reason && reason > dumper->max_reason)
			continue;
		dumper->active = true;
		{
			logbuf_guard guard;
			kmsg_dump_rewind_nolock(dumper);
		}
		dumper->dump(dumper, reason);
		dumper->active = false;
	}
}

/* Caller holds logbuf_lock. */
bool kmsg_dump_get_line_nolock(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size,
			       size_t *len)
{
	lockdep_assert_held(&logbuf_lock);
	struct log_ring *r = &main_log.ring;
	size_t l = 0;
	bool ret = false;

	if (dumper->active) {
		r->catch_up(&dumper->cur_seq, &dumper->cur_idx);
		/* The live end of the log, not the window's: lines logged by the dumper count too. */
		if (dumper->cur_seq < r->log_next_seq) {
			struct printk_log *msg = r->log_from_idx(dumper->cur_idx);
			l = msg_print_text(msg, syslog, printk_time, line, size);
			dumper->cur_idx = r->log_next(dumper->cur_idx);
			dumper->cur_seq++;
			ret = true;
		}
	}
	if (len)
		*len = l;
	return ret;
}

bool kmsg_dump_get_line(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size, size_t *len)
{
	logbuf_guard guard;
	return kmsg_dump_get_line_nolock(dumper, syslog, line, size, len);
}

/*
 * The newest records that fit, oldest first; the next call returns the chunk before them.
 * Sizing counts syslog prefixes even when none are asked for.
 */
bool kmsg_dump_get_buffer(struct kmsg_dumper *dumper, bool syslog, char *buf, size_t size,
			  size_t *len_out)
{
	struct log_ring *r = &main_log.ring;
	size_t l = 0;
	bool ret = false;

	if (dumper->active && buf && size) {
		logbuf_guard guard;
		bool time = printk_time;
		r->catch_up(&dumper->cur_seq, &dumper->cur_idx);
		if (dumper->cur_seq < dumper->next_seq) {
			u64 seq = dumper->cur_seq;
			u32 idx = dumper->cur_idx;
			while (seq < dumper->next_seq) {
				l += msg_print_text(r->log_from_idx(idx), true, time, nullptr, 0);
				idx = r->log_next(idx);
				seq++;
			}

			seq = dumper->cur_seq;
			idx = dumper->cur_idx;
			while (l >= size && seq < dumper->next_seq) {
				l -= msg_print_text(r->log_from_idx(idx), true, time, nullptr, 0);
				idx = r->log_next(idx);
				seq++;
			}
			u64 next_seq = seq;
			u32 next_idx = idx;

			l = 0;
			while (seq < dumper->next_seq) {
				l += msg_print_text(r->log_from_idx(idx), syslog, time, buf + l, size - l);
				idx = r->log_next(idx);
				seq++;
			}
			dumper->next_seq = next_seq;
			dumper->next_idx = next_idx;
			ret = true;
		}
	}
	if (len_out)
		*len_out = l;
	return ret;
}

/* Caller holds logbuf_lock. */
void kmsg_dump_rewind_nolock(struct kmsg_dumper *dumper)
{
	lockdep_assert_held(&logbuf_lock);
	struct log_ring *r = &main_log.ring;
	dumper->cur_seq = r->clear_seq;
	dumper->cur_idx = r->clear_idx;
	dumper->next_seq = r->log_next_seq;
	dumper->next_idx = r->log_next_idx;
}

void kmsg_dump_rewind(struct kmsg_dumper *dumper)
{
	logbuf_guard guard;
	kmsg_dump_rewind_nolock(dumper);
}
