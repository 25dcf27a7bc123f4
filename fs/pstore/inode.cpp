/*
 * The persistent-store file system: every record of the registered back end as a read-only
 * file in one flat directory; deleting a file erases the record in the back end.
 */
#include <quarn/kernel.h>
#include <quarn/pstore.h>
#include <quarn/fs.h>
#include <quarn/fs_context.h>
#include <quarn/dcache.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/spinlock.h>
#include <quarn/list.h>
#include <quarn/seq_file.h>
#include <quarn/stat.h>
#include <quarn/uaccess.h>
#include <quarn/kstrtox.h>
#include <quarn/err.h>
#include <quarn/bug.h>
#include <quarn/printk.h>
#include <quarn/rwsem.h>

#define PSTOREFS_MAGIC 0x6165676c

static DEFINE_SPINLOCK(allpstore_lock);
static LIST_HEAD(allpstore);
static struct super_block *pstore_sb;

struct pstore_private {
	struct list_head list;
	struct pstore_record *record;
	size_t total_size;
};

struct pstore_ftrace_record {
	unsigned long ip;
	unsigned long parent_ip;
	u64 ts;
};

struct pstore_ftrace_seq_data {
	const void *ptr;
	size_t off;
	size_t size;
};

constexpr size_t REC_SIZE = sizeof(struct pstore_ftrace_record);

static void free_pstore_private(struct pstore_private *priv)
{
	if (!priv)
		return;
	if (priv->record) {
		kfree(priv->record->buf);
		kfree(priv->record);
	}
	kfree(priv);
}

static void *pstore_ftrace_seq_start(struct seq_file *s, loff_t *pos)
{
	struct pstore_private *ps = (struct pstore_private *)s->private_;
	struct pstore_ftrace_seq_data *data =
		(struct pstore_ftrace_seq_data *)kzalloc(sizeof(*data), GFP_KERNEL);
	if (!data)
		return nullptr;
	data->off = ps->total_size % REC_SIZE;
	data->off += (size_t)*pos * REC_SIZE;
	if (data->off + REC_SIZE > ps->total_size) {
		kfree(data);
		return nullptr;
	}
	return data;
}

static void pstore_ftrace_seq_stop(struct seq_file *s, void *v) { kfree(v); }

static void *pstore_ftrace_seq_next(struct seq_file *s, void *v, loff_t *pos)
{
	struct pstore_private *ps = (struct pstore_private *)s->private_;
	struct pstore_ftrace_seq_data *data = (struct pstore_ftrace_seq_data *)v;
	(*pos)++;
	data->off += REC_SIZE;
	if (data->off + REC_SIZE > ps->total_size)
		return nullptr;
	return data;
}

static int pstore_ftrace_seq_show(struct seq_file *s, void *v)
{
	struct pstore_private *ps = (struct pstore_private *)s->private_;
	struct pstore_ftrace_seq_data *data = (struct pstore_ftrace_seq_data *)v;
	struct pstore_ftrace_record rec;
	memcpy(&rec, ps->record->buf + data->off, sizeof(rec));
	seq_printf(s, "CPU:%d ts:%llu %08lx  %08lx  %ps <- %pS\n", (int)(rec.ts & 0xff),
		   (unsigned long long)(rec.ts >> 8), rec.ip, rec.parent_ip, (void *)rec.ip,
		   (void *)rec.parent_ip);
	return 0;
}

static const struct seq_operations pstore_ftrace_seq_ops = {
	.start = pstore_ftrace_seq_start,
	.stop = pstore_ftrace_seq_stop,
	.next = pstore_ftrace_seq_next,
	.show = pstore_ftrace_seq_show,
};

static ssize_t pstore_file_read(struct file *file, user_ptr<char> userbuf, size_t count,
				loff_t *ppos)
{
	struct seq_file *sf = (struct seq_file *)file->private_data;
	struct pstore_private *ps = (struct pstore_private *)sf->private_;
	if (ps->record->type == PSTORE_TYPE_FTRACE)
		return seq_read(file, userbuf, count, ppos);
	return simple_read_from_buffer(userbuf, count, ppos, ps->record->buf, ps->total_size);
}

static int pstore_file_open(struct inode *inode, struct file *file)
{
	struct pstore_private *ps = (struct pstore_private *)inode->i_private;
	const struct seq_operations *sops = nullptr;
	static const struct seq_operations no_ops = {};
	if (ps->record->type == PSTORE_TYPE_FTRACE)
		sops = &pstore_ftrace_seq_ops;
	int err = seq_open(file, sops ? sops : &no_ops);
	if (err < 0)
		return err;
	struct seq_file *sf = (struct seq_file *)file->private_data;
	sf->private_ = ps;
	return 0;
}

static loff_t pstore_file_llseek(struct file *file, loff_t off, int whence)
{
	struct seq_file *sf = (struct seq_file *)file->private_data;
	struct pstore_private *ps = (struct pstore_private *)sf->private_;
	if (ps->record->type == PSTORE_TYPE_FTRACE)
		return seq_lseek(file, off, whence);
	return default_llseek(file, off, whence);
}

static const struct file_operations pstore_file_operations = {
	.llseek = pstore_file_llseek,
	.read = pstore_file_read,
	.open = pstore_file_open,
	.release = seq_release,
};

static int pstore_unlink(struct inode *dir, struct dentry *dentry)
{
	struct pstore_private *p = (struct pstore_private *)d_inode(dentry)->i_private;
	struct pstore_record *record = p->record;
	if (!record->psi->erase)
		return -EPERM;
	mutex_lock(&record->psi->read_mutex);
	record->psi->erase(record);
	mutex_unlock(&record->psi->read_mutex);
	return simple_unlink(dir, dentry);
}

static void pstore_evict_inode(struct inode *inode)
{
	struct pstore_private *p = (struct pstore_private *)inode->i_private;
	unsigned long flags;
	clear_inode(inode);
	if (p) {
		spin_lock_irqsave(&allpstore_lock, flags);
		list_del(&p->list);
		spin_unlock_irqrestore(&allpstore_lock, flags);
		free_pstore_private(p);
	}
}

static const struct inode_operations pstore_dir_inode_operations = {
	.lookup = simple_lookup,
	.unlink = pstore_unlink,
};

static struct inode *pstore_get_inode(struct super_block *sb)
{
	struct inode *inode = new_inode(sb);
	if (inode) {
		inode->i_ino = get_next_ino();
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	}
	return inode;
}

/* Only the dump size is a mount option; anything else, and bad values, are ignored. */
static void parse_options(char *options)
{
	if (!options)
		return;
	char *p;
	while ((p = strsep(&options, ",")) != nullptr) {
		if (!*p)
			continue;
		if (!strncmp(p, "kmsg_bytes=", 11)) {
			unsigned int v;
			if (!kstrtouint(p + 11, 10, &v))
				pstore_set_kmsg_bytes((int)v);
		}
	}
}

static int pstore_show_options(struct seq_file *m, struct dentry *root)
{
	if (pstore_kmsg_bytes() != 10240)
		seq_printf(m, ",kmsg_bytes=%lu", pstore_kmsg_bytes());
	return 0;
}

static const struct super_operations pstore_ops = {
	.drop_inode = generic_delete_inode,
	.evict_inode = pstore_evict_inode,
	.statfs = simple_statfs,
	.show_options = pstore_show_options,
};

int pstore_mkfile(struct dentry *root, struct pstore_record *record)
{
	struct dentry *dentry;
	struct inode *inode;
	char name[64];
	struct pstore_private *private_, *pos;
	unsigned long flags;
	size_t size = (size_t)(record->size + record->ecc_notice_size);

	WARN_ON(!rwsem_is_locked(&d_inode(root)->i_rwsem));
	spin_lock_irqsave(&allpstore_lock, flags);
	list_for_each_entry(pos, &allpstore, list) {
		if (pos->record->type == record->type && pos->record->id == record->id &&
		    pos->record->psi == record->psi) {
			spin_unlock_irqrestore(&allpstore_lock, flags);
			return -EEXIST;
		}
	}
	spin_unlock_irqrestore(&allpstore_lock, flags);

	inode = pstore_get_inode(root->d_sb);
	if (!inode)
		return -ENOMEM;
	inode->i_mode = S_IFREG | 0444;
	inode->i_fop = &pstore_file_operations;
	scnprintf(name, sizeof(name), "%s-%s-%llu%s", pstore_type_to_name(record->type),
		  record->psi->name, (unsigned long long)record->id,
		  record->compressed ? ".enc.z" : "");

	private_ = (struct pstore_private *)kzalloc(sizeof(*private_), GFP_KERNEL);
	if (!private_)
		goto fail_inode;
	dentry = d_alloc_name(root, name);
	if (!dentry)
		goto fail_private;
	private_->record = record;
	private_->total_size = size;
	inode->i_size = (loff_t)size;
	inode->i_private = private_;
	if (record->time.tv_sec)
		inode->i_mtime = inode->i_ctime = record->time;
	d_add(dentry, inode);
	spin_lock_irqsave(&allpstore_lock, flags);
	list_add(&private_->list, &allpstore);
	spin_unlock_irqrestore(&allpstore_lock, flags);
	return 0;

fail_private:
	kfree(private_);
fail_inode:
	iput(inode);
	return -ENOMEM;
}

void pstore_get_records(int quiet)
{
	struct pstore_info *psi = pstore_backend();
	if (!psi || !pstore_sb)
		return;
	struct dentry *root = pstore_sb->s_root;
	inode_lock(d_inode(root));
	pstore_get_backend_records(psi, root, quiet);
	inode_unlock(d_inode(root));
}

bool pstore_is_mounted(void) { return pstore_sb != nullptr; }

static int pstore_fill_super(struct super_block *sb, struct fs_context *fc)
{
	pstore_sb = sb;
	sb->s_maxbytes = MAX_LFS_FILESIZE;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = PSTOREFS_MAGIC;
	sb->s_op = &pstore_ops;
	sb->s_time_gran = 1;
	parse_options((char *)fc->fs_private);
	struct inode *inode = pstore_get_inode(sb);
	if (inode) {
		inode->i_mode = S_IFDIR | 0750;
		inode->i_op = &pstore_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		inc_nlink(inode);
	}
	sb->s_root = d_make_root(inode);
	if (!sb->s_root)
		return -ENOMEM;
	pstore_get_records(0);
	return 0;
}

static int pstore_parse_monolithic(struct fs_context *fc, void *data)
{
	kfree(fc->fs_private);
	fc->fs_private = data ? kstrdup((const char *)data, GFP_KERNEL) : nullptr;
	return 0;
}

static int pstore_get_tree(struct fs_context *fc) { return get_tree_single(fc, pstore_fill_super); }

static int pstore_reconfigure(struct fs_context *fc)
{
	/* Nothing is cached for writing: there is nothing to synchronise. */
	parse_options((char *)fc->fs_private);
	return 0;
}

static void pstore_free_fc(struct fs_context *fc)
{
	kfree(fc->fs_private);
	fc->fs_private = nullptr;
}

static const struct fs_context_operations pstore_context_ops = {
	.free = pstore_free_fc,
	.parse_monolithic = pstore_parse_monolithic,
	.get_tree = pstore_get_tree,
	.reconfigure = pstore_reconfigure,
};

static int pstore_init_fs_context(struct fs_context *fc)
{
	fc->ops = &pstore_context_ops;
	return 0;
}

static void pstore_kill_sb(struct super_block *sb)
{
	kill_litter_super(sb);
	pstore_sb = nullptr;
}

static struct file_system_type pstore_fs_type = {
	.name = "pstore",
	.init_fs_context = pstore_init_fs_context,
	.kill_sb = pstore_kill_sb,
};

int pstore_init_fs(void) { return register_filesystem(&pstore_fs_type); }

void pstore_exit_fs(void) { (void)unregister_filesystem(&pstore_fs_type); }
