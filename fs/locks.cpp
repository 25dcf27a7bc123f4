/* File locks: POSIX record locks, open-file-description locks, flock locks and leases. */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/filelock.h>
#include <quarn/errno.h>

int leases_enable = 1;
int lease_break_time = 45;

int fcntl_getlk(struct file *, unsigned int, struct flock *) { return -EINVAL; }
int fcntl_setlk(unsigned int, struct file *, unsigned int, struct flock *) { return -EINVAL; }
void locks_remove_posix(struct file *, fl_owner_t) {}
void locks_remove_file(struct file *) {}
int fcntl_setlease(unsigned int, struct file *, long) { return -EINVAL; }
int fcntl_getlease(struct file *) { return F_UNLCK; }
int __break_lease(struct inode *, unsigned int, unsigned int) { return 0; }
