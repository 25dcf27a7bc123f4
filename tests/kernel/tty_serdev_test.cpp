/*
 * The serial device bus on a test UART. The test image gives two host devices an ACPI view:
 * the first names a client ("QTS0001") and an excluded child ("INT3511") below it, the second
 * only the excluded one. A software UART ("ttysdt") takes 16 bytes at a time into a FIFO that a
 * work item drains, echoing every byte back into its own receive buffers.
 */
#include <quarn/ktest.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/wait.h>
#include <quarn/workqueue.h>
#include <quarn/platform_device.h>
#include <quarn/tty.h>
#include <quarn/tty_driver.h>
#include <quarn/tty_flip.h>
#include <quarn/irqdomain.h>
#include <quarn/acpi_bus.h>
#include <quarn/serdev.h>

/* The ACPI view of the test image. */
struct fake_acpi_node {
	struct acpi_device adev;
	struct fwnode_handle fwnode;
	const char *hid;
	int parent; /* index into fake_hosts */
};
static struct device *fake_hosts[2];
static int fake_host_handles[2];
static struct fake_acpi_node fake_nodes[] = {
	{ {}, {}, "QTS0001", 0 },
	{ {}, {}, "INT3511", 0 },
	{ {}, {}, "INT3512", 1 },
};

acpi_handle acpi_device_handle_of(struct device *dev)
{
	for (int i = 0; i < 2; i++)
		if (dev && dev == fake_hosts[i])
			return &fake_host_handles[i];
	return nullptr;
}

int acpi_bus_get_device(acpi_handle handle, struct acpi_device **adev)
{
	for (auto &n : fake_nodes)
		if (handle == &n) {
			*adev = &n.adev;
			return 0;
		}
	return -ENODEV;
}

int acpi_bus_get_status(struct acpi_device *adev)
{
	adev->status.present = 1;
	return 0;
}

static const char *fake_hid(struct acpi_device *adev)
{
	return container_of(adev, struct fake_acpi_node, adev)->hid;
}

int acpi_match_device_ids(struct acpi_device *adev, const struct acpi_device_id *ids)
{
	for (; ids->id[0]; ids++)
		if (!strcmp(ids->id, fake_hid(adev)))
			return 0;
	return -ENOENT;
}

acpi_status acpi_walk_namespace(acpi_object_type type, acpi_handle start, u32 max_depth,
				acpi_walk_callback descending, acpi_walk_callback ascending, void *context,
				void **return_value)
{
	for (auto &n : fake_nodes) {
		if (start != &fake_host_handles[n.parent])
			continue;
		acpi_status s = descending(&n, 1, context, return_value);
		if (s != AE_OK)
			return s == AE_CTRL_TERMINATE ? AE_OK : s;
	}
	return AE_OK;
}

static struct fake_acpi_node *node_of(struct device *dev)
{
	for (auto &n : fake_nodes)
		if (dev->fwnode == &n.fwnode)
			return &n;
	return nullptr;
}

bool acpi_driver_match_device(struct device *dev, const struct device_driver *drv)
{
	struct fake_acpi_node *n = node_of(dev);
	return n && drv->acpi_match_table && acpi_match_device_ids(&n->adev, drv->acpi_match_table) == 0;
}

int acpi_device_uevent_modalias(struct device *dev, struct kobj_uevent_env *env)
{
	return 0;
}

int acpi_device_modalias(struct device *dev, char *buf, int size)
{
	struct fake_acpi_node *n = node_of(dev);
	return n ? snprintf(buf, (size_t)size, "acpi:%s:\n", n->hid) : -ENODEV;
}

/* The software UART: a 16-byte FIFO drained by a work item that loops bytes back. */
#define SDT_FIFO 16
struct sdt_line {
	struct tty_port port;
	unsigned char fifo[SDT_FIFO];
	int fifo_len;
	bool stalled; /* the line never drains: the far end holds it off */
	int writes;
	spinlock_t lock;
	struct work_struct drain;
};
static struct sdt_line sdt_lines[2];
static struct tty_driver *sdt_driver;

static void sdt_drain(struct work_struct *w)
{
	struct sdt_line *l = container_of(w, struct sdt_line, drain);
	unsigned char buf[SDT_FIFO];
	spin_lock_irq(&l->lock);
	int n = l->fifo_len;
	memcpy(buf, l->fifo, (size_t)n);
	l->fifo_len = 0;
	spin_unlock_irq(&l->lock);
	if (n) {
		tty_insert_flip_string(&l->port, buf, (size_t)n);
		tty_flip_buffer_push(&l->port);
	}
	tty_port_tty_wakeup(&l->port);
}

static int sdt_open(struct tty_struct *tty, struct file *filp)
{
	tty_port_tty_set(tty->port, tty);
	return 0;
}

static void sdt_close(struct tty_struct *tty, struct file *filp)
{
	tty_port_tty_set(tty->port, nullptr);
}

static int sdt_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	struct sdt_line *l = &sdt_lines[tty->index];
	spin_lock_irq(&l->lock);
	int n = l->stalled ? 0 : min(count, SDT_FIFO - l->fifo_len);
	memcpy(l->fifo + l->fifo_len, buf, (size_t)n);
	l->fifo_len += n;
	l->writes++;
	spin_unlock_irq(&l->lock);
	if (n)
		schedule_work(&l->drain);
	return n;
}

static int sdt_write_room(struct tty_struct *tty)
{
	struct sdt_line *l = &sdt_lines[tty->index];
	return l->stalled ? 0 : SDT_FIFO - l->fifo_len;
}

/* This UART cannot do odd parity or mark/space parity. */
static void sdt_set_termios(struct tty_struct *tty, struct ktermios *old)
{
	tty->termios.c_cflag &= ~(PARODD | CMSPAR);
}

static const struct tty_operations sdt_ops = {
	.open = sdt_open,
	.close = sdt_close,
	.write = sdt_write,
	.write_room = sdt_write_room,
	.set_termios = sdt_set_termios,
};

/* The client driver. */
static struct serdev_device *client;
static unsigned char rx[256];
static size_t rx_len;
static DECLARE_WAIT_QUEUE_HEAD(rx_wait);
static int probes, removes;

static int client_receive_buf(struct serdev_device *serdev, const unsigned char *data, size_t count)
{
	size_t n = min(count, sizeof(rx) - rx_len);
	memcpy(rx + rx_len, data, n);
	WRITE_ONCE(rx_len, rx_len + n);
	wake_up(&rx_wait);
	return (int)n;
}

static void client_write_wakeup(struct serdev_device *serdev)
{
	serdev_device_write_wakeup(serdev);
}

static const struct serdev_device_ops client_ops = {
	.receive_buf = client_receive_buf,
	.write_wakeup = client_write_wakeup,
};

static int client_probe(struct serdev_device *serdev)
{
	probes++;
	client = serdev;
	serdev_device_set_client_ops(serdev, &client_ops);
	return 0;
}

static void client_remove(struct serdev_device *serdev)
{
	removes++;
	client = nullptr;
}

static const struct acpi_device_id client_ids[] = {
	{ "QTS0001", 0, 0, 0 },
	{ "", 0, 0, 0 },
};

static struct serdev_device_driver client_driver = {
	.driver = { .name = "serdev-test-client", .acpi_match_table = client_ids },
	.probe = client_probe,
	.remove = client_remove,
};

static struct device *line_dev[2];
static bool fixture_ok;

static bool fixture(struct ktest *t)
{
	static bool done;
	if (done)
		return fixture_ok;
	done = true;
	for (int i = 0; i < 2; i++) {
		struct platform_device *pd = platform_device_register_simple("serdev-test-host", i, nullptr, 0);
		if (!KEXPECT_FALSE(t, IS_ERR_OR_NULL(pd)))
			return false;
		fake_hosts[i] = &pd->dev;
	}
	for (auto &n : fake_nodes) {
		n.adev.handle = &n;
		n.adev.name = n.hid;
		n.adev.fwnode = &n.fwnode;
		n.adev.flags.initialized = 1;
	}
	if (!KEXPECT_EQ(t, serdev_device_driver_register(&client_driver), 0))
		return false;

	sdt_driver = tty_alloc_driver(2, TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV);
	if (!KEXPECT_FALSE(t, IS_ERR_OR_NULL(sdt_driver)))
		return false;
	sdt_driver->driver_name = "serdev-test";
	sdt_driver->name = "ttysdt";
	sdt_driver->major = 0;
	sdt_driver->type = TTY_DRIVER_TYPE_SERIAL;
	sdt_driver->init_termios = tty_std_termios;
	sdt_driver->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL;
	tty_set_operations(sdt_driver, &sdt_ops);
	if (!KEXPECT_EQ(t, tty_register_driver(sdt_driver), 0))
		return false;
	for (int i = 0; i < 2; i++) {
		tty_port_init(&sdt_lines[i].port);
		spin_lock_init(&sdt_lines[i].lock);
		INIT_WORK(&sdt_lines[i].drain, sdt_drain);
		line_dev[i] = tty_port_register_device_serdev(&sdt_lines[i].port, sdt_driver, (unsigned)i,
							      fake_hosts[i]);
		if (!KEXPECT_FALSE(t, IS_ERR_OR_NULL(line_dev[i])))
			return false;
	}
	fixture_ok = true;
	return true;
}

/* The port with a client becomes a controller; the other one an ordinary terminal. */
static void enumeration(struct ktest *t)
{
	if (!fixture(t))
		return;
	KEXPECT_TRUE(t, line_dev[0]->type == &serdev_ctrl_type);
	KEXPECT_TRUE(t, !strncmp(dev_name(line_dev[0]), "serial", 6));
	KEXPECT_STREQ(t, dev_name(line_dev[1]), "ttysdt1");
	/* One client probed: the excluded children never became devices. */
	KEXPECT_EQ(t, probes, 1);
	if (!KEXPECT_TRUE(t, client != nullptr))
		return;
	char want[32];
	snprintf(want, sizeof(want), "%s-0", dev_name(line_dev[0]));
	KEXPECT_STREQ(t, dev_name(&client->dev), want);
	KEXPECT_TRUE(t, client->dev.bus == &serdev_bus_type);
	KEXPECT_STREQ(t, serdev_bus_type.name, "serial");
	/* A second client on a controller is refused. */
	struct serdev_device *extra = serdev_device_alloc(client->ctrl);
	if (KEXPECT_TRUE(t, extra != nullptr)) {
		KEXPECT_EQ(t, serdev_device_add(extra), -EBUSY);
		KEXPECT_TRUE(t, client->ctrl->serdev == client);
		serdev_device_put(extra);
	}
}

static void wait_rx(size_t n)
{
	wait_event(rx_wait, READ_ONCE(rx_len) >= n);
}

/*
 * Bytes that arrive while the client is closed stay in the flip buffers; once open, writes go
 * out in FIFO-sized pieces and the client sleeps between them, and the echo comes back whole.
 */
static void open_write_receive(struct ktest *t)
{
	if (!fixture(t) || !KEXPECT_TRUE(t, client != nullptr))
		return;
	struct tty_port *port = &sdt_lines[0].port;
	/* No terminal exists yet: the data waits. */
	KEXPECT_EQ(t, serdev_device_write_buf(client, (const unsigned char *)"x", 1), 0);
	tty_insert_flip_string(port, (const unsigned char *)"early", 5);
	tty_flip_buffer_push(port);
	flush_work(&port->buf.work);
	KEXPECT_EQ(t, rx_len, (size_t)0);

	if (!KEXPECT_EQ(t, serdev_device_open(client), 0))
		return;
	struct tty_struct *tty = tty_port_tty_get(port);
	if (KEXPECT_TRUE(t, tty != nullptr)) {
		/* Raw, 8 bits, hardware flow control, carrier ignored. */
		KEXPECT_EQ(t, tty->termios.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
		KEXPECT_EQ(t, tty->termios.c_oflag & OPOST, 0u);
		KEXPECT_EQ(t, tty->termios.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
		KEXPECT_EQ(t, tty->termios.c_cflag & (CSIZE | PARENB | CRTSCTS | CLOCAL),
			   (tcflag_t)(CS8 | CRTSCTS | CLOCAL));
		tty_kref_put(tty);
	}

	unsigned char msg[100];
	for (int i = 0; i < 100; i++)
		msg[i] = (unsigned char)(i * 7 + 3);
	sdt_lines[0].writes = 0;
	KEXPECT_EQ(t, serdev_device_write(client, msg, sizeof(msg), 0), 100);
	KEXPECT_GE(t, sdt_lines[0].writes, 7); /* 100 bytes through a 16-byte FIFO */
	wait_rx(105);
	KEXPECT_MEMEQ(t, rx, "early", 5);
	KEXPECT_MEMEQ(t, rx + 5, msg, 100);

	/* A line that never drains: nothing written before the time runs out. */
	flush_work(&sdt_lines[0].drain);
	sdt_lines[0].stalled = true;
	KEXPECT_EQ(t, serdev_device_write(client, msg, 10, 1), -ETIMEDOUT);
	KEXPECT_EQ(t, serdev_device_write_room(client), 0);
	sdt_lines[0].stalled = false;

	/* Line settings reach the terminal; odd parity is refused by this UART. */
	KEXPECT_EQ(t, serdev_device_set_baudrate(client, 57600), 57600u);
	KEXPECT_EQ(t, serdev_device_set_parity(client, SERDEV_PARITY_EVEN), 0);
	KEXPECT_EQ(t, serdev_device_set_parity(client, SERDEV_PARITY_ODD), -EINVAL);
	KEXPECT_EQ(t, serdev_device_set_parity(client, SERDEV_PARITY_NONE), 0);
	serdev_device_set_flow_control(client, false);
	tty = tty_port_tty_get(port);
	if (KEXPECT_TRUE(t, tty != nullptr)) {
		KEXPECT_EQ(t, tty->termios.c_cflag & CRTSCTS, (tcflag_t)0);
		KEXPECT_EQ(t, tty_termios_baud_rate(&tty->termios), 57600u);
		tty_kref_put(tty);
	}
	/* The UART has no modem lines. */
	KEXPECT_EQ(t, serdev_device_get_tiocm(client), -ENOTSUPP);

	serdev_device_close(client);
	KEXPECT_TRUE(t, tty_port_tty_get(port) == nullptr);
	/* Closed again: received bytes are not consumed. */
	size_t before = rx_len;
	tty_insert_flip_string(port, (const unsigned char *)"late", 4);
	tty_flip_buffer_push(port);
	flush_work(&port->buf.work);
	KEXPECT_EQ(t, rx_len, before);
}

/* Unregistering the port removes the controller and its client. */
static void unregister(struct ktest *t)
{
	if (!fixture(t))
		return;
	tty_port_unregister_device(&sdt_lines[0].port, sdt_driver, 0);
	KEXPECT_EQ(t, removes, 1);
	KEXPECT_TRUE(t, client == nullptr);
	KEXPECT_EQ(t, serdev_tty_port_unregister(&sdt_lines[0].port), -ENODEV);
	KEXPECT_TRUE(t, sdt_lines[0].port.client_ops == &tty_port_default_client_ops);
	tty_port_unregister_device(&sdt_lines[1].port, sdt_driver, 1);
}

KTEST_SUITE(tty_serdev,
	KTEST_CASE(enumeration),
	KTEST_CASE(open_write_receive),
	KTEST_CASE(unregister));
