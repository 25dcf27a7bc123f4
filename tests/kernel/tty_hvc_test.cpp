/*
 * The hypervisor console framework on a memory back end: console slots and indexes, console
 * output with CR LF, buffered output held while the back end says -EAGAIN, input through
 * khvcd with the Ctrl-O SysRq escape on the console terminal, hang-up and last close. The suite
 * boots with console=hvc3, so slot 3 becomes the kernel console once it has a channel.
 */
#include <quarn/ktest.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/wait.h>
#include <quarn/printk.h>
#include <quarn/tty.h>
#include <quarn/tty_driver.h>
#include <quarn/tty_flip.h>
#include <quarn/hvc_console.h>

#define MEM_VTERM 7
static DECLARE_WAIT_QUEUE_HEAD(mem_wait);
static DEFINE_SPINLOCK(mem_lock);
static char out_buf[8192];
static int out_len;
static bool out_eagain;
static const char *in_data;
static int in_len, in_pos;
static int nr_del, nr_hangup;

static int mem_get_chars(u32 vtermno, char *buf, int count)
{
	unsigned long flags;
	spin_lock_irqsave(&mem_lock, flags);
	int n = 0;
	if (vtermno == MEM_VTERM && in_data) {
		n = min(count, in_len - in_pos);
		memcpy(buf, in_data + in_pos, (size_t)n);
		in_pos += n;
	}
	spin_unlock_irqrestore(&mem_lock, flags);
	if (n)
		wake_up(&mem_wait);
	return n;
}

static int mem_put_chars(u32 vtermno, const char *buf, int count)
{
	unsigned long flags;
	if (vtermno != MEM_VTERM)
		return count; /* the other channels swallow their output */
	spin_lock_irqsave(&mem_lock, flags);
	if (out_eagain) {
		spin_unlock_irqrestore(&mem_lock, flags);
		return -EAGAIN;
	}
	/* The log replayed at registration may not fit: keep the newest text. */
	if (out_len + count > (int)sizeof(out_buf))
		out_len = 0;
	memcpy(out_buf + out_len, buf, (size_t)count);
	out_len += count;
	spin_unlock_irqrestore(&mem_lock, flags);
	wake_up(&mem_wait);
	return count;
}

static void mem_notifier_del(struct hvc_struct *hp, int data)
{
	nr_del++;
}

static void mem_notifier_hangup(struct hvc_struct *hp, int data)
{
	nr_hangup++;
}

static const struct hv_ops mem_ops = {
	.get_chars = mem_get_chars,
	.put_chars = mem_put_chars,
	.notifier_del = mem_notifier_del,
	.notifier_hangup = mem_notifier_hangup,
};

static bool out_has(const char *s)
{
	unsigned long flags;
	size_t n = strlen(s);
	bool found = false;
	spin_lock_irqsave(&mem_lock, flags);
	for (int i = 0; i + (int)n <= out_len && !found; i++)
		found = !memcmp(out_buf + i, s, n);
	spin_unlock_irqrestore(&mem_lock, flags);
	return found;
}

static struct hvc_struct *cons_hp;

static bool console_terminal(struct ktest *t)
{
	if (cons_hp)
		return true;
	if (!KEXPECT_EQ(t, hvc_instantiate(MEM_VTERM, 3, &mem_ops), 0))
		return false;
	cons_hp = hvc_alloc(MEM_VTERM, 0, &mem_ops, 64);
	if (!KEXPECT_FALSE(t, IS_ERR_OR_NULL(cons_hp))) {
		cons_hp = nullptr;
		return false;
	}
	return true;
}

/* Slot claims, the index of each terminal, and terminals past the console slots. */
static void slots_and_indexes(struct ktest *t)
{
	if (!console_terminal(t))
		return;
	KEXPECT_EQ(t, hvc_instantiate(MEM_VTERM, 3, &mem_ops), -1); /* taken */
	KEXPECT_EQ(t, hvc_instantiate(MEM_VTERM, 16, &mem_ops), -1);
	KEXPECT_EQ(t, hvc_instantiate(MEM_VTERM, -1, &mem_ops), -1);
	KEXPECT_EQ(t, cons_hp->index, 3); /* the claimed slot of its channel */
	KEXPECT_TRUE(t, hvc_driver != nullptr);

	/* Fill the 15 free slots, then two more terminals take 16 and 17. */
	struct hvc_struct *hps[17];
	int n = 0;
	for (; n < 17; n++) {
		hps[n] = hvc_alloc(100 + (u32)n, 0, &mem_ops, 16);
		if (!KEXPECT_FALSE(t, IS_ERR_OR_NULL(hps[n])))
			break;
	}
	if (n == 17) {
		KEXPECT_EQ(t, hps[0]->index, 0);
		KEXPECT_EQ(t, hps[3]->index, 4); /* 3 was claimed */
		KEXPECT_EQ(t, hps[14]->index, 15);
		KEXPECT_EQ(t, hps[15]->index, 16);
		KEXPECT_EQ(t, hps[16]->index, 17);
	}
	for (int i = 0; i < n; i++)
		hvc_remove(hps[i]);
	/* A freed slot is claimed again. */
	struct hvc_struct *again = hvc_alloc(200, 0, &mem_ops, 16);
	if (KEXPECT_FALSE(t, IS_ERR_OR_NULL(again))) {
		KEXPECT_EQ(t, again->index, 0);
		hvc_remove(again);
	}
}

/* The console prints through slot 3 with CR LF line ends. */
static void console_output(struct ktest *t)
{
	if (!console_terminal(t))
		return;
	pr_info("hvc-test: one\n");
	wait_event(mem_wait, out_has("hvc-test: one\r\n"));
	KEXPECT_TRUE(t, out_has("hvc-test: one\r\n"));
}

static unsigned char rx[64];
static int rx_len;

static int capture_receive_buf(struct tty_port *port, const unsigned char *cp, const unsigned char *fp,
			       size_t count)
{
	size_t n = min(count, sizeof(rx) - (size_t)rx_len);
	memcpy(rx + rx_len, cp, n);
	WRITE_ONCE(rx_len, rx_len + (int)n);
	wake_up(&mem_wait);
	return (int)n;
}

static void capture_write_wakeup(struct tty_port *port)
{
}

static const struct tty_port_client_operations capture_ops = {
	.receive_buf = capture_receive_buf,
	.write_wakeup = capture_write_wakeup,
};

static struct tty_struct *open_terminal(struct ktest *t, int index)
{
	struct tty_struct *tty = tty_init_dev(hvc_driver, index);
	if (!KEXPECT_FALSE(t, IS_ERR(tty)))
		return nullptr;
	int rc = tty->ops->open(tty, nullptr);
	tty_unlock(tty);
	if (!KEXPECT_EQ(t, rc, 0)) {
		tty_release_struct(tty, index);
		return nullptr;
	}
	return tty;
}

static bool drained(struct hvc_struct *hp)
{
	return READ_ONCE(hp->n_outbuf) == 0;
}

/*
 * Output the back end refuses with -EAGAIN stays buffered and is pushed later; input reaches
 * the terminal, except for the Ctrl-O escape; a hang-up discards waiting output.
 */
static void terminal_io(struct ktest *t)
{
	if (!console_terminal(t))
		return;
	struct tty_struct *tty = open_terminal(t, 3);
	if (!tty)
		return;
	struct hvc_struct *hp = cons_hp;
	hp->port.client_ops = &capture_ops;

	out_eagain = true;
	KEXPECT_EQ(t, tty->ops->write(tty, (const unsigned char *)"abc", 3), 3);
	KEXPECT_EQ(t, hp->n_outbuf, 3);
	KEXPECT_EQ(t, hp->do_wakeup, 1);
	KEXPECT_EQ(t, tty->ops->write_room(tty), 61);
	KEXPECT_EQ(t, tty->ops->chars_in_buffer(tty), 3);
	out_len = 0;
	out_eagain = false;
	hvc_kick();
	wait_event(mem_wait, drained(hp));
	KEXPECT_TRUE(t, out_has("abc"));

	/* ^O ^O gives one ^O; ^O h is the SysRq help and gives nothing. */
	static const char input[] = "x\x0f\x0fy\x0fhz";
	in_pos = 0;
	in_len = (int)sizeof(input) - 1;
	in_data = input;
	hvc_kick();
	wait_event(mem_wait, READ_ONCE(rx_len) >= 4);
	KEXPECT_EQ(t, rx_len, 4);
	KEXPECT_MEMEQ(t, rx, "x\x0fyz", 4);

	/* A hang-up throws the waiting output away and tells the back end once. */
	out_eagain = true;
	KEXPECT_EQ(t, tty->ops->write(tty, (const unsigned char *)"zz", 2), 2);
	KEXPECT_EQ(t, hp->n_outbuf, 2);
	tty->ops->hangup(tty);
	KEXPECT_EQ(t, hp->n_outbuf, 0);
	KEXPECT_EQ(t, nr_hangup, 1);
	out_eagain = false;
	/* After the hang-up, writes find no opener. */
	KEXPECT_EQ(t, tty->ops->write(tty, (const unsigned char *)"q", 1), -EIO);
	hp->port.client_ops = &tty_port_default_client_ops;
	tty_release_struct(tty, 3);
}

/* Only the last close tells the back end. */
static void last_close(struct ktest *t)
{
	if (!console_terminal(t))
		return;
	struct tty_struct *tty = open_terminal(t, 3);
	if (!tty)
		return;
	KEXPECT_EQ(t, tty->ops->open(tty, nullptr), 0);
	nr_del = 0;
	tty->ops->close(tty, nullptr);
	KEXPECT_EQ(t, nr_del, 0);
	tty->ops->close(tty, nullptr);
	KEXPECT_EQ(t, nr_del, 1);
	tty_release_struct(tty, 3);
}

KTEST_SUITE(tty_hvc,
	KTEST_CASE(slots_and_indexes),
	KTEST_CASE(console_output),
	KTEST_CASE(terminal_io),
	KTEST_CASE(last_close));
