/* printk: a bootstrap front end that formats each message and writes it to COM1. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <asm/io.h>

int console_printk[4] = { CONSOLE_LOGLEVEL_DEFAULT, MESSAGE_LOGLEVEL_DEFAULT, CONSOLE_LOGLEVEL_MIN,
			  CONSOLE_LOGLEVEL_DEFAULT };

static void com1_putc(char c)
{
	while (!(inb(0x3f8 + 5) & 0x20))
		;
	outb((u8)c, 0x3f8);
}

extern "C" int vprintk(const char *fmt, va_list args)
{
	char buf[1024];
	int n = vsnprintf(buf, sizeof(buf), fmt, args);
	const char *p = buf;
	while (p[0] == KERN_SOH_ASCII && p[1])
		p += 2;
	for (; *p; p++) {
		if (*p == '\n')
			com1_putc('\r');
		com1_putc(*p);
	}
	return n;
}

extern "C" int printk(const char *fmt, ...)
{
	va_list a;
	va_start(a, fmt);
	int r = vprintk(fmt, a);
	va_end(a);
	return r;
}

void setup_log_buf(int early)
{
}

void console_init(void)
{
}
