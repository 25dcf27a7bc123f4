/* Early consoles: the earlyprintk option, the UART set-up, the PCI UART and the VGA text screen. */
#include <quarn/ktest.h>
#include <quarn/console.h>
#include "../../arch/x86/kernel/early_printk.h"
#include "../../kernel/printk/internal.h"

static void earlycon_serial_options(struct ktest *t)
{
	static const struct {
		const char *text;
		unsigned long base, baud;
	} cases[] = {
		{ "ttyS1,115200", 0x2f8, 115200 },
		{ ",0x3e8,57600", 0x3e8, 57600 },  /* "serial,0x3e8,57600" */
		{ ",ttyS0,115200", 0x3f8, 115200 }, /* "serial,ttyS0,115200" */
		{ "7", 0x3f8, 9600 },               /* "ttyS7": no such legacy port */
		{ "1", 0x2f8, 9600 },
		{ "0,0x1c200", 0x3f8, 115200 },     /* any base for the rate */
		{ "0,0", 0x3f8, 9600 },
		{ "garbage", 0x3f8, 9600 },
		{ "1,fast", 0x2f8, 9600 },
	};
	for (const auto &c : cases) {
		unsigned long base = 0x1234, baud = 0;
		early_serial_parse(c.text, &base, &baud);
		if (!KEXPECT_EQ(t, base, c.base) || !KEXPECT_EQ(t, baud, c.baud))
			ktest_fail(t, __FILE__, __LINE__, "earlyprintk text \"%s\"", c.text);
	}
	/* Nothing after "serial": the port stays, the rate is the default. */
	unsigned long base = 0x3f8, baud = 0;
	early_serial_parse("", &base, &baud);
	KEXPECT_EQ(t, base, 0x3f8ul);
	KEXPECT_EQ(t, baud, 9600ul);
}

/* A UART made of plain memory, recording every register write. */
static u8 fake_regs[UART_NR_REGS];
static struct {
	int reg, value;
} fake_writes[16];
static int fake_nwrites;

static unsigned int fake_in(unsigned long base, int reg)
{
	return fake_regs[reg];
}

static void fake_out(unsigned long base, int reg, int value)
{
	if (fake_nwrites < (int)ARRAY_SIZE(fake_writes))
		fake_writes[fake_nwrites++] = { reg, value };
	fake_regs[reg] = (u8)value;
}

static void earlycon_uart_programming(struct ktest *t)
{
	struct early_uart uart = { 0, fake_in, fake_out };
	memset(fake_regs, 0, sizeof(fake_regs));
	fake_nwrites = 0;
	early_serial_hw_init(&uart, 115200 / 57600);

	static const struct {
		int reg, value;
	} want[] = {
		{ UART_LCR, 0x03 }, { UART_IER, 0 },    { UART_FCR, 0 },   { UART_MCR, 0x03 },
		{ UART_LCR, 0x83 }, { UART_DLL, 2 },    { UART_DLH, 0 },   { UART_LCR, 0x03 },
	};
	KASSERT_EQ(t, fake_nwrites, (int)ARRAY_SIZE(want));
	for (unsigned i = 0; i < ARRAY_SIZE(want); i++) {
		KEXPECT_EQ(t, fake_writes[i].reg, want[i].reg);
		KEXPECT_EQ(t, fake_writes[i].value, want[i].value);
	}

	/* A transmitter that never gets ready times out; the byte is sent anyway. */
	fake_regs[UART_LSR] = 0;
	KEXPECT_EQ(t, early_serial_putc(&uart, 'x'), -1);
	KEXPECT_EQ(t, fake_regs[UART_TXR], 'x');
	fake_regs[UART_LSR] = UART_LSR_THRE;
	KEXPECT_EQ(t, early_serial_putc(&uart, 'y'), 0);
	KEXPECT_EQ(t, fake_regs[UART_TXR], 'y');
}

/* --- PCI UART on a fabricated configuration space ----------------------------------------------- */

static u32 pci_cfg[64];           /* device 00:1f.3 */
static u32 mmio_window[UART_NR_REGS + 4];
static unsigned long mapped_size;
static resource_size_t mapped_phys;
static bool fail_map;

static u32 fake_read_config(u8 bus, u8 slot, u8 func, u8 offset)
{
	if (bus != 0 || slot != 0x1f || func != 3)
		return 0xffffffff;
	return pci_cfg[offset / 4];
}

static void fake_write_config(u8 bus, u8 slot, u8 func, u8 offset, u32 value)
{
	if (bus == 0 && slot == 0x1f && func == 3)
		pci_cfg[offset / 4] = value;
}

static void *fake_ioremap(resource_size_t phys, unsigned long size)
{
	mapped_phys = phys;
	mapped_size = size;
	return fail_map ? nullptr : (void *)mmio_window;
}

static const struct early_pci_access fake_pci = { fake_read_config, fake_write_config, fake_ioremap };

static void pci_device(u32 classcode, u32 bar0)
{
	memset(pci_cfg, 0, sizeof(pci_cfg));
	pci_cfg[0x08 / 4] = classcode;
	pci_cfg[0x10 / 4] = bar0;
	memset(mmio_window, 0xee, sizeof(mmio_window));
	mapped_size = 0;
	mapped_phys = 0;
	fail_map = false;
}

static void earlycon_pci_uart(struct ktest *t)
{
	const struct early_uart untouched = { 0x3f8, io_serial_in, io_serial_out };
	struct early_uart uart;
	char text[48];

	/* Memory BAR: every register, the line status at offset 20 included, is mapped. */
	pci_device(0x07000201, 0xfebf1004);
	uart = untouched;
	strcpy(text, "0:1f.3,115200");
	KASSERT_EQ(t, early_pci_serial_init(&uart, text, &fake_pci), 0);
	KEXPECT_EQ(t, mapped_phys, (resource_size_t)0xfebf1000);
	KEXPECT_GE(t, mapped_size, (unsigned long)(UART_LSR + 1) * 4);
	KEXPECT_TRUE(t, uart.serial_in == mem32_serial_in && uart.serial_out == mem32_serial_out);
	KEXPECT_EQ(t, uart.base, (unsigned long)mmio_window);
	KEXPECT_TRUE(t, pci_cfg[1] & 0x2);
	KEXPECT_EQ(t, mmio_window[UART_LCR], 0x03u);
	KEXPECT_EQ(t, mmio_window[UART_DLL], 1u);
	mmio_window[UART_LSR] = UART_LSR_THRE;
	KEXPECT_EQ(t, early_serial_putc(&uart, 'Q'), 0);
	KEXPECT_EQ(t, mmio_window[UART_TXR], (u32)'Q');

	/* nocfg: mapped and used, but the firmware's programming stays. */
	pci_device(0x07000200, 0xfebf1000);
	uart = untouched;
	strcpy(text, ",0:1f.3,nocfg");
	KASSERT_EQ(t, early_pci_serial_init(&uart, text, &fake_pci), 0);
	KEXPECT_EQ(t, uart.base, (unsigned long)mmio_window);
	KEXPECT_EQ(t, mmio_window[UART_LCR], 0xeeeeeeeeu);

	/* I/O BAR: port access at the BAR, I/O decoding switched on. */
	pci_device(0x07030200, 0x0000e001);
	uart = untouched;
	strcpy(text, "0:1f.3,nocfg");
	KASSERT_EQ(t, early_pci_serial_init(&uart, text, &fake_pci), 0);
	KEXPECT_EQ(t, uart.base, 0xe000ul);
	KEXPECT_TRUE(t, uart.serial_in == io_serial_in);
	KEXPECT_TRUE(t, pci_cfg[1] & 0x1);
	KEXPECT_EQ(t, mapped_size, 0ul);

	/* Refusals leave the UART as it was. */
	static const struct {
		u32 classcode, bar0;
		const char *text;
		bool map_fails;
		int err;
	} refused[] = {
		{ 0x02000000, 0xfebf1000, "0:1f.3", false, -ENODEV },  /* not a 16550 */
		{ 0x07000100, 0xfebf1000, "0:1f.3", false, -ENODEV },  /* other interface */
		{ 0x07000200, 0xfebf1000, "0-1f.3", false, -EINVAL },  /* bad separator */
		{ 0x07000200, 0xfebf1000, "0:1f", false, -EINVAL },
		{ 0x07000200, 0xfebf1000, "", false, -EINVAL },
		{ 0x07000200, 0xfebf1000, "0:1f.3", true, -ENOMEM },   /* no mapping */
	};
	for (const auto &r : refused) {
		pci_device(r.classcode, r.bar0);
		fail_map = r.map_fails;
		uart = untouched;
		strcpy(text, r.text);
		if (!KEXPECT_EQ(t, early_pci_serial_init(&uart, text, &fake_pci), r.err))
			ktest_fail(t, __FILE__, __LINE__, "pciserial text \"%s\"", r.text);
		KEXPECT_EQ(t, uart.base, untouched.base);
		KEXPECT_TRUE(t, uart.serial_in == io_serial_in);
	}

	/* force accepts any class. */
	pci_device(0x02000000, 0x0000e001);
	uart = untouched;
	strcpy(text, "force,0:1f.3,nocfg");
	KEXPECT_EQ(t, early_pci_serial_init(&uart, text, &fake_pci), 0);
	KEXPECT_EQ(t, uart.base, 0xe000ul);
}

/* --- the option itself, around the live boot console ------------------------------------------- */

static u64 count_records(u64 from, const char *needle)
{
	logbuf_guard guard;
	struct log_ring *r = &main_log.ring;
	u64 n = 0, s = r->log_first_seq;
	u32 idx = r->log_first_idx;
	size_t len = strlen(needle);
	for (; s < r->log_next_seq; s++, idx = r->log_next(idx)) {
		struct printk_log *msg = r->log_from_idx(idx);
		if (s >= from && msg->text_len >= len && !memcmp(log_text(msg), needle, len))
			n++;
	}
	return n;
}

static void earlycon_option(struct ktest *t)
{
	/* The test boot asks for "earlyprintk=serial,ttyS0,115200". */
	struct console *saved = early_console;
	KASSERT_TRUE(t, saved == &early_serial_console);
	KASSERT_EQ(t, (int)early_serial_console.index, 0);

	/* Once an early console exists, further values are ignored. */
	char second[] = "ttyS1,9600";
	KEXPECT_EQ(t, setup_early_printk(second), 0);
	KEXPECT_EQ(t, early_console, saved);

	early_console = nullptr;
	static const struct {
		const char *text;
		u64 errors;
	} cases[] = {
		{ "garbage", 0 },
		{ "vga", 0 },                            /* no VGA text screen under PVH */
		{ "serial,ttyS0,115200,keep", 1 },       /* one port, named once */
		{ "serial,ttyS0,115200,ttyS0,115200", 2 },
	};
	u64 seq;
	for (const auto &c : cases) {
		char text[64];
		strcpy(text, c.text);
		{
			logbuf_guard guard;
			seq = main_log.ring.log_next_seq;
		}
		KEXPECT_EQ(t, setup_early_printk(text), 0);
		/* The serial console is registered already: a second registration is refused. */
		if (!KEXPECT_EQ(t, count_records(seq, "ERROR: earlyprintk= earlyser already used"), c.errors))
			ktest_fail(t, __FILE__, __LINE__, "earlyprintk=%s", c.text);
		KEXPECT_TRUE(t, early_console == nullptr);
	}
	early_console = saved;
	KEXPECT_TRUE(t, saved->flags & CONF_BOOT);
}

static void earlycon_register_keep(struct ktest *t)
{
	struct console *saved = early_console;
	struct console dummy = {};
	strcpy(dummy.name, "ktearly");
	dummy.index = -1;
	dummy.flags = CONF_REPLAY;

	/* Not named by any console= entry, it is not enabled; the flags show the keep choice. */
	add_preferred_console("ttyS", 0, nullptr);
	early_console_register(&dummy, 1);
	KEXPECT_EQ(t, early_console, &dummy);
	KEXPECT_FALSE(t, dummy.flags & CONF_BOOT);
	early_console = nullptr;
	early_console_register(&dummy, 0);
	KEXPECT_TRUE(t, dummy.flags & CONF_BOOT);
	KEXPECT_FALSE(t, dummy.flags & CONF_ENABLED);
	early_console = saved;
}

/* --- VGA text screen -------------------------------------------------------------------------- */

#define GUARD 16
static u16 vga_mem[2000 + GUARD];

static struct boot_screen_info screen(u8 cols, u8 lines, u8 y)
{
	struct boot_screen_info si = {};
	si.orig_video_isVGA = 1;
	si.orig_video_cols = cols;
	si.orig_video_lines = lines;
	si.orig_y = y;
	return si;
}

static void earlycon_vga_geometry(struct ktest *t)
{
	static const struct {
		u8 cols, lines;
		unsigned int cells;
		bool ok;
	} cases[] = {
		{ 80, 25, 2000, true },
		{ 80, 0, 2000, false },      /* zero rows */
		{ 0, 25, 2000, false },
		{ 80, 25, 1999, false },     /* more cells than the window */
		{ 255, 255, VGA_TEXT_CELLS, false },
		{ 132, 60, VGA_TEXT_CELLS, true },
	};
	for (const auto &c : cases) {
		struct early_vga vga = {};
		struct boot_screen_info si = screen(c.cols, c.lines, 0);
		if (!KEXPECT_EQ(t, early_vga_setup(&vga, &si, vga_mem, c.cells), c.ok))
			ktest_fail(t, __FILE__, __LINE__, "%ux%u in %u cells", c.cols, c.lines, c.cells);
		if (!c.ok)
			KEXPECT_TRUE(t, vga.window == nullptr);
	}
}

static bool row_starts(const struct early_vga *vga, int row, const char *text)
{
	for (int i = 0; text[i]; i++)
		if (vga->window[row * vga->max_xpos + i] != (u16)(0x0700 | (u8)text[i]))
			return false;
	return vga->window[row * vga->max_xpos + (int)strlen(text)] == 0x0720;
}

static void earlycon_vga_scrolls(struct ktest *t)
{
	for (auto &cell : vga_mem)
		cell = 0xdead;
	struct early_vga vga = {};
	/* The cursor row lies below the screen: the first character scrolls into the last row. */
	struct boot_screen_info si = screen(80, 25, 200);
	KASSERT_TRUE(t, early_vga_setup(&vga, &si, vga_mem, 2000));
	for (int i = 0; i < 2000; i++)
		vga_mem[i] = 0x0720;

	char line[16];
	for (int i = 0; i < 26; i++) {
		int n = snprintf(line, sizeof(line), "L%02d\n", i);
		early_vga_putchars(&vga, line, (unsigned)n);
	}
	/* 26 lines on a 25-row screen: L01 at the top, L25 at the bottom. */
	for (int row = 0; row < 25; row++) {
		snprintf(line, sizeof(line), "L%02d", row + 1);
		if (!KEXPECT_TRUE(t, row_starts(&vga, row, line)))
			ktest_fail(t, __FILE__, __LINE__, "row %d", row);
	}
	/* Backspace, carriage return and wrapping at the right edge. */
	early_vga_putchars(&vga, "ab\bc\rX", 16);
	KEXPECT_TRUE(t, row_starts(&vga, 24, "Xc"));
	static char wide[82];
	memset(wide, 'w', 81);
	early_vga_putchars(&vga, "\n", 1);
	early_vga_putchars(&vga, wide, 81);
	KEXPECT_EQ(t, vga.current_ypos, 24);
	KEXPECT_EQ(t, vga.current_xpos, 1);
	for (int i = 2000; i < 2000 + GUARD; i++)
		KEXPECT_EQ(t, vga_mem[i], 0xdead);
}

KTEST_SUITE(printk_earlycon,
	    KTEST_CASE(earlycon_serial_options),
	    KTEST_CASE(earlycon_uart_programming),
	    KTEST_CASE(earlycon_pci_uart),
	    KTEST_CASE(earlycon_option),
	    KTEST_CASE(earlycon_register_keep),
	    KTEST_CASE(earlycon_vga_geometry),
	    KTEST_CASE(earlycon_vga_scrolls));
