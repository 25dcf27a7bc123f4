/*
 * proc entries: the tree of registered /proc nodes outside the process directories, the name
 * rules, the inode-number allocator, the constructors every subsystem calls, lookup and
 * listing of entry directories, and removal, which waits for callers inside the owner's
 * operations to leave.
 *
 * proc_subdir_lock guards every subdir tree, parent pointer and directory nlink; it is a spin
 * lock and nothing sleeps or allocates under it.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/bug.h>
#include <quarn/idr.h>
#include <quarn/rwlock.h>
#include <quarn/completion.h>
#include <quarn/uaccess.h>
#include <quarn/stat.h>
#include "internal.h"

static DEFINE_RWLOCK(proc_subdir_lock);
static struct kmem_cache *proc_dir_entry_cache;
static DEFINE_IDA(proc_inum_ida);

#define PROC_DYNAMIC_FIRST 0xF0000000U

struct proc_dir_entry proc_root = {
	.in_use = ATOMIC_INIT(0),
	.refcnt = REFCOUNT_INIT(1),
	.pde_openers = LIST_HEAD_INIT(proc_root.pde_openers),
	.pde_unload_lock = __SPIN_LOCK_UNLOCKED(proc_root.pde_unload_lock),
	.proc_iops = nullptr, /* set by proc_root_init */
	.proc_fops = nullptr,
	.low_ino = 1,
	.nlink = 2,
	.parent = &proc_root,
	.subdir = RB_ROOT,
	.name = (char *)"/proc",
	.mode = S_IFDIR | S_IRUGO | S_IXUGO,
	.namelen = 5,
};

int proc_alloc_inum(unsigned int *inum)
{
	int i = ida_alloc_max(&proc_inum_ida, UINT_MAX - PROC_DYNAMIC_FIRST, GFP_KERNEL);
	if (i < 0)
		return i;
	*inum = PROC_DYNAMIC_FIRST + (unsigned int)i;
	return 0;
}

void proc_free_inum(unsigned int inum)
{
	ida_free(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST);
}

static int proc_match(const char *name, struct proc_dir_entry *de, unsigned int len)
{
	if (len < de->namelen)
		return -1;
	if (len > de->namelen)
		return 1;
	return memcmp(name, de->name, len);
}

static struct proc_dir_entry *pde_subdir_first(struct proc_dir_entry *dir)
{
	struct rb_node *n = rb_first(&dir->subdir);
	return n ? rb_entry(n, struct proc_dir_entry, subdir_node) : nullptr;
}

static struct proc_dir_entry *pde_subdir_next(struct proc_dir_entry *dir)
{
	struct rb_node *n = rb_next(&dir->subdir_node);
	return n ? rb_entry(n, struct proc_dir_entry, subdir_node) : nullptr;
}

/* Caller holds proc_subdir_lock. */
static struct proc_dir_entry *pde_subdir_find(struct proc_dir_entry *dir, const char *name,
					      unsigned int len)
{
	struct rb_node *node = dir->subdir.rb_node;
	while (node) {
		struct proc_dir_entry *de = rb_entry(node, struct proc_dir_entry, subdir_node);
		int result = proc_match(name, de, len);
		if (result < 0)
			node = node->rb_left;
		else if (result > 0)
			node = node->rb_right;
		else
			return de;
	}
	return nullptr;
}

/* Caller holds proc_subdir_lock for writing. */
static bool pde_subdir_insert(struct proc_dir_entry *dir, struct proc_dir_entry *de)
{
	struct rb_root *root = &dir->subdir;
	struct rb_node **n = &root->rb_node, *parent = nullptr;
	while (*n) {
		struct proc_dir_entry *self = rb_entry(*n, struct proc_dir_entry, subdir_node);
		int result = proc_match(de->name, self, de->namelen);
		parent = *n;
		if (result < 0)
			n = &(*n)->rb_left;
		else if (result > 0)
			n = &(*n)->rb_right;
		else
			return false;
	}
	rb_link_node(&de->subdir_node, parent, n);
	rb_insert_color(&de->subdir_node, root);
	return true;
}

/* Finds the directory holding the last component of `name`; caller holds proc_subdir_lock. */
static int __xlate_proc_name(const char *name, struct proc_dir_entry **ret,
			     const char **residual)
{
	const char *cp = name, *next;
	struct proc_dir_entry *de = *ret;
	if (!de)
		de = &proc_root;
	while (1) {
		next = strchr(cp, '/');
		if (!next)
			break;
		unsigned int len = (unsigned int)(next - cp);
		de = pde_subdir_find(de, cp, len);
		if (!de) {
			WARN(1, "name '%s'\n", name);
			return -ENOENT;
		}
		cp = next + 1;
	}
	*residual = cp;
	*ret = de;
	return 0;
}

static int xlate_proc_name(const char *name, struct proc_dir_entry **ret, const char **residual)
{
	read_lock(&proc_subdir_lock);
	int rv = __xlate_proc_name(name, ret, residual);
	read_unlock(&proc_subdir_lock);
	return rv;
}

unsigned int name_to_int(const struct qstr *qstr)
{
	const char *name = (const char *)qstr->name;
	int len = qstr->len;
	unsigned int n = 0;
	if (len > 1 && *name == '0')
		goto out;
	if (len <= 0)
		goto out;
	do {
		unsigned int c = (unsigned char)*name++ - '0';
		if (c > 9)
			goto out;
		if (n >= (~0U - 9) / 10)
			goto out;
		n *= 10;
		n += c;
	} while (--len > 0);
	return n;
out:
	return ~0U;
}

static void pde_free(struct proc_dir_entry *pde)
{
	if (S_ISLNK(pde->mode))
		kfree(pde->data);
	if (pde->name != pde->inline_name)
		kfree(pde->name);
	kmem_cache_free(proc_dir_entry_cache, pde);
}

void pde_put(struct proc_dir_entry *pde)
{
	if (refcount_dec_and_test(&pde->refcnt)) {
		proc_free_inum(pde->low_ino);
		pde_free(pde);
	}
}

static unsigned int inline_name_room(void)
{
	return proc_dir_entry_cache ? kmem_cache_size(proc_dir_entry_cache) -
					      (unsigned int)sizeof(struct proc_dir_entry)
				    : 0;
}

static struct proc_dir_entry *__proc_create(struct proc_dir_entry **parent, const char *name,
					    umode_t mode, unsigned int nlink)
{
	const char *fn;
	if (xlate_proc_name(name, parent, &fn) != 0)
		return nullptr;
	struct qstr qstr = QSTR_INIT(fn, (u32)strlen(fn));
	if (qstr.len == 0 || qstr.len >= 256) {
		WARN(1, "name len %u\n", qstr.len);
		return nullptr;
	}
	if (qstr.len == 1 && fn[0] == '.') {
		WARN(1, "name '.'\n");
		return nullptr;
	}
	if (qstr.len == 2 && fn[0] == '.' && fn[1] == '.') {
		WARN(1, "name '..'\n");
		return nullptr;
	}
	if (*parent == &proc_root && name_to_int(&qstr) != ~0U) {
		WARN(1, "create '/proc/%s' by hand\n", qstr.name);
		return nullptr;
	}
	if (S_ISDIR((*parent)->mode) && !(*parent)->proc_iops) {
		WARN(1, "attempt to add to permanently empty directory");
		return nullptr;
	}
	struct proc_dir_entry *ent =
		(struct proc_dir_entry *)kmem_cache_zalloc(proc_dir_entry_cache, GFP_KERNEL);
	if (!ent)
		return nullptr;
	if (qstr.len + 1 <= inline_name_room()) {
		ent->name = ent->inline_name;
	} else {
		ent->name = (char *)kmalloc(qstr.len + 1, GFP_KERNEL);
		if (!ent->name) {
			pde_free(ent);
			return nullptr;
		}
	}
	memcpy(ent->name, fn, qstr.len + 1);
	ent->namelen = (u8)qstr.len;
	ent->mode = mode;
	ent->nlink = nlink;
	ent->subdir = RB_ROOT;
	refcount_set(&ent->refcnt, 1);
	spin_lock_init(&ent->pde_unload_lock);
	INIT_LIST_HEAD(&ent->pde_openers);
	ent->uid = (*parent)->uid;
	ent->gid = (*parent)->gid;
	ent->proc_dops = nullptr;
	return ent;
}

static struct proc_dir_entry *proc_register(struct proc_dir_entry *dir, struct proc_dir_entry *dp)
{
	if (proc_alloc_inum(&dp->low_ino))
		goto out_free_entry;
	write_lock(&proc_subdir_lock);
	dp->parent = dir;
	if (!pde_subdir_insert(dir, dp)) {
		WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
		write_unlock(&proc_subdir_lock);
		goto out_free_inum;
	}
	dir->nlink++;
	write_unlock(&proc_subdir_lock);
	return dp;
out_free_inum:
	proc_free_inum(dp->low_ino);
out_free_entry:
	pde_free(dp);
	return nullptr;
}

struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent,
				    const char *dest)
{
	struct proc_dir_entry *ent = __proc_create(&parent, name, S_IFLNK | S_IRUGO | S_IWUGO | S_IXUGO, 1);
	if (!ent)
		return nullptr;
	ent->size = (loff_t)strlen(dest);
	ent->data = kmemdup(dest, ent->size + 1, GFP_KERNEL);
	if (!ent->data) {
		pde_free(ent);
		return nullptr;
	}
	ent->proc_iops = &proc_link_inode_operations;
	return proc_register(parent, ent);
}

struct proc_dir_entry *_proc_mkdir(const char *name, umode_t mode, struct proc_dir_entry *parent,
				   void *data, bool force_lookup)
{
	if (mode == 0)
		mode = S_IRUGO | S_IXUGO;
	struct proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | mode, 2);
	if (!ent)
		return nullptr;
	ent->data = data;
	ent->proc_fops = &proc_dir_operations;
	ent->proc_iops = &proc_dir_inode_operations;
	ent->force_lookup = force_lookup;
	return proc_register(parent, ent);
}

struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode,
				       struct proc_dir_entry *parent, void *data)
{
	return _proc_mkdir(name, mode, parent, data, false);
}

struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode,
				       struct proc_dir_entry *parent)
{
	return proc_mkdir_data(name, mode, parent, nullptr);
}

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
	return proc_mkdir_data(name, 0, parent, nullptr);
}

struct proc_dir_entry *proc_create_mount_point(const char *name)
{
	struct proc_dir_entry *parent = nullptr;
	struct proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | S_IRUGO | S_IXUGO, 2);
	if (!ent)
		return nullptr;
	ent->proc_fops = nullptr;
	ent->proc_iops = nullptr;
	return proc_register(parent, ent);
}

static struct proc_dir_entry *proc_create_reg(const char *name, umode_t mode,
					      struct proc_dir_entry **parent, void *data)
{
	if ((mode & S_IFMT) == 0)
		mode |= S_IFREG;
	if ((mode & S_IALLUGO) == 0)
		mode |= S_IRUGO;
	if (WARN_ON_ONCE(!S_ISREG(mode)))
		return nullptr;
	struct proc_dir_entry *p = __proc_create(parent, name, mode, 1);
	if (p) {
		p->proc_iops = &proc_file_inode_operations;
		p->data = data;
	}
	return p;
}

struct proc_dir_entry *proc_create_data(const char *name, umode_t mode,
					struct proc_dir_entry *parent,
					const struct file_operations *fops, void *data)
{
	BUG_ON(!fops);
	struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
	if (!p)
		return nullptr;
	p->proc_fops = fops;
	return proc_register(parent, p);
}

struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
				   const struct file_operations *fops)
{
	return proc_create_data(name, mode, parent, fops, nullptr);
}

struct proc_dir_entry *proc_create_data(const char *name, umode_t mode,
					struct proc_dir_entry *parent,
					const struct proc_ops *ops, void *data)
{
	BUG_ON(!ops);
	struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
	if (!p)
		return nullptr;
	p->proc_ops = ops;
	return proc_register(parent, p);
}

struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
				   const struct proc_ops *ops)
{
	return proc_create_data(name, mode, parent, ops, nullptr);
}

static int proc_seq_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);
	if (de->state_size)
		return seq_open_private(file, de->seq_ops, (int)de->state_size);
	return seq_open(file, de->seq_ops);
}

static int proc_seq_release(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);
	if (de->state_size)
		return seq_release_private(inode, file);
	return seq_release(inode, file);
}

static const struct file_operations proc_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_seq_open,
	.release = proc_seq_release,
};

struct proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode,
					       struct proc_dir_entry *parent,
					       const struct seq_operations *ops,
					       unsigned int state_size, void *data)
{
	struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
	if (!p)
		return nullptr;
	p->proc_fops = &proc_seq_fops;
	p->seq_ops = ops;
	p->state_size = state_size;
	return proc_register(parent, p);
}

static int proc_single_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);
	return single_open(file, de->single_show, de->data);
}

static const struct file_operations proc_single_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_single_open,
	.release = single_release,
};

struct proc_dir_entry *proc_create_single_data(const char *name, umode_t mode,
					       struct proc_dir_entry *parent,
					       int (*show)(struct seq_file *, void *), void *data)
{
	struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
	if (!p)
		return nullptr;
	p->proc_fops = &proc_single_fops;
	p->single_show = show;
	return proc_register(parent, p);
}

void proc_set_size(struct proc_dir_entry *de, loff_t size) { de->size = size; }

void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid)
{
	de->uid = uid;
	de->gid = gid;
}

void *PDE_DATA(const struct inode *inode) { return PDE(inode)->data; }

void *proc_get_parent_data(const struct inode *inode)
{
	struct proc_dir_entry *de = PDE(inode);
	return de->parent->data;
}

void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
	struct proc_dir_entry *de = nullptr;
	const char *fn = name;
	write_lock(&proc_subdir_lock);
	if (__xlate_proc_name(name, &parent, &fn) != 0) {
		write_unlock(&proc_subdir_lock);
		return;
	}
	unsigned int len = (unsigned int)strlen(fn);
	de = pde_subdir_find(parent, fn, len);
	if (de) {
		rb_erase(&de->subdir_node, &parent->subdir);
		if (S_ISDIR(de->mode))
			parent->nlink--;
	}
	write_unlock(&proc_subdir_lock);
	if (!de) {
		WARN(1, "name '%s'\n", name);
		return;
	}
	proc_entry_rundown(de);
	struct proc_dir_entry *child = pde_subdir_first(de);
	WARN(child, "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n",
	     "remove_proc_entry", de->parent->name, de->name, child ? child->name : "");
	pde_put(de);
}

int remove_proc_subtree(const char *name, struct proc_dir_entry *parent)
{
	struct proc_dir_entry *root = nullptr, *de, *next;
	const char *fn = name;
	write_lock(&proc_subdir_lock);
	if (__xlate_proc_name(name, &parent, &fn) != 0) {
		write_unlock(&proc_subdir_lock);
		return -ENOENT;
	}
	unsigned int len = (unsigned int)strlen(fn);
	root = pde_subdir_find(parent, fn, len);
	if (!root) {
		write_unlock(&proc_subdir_lock);
		return -ENOENT;
	}
	rb_erase(&root->subdir_node, &parent->subdir);
	de = root;
	while (1) {
		next = pde_subdir_first(de);
		if (next) {
			rb_erase(&next->subdir_node, &de->subdir);
			de = next;
			continue;
		}
		next = de->parent;
		if (S_ISDIR(de->mode))
			next->nlink--;
		write_unlock(&proc_subdir_lock);
		proc_entry_rundown(de);
		if (de == root) {
			pde_put(de);
			break;
		}
		pde_put(de);
		write_lock(&proc_subdir_lock);
		de = next;
	}
	return 0;
}

void proc_remove(struct proc_dir_entry *de)
{
	if (de)
		remove_proc_subtree(de->name, de->parent);
}

struct dentry *proc_lookup_de(struct inode *dir, struct dentry *dentry, struct proc_dir_entry *de)
{
	read_lock(&proc_subdir_lock);
	de = pde_subdir_find(de, (const char *)dentry->d_name.name, dentry->d_name.len);
	if (de) {
		pde_get(de);
		read_unlock(&proc_subdir_lock);
		struct inode *inode = proc_get_inode(dir->i_sb, de);
		if (!inode)
			return (struct dentry *)ERR_PTR(-ENOMEM);
		if (de->proc_dops)
			d_set_d_op(dentry, de->proc_dops);
		return d_splice_alias(inode, dentry);
	}
	read_unlock(&proc_subdir_lock);
	return (struct dentry *)ERR_PTR(-ENOENT);
}

struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return proc_lookup_de(dir, dentry, PDE(dir));
}

int proc_readdir_de(struct file *file, struct dir_context *ctx, struct proc_dir_entry *de)
{
	if (!dir_emit_dots(file, ctx))
		return 0;
	int i = (int)ctx->pos - 2;
	read_lock(&proc_subdir_lock);
	de = pde_subdir_first(de);
	for (;;) {
		if (!de) {
			read_unlock(&proc_subdir_lock);
			return 0;
		}
		if (!i)
			break;
		de = pde_subdir_next(de);
		i--;
	}
	do {
		struct proc_dir_entry *next;
		pde_get(de);
		read_unlock(&proc_subdir_lock);
		if (!dir_emit(ctx, de->name, de->namelen, de->low_ino, de->mode >> 12)) {
			pde_put(de);
			return 0;
		}
		ctx->pos++;
		read_lock(&proc_subdir_lock);
		next = pde_subdir_next(de);
		pde_put(de);
		de = next;
	} while (de);
	read_unlock(&proc_subdir_lock);
	return 1;
}

int proc_readdir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	return proc_readdir_de(file, ctx, PDE(inode));
}

static int proc_notify_change(struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = d_inode(dentry);
	struct proc_dir_entry *de = PDE(inode);
	int error = setattr_prepare(dentry, iattr);
	if (error)
		return error;
	setattr_copy(inode, iattr);
	mark_inode_dirty(inode);
	proc_set_user(de, inode->i_uid, inode->i_gid);
	de->mode = inode->i_mode;
	return 0;
}

static int proc_getattr(const struct path *path, struct kstat *stat, u32 request_mask,
			unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);
	struct proc_dir_entry *de = PDE(inode);
	if (de && de->nlink)
		set_nlink(inode, de->nlink);
	generic_fillattr(inode, stat);
	return 0;
}

const struct inode_operations proc_file_inode_operations = {
	.setattr = proc_notify_change,
};

const struct inode_operations proc_dir_inode_operations = {
	.lookup = proc_lookup,
	.setattr = proc_notify_change,
	.getattr = proc_getattr,
};

const struct file_operations proc_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_readdir,
};

void proc_entry_cache_init(void)
{
	unsigned int size = (unsigned int)sizeof(struct proc_dir_entry);
	static const unsigned int sizes[] = { 128, 192, 256, 512 };
	unsigned int obj = 512;
	for (unsigned int s : sizes)
		if (s > size) {
			obj = s;
			break;
		}
	/* Short names live at the record's end and are copied out by readdir. */
	unsigned int name = (unsigned int)offsetof(struct proc_dir_entry, inline_name);
	proc_dir_entry_cache = kmem_cache_create_usercopy("proc_dir_entry", obj, 0, SLAB_PANIC, name,
							  obj - name, nullptr);
}
