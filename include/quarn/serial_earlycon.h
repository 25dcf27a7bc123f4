/* Early consoles named by the "earlycon" boot option, before the terminal layer exists. */
#pragma once
#include <quarn/types.h>
#include <quarn/console.h>
#include <quarn/serial_core.h>

struct earlycon_device {
	struct console *con;
	struct uart_port port;
	char options[16]; /* e.g., 115200n8 */
	unsigned int baud;
};

struct earlycon_id {
	char name[15 + 1];
	char compatible[128];
	int (*setup)(struct earlycon_device *device, const char *options);
};

extern bool earlycon_acpi_spcr_enable;

int setup_earlycon(char *buf);
/* The early console's device record, for its tests. */
struct earlycon_device *earlycon_device_get(void);

/* The 8250 back end. */
int early_serial8250_setup(struct earlycon_device *device, const char *options);
int early_au_setup(struct earlycon_device *device, const char *options);
void early_serial8250_write(struct console *console, const char *s, unsigned int count);
unsigned int serial8250_early_in(struct uart_port *port, int offset);
void serial8250_early_out(struct uart_port *port, int offset, int value);
