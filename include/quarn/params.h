/* Start-up option handling: the callbacks that parse_args hands unknown options to. */
#pragma once
#include <quarn/moduleparam.h>
#include <quarn/list.h>

#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32

extern const char *argv_init[];
extern const char *envp_init[];
extern const char *ramdisk_execute_command;
extern const char *execute_command;
extern const char *panic_later, *panic_param;
extern bool initcall_debug;
extern bool rodata_enabled;
extern int reset_devices;

/* One name given with "initcall_blacklist="; allocated from boot memory, never freed. */
struct blacklist_entry {
	struct list_head next;
	char *buf;
};
extern struct list_head blacklisted_initcalls;

int unknown_bootoption(char *param, char *val, const char *unused, void *arg);
int set_init_arg(char *param, char *val, const char *unused, void *arg);
int repair_env_string(char *param, char *val, const char *unused, void *arg);
int do_early_param(char *param, char *val, const char *unused, void *arg);

bool initcall_blacklisted(int (*fn)(void));
void initcall_debug_enable(void);
void initcall_debug_start(int (*fn)(void));
void initcall_debug_finish(int (*fn)(void), int ret);

#define __init_or_module
