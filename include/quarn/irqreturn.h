/* Return codes of interrupt handlers. */
#pragma once

enum irqreturn {
	IRQ_NONE = 0,        /* not this device's interrupt */
	IRQ_HANDLED = 1,     /* handled */
	IRQ_WAKE_THREAD = 2, /* handled in part: wake the action's thread */
};
typedef enum irqreturn irqreturn_t;

#define IRQ_RETVAL(x) ((x) ? IRQ_HANDLED : IRQ_NONE)
