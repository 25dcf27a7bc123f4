/* The flow-handler and action-handler function types, shared by the interrupt headers. */
#pragma once
#include <quarn/irqreturn.h>

struct irq_desc;
struct irq_data;

typedef void (*irq_flow_handler_t)(struct irq_desc *desc);
typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);
typedef void (*irq_preflow_handler_t)(struct irq_data *data);
