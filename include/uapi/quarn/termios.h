/* Terminal interface seen by user space: window size, the old termio record, modem lines, disciplines. */
#pragma once
#include <quarn/termbits.h>
#include <quarn/ioctls.h>

struct winsize {
	unsigned short ws_row;
	unsigned short ws_col;
	unsigned short ws_xpixel;
	unsigned short ws_ypixel;
};

#define NCC 8
struct termio {
	unsigned short c_iflag;
	unsigned short c_oflag;
	unsigned short c_cflag;
	unsigned short c_lflag;
	unsigned char c_line;
	unsigned char c_cc[NCC];
};

/* Modem lines (TIOCMGET and friends). */
#define TIOCM_LE   0x001
#define TIOCM_DTR  0x002
#define TIOCM_RTS  0x004
#define TIOCM_ST   0x008
#define TIOCM_SR   0x010
#define TIOCM_CTS  0x020
#define TIOCM_CAR  0x040
#define TIOCM_RNG  0x080
#define TIOCM_DSR  0x100
#define TIOCM_CD   TIOCM_CAR
#define TIOCM_RI   TIOCM_RNG
#define TIOCM_OUT1 0x2000
#define TIOCM_OUT2 0x4000
#define TIOCM_LOOP 0x8000

/* Line-discipline numbers. */
#define N_TTY        0
#define N_SLIP       1
#define N_MOUSE      2
#define N_PPP        3
#define N_NULL       27
#define NR_LDISCS    30

/* Serial port description (TIOCGSERIAL / TIOCSSERIAL). */
struct serial_struct {
	int type;
	int line;
	unsigned int port;
	int irq;
	int flags;
	int xmit_fifo_size;
	int custom_divisor;
	int baud_base;
	unsigned short close_delay;
	char io_type;
	char reserved_char[1];
	int hub6;
	unsigned short closing_wait;
	unsigned short closing_wait2;
	unsigned char *iomem_base;
	unsigned short iomem_reg_shift;
	unsigned int port_high;
	unsigned long iomap_base;
};

/* serial_struct flags a user may change. */
#define ASYNC_SAK 0x0004 /* a break on the line is the secure attention key */

/* RS-485 direction control of a serial line (TIOCGRS485 / TIOCSRS485), 32 bytes. */
struct serial_rs485 {
	unsigned int flags;
	unsigned int delay_rts_before_send;
	unsigned int delay_rts_after_send;
	unsigned int padding[5];
};
#define SER_RS485_ENABLED        0x01
#define SER_RS485_RTS_ON_SEND    0x02
#define SER_RS485_RTS_AFTER_SEND 0x04
#define SER_RS485_RX_DURING_TX   0x10

/* Interrupt counters of a serial line (TIOCGICOUNT). */
struct serial_icounter_struct {
	int cts, dsr, rng, dcd;
	int rx, tx;
	int frame, overrun, parity, brk;
	int buf_overrun;
	int reserved[9];
};
