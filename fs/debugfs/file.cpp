/* debugfs value files: integers, booleans, blobs and register sets shown as text. */
#include <quarn/kernel.h>
#include <quarn/debugfs.h>
#include <quarn/seq_file.h>
#include <quarn/string.h>
#include <quarn/kstrtox.h>
#include <quarn/uaccess.h>
#include <quarn/io.h>
#include <quarn/slab.h>
#include <quarn/stat.h>

/* How one numeric file reads and writes its variable. */
struct debugfs_num {
	int (*get)(void *data, u64 *val);
	int (*set)(void *data, u64 val);
	const char *fmt;
};

struct num_file {
	void *data;
	const struct debugfs_num *ops;
	char buf[24];
};

static int num_open(struct inode *inode, struct file *file,
		    const struct debugfs_num *ops)
{
	struct num_file *nf = (struct num_file *)kzalloc(sizeof(*nf), GFP_KERNEL);
	if (!nf)
		return -ENOMEM;
	nf->data = inode->i_private;
	nf->ops = ops;
	file->private_data = nf;
	return 0;
}

static int num_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

static ssize_t num_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	struct num_file *nf = (struct num_file *)file->private_data;
	if (!nf->ops->get)
		return -EACCES;
	u64 val;
	int ret = nf->ops->get(nf->data, &val);
	if (ret)
		return ret;
	size_t len = (size_t)snprintf(nf->buf, sizeof(nf->buf), nf->ops->fmt,
				      (unsigned long long)val);
	return simple_read_from_buffer(buf, count, ppos, nf->buf, len);
}

static ssize_t num_write(struct file *file, user_ptr<const char> buf, size_t count,
			 loff_t *ppos)
{
	struct num_file *nf = (struct num_file *)file->private_data;
	if (!nf->ops->set)
		return -EACCES;
	char tmp[24];
	size_t len = min(count, sizeof(tmp) - 1);
	if (copy_from_user(tmp, buf, len))
		return -EFAULT;
	tmp[len] = 0;
	unsigned long long val;
	int ret = kstrtoull(strstrip(tmp), 0, &val);
	if (ret)
		return ret;
	ret = nf->ops->set(nf->data, val);
	return ret ? ret : (ssize_t)count;
}

#define DEBUGFS_NUM(name, type, fmtstr)                                                    \
	static int name##_get(void *data, u64 *val)                                        \
	{                                                                                  \
		*val = (u64) * (type *)data;                                               \
		return 0;                                                                  \
	}                                                                                  \
	static int name##_set(void *data, u64 val)                                         \
	{                                                                                  \
		*(type *)data = (type)val;                                                 \
		return 0;                                                                  \
	}                                                                                  \
	static const struct debugfs_num name##_ops = { name##_get, name##_set, fmtstr };   \
	static const struct debugfs_num name##_ops_ro = { name##_get, nullptr, fmtstr };   \
	static const struct debugfs_num name##_ops_wo = { nullptr, name##_set, fmtstr };   \
	static int name##_open(struct inode *i, struct file *f) { return num_open(i, f, &name##_ops); } \
	static int name##_open_ro(struct inode *i, struct file *f) { return num_open(i, f, &name##_ops_ro); } \
	static int name##_open_wo(struct inode *i, struct file *f) { return num_open(i, f, &name##_ops_wo); } \
	static const struct file_operations name##_fops = {                                \
		.llseek = no_llseek, .read = num_read, .write = num_write,                 \
		.open = name##_open, .release = num_release };                             \
	static const struct file_operations name##_fops_ro = {                             \
		.llseek = no_llseek, .read = num_read, .write = num_write,                 \
		.open = name##_open_ro, .release = num_release };                          \
	static const struct file_operations name##_fops_wo = {                             \
		.llseek = no_llseek, .read = num_read, .write = num_write,                 \
		.open = name##_open_wo, .release = num_release };                          \
	static const struct file_operations *name##_pick(umode_t mode)                     \
	{                                                                                  \
		if (!(mode & S_IWUGO))                                                     \
			return &name##_fops_ro;                                            \
		if (!(mode & S_IRUGO))                                                     \
			return &name##_fops_wo;                                            \
		return &name##_fops;                                                       \
	}

DEBUGFS_NUM(u8, u8, "%llu\n")
DEBUGFS_NUM(u16, u16, "%llu\n")
DEBUGFS_NUM(u32, u32, "%llu\n")
DEBUGFS_NUM(u64, u64, "%llu\n")
DEBUGFS_NUM(ulong, unsigned long, "%llu\n")
DEBUGFS_NUM(x32, u32, "0x%08llx\n")
DEBUGFS_NUM(x64, u64, "0x%016llx\n")

void debugfs_create_u8(const char *name, umode_t mode, struct dentry *parent, u8 *value)
{
	debugfs_create_file(name, mode, parent, value, u8_pick(mode));
}
void debugfs_create_u16(const char *name, umode_t mode, struct dentry *parent, u16 *value)
{
	debugfs_create_file(name, mode, parent, value, u16_pick(mode));
}
void debugfs_create_u32(const char *name, umode_t mode, struct dentry *parent, u32 *value)
{
	debugfs_create_file(name, mode, parent, value, u32_pick(mode));
}
void debugfs_create_u64(const char *name, umode_t mode, struct dentry *parent, u64 *value)
{
	debugfs_create_file(name, mode, parent, value, u64_pick(mode));
}
void debugfs_create_ulong(const char *name, umode_t mode, struct dentry *parent,
			  unsigned long *value)
{
	debugfs_create_file(name, mode, parent, value, ulong_pick(mode));
}
void debugfs_create_x32(const char *name, umode_t mode, struct dentry *parent, u32 *value)
{
	debugfs_create_file(name, mode, parent, value, x32_pick(mode));
}
void debugfs_create_x64(const char *name, umode_t mode, struct dentry *parent, u64 *value)
{
	debugfs_create_file(name, mode, parent, value, x64_pick(mode));
}

static int atomic_get(void *data, u64 *val)
{
	*val = (u64)(s64)atomic_read((atomic_t *)data);
	return 0;
}
static int atomic_set_fn(void *data, u64 val)
{
	atomic_set((atomic_t *)data, (int)val);
	return 0;
}
static const struct debugfs_num atomic_ops = { atomic_get, atomic_set_fn, "%lld\n" };
static int atomic_open(struct inode *i, struct file *f) { return num_open(i, f, &atomic_ops); }
static const struct file_operations atomic_fops = {
	.llseek = no_llseek, .read = num_read, .write = num_write, .open = atomic_open,
	.release = num_release,
};

void debugfs_create_atomic_t(const char *name, umode_t mode, struct dentry *parent,
			     atomic_t *value)
{
	debugfs_create_file(name, mode, parent, value, &atomic_fops);
}

ssize_t debugfs_read_file_bool(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	char tmp[2] = { *(bool *)file->private_data ? 'Y' : 'N', '\n' };
	return simple_read_from_buffer(buf, count, ppos, tmp, 2);
}

ssize_t debugfs_write_file_bool(struct file *file, user_ptr<const char> buf, size_t count,
				loff_t *ppos)
{
	char tmp[8];
	size_t len = min(count, sizeof(tmp) - 1);
	if (copy_from_user(tmp, buf, len))
		return -EFAULT;
	tmp[len] = 0;
	bool v;
	int r = kstrtobool(tmp, &v);
	if (r)
		return r;
	*(bool *)file->private_data = v;
	return (ssize_t)count;
}

static const struct file_operations fops_bool = {
	.llseek = default_llseek,
	.read = debugfs_read_file_bool,
	.write = debugfs_write_file_bool,
	.open = simple_open,
};

void debugfs_create_bool(const char *name, umode_t mode, struct dentry *parent, bool *value)
{
	debugfs_create_file(name, mode, parent, value, &fops_bool);
}

static ssize_t read_file_blob(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	struct debugfs_blob_wrapper *blob = (struct debugfs_blob_wrapper *)file->private_data;
	return simple_read_from_buffer(buf, count, ppos, blob->data, blob->size);
}

static const struct file_operations fops_blob = {
	.llseek = default_llseek,
	.read = read_file_blob,
	.open = simple_open,
};

struct dentry *debugfs_create_blob(const char *name, umode_t mode, struct dentry *parent,
				   struct debugfs_blob_wrapper *blob)
{
	return debugfs_create_file(name, mode & ~S_IWUGO, parent, blob, &fops_blob);
}

static int debugfs_show_regset32(struct seq_file *s, void *data)
{
	struct debugfs_regset32 *regset = (struct debugfs_regset32 *)s->private_;
	for (int i = 0; i < regset->nregs; i++)
		seq_printf(s, "%s = 0x%08x\n", regset->regs[i].name,
			   readl((char *)regset->base + regset->regs[i].offset));
	return 0;
}

static int debugfs_open_regset32(struct inode *inode, struct file *file)
{
	return single_open(file, debugfs_show_regset32, inode->i_private);
}

static const struct file_operations fops_regset32 = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = debugfs_open_regset32,
	.release = single_release,
};

void debugfs_create_regset32(const char *name, umode_t mode, struct dentry *parent,
			     struct debugfs_regset32 *regset)
{
	debugfs_create_file(name, mode, parent, regset, &fops_regset32);
}
