/* Terminals: the terminal object, its flags and the core's entry points. */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/kref.h>
#include <quarn/mutex.h>
#include <quarn/rwsem.h>
#include <quarn/spinlock.h>
#include <quarn/wait.h>
#include <quarn/workqueue.h>
#include <quarn/bitops.h>
#include <quarn/tty_driver.h>
#include <quarn/tty_ldisc.h>
#include <quarn/tty_port.h>
#include <quarn/printk.h>
#include <quarn/ratelimit.h>
#include <uapi/quarn/termios.h>

struct pid;
struct fasync_struct;
struct file;
struct inode;
struct task_struct;
struct signal_struct;
struct device;

#define TTY_MAGIC 0x5401

/* Lock order: tty_mutex -> tty lock (legacy_mutex; master before slave) -> ldisc_sem ->
 * termios_rwsem -> ctrl_lock / flow_lock / files_lock (leaf spin locks). */
extern struct mutex tty_mutex;

struct tty_struct {
	int magic;
	struct kref kref;
	struct device *dev;
	struct tty_driver *driver;
	const struct tty_operations *ops;
	int index;

	struct rw_semaphore ldisc_sem; /* readers use the discipline, a writer changes it */
	struct tty_ldisc *ldisc;       /* guarded by ldisc_sem */

	struct mutex atomic_write_lock; /* one writer at a time */
	struct mutex legacy_mutex;      /* the terminal lock */
	struct mutex throttle_mutex;
	struct rw_semaphore termios_rwsem;
	struct mutex winsize_mutex;
	spinlock_t ctrl_lock; /* guards pgrp, session, packet and ctrl_status */
	spinlock_t flow_lock; /* guards stopped and flow_stopped */
	struct ktermios termios, termios_locked;
	char name[64];
	struct pid *pgrp;    /* ctrl_lock */
	struct pid *session; /* ctrl_lock */
	unsigned long flags;
	int count; /* open files, changed under the terminal lock */
	struct winsize winsize; /* winsize_mutex */
	unsigned long stopped : 1, flow_stopped : 1, unused : 62;
	int hw_stopped;
	unsigned long ctrl_status : 8, packet : 1, unused_ctrl : 55;
	unsigned int receive_room;
	int flow_change;

	struct tty_struct *link; /* the other side of a pseudo-terminal pair */
	struct fasync_struct *fasync;
	wait_queue_head_t write_wait;
	wait_queue_head_t read_wait;
	struct work_struct hangup_work;
	void *disc_data;
	void *driver_data;
	spinlock_t files_lock; /* guards tty_files */
	struct list_head tty_files;

	int closing;
	unsigned char *write_buf;
	int write_cnt;
	struct work_struct SAK_work;
	struct tty_port *port;
};

/* Per open file of a terminal. */
struct tty_file_private {
	struct tty_struct *tty;
	struct file *file;
	struct list_head list;
};

/* tty->flags bits. */
#define TTY_THROTTLED         0
#define TTY_IO_ERROR          1
#define TTY_OTHER_CLOSED      2
#define TTY_EXCLUSIVE         3
#define TTY_DO_WRITE_WAKEUP   5
#define TTY_LDISC_OPEN        11
#define TTY_PTY_LOCK          16
#define TTY_NO_WRITE_SPLIT    17
#define TTY_HUPPED            18
#define TTY_HUPPING           19
#define TTY_LDISC_CHANGING    20
#define TTY_LDISC_HALTED      22

#define TTY_WRITE_FLUSH(tty) tty_write_flush((tty))

/* Values of termios fields by name. */
#define I_IGNBRK(t) ((t)->termios.c_iflag & IGNBRK)
#define I_BRKINT(t) ((t)->termios.c_iflag & BRKINT)
#define I_IGNPAR(t) ((t)->termios.c_iflag & IGNPAR)
#define I_PARMRK(t) ((t)->termios.c_iflag & PARMRK)
#define I_INPCK(t)  ((t)->termios.c_iflag & INPCK)
#define I_ISTRIP(t) ((t)->termios.c_iflag & ISTRIP)
#define I_INLCR(t)  ((t)->termios.c_iflag & INLCR)
#define I_IGNCR(t)  ((t)->termios.c_iflag & IGNCR)
#define I_ICRNL(t)  ((t)->termios.c_iflag & ICRNL)
#define I_IUCLC(t)  ((t)->termios.c_iflag & IUCLC)
#define I_IXON(t)   ((t)->termios.c_iflag & IXON)
#define I_IXANY(t)  ((t)->termios.c_iflag & IXANY)
#define I_IXOFF(t)  ((t)->termios.c_iflag & IXOFF)
#define I_IMAXBEL(t) ((t)->termios.c_iflag & IMAXBEL)
#define I_IUTF8(t)  ((t)->termios.c_iflag & IUTF8)
#define O_OPOST(t)  ((t)->termios.c_oflag & OPOST)
#define O_OLCUC(t)  ((t)->termios.c_oflag & OLCUC)
#define O_ONLCR(t)  ((t)->termios.c_oflag & ONLCR)
#define O_OCRNL(t)  ((t)->termios.c_oflag & OCRNL)
#define O_ONOCR(t)  ((t)->termios.c_oflag & ONOCR)
#define O_ONLRET(t) ((t)->termios.c_oflag & ONLRET)
#define O_TABDLY(t) ((t)->termios.c_oflag & TABDLY)
#define C_BAUD(t)   ((t)->termios.c_cflag & CBAUD)
#define C_CSIZE(t)  ((t)->termios.c_cflag & CSIZE)
#define C_CSTOPB(t) ((t)->termios.c_cflag & CSTOPB)
#define C_CREAD(t)  ((t)->termios.c_cflag & CREAD)
#define C_PARENB(t) ((t)->termios.c_cflag & PARENB)
#define C_HUPCL(t)  ((t)->termios.c_cflag & HUPCL)
#define C_CLOCAL(t) ((t)->termios.c_cflag & CLOCAL)
#define C_CRTSCTS(t) ((t)->termios.c_cflag & CRTSCTS)
#define L_ISIG(t)   ((t)->termios.c_lflag & ISIG)
#define L_ICANON(t) ((t)->termios.c_lflag & ICANON)
#define L_ECHO(t)   ((t)->termios.c_lflag & ECHO)
#define L_ECHOE(t)  ((t)->termios.c_lflag & ECHOE)
#define L_ECHOK(t)  ((t)->termios.c_lflag & ECHOK)
#define L_ECHONL(t) ((t)->termios.c_lflag & ECHONL)
#define L_NOFLSH(t) ((t)->termios.c_lflag & NOFLSH)
#define L_TOSTOP(t) ((t)->termios.c_lflag & TOSTOP)
#define L_ECHOCTL(t) ((t)->termios.c_lflag & ECHOCTL)
#define L_ECHOPRT(t) ((t)->termios.c_lflag & ECHOPRT)
#define L_ECHOKE(t) ((t)->termios.c_lflag & ECHOKE)
#define L_IEXTEN(t) ((t)->termios.c_lflag & IEXTEN)
#define L_EXTPROC(t) ((t)->termios.c_lflag & EXTPROC)
#define INTR_CHAR(t)  ((t)->termios.c_cc[VINTR])
#define QUIT_CHAR(t)  ((t)->termios.c_cc[VQUIT])
#define ERASE_CHAR(t) ((t)->termios.c_cc[VERASE])
#define KILL_CHAR(t)  ((t)->termios.c_cc[VKILL])
#define EOF_CHAR(t)   ((t)->termios.c_cc[VEOF])
#define TIME_CHAR(t)  ((t)->termios.c_cc[VTIME])
#define MIN_CHAR(t)   ((t)->termios.c_cc[VMIN])
#define START_CHAR(t) ((t)->termios.c_cc[VSTART])
#define STOP_CHAR(t)  ((t)->termios.c_cc[VSTOP])
#define SUSP_CHAR(t)  ((t)->termios.c_cc[VSUSP])
#define EOL_CHAR(t)   ((t)->termios.c_cc[VEOL])
#define REPRINT_CHAR(t) ((t)->termios.c_cc[VREPRINT])
#define WERASE_CHAR(t) ((t)->termios.c_cc[VWERASE])
#define LNEXT_CHAR(t) ((t)->termios.c_cc[VLNEXT])
#define EOL2_CHAR(t)  ((t)->termios.c_cc[VEOL2])

#define N_TTY_BUF_SIZE 4096
#define __DISABLED_CHAR '\0'

static inline bool tty_io_error(struct tty_struct *tty)
{
	return test_bit(TTY_IO_ERROR, &tty->flags);
}

static inline bool tty_throttled(struct tty_struct *tty)
{
	return test_bit(TTY_THROTTLED, &tty->flags);
}

/* Flow-change requests between the discipline and the driver. */
#define TTY_THROTTLE_SAFE   1
#define TTY_UNTHROTTLE_SAFE 2

/* Messages about a terminal: "<driver> <line>: ..." */
#define tty_msg(fn, tty, f, ...) fn("%s %s: " f, tty_driver_name(tty), tty_name(tty), ##__VA_ARGS__)
#define tty_debug(tty, f, ...)  tty_msg(pr_debug, tty, f, ##__VA_ARGS__)
#define tty_info(tty, f, ...)   tty_msg(pr_info, tty, f, ##__VA_ARGS__)
#define tty_notice(tty, f, ...) tty_msg(pr_notice, tty, f, ##__VA_ARGS__)
#define tty_warn(tty, f, ...)   tty_msg(pr_warn, tty, f, ##__VA_ARGS__)
#define tty_err(tty, f, ...)    tty_msg(pr_err, tty, f, ##__VA_ARGS__)
/* At most 10 messages per 5 s from each call site. */
#define tty_printk_ratelimited(fn, ...)                                                         \
	({                                                                                      \
		static DEFINE_RATELIMIT_STATE(_tty_rs, DEFAULT_RATELIMIT_INTERVAL,              \
					      DEFAULT_RATELIMIT_BURST);                         \
		if (__ratelimit(&_tty_rs))                                                      \
			fn(__VA_ARGS__);                                                        \
	})
#define tty_info_ratelimited(tty, f, ...) \
	tty_printk_ratelimited(pr_info, "%s %s: " f, tty_driver_name(tty), tty_name(tty), ##__VA_ARGS__)
#define tty_err_ratelimited(tty, f, ...) \
	tty_printk_ratelimited(pr_err, "%s %s: " f, tty_driver_name(tty), tty_name(tty), ##__VA_ARGS__)

extern struct ktermios tty_std_termios;
extern const struct file_operations tty_fops;

/* Core (tty_io). */
int tty_init(void);
void tty_class_init_once(void);
const char *tty_name(const struct tty_struct *tty);
const char *tty_driver_name(const struct tty_struct *tty);
dev_t tty_devnum(struct tty_struct *tty);
ssize_t tty_line_name(struct tty_driver *driver, int index, char *p);
struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx);
void free_tty_struct(struct tty_struct *tty);
struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx);
int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty);
void tty_init_termios(struct tty_struct *tty);
void tty_save_termios(struct tty_struct *tty);
void release_tty(struct tty_struct *tty, int idx);
void tty_release_struct(struct tty_struct *tty, int idx);
int tty_release(struct inode *inode, struct file *filp);
struct tty_struct *tty_kopen(dev_t device);
void tty_kclose(struct tty_struct *tty);
struct tty_struct *tty_kref_get(struct tty_struct *tty);
void tty_kref_put(struct tty_struct *tty);
void tty_lock(struct tty_struct *tty);
int tty_lock_interruptible(struct tty_struct *tty);
void tty_unlock(struct tty_struct *tty);
void tty_lock_slave(struct tty_struct *tty);
void tty_unlock_slave(struct tty_struct *tty);
void tty_set_lock_subclass(struct tty_struct *tty);
int tty_hung_up_p(struct file *filp);
int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine);
int check_tty_count(struct tty_struct *tty, const char *routine);
struct tty_struct *file_tty(struct file *file);
void tty_add_file(struct tty_struct *tty, struct file *file);
void tty_free_file(struct file *file);
int tty_alloc_file(struct file *file);
void tty_write_message(struct tty_struct *tty, char *msg);
int tty_put_char(struct tty_struct *tty, unsigned char c);
int tty_write_room(struct tty_struct *tty);
int tty_chars_in_buffer(struct tty_struct *tty);
void tty_driver_flush_buffer(struct tty_struct *tty);
void tty_wakeup(struct tty_struct *tty);
void tty_write_unlock(struct tty_struct *tty);
int tty_write_lock(struct tty_struct *tty, int ndelay);
int tty_send_xchar(struct tty_struct *tty, char ch);
int tty_do_resize(struct tty_struct *tty, struct winsize *ws);
int tty_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount);
void tty_vhangup(struct tty_struct *tty);
void tty_vhangup_self(void);
void tty_vhangup_session(struct tty_struct *tty);
void tty_hangup(struct tty_struct *tty);
void __tty_hangup(struct tty_struct *tty, int exit_session);
void do_SAK(struct tty_struct *tty);
void __do_SAK(struct tty_struct *tty);
void stop_tty(struct tty_struct *tty);
void start_tty(struct tty_struct *tty);
void __stop_tty(struct tty_struct *tty);
void __start_tty(struct tty_struct *tty);
long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg);

/* termios requests (tty_ioctl). */
speed_t tty_termios_baud_rate(struct ktermios *termios);
speed_t tty_termios_input_baud_rate(struct ktermios *termios);
void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud);
void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud);
static inline speed_t tty_get_baud_rate(struct tty_struct *tty)
{
	return tty_termios_baud_rate(&tty->termios);
}
void tty_termios_copy_hw(struct ktermios *newt, struct ktermios *old);
int tty_termios_hw_change(const struct ktermios *a, const struct ktermios *b);
int tty_set_termios(struct tty_struct *tty, struct ktermios *kt);
int tty_mode_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
int tty_perform_flush(struct tty_struct *tty, unsigned long arg);
void tty_wait_until_sent(struct tty_struct *tty, long timeout);
void tty_throttle(struct tty_struct *tty);
void tty_unthrottle(struct tty_struct *tty);
int tty_throttle_safe(struct tty_struct *tty);
int tty_unthrottle_safe(struct tty_struct *tty);

/* Job control and the controlling terminal (tty_jobctrl). */
int tty_check_change(struct tty_struct *tty);
int __tty_check_change(struct tty_struct *tty, int sig);
void proc_clear_tty(struct task_struct *p);
void tty_open_proc_set_tty(struct file *filp, struct tty_struct *tty);
struct tty_struct *get_current_tty(void);
void session_clear_tty(struct pid *session);
void disassociate_ctty(int on_exit);
void no_tty(void);
int tty_signal_session_leader(struct tty_struct *tty, int exit_session);
long tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file,
		       unsigned int cmd, unsigned long arg);
struct pid *tty_get_pgrp(struct tty_struct *tty);

/* Input auditing. */
void tty_audit_add_data(struct tty_struct *tty, const void *data, size_t size);
void tty_audit_tiocsti(struct tty_struct *tty, char ch);
void tty_audit_fork(struct signal_struct *sig);
void tty_audit_exit(void);
int tty_audit_push(void);

/* The default discipline. */
void n_tty_init(void);
void n_tty_inherit_ops(struct tty_ldisc_ops *ops);

/* Pseudo-terminals. */
bool tty_is_pty_master(struct tty_struct *tty);
struct tty_struct *tty_pair_get_tty(struct tty_struct *tty);
struct tty_struct *tty_pair_get_pty(struct tty_struct *tty);
int ptm_open_peer(struct file *master, struct tty_struct *tty, int flags);

/* Console terminal helpers. */
void console_sysfs_notify(void);
