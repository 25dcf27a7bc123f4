/* Directory notification: fcntl(F_DIR_NOTIFY) registrations and their signal. */
#pragma once
#include <quarn/fs.h>

#include <uapi/quarn/flock.h>

extern int dir_notify_enable;
int fcntl_dirnotify(int fd, struct file *filp, unsigned long arg);
void dnotify_flush(struct file *filp, void *id);
