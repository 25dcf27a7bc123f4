/* System sleep: power-management notifiers and wake-up events. */
#pragma once
#include <quarn/types.h>

struct notifier_block;

int register_pm_notifier(struct notifier_block *nb);
void pm_system_irq_wakeup(unsigned int irq_number);
bool pm_wakeup_pending(void);
void pm_wakeup_clear(bool reset);
