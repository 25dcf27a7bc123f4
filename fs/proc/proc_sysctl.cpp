/*
 * sysctl tables and /proc/sys: the tree of directories and registered tables behind
 * /proc/sys, registration and unregistration, and the inodes, lookups, listings and reads
 * and writes through which user space reaches the rows' handlers.
 *
 * sysctl_lock (a spin lock, never held while allocating or sleeping) guards every tree, every
 * counter of every header, the unregistering pointers and the inode lists. Operations protect
 * the header they work on with `used`; unregistration waits until it falls to 0.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/bug.h>
#include <quarn/completion.h>
#include <quarn/cred.h>
#include <quarn/uaccess.h>
#include <quarn/stat.h>
#include <quarn/printk.h>
#include <quarn/namei.h>
#include <quarn/pending_security.h>
#include <quarn/poll.h>
#include "internal.h"

static DEFINE_SPINLOCK(sysctl_lock);

/* Defined below, after the methods they name. */
extern const struct inode_operations proc_sys_inode_operations;
extern const struct file_operations proc_sys_file_operations;
extern const struct inode_operations proc_sys_dir_operations;
extern const struct file_operations proc_sys_dir_file_operations;
extern const struct dentry_operations proc_sys_dentry_operations;

struct ctl_table sysctl_mount_point[] = { {} };

static struct ctl_table root_table[] = {
	{ .procname = "", .mode = S_IFDIR | S_IRUGO | S_IXUGO },
	{},
};

static struct ctl_table_root sysctl_table_root = {
	.default_set = { .is_seen = nullptr,
			 .dir = { .header = { { { root_table, 0, 1, 1 } },
					      nullptr,
					      nullptr,
					      &sysctl_table_root,
					      &sysctl_table_root.default_set,
					      nullptr,
					      nullptr,
					      {} },
				  .root = RB_ROOT } },
};

#define SYSCTL_UNREGISTERING_MARK ((struct completion *)ERR_PTR(-EINVAL))

static void drop_sysctl_table(struct ctl_table_header *header);
static int sysctl_follow_link(struct ctl_table_header **phead, struct ctl_table **pentry);
static int insert_links(struct ctl_table_header *head);
static void put_links(struct ctl_table_header *header);

static void sysctl_print_dir(struct ctl_dir *dir)
{
	if (dir->header.parent)
		sysctl_print_dir(dir->header.parent);
	pr_cont("%s/", dir->header.ctl_table[0].procname);
}

static int namecmp(const char *name1, int len1, const char *name2, int len2)
{
	int cmp = memcmp(name1, name2, min(len1, len2));
	if (cmp == 0)
		cmp = len1 - len2;
	return cmp;
}

static bool is_empty_dir(struct ctl_table_header *head)
{
	return head->ctl_table[0].child == sysctl_mount_point;
}

static void set_empty_dir(struct ctl_dir *dir) { dir->header.ctl_table[0].child = sysctl_mount_point; }
static void clear_empty_dir(struct ctl_dir *dir) { dir->header.ctl_table[0].child = nullptr; }

/* Caller holds sysctl_lock. */
static struct ctl_table *find_entry(struct ctl_table_header **phead, struct ctl_dir *dir,
				    const char *name, int namelen)
{
	struct rb_node *node = dir->root.rb_node;
	while (node) {
		struct ctl_node *ctl_node = rb_entry(node, struct ctl_node, node);
		struct ctl_table_header *head = ctl_node->header;
		struct ctl_table *entry = &head->ctl_table[ctl_node - head->node];
		const char *procname = entry->procname;
		int cmp = namecmp(name, namelen, procname, (int)strlen(procname));
		if (cmp < 0) {
			node = node->rb_left;
		} else if (cmp > 0) {
			node = node->rb_right;
		} else {
			*phead = head;
			return entry;
		}
	}
	return nullptr;
}

static int insert_entry(struct ctl_table_header *head, struct ctl_table *entry)
{
	struct rb_node *node = &head->node[entry - head->ctl_table].node;
	struct rb_node **p = &head->parent->root.rb_node;
	struct rb_node *parent = nullptr;
	const char *name = entry->procname;
	int namelen = (int)strlen(name);
	while (*p) {
		struct ctl_node *parent_node;
		struct ctl_table_header *parent_head;
		struct ctl_table *parent_entry;
		parent = *p;
		parent_node = rb_entry(parent, struct ctl_node, node);
		parent_head = parent_node->header;
		parent_entry = &parent_head->ctl_table[parent_node - parent_head->node];
		const char *parent_name = parent_entry->procname;
		int cmp = namecmp(name, namelen, parent_name, (int)strlen(parent_name));
		if (cmp < 0) {
			p = &(*p)->rb_left;
		} else if (cmp > 0) {
			p = &(*p)->rb_right;
		} else {
			pr_err("sysctl duplicate entry: ");
			sysctl_print_dir(head->parent);
			pr_cont("/%s\n", entry->procname);
			return -EEXIST;
		}
	}
	rb_link_node(node, parent, p);
	rb_insert_color(node, &head->parent->root);
	return 0;
}

static void erase_entry(struct ctl_table_header *head, struct ctl_table *entry)
{
	struct rb_node *node = &head->node[entry - head->ctl_table].node;
	rb_erase(node, &head->parent->root);
}

static void init_header(struct ctl_table_header *head, struct ctl_table_root *root,
			struct ctl_table_set *set, struct ctl_node *node, struct ctl_table *table)
{
	head->ctl_table = table;
	head->ctl_table_arg = table;
	head->used = 0;
	head->count = 1;
	head->nreg = 1;
	head->unregistering = nullptr;
	head->root = root;
	head->set = set;
	head->parent = nullptr;
	head->node = node;
	INIT_HLIST_HEAD(&head->inodes);
	if (node) {
		for (struct ctl_table *entry = table; entry->procname; entry++, node++)
			node->header = head;
	}
}

static void erase_header(struct ctl_table_header *head)
{
	for (struct ctl_table *entry = head->ctl_table; entry->procname; entry++)
		erase_entry(head, entry);
}

/* Caller holds sysctl_lock. */
static int insert_header(struct ctl_dir *dir, struct ctl_table_header *header)
{
	struct ctl_table *entry;
	int err;
	if (is_empty_dir(&dir->header))
		return -EROFS;
	if (header->ctl_table == sysctl_mount_point) {
		if (!RB_EMPTY_ROOT(&dir->root))
			return -EINVAL;
		set_empty_dir(dir);
	}
	dir->header.nreg++;
	header->parent = dir;
	err = insert_links(header);
	if (err)
		goto fail_links;
	for (entry = header->ctl_table; entry->procname; entry++) {
		err = insert_entry(header, entry);
		if (err)
			goto fail;
	}
	return 0;
fail:
	for (struct ctl_table *e = header->ctl_table; e != entry; e++)
		erase_entry(header, e);
	put_links(header);
fail_links:
	if (header->ctl_table == sysctl_mount_point)
		clear_empty_dir(dir);
	header->parent = nullptr;
	drop_sysctl_table(&dir->header);
	return err;
}

/* Called under sysctl_lock. */
static int use_table(struct ctl_table_header *p)
{
	if (unlikely(p->unregistering))
		return 0;
	p->used++;
	return 1;
}

/* Called under sysctl_lock. */
static void unuse_table(struct ctl_table_header *p)
{
	if (!--p->used)
		if (unlikely(p->unregistering) && p->unregistering != SYSCTL_UNREGISTERING_MARK)
			complete(p->unregistering);
}

static void proc_sys_prune_dcache(struct ctl_table_header *head)
{
	while (1) {
		spin_lock(&sysctl_lock);
		struct hlist_node *node = head->inodes.first;
		if (!node) {
			spin_unlock(&sysctl_lock);
			break;
		}
		struct proc_inode *ei = hlist_entry(node, struct proc_inode, sysctl_inodes);
		hlist_del_init(&ei->sysctl_inodes);
		struct inode *inode = igrab(&ei->vfs_inode);
		spin_unlock(&sysctl_lock);
		if (inode) {
			struct dentry *d;
			while ((d = d_find_alias(inode)) != nullptr) {
				d_invalidate(d);
				dput(d);
			}
			iput(inode);
		}
	}
}

/* Called under sysctl_lock, which it drops and retakes. */
static void start_unregistering(struct ctl_table_header *p)
{
	if (unlikely(p->used)) {
		struct completion wait;
		init_completion(&wait);
		p->unregistering = &wait;
		spin_unlock(&sysctl_lock);
		wait_for_completion(&wait);
	} else {
		p->unregistering = SYSCTL_UNREGISTERING_MARK;
		spin_unlock(&sysctl_lock);
	}
	proc_sys_prune_dcache(p);
	spin_lock(&sysctl_lock);
	erase_header(p);
}

static struct ctl_table_header *sysctl_head_grab(struct ctl_table_header *head)
{
	BUG_ON(!head);
	spin_lock(&sysctl_lock);
	if (!use_table(head))
		head = (struct ctl_table_header *)ERR_PTR(-ENOENT);
	spin_unlock(&sysctl_lock);
	return head;
}

static void sysctl_head_finish(struct ctl_table_header *head)
{
	if (!head)
		return;
	spin_lock(&sysctl_lock);
	unuse_table(head);
	spin_unlock(&sysctl_lock);
}

static struct ctl_table_set *lookup_header_set(struct ctl_table_root *root)
{
	struct ctl_table_set *set = &root->default_set;
	if (root->lookup)
		set = root->lookup(root);
	return set;
}

static struct ctl_table *lookup_entry(struct ctl_table_header **phead, struct ctl_dir *dir,
				      const char *name, int namelen)
{
	struct ctl_table_header *head;
	struct ctl_table *entry;
	spin_lock(&sysctl_lock);
	entry = find_entry(&head, dir, name, namelen);
	if (entry && use_table(head))
		*phead = head;
	else
		entry = nullptr;
	spin_unlock(&sysctl_lock);
	return entry;
}

static struct ctl_node *first_usable_entry(struct rb_node *node)
{
	for (; node; node = rb_next(node)) {
		struct ctl_node *ctl_node = rb_entry(node, struct ctl_node, node);
		if (use_table(ctl_node->header))
			return ctl_node;
	}
	return nullptr;
}

static void first_entry(struct ctl_dir *dir, struct ctl_table_header **phead,
			struct ctl_table **pentry)
{
	struct ctl_table_header *head = nullptr;
	struct ctl_table *entry = nullptr;
	spin_lock(&sysctl_lock);
	struct ctl_node *ctl_node = first_usable_entry(rb_first(&dir->root));
	spin_unlock(&sysctl_lock);
	if (ctl_node) {
		head = ctl_node->header;
		entry = &head->ctl_table[ctl_node - head->node];
	}
	*phead = head;
	*pentry = entry;
}

static void next_entry(struct ctl_table_header **phead, struct ctl_table **pentry)
{
	struct ctl_table_header *head = *phead;
	struct ctl_table *entry = *pentry;
	struct ctl_node *ctl_node = &head->node[entry - head->ctl_table];
	spin_lock(&sysctl_lock);
	unuse_table(head);
	ctl_node = first_usable_entry(rb_next(&ctl_node->node));
	spin_unlock(&sysctl_lock);
	head = nullptr;
	if (ctl_node) {
		head = ctl_node->header;
		entry = &head->ctl_table[ctl_node - head->node];
	}
	*phead = head;
	*pentry = entry;
}

/* The caller's rights: owner bits for root, group bits for the root group, else other bits. */
static int test_perm(int mode, int op)
{
	if (uid_eq(current_euid(), GLOBAL_ROOT_UID))
		mode >>= 6;
	else if (in_egroup_p(GLOBAL_ROOT_GID))
		mode >>= 3;
	if ((op & ~mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0)
		return 0;
	return -EACCES;
}

static int sysctl_perm(struct ctl_table_header *head, struct ctl_table *table, int op)
{
	struct ctl_table_root *root = head->root;
	int mode;
	if (root->permissions)
		mode = root->permissions(head, table);
	else
		mode = table->mode;
	return test_perm(mode, op);
}

static struct inode *proc_sys_make_inode(struct super_block *sb, struct ctl_table_header *head,
					 struct ctl_table *table)
{
	struct ctl_table_root *root = head->root;
	struct inode *inode = new_inode(sb);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	inode->i_ino = get_next_ino();
	struct proc_inode *ei = PROC_I(inode);
	spin_lock(&sysctl_lock);
	if (unlikely(head->unregistering)) {
		spin_unlock(&sysctl_lock);
		iput(inode);
		return (struct inode *)ERR_PTR(-ENOENT);
	}
	ei->sysctl = head;
	ei->sysctl_entry = table;
	hlist_add_head(&ei->sysctl_inodes, &head->inodes);
	head->count++;
	spin_unlock(&sysctl_lock);

	inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
	inode->i_mode = table->mode;
	if (!S_ISDIR(table->mode)) {
		inode->i_mode |= S_IFREG;
		inode->i_op = &proc_sys_inode_operations;
		inode->i_fop = &proc_sys_file_operations;
	} else {
		inode->i_op = &proc_sys_dir_operations;
		inode->i_fop = &proc_sys_dir_file_operations;
		if (is_empty_dir(head))
			inode->i_flags |= S_IMMUTABLE;
	}
	if (root->set_ownership) {
		root->set_ownership(head, table, &inode->i_uid, &inode->i_gid);
	} else {
		inode->i_uid = GLOBAL_ROOT_UID;
		inode->i_gid = GLOBAL_ROOT_GID;
	}
	return inode;
}

void proc_sys_evict_inode(struct inode *inode, struct ctl_table_header *head)
{
	spin_lock(&sysctl_lock);
	hlist_del_init(&PROC_I(inode)->sysctl_inodes);
	if (!--head->count)
		kfree_rcu(head, rcu);
	spin_unlock(&sysctl_lock);
}

static struct ctl_table_header *grab_header(struct inode *inode)
{
	struct ctl_table_header *head = PROC_I(inode)->sysctl;
	if (!head)
		head = &sysctl_table_root.default_set.dir.header;
	return sysctl_head_grab(head);
}

static struct dentry *proc_sys_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct ctl_table_header *head = grab_header(dir);
	struct ctl_table_header *h = nullptr;
	const struct qstr *name = &dentry->d_name;
	struct dentry *err = (struct dentry *)ERR_PTR(-ENOENT);
	if (IS_ERR(head))
		return (struct dentry *)head;
	{
		struct ctl_dir *ctl_dir = container_of(head, struct ctl_dir, header);
		struct ctl_table *p = lookup_entry(&h, ctl_dir, (const char *)name->name, (int)name->len);
		if (!p)
			goto out;
		if (S_ISLNK(p->mode)) {
			int ret = sysctl_follow_link(&h, &p);
			err = (struct dentry *)ERR_PTR(ret);
			if (ret)
				goto out;
		}
		struct inode *inode = proc_sys_make_inode(dir->i_sb, h ? h : head, p);
		if (IS_ERR(inode)) {
			err = (struct dentry *)inode;
			goto out;
		}
		d_set_d_op(dentry, &proc_sys_dentry_operations);
		err = d_splice_alias(inode, dentry);
	}
out:
	if (h)
		sysctl_head_finish(h);
	sysctl_head_finish(head);
	return err;
}

/* Reads or writes through the row's handler on a bounded kernel copy of the user's data. */
static ssize_t proc_sys_call_handler(struct file *filp, user_ptr<char> ubuf, size_t count,
				     loff_t *ppos, int write)
{
	struct inode *inode = file_inode(filp);
	struct ctl_table_header *head = grab_header(inode);
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	ssize_t error;
	if (IS_ERR(head))
		return PTR_ERR(head);
	error = -EPERM;
	if (sysctl_perm(head, table, write ? MAY_WRITE : MAY_READ))
		goto out;
	error = -EINVAL;
	if (!table->proc_handler)
		goto out;
	{
		/*
		 * Writes: the handlers look at no more than a page less one; the rest of a long write
		 * counts as consumed. Reads: at most the caller's count, bounded by KMALLOC room.
		 */
		size_t klen = write ? min(count, (size_t)PAGE_SIZE - 1) : min(count, (size_t)(1UL << 20));
		char *kbuf = (char *)kvzalloc(klen + 1, GFP_KERNEL);
		error = -ENOMEM;
		if (!kbuf)
			goto out;
		if (write && klen && copy_from_user(kbuf, user_ptr<const char>(ubuf.addr()), klen)) {
			kvfree(kbuf);
			error = -EFAULT;
			goto out;
		}
		size_t len = klen;
		loff_t pos = *ppos;
		error = table->proc_handler(table, write, kbuf, &len, &pos);
		if (!error) {
			if (write) {
				/* Bytes beyond the examined ones are consumed along with them. */
				if (len == klen)
					len = count;
			} else if (len && copy_to_user(ubuf, kbuf, len)) {
				error = -EFAULT;
			}
			if (!error) {
				*ppos = write && len == count && pos == *ppos + (loff_t)klen
						? *ppos + (loff_t)count
						: pos;
				error = (ssize_t)len;
			}
		}
		kvfree(kbuf);
	}
out:
	sysctl_head_finish(head);
	return error;
}

static ssize_t proc_sys_read(struct file *filp, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	return proc_sys_call_handler(filp, buf, count, ppos, 0);
}

static ssize_t proc_sys_write(struct file *filp, user_ptr<const char> buf, size_t count,
			      loff_t *ppos)
{
	return proc_sys_call_handler(filp, user_ptr<char>(buf.addr()), count, ppos, 1);
}

static int proc_sys_open(struct inode *inode, struct file *filp)
{
	struct ctl_table_header *head = grab_header(inode);
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	if (table->poll)
		filp->private_data = (void *)(unsigned long)atomic_read(&table->poll->event);
	sysctl_head_finish(head);
	return 0;
}

#define SYSCTL_DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)

static __poll_t proc_sys_poll(struct file *filp, struct poll_table_struct *wait)
{
	struct inode *inode = file_inode(filp);
	struct ctl_table_header *head = grab_header(inode);
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	__poll_t ret = SYSCTL_DEFAULT_POLLMASK;
	if (IS_ERR(head))
		return POLLERR | POLLHUP;
	if (table->proc_handler && table->poll) {
		unsigned long event = (unsigned long)filp->private_data;
		poll_wait(filp, &table->poll->wait, wait);
		if (event != (unsigned long)atomic_read(&table->poll->event)) {
			filp->private_data = (void *)(unsigned long)atomic_read(&table->poll->event);
			ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
		}
	}
	sysctl_head_finish(head);
	return ret;
}

void proc_sys_poll_notify(struct ctl_table_poll *poll)
{
	if (!poll)
		return;
	atomic_inc(&poll->event);
	wake_up_interruptible(&poll->wait);
}

static bool proc_sys_fill_cache(struct file *file, struct dir_context *ctx,
				struct ctl_table_header *head, struct ctl_table *table)
{
	struct dentry *child, *dir = file->f_path.dentry;
	struct inode *inode;
	struct qstr qname;
	u64 ino = 0;
	unsigned int type = DT_UNKNOWN;

	qname.name = (const unsigned char *)table->procname;
	qname.len = (u32)strlen(table->procname);
	child = d_hash_and_lookup(dir, &qname);
	if (!child) {
		child = d_alloc_parallel(dir, &qname, nullptr);
		if (IS_ERR(child))
			return false;
		if (d_in_lookup(child)) {
			struct dentry *res;
			inode = proc_sys_make_inode(dir->d_sb, head, table);
			if (IS_ERR(inode)) {
				d_lookup_done(child);
				dput(child);
				return false;
			}
			d_set_d_op(child, &proc_sys_dentry_operations);
			res = d_splice_alias(inode, child);
			d_lookup_done(child);
			if (unlikely(res)) {
				if (IS_ERR(res)) {
					dput(child);
					return false;
				}
				dput(child);
				child = res;
			}
		}
	}
	inode = d_inode(child);
	if (inode) {
		ino = inode->i_ino;
		type = inode->i_mode >> 12;
	}
	dput(child);
	return dir_emit(ctx, (const char *)qname.name, (int)qname.len, ino, type);
}

static bool proc_sys_link_fill_cache(struct file *file, struct dir_context *ctx,
				     struct ctl_table_header *head, struct ctl_table *table)
{
	bool ret = true;
	head = sysctl_head_grab(head);
	if (IS_ERR(head))
		return false;
	/* A link that cannot be followed is left out. */
	if (sysctl_follow_link(&head, &table))
		goto out;
	ret = proc_sys_fill_cache(file, ctx, head, table);
out:
	sysctl_head_finish(head);
	return ret;
}

static int scan(struct ctl_table_header *head, struct ctl_table *table, unsigned long *pos,
		struct file *file, struct dir_context *ctx)
{
	bool res;
	if ((*pos)++ < (unsigned long)ctx->pos)
		return true;
	if (unlikely(S_ISLNK(table->mode)))
		res = proc_sys_link_fill_cache(file, ctx, head, table);
	else
		res = proc_sys_fill_cache(file, ctx, head, table);
	if (res)
		ctx->pos = (loff_t)*pos;
	return res;
}

static int proc_sys_readdir(struct file *file, struct dir_context *ctx)
{
	struct ctl_table_header *head = grab_header(file_inode(file));
	struct ctl_table_header *h = nullptr;
	struct ctl_table *entry;
	unsigned long pos;
	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	struct ctl_dir *ctl_dir = container_of(head, struct ctl_dir, header);
	if (!dir_emit_dots(file, ctx))
		goto out;
	pos = 2;
	for (first_entry(ctl_dir, &h, &entry); h; next_entry(&h, &entry)) {
		if (!scan(h, entry, &pos, file, ctx)) {
			sysctl_head_finish(h);
			break;
		}
	}
out:
	sysctl_head_finish(head);
	return 0;
}

static int proc_sys_permission(struct inode *inode, int mask)
{
	if ((mask & MAY_EXEC) && S_ISREG(inode->i_mode))
		return -EACCES;
	struct ctl_table_header *head = grab_header(inode);
	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	int error;
	if (!table)
		error = mask & MAY_WRITE ? -EACCES : 0;
	else
		error = sysctl_perm(head, table, mask & ~MAY_NO_SLEEP);
	sysctl_head_finish(head);
	return error;
}

static int proc_sys_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	if (attr->ia_valid & (SETATTR_MODE | SETATTR_UID | SETATTR_GID))
		return -EPERM;
	int error = setattr_prepare(dentry, attr);
	if (error)
		return error;
	setattr_copy(inode, attr);
	mark_inode_dirty(inode);
	return 0;
}

static int proc_sys_getattr(const struct path *path, struct kstat *stat, u32 request_mask,
			    unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);
	struct ctl_table_header *head = grab_header(inode);
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	generic_fillattr(inode, stat);
	if (table)
		stat->mode = (stat->mode & S_IFMT) | table->mode;
	sysctl_head_finish(head);
	return 0;
}

const struct file_operations proc_sys_file_operations = {
	.llseek = default_llseek,
	.read = proc_sys_read,
	.write = proc_sys_write,
	.poll = proc_sys_poll,
	.open = proc_sys_open,
};

const struct file_operations proc_sys_dir_file_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_sys_readdir,
};

const struct inode_operations proc_sys_inode_operations = {
	.permission = proc_sys_permission,
	.setattr = proc_sys_setattr,
	.getattr = proc_sys_getattr,
};

const struct inode_operations proc_sys_dir_operations = {
	.lookup = proc_sys_lookup,
	.permission = proc_sys_permission,
	.setattr = proc_sys_setattr,
	.getattr = proc_sys_getattr,
};

static int proc_sys_revalidate(struct dentry *dentry, unsigned int flags)
{
	struct inode *inode = d_inode(dentry);
	if (!inode)
		return 0;
	struct ctl_table_header *head = PROC_I(inode)->sysctl;
	return !head || !head->unregistering;
}

static int proc_sys_delete(const struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	if (!inode)
		return 0;
	struct ctl_table_header *head = PROC_I(inode)->sysctl;
	return head && !!head->unregistering;
}

static int sysctl_is_seen(struct ctl_table_header *p)
{
	struct ctl_table_set *set = p->set;
	int res;
	spin_lock(&sysctl_lock);
	if (p->unregistering)
		res = 0;
	else if (!set->is_seen)
		res = 1;
	else
		res = set->is_seen(set);
	spin_unlock(&sysctl_lock);
	return res;
}

static int proc_sys_compare(const struct dentry *dentry, unsigned int len, const char *str,
			    const struct qstr *name)
{
	struct inode *inode = d_inode_rcu(dentry);
	if (!inode)
		return 1;
	if (name->len != len)
		return 1;
	if (memcmp(name->name, str, len))
		return 1;
	struct ctl_table_header *head = READ_ONCE(PROC_I(inode)->sysctl);
	return !head || !sysctl_is_seen(head);
}

const struct dentry_operations proc_sys_dentry_operations = {
	.d_revalidate = proc_sys_revalidate,
	.d_compare = proc_sys_compare,
	.d_delete = proc_sys_delete,
};

/* --- the model: directories, registration and unregistration --------------------------------- */

static struct ctl_dir *find_subdir(struct ctl_dir *dir, const char *name, int namelen)
{
	struct ctl_table_header *head;
	struct ctl_table *entry = find_entry(&head, dir, name, namelen);
	if (!entry)
		return (struct ctl_dir *)ERR_PTR(-ENOENT);
	if (!S_ISDIR(entry->mode))
		return (struct ctl_dir *)ERR_PTR(-ENOTDIR);
	return container_of(head, struct ctl_dir, header);
}

static struct ctl_dir *new_dir(struct ctl_table_set *set, const char *name, int namelen)
{
	size_t size = sizeof(struct ctl_dir) + sizeof(struct ctl_node) + 2 * sizeof(struct ctl_table) +
		      (size_t)namelen + 1;
	struct ctl_dir *new_d = (struct ctl_dir *)kzalloc(size, GFP_KERNEL);
	if (!new_d)
		return nullptr;
	struct ctl_node *node = (struct ctl_node *)(new_d + 1);
	struct ctl_table *table = (struct ctl_table *)(node + 1);
	char *new_name = (char *)(table + 2);
	memcpy(new_name, name, namelen);
	new_name[namelen] = '\0';
	table[0].procname = new_name;
	table[0].mode = S_IFDIR | S_IRUGO | S_IXUGO;
	init_header(&new_d->header, set->dir.header.root, set, node, table);
	new_d->root = RB_ROOT;
	return new_d;
}

/* Takes over the caller's registration reference on `dir`; returns the child with one. */
static struct ctl_dir *get_subdir(struct ctl_dir *dir, const char *name, int namelen)
{
	struct ctl_table_set *set = dir->header.set;
	struct ctl_dir *subdir, *new_d = nullptr;
	int err;

	spin_lock(&sysctl_lock);
	subdir = find_subdir(dir, name, namelen);
	if (!IS_ERR(subdir))
		goto found;
	if (PTR_ERR(subdir) != -ENOENT)
		goto failed;
	spin_unlock(&sysctl_lock);
	new_d = new_dir(set, name, namelen);
	spin_lock(&sysctl_lock);
	subdir = (struct ctl_dir *)ERR_PTR(-ENOMEM);
	if (!new_d)
		goto failed;
	subdir = find_subdir(dir, name, namelen);
	if (!IS_ERR(subdir))
		goto found;
	if (PTR_ERR(subdir) != -ENOENT)
		goto failed;
	err = insert_header(dir, &new_d->header);
	subdir = (struct ctl_dir *)ERR_PTR(err);
	if (err)
		goto failed;
	subdir = new_d;
found:
	subdir->header.nreg++;
failed:
	if (IS_ERR(subdir)) {
		pr_err("sysctl could not get directory: ");
		sysctl_print_dir(dir);
		pr_cont("/%*.*s %ld\n", namelen, namelen, name, PTR_ERR(subdir));
	}
	drop_sysctl_table(&dir->header);
	if (new_d)
		drop_sysctl_table(&new_d->header);
	spin_unlock(&sysctl_lock);
	return subdir;
}

static struct ctl_dir *xlate_dir(struct ctl_table_set *set, struct ctl_dir *dir)
{
	if (!dir->header.parent)
		return &set->dir;
	struct ctl_dir *parent = xlate_dir(set, dir->header.parent);
	if (IS_ERR(parent))
		return parent;
	const char *procname = dir->header.ctl_table[0].procname;
	return find_subdir(parent, procname, (int)strlen(procname));
}

static int sysctl_follow_link(struct ctl_table_header **phead, struct ctl_table **pentry)
{
	struct ctl_table_header *head;
	struct ctl_table_root *root = (struct ctl_table_root *)(*pentry)->data;
	struct ctl_table *entry;
	struct ctl_dir *dir;
	int ret = 0;
	spin_lock(&sysctl_lock);
	struct ctl_table_set *set = lookup_header_set(root);
	dir = xlate_dir(set, (*phead)->parent);
	if (IS_ERR(dir)) {
		ret = (int)PTR_ERR(dir);
	} else {
		const char *procname = (*pentry)->procname;
		head = nullptr;
		entry = find_entry(&head, dir, procname, (int)strlen(procname));
		ret = -ENOENT;
		if (entry && use_table(head)) {
			unuse_table(*phead);
			*phead = head;
			*pentry = entry;
			ret = 0;
		}
	}
	spin_unlock(&sysctl_lock);
	return ret;
}

static int sysctl_err(const char *path, struct ctl_table *table, const char *fmt, ...)
{
	char reason[64];
	va_list args;
	va_start(args, fmt);
	vsnprintf(reason, sizeof(reason), fmt, args);
	va_end(args);
	pr_err("sysctl table check failed: %s/%s %s\n", path, table->procname, reason);
	return -EINVAL;
}

static int sysctl_check_table(const char *path, struct ctl_table *table)
{
	int err = 0;
	for (; table->procname; table++) {
		if (table->child)
			err |= sysctl_err(path, table, "Not a file");
		if (table->proc_handler == proc_dostring || table->proc_handler == proc_dointvec ||
		    table->proc_handler == proc_douintvec ||
		    table->proc_handler == proc_douintvec_minmax ||
		    table->proc_handler == proc_dointvec_minmax ||
		    table->proc_handler == proc_dointvec_jiffies ||
		    table->proc_handler == proc_dointvec_userhz_jiffies ||
		    table->proc_handler == proc_dointvec_ms_jiffies ||
		    table->proc_handler == proc_doulongvec_minmax ||
		    table->proc_handler == proc_doulongvec_ms_jiffies_minmax) {
			if (!table->data)
				err |= sysctl_err(path, table, "No data");
			if (!table->maxlen)
				err |= sysctl_err(path, table, "No maxlen");
			else if ((table->proc_handler == proc_douintvec ||
				  table->proc_handler == proc_douintvec_minmax) &&
				 table->maxlen != sizeof(unsigned int))
				err |= sysctl_err(path, table, "array not allowed");
		}
		if (!table->proc_handler)
			err |= sysctl_err(path, table, "No proc_handler");
		if ((table->mode & (S_IRUGO | S_IWUGO)) != table->mode)
			err |= sysctl_err(path, table, "bogus .mode 0%o", table->mode);
	}
	return err;
}

/* Namespaced sets are not registered by anything yet: every header lives in the default set. */
static int insert_links(struct ctl_table_header *head)
{
	if (head->set == &head->root->default_set)
		return 0;
	return 0;
}

static void put_links(struct ctl_table_header *header) {}

/* Caller holds sysctl_lock. */
static void drop_sysctl_table(struct ctl_table_header *header)
{
	struct ctl_dir *parent = header->parent;
	if (--header->nreg)
		return;
	if (parent) {
		put_links(header);
		start_unregistering(header);
	}
	if (!--header->count)
		kfree_rcu(header, rcu);
	if (parent)
		drop_sysctl_table(&parent->header);
}

struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set, const char *path,
						 struct ctl_table *table)
{
	struct ctl_table_root *root = set->dir.header.root;
	struct ctl_table_header *header;
	const char *name, *nextname;
	struct ctl_dir *dir;
	struct ctl_table *entry;
	struct ctl_node *node;
	int nr_entries = 0;

	for (entry = table; entry->procname; entry++)
		nr_entries++;
	header = (struct ctl_table_header *)kzalloc(
		sizeof(struct ctl_table_header) + sizeof(struct ctl_node) * nr_entries, GFP_KERNEL);
	if (!header)
		return nullptr;
	node = (struct ctl_node *)(header + 1);
	init_header(header, root, set, node, table);
	if (sysctl_check_table(path, table))
		goto fail;

	spin_lock(&sysctl_lock);
	dir = &set->dir;
	dir->header.nreg++;
	spin_unlock(&sysctl_lock);

	for (name = path; name; name = nextname) {
		int namelen;
		nextname = strchr(name, '/');
		if (nextname) {
			namelen = (int)(nextname - name);
			nextname++;
		} else {
			namelen = (int)strlen(name);
		}
		if (namelen == 0)
			continue;
		dir = get_subdir(dir, name, namelen);
		if (IS_ERR(dir))
			goto fail;
	}

	spin_lock(&sysctl_lock);
	if (insert_header(dir, header))
		goto fail_put_dir_locked;
	drop_sysctl_table(&dir->header);
	spin_unlock(&sysctl_lock);
	return header;

fail_put_dir_locked:
	drop_sysctl_table(&dir->header);
	spin_unlock(&sysctl_lock);
fail:
	kfree(header);
	dump_stack();
	return nullptr;
}

struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table)
{
	return __register_sysctl_table(&sysctl_table_root.default_set, path, table);
}

void __register_sysctl_init(const char *path, struct ctl_table *table, const char *table_name)
{
	if (unlikely(!register_sysctl(path, table)))
		pr_err("failed when register_sysctl %s to %s\n", table_name, path);
}

static char *append_path(const char *path, char *pos, const char *name)
{
	int namelen = (int)strlen(name);
	if (((pos - path) + namelen + 2) >= PATH_MAX)
		return nullptr;
	memcpy(pos, name, namelen);
	pos[namelen] = '/';
	pos[namelen + 1] = '\0';
	pos += namelen + 1;
	return pos;
}

static int count_subheaders(struct ctl_table *table)
{
	int has_files = 0;
	int nr_subheaders = 0;
	if (!table || !table->procname)
		return 1;
	for (struct ctl_table *entry = table; entry->procname; entry++) {
		if (entry->child)
			nr_subheaders += count_subheaders(entry->child);
		else
			has_files = 1;
	}
	return nr_subheaders + has_files;
}

static int register_leaf_sysctl_tables(const char *path, char *pos,
				       struct ctl_table_header ***subheader,
				       struct ctl_table_set *set, struct ctl_table *table)
{
	struct ctl_table *ctl_table_arg = nullptr;
	struct ctl_table *entry, *files;
	int nr_files = 0, nr_dirs = 0;
	int err = -ENOMEM;

	for (entry = table; entry->procname; entry++) {
		if (entry->child)
			nr_dirs++;
		else
			nr_files++;
	}
	files = table;
	if (nr_dirs && nr_files) {
		struct ctl_table *new_t;
		files = (struct ctl_table *)kcalloc(nr_files + 1, sizeof(struct ctl_table), GFP_KERNEL);
		if (!files)
			goto out;
		ctl_table_arg = files;
		for (new_t = files, entry = table; entry->procname; entry++) {
			if (entry->child)
				continue;
			*new_t = *entry;
			new_t++;
		}
	}
	if (nr_files || !nr_dirs) {
		struct ctl_table_header *header = __register_sysctl_table(set, path, files);
		if (!header) {
			kfree(ctl_table_arg);
			goto out;
		}
		header->ctl_table_arg = ctl_table_arg;
		**subheader = header;
		(*subheader)++;
	}
	for (entry = table; entry->procname; entry++) {
		char *child_pos;
		if (!entry->child)
			continue;
		err = -ENAMETOOLONG;
		child_pos = append_path(path, pos, entry->procname);
		if (!child_pos)
			goto out;
		err = register_leaf_sysctl_tables(path, child_pos, subheader, set, entry->child);
		pos[0] = '\0';
		if (err)
			goto out;
	}
	err = 0;
out:
	return err;
}

struct ctl_table_header *__register_sysctl_paths(struct ctl_table_set *set,
						 const struct ctl_path *path,
						 struct ctl_table *table)
{
	struct ctl_table *ctl_table_arg = table;
	int nr_subheaders = count_subheaders(table);
	struct ctl_table_header *header = nullptr, **subheaders, **subheader;
	const struct ctl_path *component;
	char *new_path, *pos;

	pos = new_path = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (!new_path)
		return nullptr;
	pos[0] = '\0';
	for (component = path; component->procname; component++) {
		pos = append_path(new_path, pos, component->procname);
		if (!pos)
			goto out;
	}
	while (table->procname && table->child && !table[1].procname) {
		pos = append_path(new_path, pos, table->procname);
		if (!pos)
			goto out;
		table = table->child;
	}
	if (nr_subheaders == 1) {
		header = __register_sysctl_table(set, new_path, table);
		if (header)
			header->ctl_table_arg = ctl_table_arg;
	} else {
		header = (struct ctl_table_header *)kzalloc(
			sizeof(*header) + sizeof(*subheaders) * nr_subheaders, GFP_KERNEL);
		if (!header)
			goto out;
		subheaders = (struct ctl_table_header **)(header + 1);
		subheader = subheaders;
		header->ctl_table_arg = ctl_table_arg;
		if (register_leaf_sysctl_tables(new_path, pos, &subheader, set, table))
			goto err_register_leaves;
	}
out:
	kfree(new_path);
	return header;

err_register_leaves:
	while (subheader > subheaders) {
		struct ctl_table_header *subh = *(--subheader);
		struct ctl_table *t = subh->ctl_table_arg;
		unregister_sysctl_table(subh);
		kfree(t);
	}
	kfree(header);
	header = nullptr;
	goto out;
}

struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path,
					       struct ctl_table *table)
{
	return __register_sysctl_paths(&sysctl_table_root.default_set, path, table);
}

struct ctl_table_header *register_sysctl_table(struct ctl_table *table)
{
	static const struct ctl_path null_path[] = { {} };
	return register_sysctl_paths(null_path, table);
}

void unregister_sysctl_table(struct ctl_table_header *header)
{
	might_sleep();
	if (header == nullptr)
		return;
	int nr_subheaders = count_subheaders(header->ctl_table_arg);
	if (unlikely(nr_subheaders > 1)) {
		struct ctl_table_header **subheaders = (struct ctl_table_header **)(header + 1);
		for (int i = nr_subheaders - 1; i >= 0; i--) {
			struct ctl_table_header *subh = subheaders[i];
			struct ctl_table *table = subh->ctl_table_arg;
			unregister_sysctl_table(subh);
			kfree(table);
		}
		kfree(header);
		return;
	}
	spin_lock(&sysctl_lock);
	drop_sysctl_table(header);
	spin_unlock(&sysctl_lock);
}

void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root,
		      int (*is_seen)(struct ctl_table_set *))
{
	memset(set, 0, sizeof(*set));
	set->is_seen = is_seen;
	init_header(&set->dir.header, root, set, nullptr, root_table);
	set->dir.root = RB_ROOT;
}

void retire_sysctl_set(struct ctl_table_set *set)
{
	WARN_ON(!RB_EMPTY_ROOT(&set->dir.root));
}

int proc_sys_init(void)
{
	struct proc_dir_entry *proc_sys_root = proc_mkdir("sys", nullptr);
	if (!proc_sys_root)
		return -ENOMEM;
	proc_sys_root->proc_iops = &proc_sys_dir_operations;
	proc_sys_root->proc_fops = &proc_sys_dir_file_operations;
	proc_sys_root->nlink = 0;
	sysctl_init();
	return 0;
}
