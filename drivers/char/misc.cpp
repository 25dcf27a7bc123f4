/*
 * Misc devices: single-node character devices sharing major 10. Registration hands out a fixed
 * or dynamic minor; opens of major 10 are dispatched to the owning driver. misc_mtx guards the
 * list, the dynamic-minor bitmap and every open.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/fs.h>
#include <quarn/kdev_t.h>
#include <quarn/seq_file.h>
#include <quarn/proc_fs.h>
#include <quarn/miscdevice.h>
#include <quarn/device.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>

#define DYNAMIC_MINORS 64 /* like dynamic majors */

static LIST_HEAD(misc_list); /* misc_mtx */
static DEFINE_MUTEX(misc_mtx);
static unsigned long misc_minors; /* bit i: minor 63 - i taken; misc_mtx */
static struct class_ *misc_class;

static void *misc_seq_start(struct seq_file *seq, loff_t *pos)
{
	mutex_lock(&misc_mtx);
	return seq_list_start(&misc_list, *pos);
}

static void *misc_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	return seq_list_next(v, &misc_list, pos);
}

static void misc_seq_stop(struct seq_file *seq, void *v)
{
	mutex_unlock(&misc_mtx);
}

static int misc_seq_show(struct seq_file *seq, void *v)
{
	const struct miscdevice *p = list_entry((struct list_head *)v, struct miscdevice, list);
	seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
	return 0;
}

static const struct seq_operations misc_seq_ops = {
	.start = misc_seq_start,
	.stop = misc_seq_stop,
	.next = misc_seq_next,
	.show = misc_seq_show,
};

static int misc_open(struct inode *inode, struct file *file)
{
	int minor = (int)MINOR(inode->i_rdev);
	struct miscdevice *c = nullptr, *iter;
	const struct file_operations *new_fops = nullptr;
	int err = -ENODEV;

	mutex_lock(&misc_mtx);
	list_for_each_entry(iter, &misc_list, list) {
		if (iter->minor != minor)
			continue;
		c = iter;
		new_fops = iter->fops;
		break;
	}
	/* Drivers are built in: there is no module to ask for. */
	if (!new_fops)
		goto fail;

	file->private_data = c;
	err = 0;
	file->f_op = new_fops;
	if (file->f_op->open)
		err = file->f_op->open(inode, file);
fail:
	mutex_unlock(&misc_mtx);
	return err;
}

static const struct file_operations misc_fops = {
	.llseek = noop_llseek,
	.open = misc_open,
};

int misc_register(struct miscdevice *misc)
{
	bool is_dynamic = (misc->minor == MISC_DYNAMIC_MINOR);
	int err = 0;

	INIT_LIST_HEAD(&misc->list);
	mutex_lock(&misc_mtx);

	if (is_dynamic) {
		int i;
		for (i = 0; i < DYNAMIC_MINORS; i++)
			if (!(misc_minors & (1ul << i)))
				break;
		if (i >= DYNAMIC_MINORS) {
			err = -EBUSY;
			goto out;
		}
		misc->minor = DYNAMIC_MINORS - i - 1;
		misc_minors |= 1ul << i;
	} else {
		struct miscdevice *c;
		list_for_each_entry(c, &misc_list, list) {
			if (c->minor == misc->minor) {
				err = -EBUSY;
				goto out;
			}
		}
	}

	{
		dev_t dev = MKDEV(MISC_MAJOR, misc->minor);
		misc->this_device = device_create_with_groups(misc_class, misc->parent, dev, misc, misc->groups,
							      "%s", misc->name);
		if (IS_ERR(misc->this_device)) {
			if (is_dynamic) {
				int i = DYNAMIC_MINORS - misc->minor - 1;
				if (i < DYNAMIC_MINORS && i >= 0)
					misc_minors &= ~(1ul << i);
			}
			err = (int)PTR_ERR(misc->this_device);
			misc->this_device = nullptr;
			goto out;
		}
	}

	list_add(&misc->list, &misc_list);
out:
	mutex_unlock(&misc_mtx);
	return err;
}

void misc_deregister(struct miscdevice *misc)
{
	int i = DYNAMIC_MINORS - misc->minor - 1;

	if (WARN_ON(list_empty(&misc->list)))
		return;
	mutex_lock(&misc_mtx);
	list_del(&misc->list);
	device_destroy(misc_class, MKDEV(MISC_MAJOR, misc->minor));
	if (i < DYNAMIC_MINORS && i >= 0)
		misc_minors &= ~(1ul << i);
	mutex_unlock(&misc_mtx);
}

/* A device's own mode and node name, when it has them. */
static char *misc_devnode(struct device *dev, umode_t *mode)
{
	struct miscdevice *c = (struct miscdevice *)dev_get_drvdata(dev);
	if (mode && c->mode)
		*mode = c->mode;
	if (c->nodename)
		return kstrdup(c->nodename, GFP_KERNEL);
	return nullptr;
}

static int __init misc_init(void)
{
	struct proc_dir_entry *ret = proc_create_seq("misc", 0, nullptr, &misc_seq_ops);
	misc_class = class_create(nullptr, "misc");
	if (IS_ERR(misc_class)) {
		if (ret)
			remove_proc_entry("misc", nullptr);
		return (int)PTR_ERR(misc_class);
	}
	if (__register_chrdev(MISC_MAJOR, 0, 256, "misc", &misc_fops) < 0) {
		pr_err("unable to get major %d for misc devices\n", MISC_MAJOR);
		class_destroy(misc_class);
		if (ret)
			remove_proc_entry("misc", nullptr);
		return -EIO;
	}
	misc_class->devnode = misc_devnode;
	return 0;
}
subsys_initcall(misc_init);
