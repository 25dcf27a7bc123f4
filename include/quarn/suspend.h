/* System sleep: power-management notifiers and wake-up events. */
#pragma once
#include <quarn/types.h>

struct notifier_block;

/* Events of the system-sleep notifier chain. */
#define PM_HIBERNATION_PREPARE 0x0001
#define PM_POST_HIBERNATION    0x0002
#define PM_SUSPEND_PREPARE     0x0003
#define PM_POST_SUSPEND        0x0004
#define PM_RESTORE_PREPARE     0x0005
#define PM_POST_RESTORE        0x0006

int register_pm_notifier(struct notifier_block *nb);
void pm_system_irq_wakeup(unsigned int irq_number);
bool pm_wakeup_pending(void);
void pm_wakeup_clear(bool reset);
