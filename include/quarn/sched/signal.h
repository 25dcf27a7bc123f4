/* Signals: waking a task for signal delivery. */
#pragma once
#include <quarn/types.h>

struct task_struct;

void signal_wake_up_state(struct task_struct *t, unsigned int state);
