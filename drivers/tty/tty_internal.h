/* Terminal core internals shared by the files of drivers/tty. */
#pragma once
#include <quarn/tty.h>

struct file_operations;

extern const struct file_operations hung_up_tty_fops;
extern const struct file_operations console_fops;

void tty_ldisc_null_init(void);
bool tty_file_is_console_redirect(struct file *file);
bool tty_file_is_tty_read(struct file *file);
void tty_proc_register_driver(struct tty_driver *driver);
void tty_proc_unregister_driver(struct tty_driver *driver);
struct tty_struct *tty_lookup_from_file(struct file *file);
int tty_send_break(struct tty_struct *tty, unsigned int duration);
void tty_default_fops(struct file_operations *fops);
int tty_sysctl_init(void);
void __proc_set_tty(struct tty_struct *tty);
/* The pseudo-terminal set-up's /dev/ptmx class device. */
void tty_create_ptmx_device(void);
