/* Serial core: UART drivers, their ports, the uart_ops interface and the helpers drivers call. */
#pragma once
#include <quarn/types.h>
#include <quarn/spinlock.h>
#include <quarn/atomic.h>
#include <quarn/wait.h>
#include <quarn/console.h>
#include <quarn/tty.h>
#include <quarn/serial_reg.h>

struct uart_port;
struct serial_struct;
struct device;
struct module;
struct attribute_group;

struct circ_buf {
	char *buf;
	int head;
	int tail;
};
#define CIRC_CNT(head, tail, size) (((head) - (tail)) & ((size) - 1))
#define CIRC_SPACE(head, tail, size) CIRC_CNT((tail), ((head) + 1), (size))
#define CIRC_SPACE_TO_END(head, tail, size)                                  \
	({                                                                   \
		int end = (size) - 1 - (head);                               \
		int n = (end + (tail)) & ((size) - 1);                       \
		n <= end ? n : end + 1;                                      \
	})

#define UART_XMIT_SIZE 4096
#define WAKEUP_CHARS 256

enum uart_pm_state {
	UART_PM_STATE_ON = 0,
	UART_PM_STATE_OFF = 3,
	UART_PM_STATE_UNDEFINED = 4,
};

struct uart_state {
	struct tty_port port;
	enum uart_pm_state pm_state;
	struct circ_buf xmit;
	atomic_t refcount;
	wait_queue_head_t remove_wait;
	struct uart_port *uart_port;
};

struct uart_icount {
	u32 cts, dsr, rng, dcd;
	u32 rx, tx;
	u32 frame, overrun, parity, brk;
	u32 buf_overrun;
};

/* struct serial_rs485 and its flags: <uapi/quarn/termios.h>. */

struct serial_iso7816 {
	u32 flags;
	u32 tg;
	u32 sc_fi;
	u32 sc_di;
	u32 clk;
	u32 reserved[5];
};

struct uart_ops {
	unsigned int (*tx_empty)(struct uart_port *port);
	void (*set_mctrl)(struct uart_port *port, unsigned int mctrl);
	unsigned int (*get_mctrl)(struct uart_port *port);
	void (*stop_tx)(struct uart_port *port);
	void (*start_tx)(struct uart_port *port);
	void (*throttle)(struct uart_port *port);
	void (*unthrottle)(struct uart_port *port);
	void (*send_xchar)(struct uart_port *port, char ch);
	void (*stop_rx)(struct uart_port *port);
	void (*enable_ms)(struct uart_port *port);
	void (*break_ctl)(struct uart_port *port, int ctl);
	int (*startup)(struct uart_port *port);
	void (*shutdown)(struct uart_port *port);
	void (*flush_buffer)(struct uart_port *port);
	void (*set_termios)(struct uart_port *port, struct ktermios *termios, struct ktermios *old);
	void (*set_ldisc)(struct uart_port *port, struct ktermios *termios);
	void (*pm)(struct uart_port *port, unsigned int state, unsigned int oldstate);
	const char *(*type)(struct uart_port *port);
	void (*release_port)(struct uart_port *port);
	int (*request_port)(struct uart_port *port);
	void (*config_port)(struct uart_port *port, int flags);
	int (*verify_port)(struct uart_port *port, struct serial_struct *ser);
	int (*ioctl)(struct uart_port *port, unsigned int cmd, unsigned long arg);
	int (*poll_init)(struct uart_port *port);
	void (*poll_put_char)(struct uart_port *port, unsigned char ch);
	int (*poll_get_char)(struct uart_port *port);
};

typedef u32 upf_t;
typedef u32 upstat_t;

struct uart_port {
	spinlock_t lock;
	unsigned long iobase;
	unsigned char *membase;
	unsigned int (*serial_in)(struct uart_port *port, int offset);
	void (*serial_out)(struct uart_port *port, int offset, int value);
	void (*set_termios)(struct uart_port *port, struct ktermios *nt, struct ktermios *old);
	void (*set_ldisc)(struct uart_port *port, struct ktermios *nt);
	unsigned int (*get_mctrl)(struct uart_port *port);
	void (*set_mctrl)(struct uart_port *port, unsigned int mctrl);
	unsigned int (*get_divisor)(struct uart_port *port, unsigned int baud, unsigned int *frac);
	void (*set_divisor)(struct uart_port *port, unsigned int baud, unsigned int quot, unsigned int quot_frac);
	int (*startup)(struct uart_port *port);
	void (*shutdown)(struct uart_port *port);
	void (*throttle)(struct uart_port *port);
	void (*unthrottle)(struct uart_port *port);
	int (*handle_irq)(struct uart_port *port);
	void (*pm)(struct uart_port *port, unsigned int state, unsigned int old);
	void (*handle_break)(struct uart_port *port);
	int (*rs485_config)(struct uart_port *port, struct serial_rs485 *rs485);
	int (*iso7816_config)(struct uart_port *port, struct serial_iso7816 *iso7816);
	unsigned int irq;
	unsigned long irqflags;
	unsigned int uartclk;
	unsigned int fifosize;
	unsigned char x_char;
	unsigned char regshift;
	unsigned char iotype;
	unsigned char quirks;
	unsigned int read_status_mask;
	unsigned int ignore_status_mask;
	struct uart_state *state;
	struct uart_icount icount;
	struct console *cons;
	unsigned long sysrq;
	unsigned int sysrq_ch;
	upf_t flags;
	upstat_t status;
	int hw_stopped;
	unsigned int mctrl;
	unsigned int timeout;
	unsigned int type;
	const struct uart_ops *ops;
	unsigned int custom_divisor;
	unsigned int line;
	unsigned int minor;
	resource_size_t mapbase;
	resource_size_t mapsize;
	struct device *dev;
	unsigned char hub6;
	unsigned char suspended;
	const char *name;
	struct attribute_group *attr_group;
	const struct attribute_group **tty_groups;
	struct serial_rs485 rs485;
	struct serial_iso7816 iso7816;
	void *private_data;
	const char *parent_name; /* the parent device's name in reports, or null */
};

/* Register access kinds. */
#define UPIO_PORT    0
#define UPIO_HUB6    1
#define UPIO_MEM     2
#define UPIO_MEM32   3
#define UPIO_AU      4
#define UPIO_TSI     5
#define UPIO_MEM32BE 6
#define UPIO_MEM16   7

/* Port flags. */
#define UPF_FOURPORT       (1U << 1)
#define UPF_SAK            (1U << 2)
#define UPF_SPD_HI         0x0010U
#define UPF_SPD_VHI        0x0020U
#define UPF_SPD_CUST       0x0030U
#define UPF_SPD_SHI        0x1000U
#define UPF_SPD_WARP       0x1010U
#define UPF_SPD_MASK       0x1030U
#define UPF_SKIP_TEST      (1U << 6)
#define UPF_AUTO_IRQ       (1U << 7)
#define UPF_HARDPPS_CD     (1U << 11)
#define UPF_LOW_LATENCY    (1U << 13)
#define UPF_BUGGY_UART     (1U << 14)
#define UPF_MAGIC_MULTIPLIER (1U << 16)
#define UPF_NO_THRE_TEST   (1U << 19)
#define UPF_SOFT_FLOW      (1U << 22)
#define UPF_CONS_FLOW      (1U << 23)
#define UPF_SHARE_IRQ      (1U << 24)
#define UPF_EXAR_EFR       (1U << 25)
#define UPF_BUG_THRE       (1U << 26)
#define UPF_FIXED_TYPE     (1U << 27)
#define UPF_BOOT_AUTOCONF  (1U << 28)
#define UPF_FIXED_PORT     (1U << 29)
#define UPF_DEAD           (1U << 30)
#define UPF_IOREMAP        (1U << 31)
#define UPF_CHANGE_MASK    0x17fffU
#define UPF_USR_MASK       0x3030U

/* Port status. */
#define UPSTAT_CTS_ENABLE 1U
#define UPSTAT_DCD_ENABLE 2U
#define UPSTAT_AUTORTS    4U
#define UPSTAT_AUTOCTS    8U
#define UPSTAT_AUTOXOFF   16U
#define UPSTAT_SYNC_FIFO  32U

/* config_port flags. */
#define UART_CONFIG_TYPE 1
#define UART_CONFIG_IRQ  2

/* Port types. */
#define PORT_UNKNOWN 0
#define PORT_8250    1
#define PORT_16450   2
#define PORT_16550   3
#define PORT_16550A  4
#define PORT_CIRRUS  5
#define PORT_16650   6
#define PORT_16650V2 7
#define PORT_16750   8
#define PORT_STARTECH 9
#define PORT_16C950  10
#define PORT_16654   11
#define PORT_16850   12
#define PORT_RSA     13
#define PORT_MAX_8250 13
#define PORT_8250_CIR 23 /* an infrared receiver: claimed, never used as a UART */

struct uart_driver {
	struct module *owner;
	const char *driver_name;
	const char *dev_name;
	int major;
	int minor;
	int nr;
	struct console *cons;
	struct uart_state *state;
	struct tty_driver *tty_driver;
};

[[nodiscard]] int uart_register_driver(struct uart_driver *uart);
void uart_unregister_driver(struct uart_driver *uart);
[[nodiscard]] int uart_add_one_port(struct uart_driver *drv, struct uart_port *uport);
int uart_remove_one_port(struct uart_driver *drv, struct uart_port *uport);
bool uart_match_port(struct uart_port *port1, struct uart_port *port2);
int uart_suspend_port(struct uart_driver *drv, struct uart_port *uport);
int uart_resume_port(struct uart_driver *drv, struct uart_port *uport);

void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud);
unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios, struct ktermios *old,
				unsigned int min, unsigned int max);
unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud);
void uart_write_wakeup(struct uart_port *port);
void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun,
		      unsigned int ch, unsigned int flag);
void uart_handle_dcd_change(struct uart_port *uport, unsigned int status);
void uart_handle_cts_change(struct uart_port *uport, unsigned int status);
int uart_handle_break(struct uart_port *port);
int uart_handle_sysrq_char(struct uart_port *port, unsigned int ch);
int uart_prepare_sysrq_char(struct uart_port *port, unsigned int ch);
void uart_unlock_and_check_sysrq(struct uart_port *port, unsigned long irqflags);

/* Console helpers. */
struct uart_port *uart_get_console(struct uart_port *ports, int nr, struct console *c);
int uart_parse_earlycon(char *p, unsigned char *iotype, resource_size_t *addr, char **options);
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits, int flow);
struct tty_driver *uart_console_device(struct console *co, int *index);
void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			void (*putchar)(struct uart_port *, int));
bool uart_console_enabled(struct uart_port *port);

static inline int uart_tx_stopped(struct uart_port *port)
{
	struct tty_struct *tty = port->state->port.tty;
	return (tty && tty->stopped) || port->hw_stopped;
}
static inline bool uart_cts_enabled(struct uart_port *uport)
{
	return !!(uport->status & UPSTAT_CTS_ENABLE);
}
static inline bool uart_softcts_mode(struct uart_port *uport)
{
	upstat_t mask = UPSTAT_CTS_ENABLE | UPSTAT_AUTOCTS;
	return ((uport->status & mask) == UPSTAT_CTS_ENABLE);
}
static inline int uart_handle_break_sysrq(struct uart_port *port)
{
	return uart_handle_break(port);
}
static inline bool uart_console(struct uart_port *port)
{
	return port->cons && port->cons->index == (int)port->line;
}
#define uart_circ_empty(circ) ((circ)->head == (circ)->tail)
#define uart_circ_clear(circ) ((circ)->head = (circ)->tail = 0)
#define uart_circ_chars_pending(circ) (CIRC_CNT((circ)->head, (circ)->tail, UART_XMIT_SIZE))
#define uart_circ_chars_free(circ) (CIRC_SPACE((circ)->head, (circ)->tail, UART_XMIT_SIZE))

/* Drains every console port's transmit buffer synchronously (reboot, halt, panic). */
void serial_drain_console_output(void);
