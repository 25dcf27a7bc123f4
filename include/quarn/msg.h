/* System V message queues. */
#pragma once
#include <quarn/types.h>
#include <uapi/quarn/msg.h>

void msg_init(void);
