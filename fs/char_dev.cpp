/*
 * Character devices: device-number regions, cdev objects and the open that finds a node's
 * driver by its device number.
 *
 * chrdevs_lock guards the regions; cdev_lock the map from numbers to cdevs and each cdev's
 * list of inodes.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/fs.h>
#include <quarn/cdev.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/mutex.h>
#include <quarn/err.h>
#include "internal.h"

#define CHRDEV_MAJOR_HASH_SIZE 255

struct char_device_struct {
	struct char_device_struct *next;
	unsigned int major;
	unsigned int baseminor;
	int minorct;
	char name[64];
	struct cdev *cdev;
};

static struct char_device_struct *chrdevs[CHRDEV_MAJOR_HASH_SIZE];
static DEFINE_MUTEX(chrdevs_lock);

static inline int major_to_index(unsigned int major)
{
	return major % CHRDEV_MAJOR_HASH_SIZE;
}

static int find_dynamic_major(void)
{
	for (int i = ARRAY_SIZE(chrdevs) - 1; i >= CHRDEV_MAJOR_DYN_END; i--)
		if (chrdevs[i] == nullptr)
			return i;
	for (int i = CHRDEV_MAJOR_DYN_EXT_START; i >= CHRDEV_MAJOR_DYN_EXT_END; i--) {
		struct char_device_struct *cd;
		for (cd = chrdevs[major_to_index(i)]; cd; cd = cd->next)
			if (cd->major == (unsigned int)i)
				break;
		if (cd == nullptr)
			return i;
	}
	return -EBUSY;
}

/* Registers a range of minors of one major; major 0 picks a free one. */
static struct char_device_struct *__register_chrdev_region(unsigned int major, unsigned int baseminor,
							   int minorct, const char *name)
{
	if (major >= CHRDEV_MAJOR_MAX) {
		pr_err("CHRDEV \"%s\" major requested (%u) is greater than the maximum (%u)\n", name,
		       major, CHRDEV_MAJOR_MAX - 1);
		return (struct char_device_struct *)ERR_PTR(-EINVAL);
	}
	if (minorct > (int)MINORMASK + 1 - (int)baseminor) {
		pr_err("CHRDEV \"%s\" minor range requested (%u-%u) is out of range of maximum range (%u-%u) for a single major\n",
		       name, baseminor, baseminor + minorct - 1, 0, MINORMASK);
		return (struct char_device_struct *)ERR_PTR(-EINVAL);
	}
	struct char_device_struct *cd =
		(struct char_device_struct *)kzalloc(sizeof(struct char_device_struct), GFP_KERNEL);
	if (cd == nullptr)
		return (struct char_device_struct *)ERR_PTR(-ENOMEM);
	mutex_lock(&chrdevs_lock);
	int ret;
	if (major == 0) {
		ret = find_dynamic_major();
		if (ret < 0) {
			pr_err("CHRDEV \"%s\" dynamic allocation region is full\n", name);
			goto out;
		}
		major = ret;
	}
	{
		ret = -EBUSY;
		int i = major_to_index(major);
		struct char_device_struct **cp;
		for (cp = &chrdevs[i]; *cp; cp = &(*cp)->next) {
			if ((*cp)->major > major ||
			    ((*cp)->major == major && (((*cp)->baseminor >= baseminor) ||
						      ((*cp)->baseminor + (*cp)->minorct > baseminor))))
				break;
		}
		/* Check for overlapping minor ranges. */
		if (*cp && (*cp)->major == major) {
			int old_min = (*cp)->baseminor;
			int old_max = (*cp)->baseminor + (*cp)->minorct - 1;
			int new_min = baseminor;
			int new_max = baseminor + minorct - 1;
			if (new_max >= old_min && new_max <= old_max)
				goto out;
			if (new_min <= old_max && new_min >= old_min)
				goto out;
			if (new_min < old_min && new_max > old_max)
				goto out;
		}
		cd->major = major;
		cd->baseminor = baseminor;
		cd->minorct = minorct;
		strscpy(cd->name, name, sizeof(cd->name));
		cd->next = *cp;
		*cp = cd;
	}
	mutex_unlock(&chrdevs_lock);
	return cd;
out:
	mutex_unlock(&chrdevs_lock);
	kfree(cd);
	return (struct char_device_struct *)ERR_PTR(ret);
}

static struct char_device_struct *__unregister_chrdev_region(unsigned int major, unsigned int baseminor,
							     int minorct)
{
	struct char_device_struct *cd = nullptr, **cp;
	int i = major_to_index(major);
	mutex_lock(&chrdevs_lock);
	for (cp = &chrdevs[i]; *cp; cp = &(*cp)->next)
		if ((*cp)->major == major && (*cp)->baseminor == baseminor && (*cp)->minorct == minorct)
			break;
	if (*cp) {
		cd = *cp;
		*cp = cd->next;
	}
	mutex_unlock(&chrdevs_lock);
	return cd;
}

int register_chrdev_region(dev_t from, unsigned int count, const char *name)
{
	dev_t to = from + count;
	dev_t n, next;
	for (n = from; n < to; n = next) {
		next = MKDEV(MAJOR(n) + 1, 0);
		if (next > to)
			next = to;
		struct char_device_struct *cd = __register_chrdev_region(MAJOR(n), MINOR(n), next - n, name);
		if (IS_ERR(cd)) {
			to = n;
			for (n = from; n < to; n = next) {
				next = MKDEV(MAJOR(n) + 1, 0);
				kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), next - n));
			}
			return PTR_ERR(cd);
		}
	}
	return 0;
}

int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name)
{
	struct char_device_struct *cd = __register_chrdev_region(0, baseminor, count, name);
	if (IS_ERR(cd))
		return PTR_ERR(cd);
	*dev = MKDEV(cd->major, cd->baseminor);
	return 0;
}

void unregister_chrdev_region(dev_t from, unsigned int count)
{
	dev_t to = from + count;
	dev_t n, next;
	for (n = from; n < to; n = next) {
		next = MKDEV(MAJOR(n) + 1, 0);
		if (next > to)
			next = to;
		kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), next - n));
	}
}

/* --- the number-to-cdev map ------------------------------------------------------------------ */

struct cdev_map_entry {
	struct cdev_map_entry *next;
	dev_t dev;
	unsigned int range;
	struct cdev *cdev;
};

static struct cdev_map_entry *cdev_map[CHRDEV_MAJOR_HASH_SIZE];
static DEFINE_SPINLOCK(cdev_lock);

/* The cdev whose range holds dev, referenced; null if none. */
static struct cdev *cdev_lookup(dev_t dev)
{
	spin_guard g(&cdev_lock);
	struct cdev_map_entry *best = nullptr;
	for (struct cdev_map_entry *e = cdev_map[MAJOR(dev) % CHRDEV_MAJOR_HASH_SIZE]; e; e = e->next) {
		if (dev < e->dev || dev >= e->dev + e->range)
			continue;
		if (!best || e->range < best->range)
			best = e;
	}
	if (!best)
		return nullptr;
	kref_get(&best->cdev->kref);
	return best->cdev;
}

static void cdev_default_release(struct cdev *p)
{
	(void)p;
}

static void cdev_dynamic_release(struct cdev *p)
{
	kfree(p);
}

static void cdev_release_kref(struct kref *kref)
{
	struct cdev *p = container_of(kref, struct cdev, kref);
	/* A cdev made by cdev_alloc is freed with its last reference; embedded ones are not. */
	if (p->count == ~0U)
		cdev_dynamic_release(p);
	else
		cdev_default_release(p);
}

void cdev_put(struct cdev *p)
{
	if (p)
		kref_put(&p->kref, cdev_release_kref);
}

int cdev_add(struct cdev *p, dev_t dev, unsigned int count)
{
	struct cdev_map_entry *e = (struct cdev_map_entry *)kmalloc(sizeof(*e), GFP_KERNEL);
	if (!e)
		return -ENOMEM;
	p->dev = dev;
	if (p->count != ~0U)
		p->count = count;
	e->dev = dev;
	e->range = count;
	e->cdev = p;
	kref_get(&p->kref); /* the map's reference */
	spin_guard g(&cdev_lock);
	unsigned int i = MAJOR(dev) % CHRDEV_MAJOR_HASH_SIZE;
	e->next = cdev_map[i];
	cdev_map[i] = e;
	return 0;
}

static void cdev_purge(struct cdev *cdev)
{
	spin_lock(&cdev_lock);
	while (!list_empty(&cdev->list)) {
		struct inode *inode = list_entry(cdev->list.next, struct inode, i_devices);
		list_del_init(&inode->i_devices);
		inode->i_cdev = nullptr;
	}
	spin_unlock(&cdev_lock);
}

void cdev_del(struct cdev *p)
{
	struct cdev_map_entry *gone = nullptr;
	spin_lock(&cdev_lock);
	for (struct cdev_map_entry **ep = &cdev_map[MAJOR(p->dev) % CHRDEV_MAJOR_HASH_SIZE]; *ep;
	     ep = &(*ep)->next) {
		if ((*ep)->cdev == p) {
			gone = *ep;
			*ep = gone->next;
			break;
		}
	}
	spin_unlock(&cdev_lock);
	cdev_purge(p);
	if (gone) {
		kfree(gone);
		cdev_put(p);
	}
	cdev_put(p); /* the owner's reference */
}

void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	memset(cdev, 0, sizeof(*cdev));
	INIT_LIST_HEAD(&cdev->list);
	kref_init(&cdev->kref);
	cdev->ops = fops;
}

struct cdev *cdev_alloc(void)
{
	struct cdev *p = (struct cdev *)kzalloc(sizeof(struct cdev), GFP_KERNEL);
	if (p) {
		INIT_LIST_HEAD(&p->list);
		kref_init(&p->kref);
		p->count = ~0U; /* marks a dynamically allocated cdev until cdev_add */
	}
	return p;
}

void cd_forget(struct inode *inode)
{
	spin_lock(&cdev_lock);
	list_del_init(&inode->i_devices);
	inode->i_cdev = nullptr;
	spin_unlock(&cdev_lock);
}

/* Opens a character-device node: finds its driver and swaps in the driver's operations. */
static int chrdev_open(struct inode *inode, struct file *filp)
{
	struct cdev *p, *new_ = nullptr;
	int ret = 0;

	spin_lock(&cdev_lock);
	p = inode->i_cdev;
	if (!p) {
		spin_unlock(&cdev_lock);
		new_ = cdev_lookup(inode->i_rdev);
		if (!new_)
			return -ENXIO;
		spin_lock(&cdev_lock);
		/* Another open may have bound it meanwhile. */
		p = inode->i_cdev;
		if (!p) {
			inode->i_cdev = p = new_;
			list_add(&inode->i_devices, &p->list);
			new_ = nullptr;
		} else {
			kref_get(&p->kref);
		}
	} else {
		kref_get(&p->kref);
	}
	spin_unlock(&cdev_lock);
	cdev_put(new_);
	const struct file_operations *fops = p->ops;
	if (!fops) {
		ret = -ENXIO;
		goto out_cdev_put;
	}
	filp->f_op = fops;
	if (filp->f_op->open) {
		ret = filp->f_op->open(inode, filp);
		if (ret)
			goto out_cdev_put;
	}
	return 0;
out_cdev_put:
	cdev_put(p);
	return ret;
}

const struct file_operations def_chr_fops = {
	.llseek = noop_llseek,
	.open = chrdev_open,
};

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
		      const char *name, const struct file_operations *fops)
{
	struct char_device_struct *cd = __register_chrdev_region(major, baseminor, count, name);
	if (IS_ERR(cd))
		return PTR_ERR(cd);
	struct cdev *cdev = cdev_alloc();
	int err = -ENOMEM;
	if (!cdev)
		goto out2;
	cdev->ops = fops;
	err = cdev_add(cdev, MKDEV(cd->major, baseminor), count);
	if (err)
		goto out;
	cd->cdev = cdev;
	return major ? 0 : cd->major;
out:
	cdev_put(cdev);
out2:
	kfree(__unregister_chrdev_region(cd->major, baseminor, count));
	return err;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
			 const char *)
{
	struct char_device_struct *cd = __unregister_chrdev_region(major, baseminor, count);
	if (cd && cd->cdev)
		cdev_del(cd->cdev);
	kfree(cd);
}

void __init chrdev_init(void)
{
	/* The terminal core registers /dev/tty and /dev/console with the memory devices. */
}
