/* Character devices: a driver's operations bound to a range of device numbers. */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/kdev_t.h>
#include <quarn/kref.h>

struct file_operations;
struct inode;
struct module;

#define CHRDEV_MAJOR_MAX 512
#define CHRDEV_MAJOR_DYN_END 234
#define CHRDEV_MAJOR_DYN_EXT_START 511
#define CHRDEV_MAJOR_DYN_EXT_END 384

struct cdev {
	struct kref kref; /* the map's and the openers' references */
	struct module *owner;
	const struct file_operations *ops;
	struct list_head list; /* inodes that reach this device; guarded by cdev_lock */
	dev_t dev;
	unsigned int count;
};

void cdev_init(struct cdev *cdev, const struct file_operations *fops);
struct cdev *cdev_alloc(void);
void cdev_put(struct cdev *p);
[[nodiscard]] int cdev_add(struct cdev *p, dev_t dev, unsigned int count);
void cdev_del(struct cdev *p);
void cd_forget(struct inode *inode);
