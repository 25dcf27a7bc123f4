/*
 * Terminal input auditing. A process asks for its terminal input to be audited through the
 * audit subsystem's status request; no process of this system can ask yet, so every hook finds
 * auditing off and does nothing.
 */
#include <quarn/kernel.h>
#include <quarn/tty.h>

void tty_audit_add_data(struct tty_struct *tty, const void *data, size_t size)
{
}

void tty_audit_tiocsti(struct tty_struct *tty, char ch)
{
}

void tty_audit_fork(struct signal_struct *sig)
{
}

void tty_audit_exit(void)
{
}

int tty_audit_push(void)
{
	return 0;
}
