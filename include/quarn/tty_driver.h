/* Terminal drivers: the driver record, its operations table and registration. */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/kref.h>
#include <quarn/err.h>
#include <quarn/kdev_t.h>
#include <uapi/quarn/termios.h>

struct tty_struct;
struct tty_driver;
struct tty_port;
struct file;
struct cdev;
struct module;
struct device;
struct seq_file;
struct attribute_group;
struct proc_dir_entry;
struct ktermios;
struct serial_icounter_struct;
struct serial_struct;
struct termiox;

struct tty_operations {
	struct tty_struct *(*lookup)(struct tty_driver *driver, struct file *file, int idx);
	int (*install)(struct tty_driver *driver, struct tty_struct *tty);
	void (*remove)(struct tty_driver *driver, struct tty_struct *tty);
	int (*open)(struct tty_struct *tty, struct file *filp);
	void (*close)(struct tty_struct *tty, struct file *filp);
	void (*shutdown)(struct tty_struct *tty);
	void (*cleanup)(struct tty_struct *tty);
	int (*write)(struct tty_struct *tty, const unsigned char *buf, int count);
	int (*put_char)(struct tty_struct *tty, unsigned char ch);
	void (*flush_chars)(struct tty_struct *tty);
	int (*write_room)(struct tty_struct *tty);
	int (*chars_in_buffer)(struct tty_struct *tty);
	int (*ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	void (*set_termios)(struct tty_struct *tty, struct ktermios *old);
	void (*throttle)(struct tty_struct *tty);
	void (*unthrottle)(struct tty_struct *tty);
	void (*stop)(struct tty_struct *tty);
	void (*start)(struct tty_struct *tty);
	void (*hangup)(struct tty_struct *tty);
	int (*break_ctl)(struct tty_struct *tty, int state);
	void (*flush_buffer)(struct tty_struct *tty);
	void (*set_ldisc)(struct tty_struct *tty);
	void (*wait_until_sent)(struct tty_struct *tty, int timeout);
	void (*send_xchar)(struct tty_struct *tty, char ch);
	int (*tiocmget)(struct tty_struct *tty);
	int (*tiocmset)(struct tty_struct *tty, unsigned int set, unsigned int clear);
	int (*resize)(struct tty_struct *tty, struct winsize *ws);
	int (*set_termiox)(struct tty_struct *tty, struct termiox *tnew);
	int (*get_icount)(struct tty_struct *tty, struct serial_icounter_struct *icount);
	int (*get_serial)(struct tty_struct *tty, struct serial_struct *p);
	int (*set_serial)(struct tty_struct *tty, struct serial_struct *p);
	void (*show_fdinfo)(struct tty_struct *tty, struct seq_file *m);
	int (*poll_init)(struct tty_driver *driver, int line, char *options);
	int (*poll_get_char)(struct tty_driver *driver, int line);
	void (*poll_put_char)(struct tty_driver *driver, int line, char ch);
	int (*proc_show)(struct seq_file *m, void *v);
};

/* Kernel-side settings: the user record plus the two speeds. */
struct ktermios {
	tcflag_t c_iflag;
	tcflag_t c_oflag;
	tcflag_t c_cflag;
	tcflag_t c_lflag;
	cc_t c_line;
	cc_t c_cc[NCCS];
	speed_t c_ispeed;
	speed_t c_ospeed;
};

#define TTY_DRIVER_MAGIC 0x5402

struct tty_driver {
	int magic;
	struct kref kref;
	struct cdev **cdevs;
	struct module *owner;
	const char *driver_name;
	const char *name;
	int name_base;
	int major;
	int minor_start;
	unsigned int num;
	short type;
	short subtype;
	struct ktermios init_termios;
	unsigned long flags;
	struct proc_dir_entry *proc_entry;
	struct tty_driver *other;
	struct tty_struct **ttys;   /* guarded by tty_mutex */
	struct tty_port **ports;
	struct ktermios **termios;  /* guarded by tty_mutex */
	void *driver_state;
	const struct tty_operations *ops;
	struct list_head tty_drivers; /* guarded by tty_mutex */
};

extern struct list_head tty_drivers;

/* Driver flags. */
#define TTY_DRIVER_INSTALLED       0x0001
#define TTY_DRIVER_RESET_TERMIOS   0x0002
#define TTY_DRIVER_REAL_RAW        0x0004
#define TTY_DRIVER_DYNAMIC_DEV     0x0008
#define TTY_DRIVER_DEVPTS_MEM      0x0010
#define TTY_DRIVER_HARDWARE_BREAK  0x0020
#define TTY_DRIVER_DYNAMIC_ALLOC   0x0040
#define TTY_DRIVER_UNNUMBERED_NODE 0x0080

/* Types and subtypes. */
#define TTY_DRIVER_TYPE_SYSTEM  0x0001
#define TTY_DRIVER_TYPE_CONSOLE 0x0002
#define TTY_DRIVER_TYPE_SERIAL  0x0003
#define TTY_DRIVER_TYPE_PTY     0x0004
#define TTY_DRIVER_TYPE_SCC     0x0005
#define TTY_DRIVER_TYPE_SYSCONS 0x0006
#define SYSTEM_TYPE_TTY         0x0001
#define SYSTEM_TYPE_CONSOLE     0x0002
#define SYSTEM_TYPE_SYSCONS     0x0003
#define SYSTEM_TYPE_SYSPTMX     0x0004
#define PTY_TYPE_MASTER         0x0001
#define PTY_TYPE_SLAVE          0x0002
#define SERIAL_TYPE_NORMAL      0x0001

struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags);
#define tty_alloc_driver(lines, flags) __tty_alloc_driver(lines, nullptr, flags)
static inline struct tty_driver *alloc_tty_driver(unsigned int lines)
{
	struct tty_driver *d = tty_alloc_driver(lines, 0);
	return IS_ERR(d) ? nullptr : d;
}
void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op);
[[nodiscard]] int tty_register_driver(struct tty_driver *driver);
int tty_unregister_driver(struct tty_driver *driver);
static inline struct tty_driver *tty_driver_kref_get(struct tty_driver *d)
{
	kref_get(&d->kref);
	return d;
}
void tty_driver_kref_put(struct tty_driver *driver);
static inline void put_tty_driver(struct tty_driver *d)
{
	tty_driver_kref_put(d);
}
struct device *tty_register_device(struct tty_driver *driver, unsigned int index, struct device *dev);
struct device *tty_register_device_attr(struct tty_driver *driver, unsigned int index,
					struct device *device, void *drvdata,
					const struct attribute_group **attr_grp);
void tty_unregister_device(struct tty_driver *driver, unsigned int index);
int tty_dev_name_to_number(const char *name, dev_t *number);
struct tty_driver *tty_find_polling_driver(char *name, int *line);
