/* 8250/16550 driver internals shared by its core, port and early-console files. */
#pragma once
#include <quarn/hrtimer.h>
#include <quarn/serial_core.h>
#include <quarn/serial_reg.h>
#include <quarn/timer.h>
#include <quarn/list.h>

struct uart_8250_port;

/* How the core hooks a port to its interrupt; the legacy core uses shared chains. */
struct uart_8250_ops {
	int (*setup_irq)(struct uart_8250_port *up);
	void (*release_irq)(struct uart_8250_port *up);
};

struct uart_8250_port {
	struct uart_port port;
	struct timer_list timer;     /* polling (no interrupt) or backup timer */
	struct list_head list;       /* ports on one interrupt chain */
	u32 capabilities;            /* UART_CAP_* */
	unsigned short bugs;         /* UART_BUG_* */
	bool fifo_bug;
	unsigned int tx_loadsz;      /* bytes written per transmit interrupt */
	unsigned char acr;
	unsigned char fcr;
	unsigned char ier;           /* shadow of IER, port lock */
	unsigned char lcr;           /* shadow of LCR */
	unsigned char mcr;
	unsigned char mcr_mask;
	unsigned char mcr_force;
	unsigned char cur_iotype;
	unsigned int rpm_tx_active;
	unsigned char canary;
	unsigned char probe;
	unsigned short lsr_saved_flags; /* LSR error bits seen while polling */
	unsigned char msr_saved_flags;  /* MSR deltas seen while polling */
	const struct uart_8250_ops *ops;
	struct uart_8250_em485 *em485; /* software RS-485 direction control, or none */
};

/* Software RS-485: RTS drives the transceiver's transmit enable, with delays around sending. */
struct uart_8250_em485 {
	struct hrtimer start_tx_timer; /* "rs485 start tx" delay has passed */
	struct hrtimer stop_tx_timer;  /* "rs485 stop tx" delay has passed */
	struct hrtimer *active_timer;  /* the one whose expiry is awaited, or none */
	struct uart_8250_port *port;
};

static inline struct uart_8250_port *up_to_u8250p(struct uart_port *up)
{
	return container_of(up, struct uart_8250_port, port);
}

#define UART_CAP_FIFO  (1 << 8)
#define UART_CAP_EFR   (1 << 9)
#define UART_CAP_SLEEP (1 << 10)
#define UART_CAP_AFE   (1 << 11)
#define UART_CAP_UUE   (1 << 12)
#define UART_CAP_RTOIE (1 << 13)
#define UART_CAP_HFIFO (1 << 14)
#define UART_CAP_RPM   (1 << 15)
#define UART_CAP_IRDA  (1 << 16)
#define UART_CAP_MINI  (1 << 17)

#define UART_BUG_QUOT  (1 << 0)
#define UART_BUG_TXEN  (1 << 1)
#define UART_BUG_NOMSR (1 << 2)
#define UART_BUG_THRE  (1 << 3)

#define UART_NR 48
#define SERIAL8250_SHARE_IRQS 1

static inline int serial_in(struct uart_8250_port *up, int offset)
{
	return (int)up->port.serial_in(&up->port, offset);
}

static inline void serial_out(struct uart_8250_port *up, int offset, int value)
{
	up->port.serial_out(&up->port, offset, value);
}

/* Port side (8250_port.cpp). */
void serial8250_init_port(struct uart_8250_port *up);
void serial8250_set_defaults(struct uart_8250_port *up);
int serial8250_handle_irq(struct uart_port *port, unsigned int iir);
int serial8250_default_handle_irq(struct uart_port *port);
void serial8250_console_write(struct uart_8250_port *up, const char *s, unsigned int count);
int serial8250_console_setup(struct uart_port *port, char *options, bool probe);
void serial8250_drain_tx_locked(struct uart_8250_port *up);
unsigned int serial8250_modem_status(struct uart_8250_port *up);
void serial8250_tx_chars(struct uart_8250_port *up);
unsigned char serial8250_rx_chars(struct uart_8250_port *up, unsigned char lsr);
extern const struct uart_ops serial8250_pops;
int serial8250_em485_init(struct uart_8250_port *p);
void serial8250_em485_destroy(struct uart_8250_port *p);

/* Core side (8250_core.cpp). */
struct uart_8250_port *serial8250_get_port(int line);
int serial8250_register_8250_port(struct uart_8250_port *up);
void serial8250_unregister_port(int line);
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);

void serial8250_do_set_termios(struct uart_port *port, struct ktermios *termios, struct ktermios *old);
void serial8250_do_set_divisor(struct uart_port *port, unsigned int baud, unsigned int quot,
			       unsigned int quot_frac);

/* DesignWare APB UARTs (8250_dwlib.cpp), for board drivers. */
struct uart_8250_dma;
struct dw8250_port_data {
	int line;                  /* Port properties */
	struct uart_8250_dma *dma; /* DMA operations, when the board has them */
	u8 dlf_size;               /* Hardware specific parameters */
};
void dw8250_setup_port(struct uart_port *p);

/* Fintek Super-I/O ports (8250_fintek.cpp). */
int fintek_8250_probe(struct uart_8250_port *uart);
/* The UART clock for a rate: the first candidate the rate divides exactly, with its clock code. */
bool fintek_8250_pick_clock(unsigned int baud, unsigned int *clock, u8 *code);
int fintek_8250_rs485_config(struct uart_port *port, struct serial_rs485 *rs485);

/* PNP driver (8250_pnp.cpp). */
int serial8250_pnp_init(void);
void serial8250_pnp_exit(void);
extern unsigned int nr_uarts;
int serial8250_set_nr_uarts(const char *val, unsigned int *nr, bool table_ready);
