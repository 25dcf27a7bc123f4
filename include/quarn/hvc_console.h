/*
 * The hypervisor console framework: a back end that can hand over pending characters and
 * accept characters becomes terminals /dev/hvcN and the kernel console "hvc".
 */
#pragma once
#include <quarn/types.h>
#include <quarn/spinlock.h>
#include <quarn/list.h>
#include <quarn/workqueue.h>
#include <quarn/tty_port.h>
#include <uapi/quarn/termios.h>

#define MAX_NR_HVC_CONSOLES 16
#define HVC_ALLOC_TTY_ADAPTERS 8
#define HVC_MAJOR 229
#define HVC_POLL_READ  0x00000001
#define HVC_POLL_WRITE 0x00000002

struct hvc_struct;

struct hv_ops {
	int (*get_chars)(u32 vtermno, char *buf, int count);
	int (*put_chars)(u32 vtermno, const char *buf, int count);
	int (*flush)(u32 vtermno, bool wait);
	int (*notifier_add)(struct hvc_struct *hp, int irq);
	void (*notifier_del)(struct hvc_struct *hp, int irq);
	void (*notifier_hangup)(struct hvc_struct *hp, int irq);
	int (*tiocmget)(struct hvc_struct *hp);
	int (*tiocmset)(struct hvc_struct *hp, unsigned int set, unsigned int clear);
	void (*dtr_rts)(struct hvc_struct *hp, int raise);
};

struct hvc_struct {
	struct tty_port port;
	spinlock_t lock;
	int index;
	int do_wakeup;
	char *outbuf;
	int outbuf_size;
	int n_outbuf;
	u32 vtermno;
	const struct hv_ops *ops;
	int irq_requested;
	int data;
	struct winsize ws;
	struct work_struct tty_resize;
	struct list_head next;
	unsigned long flags;
};

int hvc_instantiate(u32 vtermno, int index, const struct hv_ops *ops);
struct hvc_struct *hvc_alloc(u32 vtermno, int data, const struct hv_ops *ops, int outbuf_size);
int hvc_remove(struct hvc_struct *hp);
int hvc_poll(struct hvc_struct *hp);
void hvc_kick(void);
void __hvc_resize(struct hvc_struct *hp, struct winsize ws);
static inline void hvc_resize(struct hvc_struct *hp, struct winsize ws)
{
	unsigned long flags;
	spin_lock_irqsave(&hp->lock, flags);
	__hvc_resize(hp, ws);
	spin_unlock_irqrestore(&hp->lock, flags);
}

/* Interrupt-driven back ends. */
int notifier_add_irq(struct hvc_struct *hp, int irq);
void notifier_del_irq(struct hvc_struct *hp, int irq);
void notifier_hangup_irq(struct hvc_struct *hp, int irq);

/* The terminal driver, once the first terminal exists. */
extern struct tty_driver *hvc_driver;
