/*
 * sysfs attribute files: the kernfs operations that call an attribute's show and store through
 * its kobject type, binary attributes, creation and removal, owners and change notification.
 */
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/err.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <quarn/string.h>
#include <quarn/seq_file.h>
#include "sysfs.h"

#define SYSFS_PAGE 4096

static struct kobject *sysfs_file_kobj(struct kernfs_node *kn)
{
	return (struct kobject *)kn->parent->priv;
}

static const struct sysfs_ops *sysfs_file_ops(struct kernfs_node *kn)
{
	struct kobject *kobj = sysfs_file_kobj(kn);
	return kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

/* Renders the attribute with one show call into a page; the length, or a negative error. */
static ssize_t sysfs_fill(struct kernfs_open_file *of, char *page)
{
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	struct kobject *kobj = sysfs_file_kobj(of->kn);
	memset(page, 0, SYSFS_PAGE);
	if (!ops || !ops->show)
		return 0;
	ssize_t count = ops->show(kobj, (struct attribute *)of->kn->priv, page);
	if (count < 0)
		return count;
	if (count >= (ssize_t)SYSFS_PAGE) {
		printk("fill_read_buffer: %pS returned bad count\n", (void *)ops->show);
		count = SYSFS_PAGE - 1;
	}
	return count;
}

/*
 * Preallocated attributes: one show call per read into the file's own buffer, the reader's
 * position taken from its result.
 */
static ssize_t sysfs_kf_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	char *page = of->prealloc_buf;
	bool own = false;
	if (!page) {
		page = (char *)__get_free_page(GFP_KERNEL);
		if (!page)
			return -ENOMEM;
		own = true;
	}
	ssize_t len = sysfs_fill(of, page);
	if (len >= 0) {
		if (pos >= len) {
			len = 0;
		} else {
			len = min((ssize_t)count, len - (ssize_t)pos);
			if (buf != page + pos)
				memmove(buf, page + pos, len);
		}
	}
	if (own)
		free_page((unsigned long)page);
	return len;
}

/*
 * Normal attributes read through a sequential file: one show call fills a page of the file's
 * buffer (which must be a whole page, as sysfs_emit requires), and short reads are served from
 * that output until the reader seeks.
 */
static int sysfs_kf_seq_show(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
	char *buf;
	size_t count = seq_get_buf(sf, &buf);
	if (count < SYSFS_PAGE) {
		seq_commit(sf, -1);
		return 0;
	}
	ssize_t len = sysfs_fill(of, buf);
	if (len < 0)
		return (int)len;
	seq_commit(sf, (int)len);
	return 0;
}

static ssize_t sysfs_kf_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	struct kobject *kobj = sysfs_file_kobj(of->kn);
	if (!count)
		return 0;
	return ops->store(kobj, (struct attribute *)of->kn->priv, buf, count);
}

static ssize_t sysfs_kf_bin_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	struct bin_attribute *battr = (struct bin_attribute *)of->kn->priv;
	struct kobject *kobj = sysfs_file_kobj(of->kn);
	loff_t size = of->kn->attr.size;
	if (!count)
		return 0;
	if (size) {
		if (pos >= size)
			return 0;
		if (pos + (loff_t)count > size)
			count = (size_t)(size - pos);
	}
	if (!battr->read)
		return -EIO;
	return battr->read(of->file, kobj, battr, buf, pos, count);
}

static ssize_t sysfs_kf_bin_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	struct bin_attribute *battr = (struct bin_attribute *)of->kn->priv;
	struct kobject *kobj = sysfs_file_kobj(of->kn);
	loff_t size = of->kn->attr.size;
	if (size) {
		if (size <= pos)
			return -EFBIG;
		count = min_t(ssize_t, count, size - pos);
	}
	if (!count)
		return 0;
	if (!battr->write)
		return -EIO;
	return battr->write(of->file, kobj, battr, buf, pos, count);
}

static int sysfs_kf_bin_mmap(struct kernfs_open_file *of, struct vm_area_struct *vma)
{
	struct bin_attribute *battr = (struct bin_attribute *)of->kn->priv;
	struct kobject *kobj = sysfs_file_kobj(of->kn);
	return battr->mmap(of->file, kobj, battr, vma);
}

static const struct kernfs_ops sysfs_file_kfops_empty = {};
static const struct kernfs_ops sysfs_file_kfops_ro = { .seq_show = sysfs_kf_seq_show };
static const struct kernfs_ops sysfs_file_kfops_wo = { .write = sysfs_kf_write };
static const struct kernfs_ops sysfs_file_kfops_rw = { .seq_show = sysfs_kf_seq_show, .write = sysfs_kf_write };
static const struct kernfs_ops sysfs_prealloc_kfops_ro = { .read = sysfs_kf_read, .prealloc = true };
static const struct kernfs_ops sysfs_prealloc_kfops_wo = { .prealloc = true, .write = sysfs_kf_write };
static const struct kernfs_ops sysfs_prealloc_kfops_rw = {
	.read = sysfs_kf_read, .prealloc = true, .write = sysfs_kf_write
};
static const struct kernfs_ops sysfs_bin_kfops_ro = { .read = sysfs_kf_bin_read };
static const struct kernfs_ops sysfs_bin_kfops_wo = { .write = sysfs_kf_bin_write };
static const struct kernfs_ops sysfs_bin_kfops_rw = { .read = sysfs_kf_bin_read, .write = sysfs_kf_bin_write };
static const struct kernfs_ops sysfs_bin_kfops_mmap = {
	.read = sysfs_kf_bin_read, .write = sysfs_kf_bin_write, .mmap = sysfs_kf_bin_mmap
};

int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, bool is_bin, umode_t mode,
			   kuid_t uid, kgid_t gid, const void *ns)
{
	const struct kernfs_ops *ops;
	loff_t size;
	if (!is_bin) {
		struct kobject *kobj = (struct kobject *)parent->priv;
		const struct sysfs_ops *sysfs_ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
		if (WARN(!sysfs_ops, "missing sysfs attribute operations for kobject: %s\n", kobject_name(kobj)))
			return -EINVAL;
		if (mode & SYSFS_PREALLOC) {
			if (sysfs_ops->show && sysfs_ops->store)
				ops = &sysfs_prealloc_kfops_rw;
			else if (sysfs_ops->show)
				ops = &sysfs_prealloc_kfops_ro;
			else if (sysfs_ops->store)
				ops = &sysfs_prealloc_kfops_wo;
			else
				ops = &sysfs_file_kfops_empty;
		} else {
			if (sysfs_ops->show && sysfs_ops->store)
				ops = &sysfs_file_kfops_rw;
			else if (sysfs_ops->show)
				ops = &sysfs_file_kfops_ro;
			else if (sysfs_ops->store)
				ops = &sysfs_file_kfops_wo;
			else
				ops = &sysfs_file_kfops_empty;
		}
		size = SYSFS_PAGE;
	} else {
		const struct bin_attribute *battr = container_of(attr, struct bin_attribute, attr);
		if (battr->mmap)
			ops = &sysfs_bin_kfops_mmap;
		else if (battr->read && battr->write)
			ops = &sysfs_bin_kfops_rw;
		else if (battr->read)
			ops = &sysfs_bin_kfops_ro;
		else if (battr->write)
			ops = &sysfs_bin_kfops_wo;
		else
			ops = &sysfs_file_kfops_empty;
		size = (loff_t)battr->size;
	}
	struct kernfs_node *kn = __kernfs_create_file(parent, attr->name, mode & 0777, uid, gid, size, ops,
						      (void *)attr, ns, nullptr);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, attr->name);
		return (int)PTR_ERR(kn);
	}
	return 0;
}

int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	if (WARN_ON(!kobj || !kobj->sd || !attr))
		return -EINVAL;
	kuid_t uid;
	kgid_t gid;
	kobject_get_ownership(kobj, &uid, &gid);
	return sysfs_add_file_mode_ns(kobj->sd, attr, false, attr->mode, uid, gid, ns);
}

int sysfs_create_files(struct kobject *kobj, const struct attribute *const *ptr)
{
	int err = 0;
	int i;
	for (i = 0; ptr[i] && !err; i++)
		err = sysfs_create_file(kobj, ptr[i]);
	if (err)
		while (--i >= 0)
			sysfs_remove_file(kobj, ptr[i]);
	return err;
}

int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
	struct kernfs_node *parent;
	if (group) {
		parent = kernfs_find_and_get(kobj->sd, group);
	} else {
		parent = kobj->sd;
		kernfs_get(parent);
	}
	if (!parent)
		return -ENOENT;
	kuid_t uid;
	kgid_t gid;
	kobject_get_ownership(kobj, &uid, &gid);
	int error = sysfs_add_file_mode_ns(parent, attr, false, attr->mode, uid, gid, nullptr);
	kernfs_put(parent);
	return error;
}

int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, umode_t mode)
{
	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
	if (!kn)
		return -ENOENT;
	struct iattr newattrs = {};
	newattrs.ia_mode = (umode_t)((mode & S_IALLUGO) | (kn->mode & S_IFMT));
	newattrs.ia_valid = SETATTR_MODE;
	int rc = kernfs_setattr(kn, &newattrs);
	kernfs_put(kn);
	return rc;
}

void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	kernfs_remove_by_name_ns(kobj->sd, attr->name, ns);
}

bool sysfs_remove_file_self(struct kobject *kobj, const struct attribute *attr)
{
	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
	if (WARN_ON_ONCE(!kn))
		return false;
	bool ret = kernfs_remove_self(kn);
	kernfs_put(kn);
	return ret;
}

void sysfs_remove_files(struct kobject *kobj, const struct attribute *const *ptr)
{
	for (int i = 0; ptr[i]; i++)
		sysfs_remove_file(kobj, ptr[i]);
}

void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
	struct kernfs_node *parent;
	if (group) {
		parent = kernfs_find_and_get(kobj->sd, group);
	} else {
		parent = kobj->sd;
		kernfs_get(parent);
	}
	if (parent) {
		kernfs_remove_by_name(parent, attr->name);
		kernfs_put(parent);
	}
}

int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	if (WARN_ON(!kobj || !kobj->sd || !attr))
		return -EINVAL;
	kuid_t uid;
	kgid_t gid;
	kobject_get_ownership(kobj, &uid, &gid);
	return sysfs_add_file_mode_ns(kobj->sd, &attr->attr, true, attr->attr.mode, uid, gid, nullptr);
}

void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	kernfs_remove_by_name(kobj->sd, attr->attr.name);
}

void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr)
{
	struct kernfs_node *kn = kobj->sd, *tmp;
	if (kn && dir)
		kn = kernfs_find_and_get(kn, dir);
	else
		kernfs_get(kn);
	if (kn && attr) {
		tmp = kernfs_find_and_get(kn, attr);
		kernfs_put(kn);
		kn = tmp;
	}
	if (kn) {
		kernfs_notify(kn);
		kernfs_put(kn);
	}
}

int sysfs_emit(char *buf, const char *fmt, ...)
{
	if (WARN(!buf || offset_in_page(buf), "invalid sysfs_emit: buf:%p\n", buf))
		return 0;
	va_list args;
	va_start(args, fmt);
	int len = vscnprintf(buf, SYSFS_PAGE, fmt, args);
	va_end(args);
	return len;
}

int sysfs_emit_at(char *buf, int at, const char *fmt, ...)
{
	if (WARN(!buf || offset_in_page(buf) || at < 0 || at >= (int)SYSFS_PAGE,
		 "invalid sysfs_emit_at: buf:%p at:%d\n", buf, at))
		return 0;
	va_list args;
	va_start(args, fmt);
	int len = vscnprintf(buf + at, SYSFS_PAGE - at, fmt, args);
	va_end(args);
	return len;
}

static int internal_change_owner(struct kernfs_node *kn, kuid_t kuid, kgid_t kgid)
{
	struct iattr newattrs = {};
	newattrs.ia_valid = SETATTR_UID | SETATTR_GID;
	newattrs.ia_uid = kuid;
	newattrs.ia_gid = kgid;
	return kernfs_setattr(kn, &newattrs);
}

int sysfs_file_change_owner(struct kobject *kobj, const char *name, kuid_t kuid, kgid_t kgid)
{
	if (!name || !kobj->state_in_sysfs)
		return -EINVAL;
	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, name);
	if (!kn)
		return -ENOENT;
	int error = internal_change_owner(kn, kuid, kgid);
	kernfs_put(kn);
	return error;
}

/* The object's directory and every entry in it and in its group directories. */
int sysfs_change_owner(struct kobject *kobj, kuid_t kuid, kgid_t kgid)
{
	if (!kobj->state_in_sysfs)
		return -EINVAL;
	int error = internal_change_owner(kobj->sd, kuid, kgid);
	if (error)
		return error;
	mutex_lock(&kernfs_mutex);
	struct kernfs_node *dir = kobj->sd;
	for (struct rb_node *n = rb_first(&dir->dir.children); n && !error; n = rb_next(n)) {
		struct kernfs_node *kn = rb_entry(n, struct kernfs_node, rb);
		if (kernfs_type(kn) == KERNFS_DIR && kn->priv != kobj)
			continue; /* a child object's directory: it has an owner of its own */
		kernfs_get(kn);
		mutex_unlock(&kernfs_mutex);
		error = internal_change_owner(kn, kuid, kgid);
		if (!error && kernfs_type(kn) == KERNFS_DIR) {
			mutex_lock(&kernfs_mutex);
			for (struct rb_node *m = rb_first(&kn->dir.children); m; m = rb_next(m)) {
				struct kernfs_node *f = rb_entry(m, struct kernfs_node, rb);
				kernfs_get(f);
				mutex_unlock(&kernfs_mutex);
				error = internal_change_owner(f, kuid, kgid);
				mutex_lock(&kernfs_mutex);
				kernfs_put(f);
				if (error)
					break;
			}
			mutex_unlock(&kernfs_mutex);
		}
		mutex_lock(&kernfs_mutex);
		kernfs_put(kn);
	}
	mutex_unlock(&kernfs_mutex);
	return error;
}
