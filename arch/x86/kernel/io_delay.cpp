/*
 * The delay between slow I/O-port accesses: which method, chosen by the "io_delay=" option or
 * by a board table, and the delay itself.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/delay.h>
#include <quarn/string.h>
#include <asm/io.h>
#include <asm/setup.h>

int io_delay_type = IO_DELAY_TYPE_0XED;
int io_delay_override;

extern "C" void native_io_delay(void)
{
	switch (io_delay_type) {
	default:
	case IO_DELAY_TYPE_0X80:
		__asm__ __volatile__("outb %al, $0x80");
		break;
	case IO_DELAY_TYPE_0XED:
		__asm__ __volatile__("outb %al, $0xed");
		break;
	case IO_DELAY_TYPE_UDELAY:
		/* 2 microseconds is the delay that the slowest legacy devices need. */
		udelay(2);
		break;
	case IO_DELAY_TYPE_NONE:
		break;
	}
}

/* Boards whose firmware hangs on port 0x80 writes: they get the 0xed port. */
struct io_delay_board {
	const char *ident;
	const char *board_vendor;  /* substring of the DMI board vendor */
	const char *board_name;    /* substring of the DMI board name */
};

static const struct io_delay_board io_delay_0xed_port_dmi_table[] __initconst = {
	{ "Compaq Presario V6000", "Quanta", "30B7" },
	{ "HP Pavilion dv9000z", "Quanta", "30B9" },
	{ "HP Pavilion dv6000", "Quanta", "30B8" },
	{ "HP Pavilion tx1000", "Quanta", "30BF" },
	{ "Presario F700", "Quanta", "30D3" },
};

/* Matching needs the DMI scan of the firmware tables, which is not built: no board matches. */
static bool __init io_delay_board_matches(const struct io_delay_board *row)
{
	return false;
}

static int __init dmi_io_delay_0xed_port(const struct io_delay_board *row)
{
	if (io_delay_type == IO_DELAY_TYPE_0X80) {
		pr_notice("%s: using 0xed I/O delay port\n", row->ident);
		io_delay_type = IO_DELAY_TYPE_0XED;
	}
	return 0;
}

void __init io_delay_init(void)
{
	if (io_delay_override)
		return;
	for (const auto &row : io_delay_0xed_port_dmi_table)
		if (io_delay_board_matches(&row))
			dmi_io_delay_0xed_port(&row);
}

int __init io_delay_param(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "0x80"))
		io_delay_type = IO_DELAY_TYPE_0X80;
	else if (!strcmp(s, "0xed"))
		io_delay_type = IO_DELAY_TYPE_0XED;
	else if (!strcmp(s, "udelay"))
		io_delay_type = IO_DELAY_TYPE_UDELAY;
	else if (!strcmp(s, "none"))
		io_delay_type = IO_DELAY_TYPE_NONE;
	else
		return -EINVAL;
	io_delay_override = 1;
	return 0;
}
early_param("io_delay", io_delay_param);
