/*
 * Early consoles' internals, shared with their tests: the UART and VGA state they drive and the
 * parsers of the earlyprintk option's pieces.
 */
#pragma once
#include <quarn/types.h>

struct console;

/* 16550 registers. */
enum early_uart_reg {
	UART_TXR = 0, /* transmit holding; divisor low with DLAB */
	UART_IER = 1, /* interrupt enable; divisor high with DLAB */
	UART_FCR = 2,
	UART_LCR = 3,
	UART_MCR = 4,
	UART_LSR = 5,
	UART_DLL = 0,
	UART_DLH = 1,
};
#define UART_LCR_DLAB   0x80
#define UART_LSR_THRE   0x20
/* Registers 0-7; a memory-mapped UART spaces them 4 bytes apart. */
#define UART_NR_REGS    8

/* How one UART is reached: port I/O, or 32-bit words in a mapped window. */
struct early_uart {
	unsigned long base;
	unsigned int (*serial_in)(unsigned long base, int reg);
	void (*serial_out)(unsigned long base, int reg, int value);
};

unsigned int io_serial_in(unsigned long base, int reg);
void io_serial_out(unsigned long base, int reg, int value);
unsigned int mem32_serial_in(unsigned long base, int reg);
void mem32_serial_out(unsigned long base, int reg, int value);

/* The legacy port and rate named by "0x3e8,57600", "ttyS1,115200", ",ttyS0" ... */
void early_serial_parse(const char *s, unsigned long *base, unsigned long *baud);
void early_serial_hw_init(struct early_uart *uart, unsigned int divisor);
int early_serial_putc(struct early_uart *uart, unsigned char ch);

/* Early PCI configuration access and mapping, as the PCI UART set-up needs them. */
struct early_pci_access {
	u32 (*read_config)(u8 bus, u8 slot, u8 func, u8 offset);
	void (*write_config)(u8 bus, u8 slot, u8 func, u8 offset, u32 value);
	void *(*ioremap)(resource_size_t phys, unsigned long size);
};

/*
 * Set up uart from the text after "pciserial". Returns 0 when the UART was found and is
 * reachable (programmed unless "nocfg"), else a negative errno with uart unchanged.
 */
int early_pci_serial_init(struct early_uart *uart, char *s, const struct early_pci_access *pci);

/* The boot protocol's text-screen description (the first bytes of its 64-byte record). */
struct boot_screen_info {
	u8 orig_x;
	u8 orig_y;
	u16 ext_mem_k;
	u16 orig_video_page;
	u8 orig_video_mode;
	u8 orig_video_cols;
	u8 flags;
	u8 unused2;
	u16 orig_video_ega_bx;
	u16 unused3;
	u8 orig_video_lines;
	u8 orig_video_isVGA;
	u16 orig_video_points;
	u8 rest[0x40 - 18];
} __packed;
static_assert(sizeof(struct boot_screen_info) == 0x40, "screen_info is 64 bytes");
static_assert(__builtin_offsetof(struct boot_screen_info, orig_video_cols) == 7, "orig_video_cols");
static_assert(__builtin_offsetof(struct boot_screen_info, orig_video_lines) == 14, "orig_video_lines");
static_assert(__builtin_offsetof(struct boot_screen_info, orig_video_isVGA) == 15, "orig_video_isVGA");

#define VGA_TEXT_BASE  0xb8000UL
#define VGA_TEXT_CELLS (0x8000 / 2)  /* the 32 KiB text window */

/* A text screen of max_xpos x max_ypos cells in a window of window_cells cells. */
struct early_vga {
	volatile u16 *window;
	unsigned int window_cells;
	int max_xpos, max_ypos;
	int current_xpos, current_ypos;
};

/* Take the geometry from si; false (and vga unchanged) when it does not fit the window. */
bool early_vga_setup(struct early_vga *vga, const struct boot_screen_info *si, volatile u16 *window,
		     unsigned int window_cells);
void early_vga_putchars(struct early_vga *vga, const char *str, unsigned int n);

int setup_early_printk(char *buf);
extern struct console early_serial_console;
