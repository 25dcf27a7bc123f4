/* The magic system-request key: key operations, the enable mask and the handlers. */
#pragma once
#include <quarn/types.h>

#define SYSRQ_DEFAULT_ENABLE 1

/* Enable-mask bits. */
#define SYSRQ_ENABLE_LOG      0x0002
#define SYSRQ_ENABLE_KEYBOARD 0x0004
#define SYSRQ_ENABLE_DUMP     0x0008
#define SYSRQ_ENABLE_SYNC     0x0010
#define SYSRQ_ENABLE_REMOUNT  0x0020
#define SYSRQ_ENABLE_SIGNAL   0x0040
#define SYSRQ_ENABLE_BOOT     0x0080
#define SYSRQ_ENABLE_RTNICE   0x0100

struct sysrq_key_op {
	void (*const handler)(int key);
	const char *const help_msg;
	const char *const action_msg;
	const int enable_mask;
};

void handle_sysrq(int key);
void __handle_sysrq(int key, bool check_mask);
int register_sysrq_key(int key, const struct sysrq_key_op *op);
int unregister_sysrq_key(int key, const struct sysrq_key_op *op);
int sysrq_toggle_support(int enable_mask);
int sysrq_mask(void);
extern int __sysrq_enabled;
