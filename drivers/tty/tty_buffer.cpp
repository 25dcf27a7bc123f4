/*
 * Flip buffers: a port's queue of received bytes (with a flag byte each unless the buffer holds
 * only normal bytes), filled at the tail by the driver and drained at the head into the port's
 * client by a work item.
 *
 * The producer side never sleeps; the drain holds buf->lock. Exclusive users (TIOCSTI, flush)
 * raise buf->priority so that a running drain stops at its next check, then take the lock.
 */
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/tty.h>
#include <quarn/tty_flip.h>

#define MIN_TTYB_SIZE 256
#define TTYB_ALIGN_MASK 255
#define TTYB_DEFAULT_MEM_LIMIT 0xa0000
#define TTY_BUFFER_STEP 1792 /* ((4096 - 32) / 2) rounded down to 256 */

static DEFINE_SPINLOCK(tty_free_lock); /* guards every port's free list; a leaf lock */

static inline unsigned char *char_buf_ptr(struct tty_buffer *b, int ofs)
{
	return ((unsigned char *)b->data) + ofs;
}

static inline char *flag_buf_ptr(struct tty_buffer *b, int ofs)
{
	return (char *)char_buf_ptr(b, ofs) + b->size;
}

static void tty_buffer_reset(struct tty_buffer *p, size_t size)
{
	p->used = 0;
	p->size = (int)size;
	p->next = nullptr;
	p->commit = 0;
	p->read = 0;
	p->flags = 0;
}

void tty_buffer_lock_exclusive(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	atomic_inc(&buf->priority);
	mutex_lock(&buf->lock);
}

void tty_buffer_unlock_exclusive(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	bool restart = buf->head->commit != buf->head->read;
	atomic_dec(&buf->priority);
	mutex_unlock(&buf->lock);
	if (restart)
		queue_work(system_unbound_wq, &buf->work);
}

int tty_buffer_space_avail(struct tty_port *port)
{
	int space = port->buf.mem_limit - atomic_read(&port->buf.mem_used);
	return max(space, 0);
}

static struct tty_buffer *tty_buffer_alloc(struct tty_port *port, size_t size)
{
	struct tty_buffer *p = nullptr;
	size = (size + TTYB_ALIGN_MASK) & ~(size_t)TTYB_ALIGN_MASK;
	if (size <= MIN_TTYB_SIZE) {
		unsigned long flags;
		spin_lock_irqsave(&tty_free_lock, flags);
		p = port->buf.free_head;
		if (p)
			port->buf.free_head = p->next;
		spin_unlock_irqrestore(&tty_free_lock, flags);
		if (p)
			goto found;
	}
	if (atomic_read(&port->buf.mem_used) > port->buf.mem_limit)
		return nullptr;
	p = (struct tty_buffer *)kmalloc(sizeof(struct tty_buffer) + 2 * size, GFP_ATOMIC | __GFP_NOWARN);
	if (!p)
		return nullptr;
found:
	tty_buffer_reset(p, size);
	atomic_add((int)size, &port->buf.mem_used);
	return p;
}

static void tty_buffer_free(struct tty_port *port, struct tty_buffer *b)
{
	struct tty_bufhead *buf = &port->buf;
	WARN_ON(atomic_sub_return(b->size, &buf->mem_used) < 0);
	if (b->size > MIN_TTYB_SIZE) {
		kfree(b);
	} else if (b->size > 0) {
		unsigned long flags;
		spin_lock_irqsave(&tty_free_lock, flags);
		b->next = buf->free_head;
		buf->free_head = b;
		spin_unlock_irqrestore(&tty_free_lock, flags);
	}
}

void tty_buffer_flush(struct tty_struct *tty, struct tty_ldisc *ld)
{
	struct tty_port *port = tty->port;
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *next;

	atomic_inc(&buf->priority);
	mutex_lock(&buf->lock);
	/* The producer may be filling the tail: every buffer but the last one goes. */
	while ((next = smp_load_acquire(&buf->head->next)) != nullptr) {
		tty_buffer_free(port, buf->head);
		buf->head = next;
	}
	buf->head->read = smp_load_acquire(&buf->head->commit);
	if (ld && ld->ops->flush_buffer)
		ld->ops->flush_buffer(tty);
	atomic_dec(&buf->priority);
	mutex_unlock(&buf->lock);
}

static int __tty_buffer_request_room(struct tty_port *port, size_t size, int flags)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *b = buf->tail, *n;
	int left, change;

	if (b->flags & TTYB_NORMAL)
		left = 2 * b->size - b->used;
	else
		left = b->size - b->used;

	change = (b->flags & TTYB_NORMAL) && !(flags & TTYB_NORMAL);
	if (change || left < (int)size) {
		n = tty_buffer_alloc(port, size);
		if (n) {
			n->flags = flags;
			buf->tail = n;
			/* The consumer sees the old tail's bytes before it sees the link. */
			smp_store_release(&b->commit, b->used);
			smp_store_release(&b->next, n);
		} else if (change) {
			size = 0;
		} else {
			size = (size_t)left;
		}
	}
	return (int)size;
}

int tty_buffer_request_room(struct tty_port *port, size_t size)
{
	return __tty_buffer_request_room(port, size, 0);
}

int tty_insert_flip_string_fixed_flag(struct tty_port *port, const unsigned char *chars, char flag,
				      size_t size)
{
	size_t copied = 0;
	do {
		size_t goal = min(size - copied, (size_t)TTY_BUFFER_STEP);
		int flags = (flag == TTY_NORMAL) ? TTYB_NORMAL : 0;
		int space = __tty_buffer_request_room(port, goal, flags);
		struct tty_buffer *tb = port->buf.tail;
		if (unlikely(space == 0))
			break;
		memcpy(char_buf_ptr(tb, tb->used), chars, (size_t)space);
		if (~tb->flags & TTYB_NORMAL)
			memset(flag_buf_ptr(tb, tb->used), flag, (size_t)space);
		tb->used += space;
		copied += (size_t)space;
		chars += space;
	} while (unlikely(size > copied));
	return (int)copied;
}

int tty_insert_flip_string_flags(struct tty_port *port, const unsigned char *chars, const char *flags,
				 size_t size)
{
	size_t copied = 0;
	do {
		size_t goal = min(size - copied, (size_t)TTY_BUFFER_STEP);
		int space = tty_buffer_request_room(port, goal);
		struct tty_buffer *tb = port->buf.tail;
		if (unlikely(space == 0))
			break;
		memcpy(char_buf_ptr(tb, tb->used), chars, (size_t)space);
		memcpy(flag_buf_ptr(tb, tb->used), flags, (size_t)space);
		tb->used += space;
		copied += (size_t)space;
		chars += space;
		flags += space;
	} while (unlikely(size > copied));
	return (int)copied;
}

int __tty_insert_flip_char(struct tty_port *port, unsigned char ch, char flag)
{
	int flags = (flag == TTY_NORMAL) ? TTYB_NORMAL : 0;
	if (!__tty_buffer_request_room(port, 1, flags))
		return 0;
	struct tty_buffer *tb = port->buf.tail;
	if (~tb->flags & TTYB_NORMAL)
		*flag_buf_ptr(tb, tb->used) = flag;
	*char_buf_ptr(tb, tb->used++) = ch;
	return 1;
}

int tty_insert_flip_char(struct tty_port *port, unsigned char ch, char flag)
{
	struct tty_buffer *tb = port->buf.tail;
	int change = (tb->flags & TTYB_NORMAL) && flag != TTY_NORMAL;
	if (!change && tb->used < tb->size) {
		if (~tb->flags & TTYB_NORMAL)
			*flag_buf_ptr(tb, tb->used) = flag;
		*char_buf_ptr(tb, tb->used++) = ch;
		return 1;
	}
	return __tty_insert_flip_char(port, ch, flag);
}

int tty_prepare_flip_string(struct tty_port *port, unsigned char **chars, size_t size)
{
	int space = __tty_buffer_request_room(port, size, TTYB_NORMAL);
	if (likely(space)) {
		struct tty_buffer *tb = port->buf.tail;
		*chars = char_buf_ptr(tb, tb->used);
		if (~tb->flags & TTYB_NORMAL)
			memset(flag_buf_ptr(tb, tb->used), TTY_NORMAL, (size_t)space);
		tb->used += space;
	}
	return space;
}

int tty_ldisc_receive_buf(struct tty_ldisc *ld, const unsigned char *p, const char *f, int count)
{
	if (ld->ops->receive_buf2) {
		count = ld->ops->receive_buf2(ld->tty, p, f, count);
	} else {
		count = min(count, (int)ld->tty->receive_room);
		if (count && ld->ops->receive_buf)
			ld->ops->receive_buf(ld->tty, p, f, count);
	}
	return count;
}

static int receive_buf(struct tty_port *port, struct tty_buffer *head, int count)
{
	unsigned char *p = char_buf_ptr(head, head->read);
	const char *f = nullptr;
	if (~head->flags & TTYB_NORMAL)
		f = flag_buf_ptr(head, head->read);
	int n = port->client_ops->receive_buf(port, p, (const unsigned char *)f, (size_t)count);
	if (n > 0)
		memset(p, 0, (size_t)n);
	return n;
}

static void flush_to_ldisc(struct work_struct *work)
{
	struct tty_port *port = container_of(work, struct tty_port, buf.work);
	struct tty_bufhead *buf = &port->buf;

	mutex_lock(&buf->lock);
	while (1) {
		if (atomic_read(&buf->priority))
			break;
		struct tty_buffer *head = buf->head;
		struct tty_buffer *next = smp_load_acquire(&head->next);
		int count = smp_load_acquire(&head->commit) - head->read;
		if (!count) {
			if (next == nullptr)
				break;
			buf->head = next;
			tty_buffer_free(port, head);
			continue;
		}
		int rcvd = receive_buf(port, head, count);
		head->read += rcvd;
		if (!rcvd)
			break;
		cond_resched();
	}
	mutex_unlock(&buf->lock);
}

void tty_flip_buffer_push(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	smp_store_release(&buf->tail->commit, buf->tail->used);
	queue_work(system_unbound_wq, &buf->work);
}

void tty_schedule_flip(struct tty_port *port)
{
	tty_flip_buffer_push(port);
}

void tty_buffer_init(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	mutex_init(&buf->lock);
	tty_buffer_reset(&buf->sentinel, 0);
	buf->head = &buf->sentinel;
	buf->tail = &buf->sentinel;
	buf->free_head = nullptr;
	atomic_set(&buf->mem_used, 0);
	atomic_set(&buf->priority, 0);
	INIT_WORK(&buf->work, flush_to_ldisc);
	buf->mem_limit = TTYB_DEFAULT_MEM_LIMIT;
}

void tty_buffer_free_all(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *p, *next;
	int freed = 0;

	while ((p = buf->head) != nullptr) {
		buf->head = p->next;
		freed += p->size;
		if (p->size > 0)
			kfree(p);
	}
	unsigned long flags;
	spin_lock_irqsave(&tty_free_lock, flags);
	p = buf->free_head;
	buf->free_head = nullptr;
	spin_unlock_irqrestore(&tty_free_lock, flags);
	for (; p; p = next) {
		next = p->next;
		kfree(p);
	}
	tty_buffer_reset(&buf->sentinel, 0);
	buf->head = &buf->sentinel;
	buf->tail = &buf->sentinel;
	int still = atomic_xchg(&buf->mem_used, 0);
	WARN(still != freed, "we still have not freed %d bytes!", still - freed);
}

int tty_buffer_set_limit(struct tty_port *port, int limit)
{
	if (limit < MIN_TTYB_SIZE)
		return -EINVAL;
	port->buf.mem_limit = limit;
	return 0;
}

void tty_buffer_set_lock_subclass(struct tty_port *port)
{
}

bool tty_buffer_restart_work(struct tty_port *port)
{
	return queue_work(system_unbound_wq, &port->buf.work);
}

bool tty_buffer_cancel_work(struct tty_port *port)
{
	return cancel_work_sync(&port->buf.work);
}

void tty_buffer_flush_work(struct tty_port *port)
{
	flush_work(&port->buf.work);
}
