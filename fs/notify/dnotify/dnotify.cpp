/* Directory notification: a signal to the owner of a directory descriptor on changes inside. */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/dnotify.h>

int dir_notify_enable = 1;
int fcntl_dirnotify(int, struct file *, unsigned long) { return -EINVAL; }
void dnotify_flush(struct file *, void *) {}
