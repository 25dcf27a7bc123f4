/* Log dumpers: drivers that save the recent kernel log when the system panics, oopses or stops. */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>

enum kmsg_dump_reason {
	KMSG_DUMP_UNDEF = 0,
	KMSG_DUMP_PANIC = 1,
	KMSG_DUMP_OOPS = 2,
	KMSG_DUMP_EMERG = 3,
	KMSG_DUMP_RESTART = 4,
	KMSG_DUMP_HALT = 5,
	KMSG_DUMP_POWEROFF = 6,
};

/*
 * A dumper and its reading window [cur_seq, next_seq) into the log. The window is set just
 * before `dump` is called; the iterators work only while `active` (inside the callback).
 */
struct kmsg_dumper {
	struct list_head list;
	void (*dump)(struct kmsg_dumper *dumper, enum kmsg_dump_reason reason);
	enum kmsg_dump_reason max_reason;   /* 0: every reason */
	bool active;
	bool registered;
	u32 cur_idx;
	u32 next_idx;
	u64 cur_seq;
	u64 next_seq;
};

extern bool always_kmsg_dump;

void kmsg_dump(enum kmsg_dump_reason reason);
[[nodiscard]] int kmsg_dump_register(struct kmsg_dumper *dumper);
int kmsg_dump_unregister(struct kmsg_dumper *dumper);
bool kmsg_dump_get_line(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size, size_t *len);
bool kmsg_dump_get_line_nolock(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size,
			       size_t *len);
bool kmsg_dump_get_buffer(struct kmsg_dumper *dumper, bool syslog, char *buf, size_t size, size_t *len);
void kmsg_dump_rewind(struct kmsg_dumper *dumper);
void kmsg_dump_rewind_nolock(struct kmsg_dumper *dumper);
