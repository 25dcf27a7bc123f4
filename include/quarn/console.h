/* Consoles: the drivers that print kernel log records, their registration and the console lock. */
#pragma once
#include <quarn/types.h>
#include <quarn/printk.h>

struct tty_driver;

/* Console flags. */
#define CONF_REPLAY   1   /* replay the stored log when registered */
#define CONF_TTYDEV   2   /* the preferred console (backs /dev/console); kept at the list head */
#define CONF_ENABLED  4   /* records are written to it */
#define CONF_BOOT     8   /* an early boot console, replaced by the first real one */
#define CONF_ANYCPU   16  /* usable while the printing CPU is not on line */
#define CONF_EXTENDED 64  /* receives the extended rendering */

/* One console driver; owned by the driver and valid while registered. */
struct console {
	char name[16];
	void (*write)(struct console *co, const char *text, unsigned int len);
	int (*read)(struct console *co, char *buf, unsigned int len);
	struct tty_driver *(*device)(struct console *co, int *index);
	void (*unblank)(void);
	int (*setup)(struct console *co, char *options);
	int (*match)(struct console *co, char *name, int idx, char *options);
	short flags;
	short index;
	int cflag;
	unsigned int ispeed;
	unsigned int ospeed;
	void *data;
	struct console *next;
};

/* Registered consoles, head first; guarded by the console lock. */
extern struct console *console_drivers;
#define for_each_console(con) for (con = console_drivers; con != nullptr; con = con->next)

extern int console_set_on_cmdline;
extern bool console_suspend_enabled;
extern int ignore_console_lock_warning;

enum con_flush_mode {
	CONSOLE_FLUSH_PENDING,
	CONSOLE_REPLAY_ALL,
};

enum { MSG_FORMAT_DEFAULT = 0, MSG_FORMAT_SYSLOG = 1 };

int add_preferred_console(const char *name, int idx, char *options);
void register_console(struct console *newcon);
int unregister_console(struct console *con);

void console_lock(void);
int console_trylock(void);
void console_unlock(void);
int is_console_locked(void);
void console_conditional_schedule(void);
void console_unblank(void);
void console_flush_on_panic(enum con_flush_mode mode);
struct tty_driver *console_device(int *index);
void console_stop(struct console *con);
void console_start(struct console *con);
void suspend_console(void);
void resume_console(void);

/* The early console used by early_printk, if one was registered. */
extern struct console *early_console;
void early_console_register(struct console *con, int keep);

void console_sysfs_notify(void);
