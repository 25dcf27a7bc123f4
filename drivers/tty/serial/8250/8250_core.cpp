/*
 * 8250 core: the table of "ttyS" lines with the four legacy PC ports, interrupt chains shared by
 * several ports, registration of ports by bus drivers, and the "ttyS" console.
 *
 * Lock order: serial_mutex -> the serial core's port mutexes; hash_mutex -> a chain's lock ->
 * a port's lock (taken inside its handle_irq).
 */
#define MODULE_PARAM_PREFIX "8250."
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/interrupt.h>
#include <quarn/console.h>
#include <quarn/moduleparam.h>
#include <quarn/kstrtox.h>
#include <quarn/reboot.h>
#include <quarn/notifier.h>
#include <quarn/panic_notifier.h>
#include <quarn/jiffies.h>
#include <quarn/tty.h>
#include <quarn/device.h>
#include "8250.h"

static unsigned int share_irqs = SERIAL8250_SHARE_IRQS;
unsigned int nr_uarts = 32;
static unsigned int skip_txen_test;
static bool ports_initialised; /* the table below is set up for nr_uarts lines */

static struct uart_8250_port serial8250_ports[UART_NR];
extern struct uart_driver serial8250_reg;
static DEFINE_MUTEX(serial_mutex);

/*
 * nr_uarts is the number of initialised lines: before the table is set up a value beyond the
 * table is cut to it; afterwards the lines are fixed, and a write that asks for more lines than
 * were initialised is refused instead of letting the driver walk uninitialised entries.
 */
int serial8250_set_nr_uarts(const char *val, unsigned int *nr, bool table_ready)
{
	unsigned int v;
	int ret = kstrtouint(val, 0, &v);
	if (ret)
		return ret;
	if (table_ready) {
		if (v > *nr)
			return -EINVAL;
		*nr = v;
		return 0;
	}
	*nr = min(v, (unsigned int)UART_NR);
	return 0;
}

static int nr_uarts_set(const char *val, const struct kernel_param *kp)
{
	return serial8250_set_nr_uarts(val, (unsigned int *)kp->arg, ports_initialised);
}

static const struct kernel_param_ops nr_uarts_ops = {
	.set = nr_uarts_set,
	.get = param_get_uint,
};

module_param_cb(nr_uarts, &nr_uarts_ops, &nr_uarts, 0644);
module_param_named(share_irqs, share_irqs, uint, 0644);
module_param_named(skip_txen_test, skip_txen_test, uint, 0644);

/* Legacy ports of the PC. */
struct old_serial_port {
	unsigned int baud_base;
	unsigned long port;
	unsigned int irq;
	upf_t flags;
};

#define STD_COM_FLAGS (UPF_BOOT_AUTOCONF | UPF_SKIP_TEST)
static const struct old_serial_port old_serial_port[] = {
	{ 115200, 0x3F8, 4, STD_COM_FLAGS },
	{ 115200, 0x2F8, 3, STD_COM_FLAGS },
	{ 115200, 0x3E8, 4, STD_COM_FLAGS },
	{ 115200, 0x2E8, 3, UPF_BOOT_AUTOCONF },
};

/* --- interrupt chains ------------------------------------------------------------------------- */

struct irq_info {
	struct hlist_node node;
	int irq;
	spinlock_t lock; /* guards head and the port list */
	struct list_head *head;
};

#define NR_IRQ_HASH 32
static struct hlist_head irq_lists[NR_IRQ_HASH];
static DEFINE_MUTEX(hash_mutex); /* guards irq_lists */

static irqreturn_t serial8250_interrupt(int irq, void *dev_id)
{
	struct irq_info *i = (struct irq_info *)dev_id;
	struct list_head *l, *end = nullptr;
	int pass_counter = 0, handled = 0;

	spin_lock(&i->lock);
	l = i->head;
	do {
		struct uart_8250_port *up = list_entry(l, struct uart_8250_port, list);
		struct uart_port *port = &up->port;

		if (port->handle_irq(port)) {
			handled = 1;
			end = nullptr;
		} else if (end == nullptr) {
			end = l;
		}
		l = l->next;
		if (l == i->head && pass_counter++ > 512)
			break;
	} while (l != end);
	spin_unlock(&i->lock);
	return IRQ_RETVAL(handled);
}

static void serial_do_unlink(struct irq_info *i, struct uart_8250_port *up)
{
	spin_lock_irq(&i->lock);
	if (!list_empty(i->head)) {
		if (i->head == &up->list)
			i->head = i->head->next;
		list_del(&up->list);
	} else {
		i->head = nullptr;
	}
	spin_unlock_irq(&i->lock);
	/* List empty, remove the chain. */
	if (i->head == nullptr) {
		hlist_del_init(&i->node);
		kfree(i);
	}
}

static int serial_link_irq_chain(struct uart_8250_port *up)
{
	struct hlist_head *h;
	struct irq_info *i;
	int ret;

	mutex_lock(&hash_mutex);
	h = &irq_lists[up->port.irq % NR_IRQ_HASH];
	hlist_for_each_entry(i, h, node)
		if (i->irq == (int)up->port.irq)
			break;
	if (i == nullptr) {
		i = (struct irq_info *)kzalloc(sizeof(struct irq_info), GFP_KERNEL);
		if (i == nullptr) {
			mutex_unlock(&hash_mutex);
			return -ENOMEM;
		}
		spin_lock_init(&i->lock);
		i->irq = (int)up->port.irq;
		hlist_add_head(&i->node, h);
	}
	mutex_unlock(&hash_mutex);

	spin_lock_irq(&i->lock);
	if (i->head) {
		list_add(&up->list, i->head);
		spin_unlock_irq(&i->lock);
		ret = 0;
	} else {
		INIT_LIST_HEAD(&up->list);
		i->head = &up->list;
		spin_unlock_irq(&i->lock);
		ret = request_irq(up->port.irq, serial8250_interrupt, up->port.irqflags, up->port.name, i);
		if (ret < 0) {
			mutex_lock(&hash_mutex);
			serial_do_unlink(i, up);
			mutex_unlock(&hash_mutex);
		}
	}
	return ret;
}

static void serial_unlink_irq_chain(struct uart_8250_port *up)
{
	struct irq_info *i;
	struct hlist_head *h;

	mutex_lock(&hash_mutex);
	h = &irq_lists[up->port.irq % NR_IRQ_HASH];
	hlist_for_each_entry(i, h, node)
		if (i->irq == (int)up->port.irq)
			break;
	if (i && i->head) {
		if (list_empty(i->head))
			free_irq(up->port.irq, i);
		serial_do_unlink(i, up);
	}
	mutex_unlock(&hash_mutex);
}

static inline int poll_timeout(int timeout)
{
	return timeout > 6 ? (timeout / 2 - 2) : 1;
}

/* Ports without an interrupt are polled from a timer. */
static void serial8250_timeout(struct timer_list *t)
{
	struct uart_8250_port *up = from_timer(up, t, timer);
	up->port.handle_irq(&up->port);
	mod_timer(&up->timer, jiffies + (unsigned long)poll_timeout((int)up->port.timeout));
}

static int univ8250_setup_irq(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	if (!port->irq) {
		mod_timer(&up->timer, jiffies + (unsigned long)poll_timeout((int)port->timeout));
		return 0;
	}
	return serial_link_irq_chain(up);
}

static void univ8250_release_irq(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	del_timer_sync(&up->timer);
	up->timer.function = serial8250_timeout;
	if (port->irq)
		serial_unlink_irq_chain(up);
}

static const struct uart_8250_ops univ8250_driver_ops = {
	.setup_irq = univ8250_setup_irq,
	.release_irq = univ8250_release_irq,
};

/* --- the port table --------------------------------------------------------------------------- */

struct uart_8250_port *serial8250_get_port(int line)
{
	return &serial8250_ports[line];
}

static void serial8250_isa_init_ports(void)
{
	struct uart_8250_port *up;
	unsigned int i;

	if (ports_initialised)
		return;

	if (nr_uarts > UART_NR)
		nr_uarts = UART_NR;

	for (i = 0; i < nr_uarts; i++) {
		up = &serial8250_ports[i];
		struct uart_port *port = &up->port;

		port->line = i;
		serial8250_init_port(up);
		timer_setup(&up->timer, serial8250_timeout, 0);
		up->ops = &univ8250_driver_ops;
		up->mcr_mask = 0xff;
		up->mcr_force = 0;
		serial8250_set_defaults(up);
	}

	for (i = 0; i < ARRAY_SIZE(old_serial_port) && i < nr_uarts; i++) {
		struct uart_port *port = &serial8250_ports[i].port;

		port->iobase = old_serial_port[i].port;
		port->irq = old_serial_port[i].irq == 2 ? 9 : old_serial_port[i].irq;
		port->irqflags = 0;
		port->uartclk = old_serial_port[i].baud_base * 16;
		port->flags = old_serial_port[i].flags;
		port->hub6 = 0;
		port->membase = nullptr;
		port->iotype = UPIO_PORT;
		port->regshift = 0;
		port->parent_name = "serial8250";
		serial8250_set_defaults(&serial8250_ports[i]);
		if (share_irqs)
			port->irqflags |= IRQF_SHARED;
	}
	ports_initialised = true;
}

/* --- console ---------------------------------------------------------------------------------- */

static void univ8250_console_write(struct console *co, const char *s, unsigned int count)
{
	struct uart_8250_port *up = &serial8250_ports[co->index];
	serial8250_console_write(up, s, count);
}

static int univ8250_console_setup(struct console *co, char *options)
{
	struct uart_port *port;
	int retval;

	if (co->index < 0 || (unsigned int)co->index >= nr_uarts)
		co->index = 0;
	port = &serial8250_ports[co->index].port;
	/* Link the port to the console. */
	port->cons = co;
	retval = serial8250_console_setup(port, options, false);
	if (retval != 0)
		port->cons = nullptr;
	return retval;
}

static int univ8250_console_match(struct console *co, char *name, int idx, char *options)
{
	char match[] = "uart";
	unsigned char iotype;
	resource_size_t addr;
	unsigned int i;

	if (strncmp(name, match, 4) != 0)
		return -ENODEV;
	if (uart_parse_earlycon(options, &iotype, &addr, &options))
		return -ENODEV;
	if (!nr_uarts)
		return -ENODEV;

	for (i = 0; i < nr_uarts; i++) {
		struct uart_port *port = &serial8250_ports[i].port;
		if (port->iotype != iotype)
			continue;
		if ((iotype == UPIO_MEM || iotype == UPIO_MEM16 || iotype == UPIO_MEM32 || iotype == UPIO_MEM32BE) &&
		    (port->mapbase != addr))
			continue;
		if (iotype == UPIO_PORT && port->iobase != addr)
			continue;
		co->index = (short)i;
		port->cons = co;
		return serial8250_console_setup(port, options, true);
	}
	return -ENODEV;
}

static struct console univ8250_console = {
	.name = "ttyS",
	.write = univ8250_console_write,
	.device = uart_console_device,
	.setup = univ8250_console_setup,
	.match = univ8250_console_match,
	.flags = CONF_REPLAY | CONF_ANYCPU,
	.index = -1,
	.data = &serial8250_reg,
};

static int __init univ8250_console_init(void)
{
	if (nr_uarts == 0)
		return -ENODEV;
	serial8250_isa_init_ports();
	register_console(&univ8250_console);
	return 0;
}
console_initcall(univ8250_console_init);

struct uart_driver serial8250_reg = {
	.owner = nullptr,
	.driver_name = "serial",
	.dev_name = "ttyS",
	.major = 4,
	.minor = 64,
	.nr = UART_NR,
	.cons = &univ8250_console,
};

/* --- output drain at shutdown and panic ------------------------------------------------------- */

static void serial8250_drain_console(bool may_lock)
{
	struct uart_8250_port *up;
	unsigned long flags;
	int locked = 1;

	if (univ8250_console.index < 0 || !(univ8250_console.flags & CONF_ENABLED))
		return;
	up = &serial8250_ports[univ8250_console.index];
	if (may_lock)
		spin_lock_irqsave(&up->port.lock, flags);
	else
	{
		local_irq_save(flags);
		locked = spin_trylock(&up->port.lock);
		if (!locked)
			local_irq_restore(flags);
	}
	serial8250_drain_tx_locked(up);
	if (locked)
		spin_unlock_irqrestore(&up->port.lock, flags);
}

void serial_drain_console_output(void)
{
	serial8250_drain_console(!oops_in_progress);
}

/* A program's last lines before reboot or power-off reach the wire before the machine stops. */
static int serial8250_reboot_notify(struct notifier_block *nb, unsigned long code, void *unused)
{
	serial8250_drain_console(true);
	return NOTIFY_DONE;
}

static struct notifier_block serial8250_reboot_nb = {
	.notifier_call = serial8250_reboot_notify,
};

static int serial8250_panic_notify(struct notifier_block *nb, unsigned long code, void *unused)
{
	serial8250_drain_console(false);
	return NOTIFY_DONE;
}

static struct notifier_block serial8250_panic_nb = {
	.notifier_call = serial8250_panic_notify,
};

/* --- registration ----------------------------------------------------------------------------- */

static void serial8250_register_ports(struct uart_driver *drv)
{
	unsigned int i;
	for (i = 0; i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		if (skip_txen_test)
			up->port.flags |= 0; /* the transmit-enable test is always safe on these ports */
		(void)uart_add_one_port(drv, &up->port);
	}
}

int serial8250_register_8250_port(struct uart_8250_port *up)
{
	struct uart_8250_port *uart = nullptr;
	int ret = -ENOSPC;
	unsigned int i;

	if (up->port.uartclk == 0)
		return -EINVAL;

	mutex_lock(&serial_mutex);
	for (i = 0; i < nr_uarts; i++)
		if (uart_match_port(&serial8250_ports[i].port, &up->port)) {
			uart = &serial8250_ports[i];
			break;
		}
	if (!uart && up->port.line < nr_uarts && serial8250_ports[up->port.line].port.type == PORT_UNKNOWN &&
	    serial8250_ports[up->port.line].port.iobase == 0)
		uart = &serial8250_ports[up->port.line];
	if (!uart)
		for (i = 0; i < nr_uarts; i++)
			if (serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.iobase == 0) {
				uart = &serial8250_ports[i];
				break;
			}
	if (!uart)
		for (i = 0; i < nr_uarts; i++)
			if (serial8250_ports[i].port.type == PORT_UNKNOWN) {
				uart = &serial8250_ports[i];
				break;
			}
	/* An infrared receiver's line stays claimed. */
	if (uart && uart->port.type == PORT_8250_CIR) {
		mutex_unlock(&serial_mutex);
		return -ENOSPC;
	}
	if (uart) {
		if (uart->port.state && uart->port.state->uart_port == &uart->port)
			uart_remove_one_port(&serial8250_reg, &uart->port);

		uart->port.iobase = up->port.iobase;
		uart->port.membase = up->port.membase;
		uart->port.irq = up->port.irq;
		uart->port.irqflags = up->port.irqflags;
		uart->port.uartclk = up->port.uartclk;
		uart->port.fifosize = up->port.fifosize;
		uart->port.regshift = up->port.regshift;
		uart->port.iotype = up->port.iotype;
		uart->port.flags = up->port.flags | UPF_BOOT_AUTOCONF;
		uart->bugs = up->bugs;
		uart->port.mapbase = up->port.mapbase;
		uart->port.mapsize = up->port.mapsize;
		uart->port.private_data = up->port.private_data;
		uart->tx_loadsz = up->tx_loadsz;
		uart->capabilities = up->capabilities;
		uart->port.rs485_config = up->port.rs485_config;
		uart->port.rs485 = up->port.rs485;
		if (uart->tx_loadsz == 0 && uart->port.fifosize)
			uart->tx_loadsz = uart->port.fifosize;
		if (up->port.dev)
			uart->port.dev = up->port.dev;
		if (up->port.flags & UPF_FIXED_TYPE)
			uart->port.type = up->port.type;

		serial8250_set_defaults(uart);
		if (up->port.serial_in)
			uart->port.serial_in = up->port.serial_in;
		if (up->port.serial_out)
			uart->port.serial_out = up->port.serial_out;
		if (up->port.handle_irq)
			uart->port.handle_irq = up->port.handle_irq;

		if (uart->port.type == PORT_8250_CIR) {
			dev_info(uart->port.dev, "skipping CIR port at 0x%lx / 0x%llx, IRQ %d\n", uart->port.iobase,
				 (unsigned long long)uart->port.mapbase, uart->port.irq);
			ret = 0;
		} else {
			ret = uart_add_one_port(&serial8250_reg, &uart->port);
			if (ret == 0)
				ret = (int)uart->port.line;
		}
	}
	mutex_unlock(&serial_mutex);
	return ret;
}

void serial8250_unregister_port(int line)
{
	struct uart_8250_port *uart = &serial8250_ports[line];

	mutex_lock(&serial_mutex);
	uart_remove_one_port(&serial8250_reg, &uart->port);
	uart->port.flags &= ~UPF_BOOT_AUTOCONF;
	uart->port.type = PORT_UNKNOWN;
	uart->capabilities = 0;
	(void)uart_add_one_port(&serial8250_reg, &uart->port);
	mutex_unlock(&serial_mutex);
}

/* Suspends one line; a console that stays on over the sleep leaves a canary in SCR. */
void serial8250_suspend_port(int line)
{
	struct uart_8250_port *up = &serial8250_ports[line];
	struct uart_port *port = &up->port;

	if (!console_suspend_enabled && uart_console(port) && port->type != PORT_8250) {
		unsigned char canary = 0xa5;
		serial_out(up, UART_SCR, canary);
		if (serial_in(up, UART_SCR) == canary)
			up->canary = canary;
	}
	uart_suspend_port(&serial8250_reg, port);
}

void serial8250_resume_port(int line)
{
	struct uart_8250_port *up = &serial8250_ports[line];

	up->canary = 0;
	uart_resume_port(&serial8250_reg, &up->port);
}

static int __init serial8250_init(void)
{
	int ret;

	if (nr_uarts == 0)
		return -ENODEV;

	serial8250_isa_init_ports();

	pr_info("Serial: 8250/16550 driver, %d ports, IRQ sharing %sabled\n", nr_uarts, share_irqs ? "en" : "dis");

	serial8250_reg.nr = UART_NR;
	ret = uart_register_driver(&serial8250_reg);
	if (ret)
		return ret;

	ret = serial8250_pnp_init();
	if (ret) {
		uart_unregister_driver(&serial8250_reg);
		return ret;
	}

	serial8250_register_ports(&serial8250_reg);
	(void)register_reboot_notifier(&serial8250_reboot_nb);
	atomic_notifier_chain_register(&panic_notifier_list, &serial8250_panic_nb);
	return 0;
}
device_initcall(serial8250_init);
