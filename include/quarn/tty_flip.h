/* Flip buffers: how a driver hands received bytes (with their flags) to the line discipline. */
#pragma once
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/mutex.h>
#include <quarn/workqueue.h>

struct tty_port;
struct tty_struct;
struct tty_ldisc;

struct tty_buffer {
	struct tty_buffer *next;
	int used;
	int size;
	int commit;
	int read;
	int flags;
	unsigned long data[0];
};
#define TTYB_NORMAL 1

struct tty_bufhead {
	struct tty_buffer *head; /* the consumer's position */
	struct work_struct work;
	struct mutex lock;
	atomic_t priority;
	struct tty_buffer sentinel;
	struct tty_buffer *free_head; /* small-buffer free list */
	atomic_t mem_used;
	int mem_limit;
	struct tty_buffer *tail; /* the producer's buffer */
};

#define TTY_BUFFER_PAGE 2048 /* a buffer of this size holds bytes and flags of 1024-ish chars */

int tty_buffer_space_avail(struct tty_port *port);
int tty_buffer_request_room(struct tty_port *port, size_t size);
int tty_insert_flip_string_flags(struct tty_port *port, const unsigned char *chars, const char *flags,
				 size_t size);
int tty_insert_flip_string_fixed_flag(struct tty_port *port, const unsigned char *chars, char flag,
				      size_t size);
int tty_prepare_flip_string(struct tty_port *port, unsigned char **chars, size_t size);
void tty_flip_buffer_push(struct tty_port *port);
void tty_schedule_flip(struct tty_port *port);
int __tty_insert_flip_char(struct tty_port *port, unsigned char ch, char flag);
int tty_insert_flip_char(struct tty_port *port, unsigned char ch, char flag);
static inline int tty_insert_flip_string(struct tty_port *port, const unsigned char *chars, size_t size)
{
	return tty_insert_flip_string_fixed_flag(port, chars, 0, size);
}
int tty_ldisc_receive_buf(struct tty_ldisc *ld, const unsigned char *p, const char *f, int count);
void tty_buffer_lock_exclusive(struct tty_port *port);
void tty_buffer_unlock_exclusive(struct tty_port *port);
void tty_buffer_init(struct tty_port *port);
void tty_buffer_free_all(struct tty_port *port);
void tty_buffer_flush(struct tty_struct *tty, struct tty_ldisc *ld);
void tty_buffer_set_lock_subclass(struct tty_port *port);
bool tty_buffer_restart_work(struct tty_port *port);
bool tty_buffer_cancel_work(struct tty_port *port);
void tty_buffer_flush_work(struct tty_port *port);
int tty_buffer_set_limit(struct tty_port *port, int limit);
