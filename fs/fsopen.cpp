/*
 * The file-descriptor side of mount contexts: fsopen and fspick open a context as a file,
 * fsconfig feeds it parameters and commands, reading the file returns its messages.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/fs_context.h>
#include <quarn/file.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/mm.h>
#include <quarn/capability.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>

void put_fc_log(struct fs_context *fc)
{
	struct fc_log *log = fc->log;
	if (!log)
		return;
	fc->log = nullptr;
	if (--log->usage)
		return;
	for (int i = 0; i < 8; i++)
		if (log->need_free & (1 << i))
			kfree(log->buffer[i]);
	kfree(log);
}

static ssize_t fscontext_read(struct file *file, user_ptr<char> buf, size_t len, loff_t *)
{
	struct fs_context *fc = (struct fs_context *)file->private_data;
	struct fc_log *log = fc->log;
	int ret = mutex_lock_interruptible(&fc->uapi_mutex);
	if (ret < 0)
		return ret;
	if (!log || log->head == log->tail) {
		mutex_unlock(&fc->uapi_mutex);
		return -ENODATA;
	}
	unsigned int index = log->tail & 7;
	char *p = log->buffer[index];
	bool need_free = log->need_free & (1 << index);
	log->buffer[index] = nullptr;
	log->need_free &= ~(1 << index);
	log->tail++;
	mutex_unlock(&fc->uapi_mutex);
	size_t n = strlen(p);
	ssize_t err = -EMSGSIZE;
	if (n <= len) {
		err = copy_to_user(buf, p, n) ? -EFAULT : (ssize_t)n;
	}
	if (need_free)
		kfree(p);
	return err;
}

static int fscontext_release(struct inode *, struct file *file)
{
	struct fs_context *fc = (struct fs_context *)file->private_data;
	if (fc) {
		file->private_data = nullptr;
		put_fs_context(fc);
	}
	return 0;
}

const struct file_operations fscontext_fops = {
	.llseek = no_llseek,
	.read = fscontext_read,
	.release = fscontext_release,
};

static int fscontext_create_fd(struct fs_context *fc, unsigned int o_flags)
{
	int fd = anon_inode_getfd("[fscontext]", &fscontext_fops, fc, O_RDWR | o_flags);
	if (fd < 0)
		put_fs_context(fc);
	return fd;
}

static int fscontext_alloc_log(struct fs_context *fc)
{
	fc->log = (struct fc_log *)kzalloc(sizeof(*fc->log), GFP_KERNEL);
	if (!fc->log)
		return -ENOMEM;
	fc->log->usage = 1;
	fc->log->owner = fc->fs_type->owner;
	return 0;
}

static long sys_fsopen(user_ptr<const char> _fs_name, unsigned int flags)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (flags & ~FSOPEN_CLOEXEC)
		return -EINVAL;
	char *fs_name = strndup_user(_fs_name, PAGE_SIZE);
	if (IS_ERR(fs_name))
		return PTR_ERR(fs_name);
	struct file_system_type *fs_type = get_fs_type(fs_name);
	kfree(fs_name);
	if (!fs_type)
		return -ENODEV;
	struct fs_context *fc = fs_context_for_mount(fs_type, 0);
	put_filesystem(fs_type);
	if (IS_ERR(fc))
		return PTR_ERR(fc);
	fc->phase = FS_CONTEXT_CREATE_PARAMS;
	int ret = fscontext_alloc_log(fc);
	if (ret) {
		put_fs_context(fc);
		return ret;
	}
	return fscontext_create_fd(fc, (flags & FSOPEN_CLOEXEC) ? O_CLOEXEC : 0);
}
SYSCALL_ENTRY64(__x64_sys_fsopen, sys_fsopen)
SYSCALL_ENTRY32(__ia32_sys_fsopen, sys_fsopen)

static long sys_fspick(int dfd, user_ptr<const char> path, unsigned int flags)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (flags & ~(FSPICK_CLOEXEC | FSPICK_SYMLINK_NOFOLLOW | FSPICK_NO_AUTOMOUNT |
		      FSPICK_EMPTY_PATH))
		return -EINVAL;
	unsigned int lookup_flags = ND_FOLLOW | ND_AUTOMOUNT;
	if (flags & FSPICK_SYMLINK_NOFOLLOW)
		lookup_flags &= ~ND_FOLLOW;
	if (flags & FSPICK_NO_AUTOMOUNT)
		lookup_flags &= ~ND_AUTOMOUNT;
	if (flags & FSPICK_EMPTY_PATH)
		lookup_flags |= ND_EMPTY;
	struct path target;
	int ret = user_path_at(dfd, path, lookup_flags, &target);
	if (ret < 0)
		return ret;
	ret = -EINVAL;
	if (target.mnt->mnt_root != target.dentry) {
		path_put(&target);
		return ret;
	}
	struct fs_context *fc = fs_context_for_reconfigure(target.dentry, 0, 0);
	if (IS_ERR(fc)) {
		path_put(&target);
		return PTR_ERR(fc);
	}
	fc->phase = FS_CONTEXT_RECONF_PARAMS;
	ret = fscontext_alloc_log(fc);
	path_put(&target);
	if (ret) {
		put_fs_context(fc);
		return ret;
	}
	return fscontext_create_fd(fc, (flags & FSPICK_CLOEXEC) ? O_CLOEXEC : 0);
}
SYSCALL_ENTRY64(__x64_sys_fspick, sys_fspick)
SYSCALL_ENTRY32(__ia32_sys_fspick, sys_fspick)

static int vfs_fsconfig_locked(struct fs_context *fc, int cmd, struct fs_parameter *param)
{
	int ret = finish_clean_context(fc);
	if (ret)
		return ret;
	switch (cmd) {
	case FSCONFIG_CMD_CREATE: {
		if (fc->phase != FS_CONTEXT_CREATE_PARAMS)
			return -EBUSY;
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		fc->phase = FS_CONTEXT_CREATING;
		ret = vfs_get_tree(fc);
		if (ret) {
			fc->phase = FS_CONTEXT_FAILED;
			return ret;
		}
		fc->phase = FS_CONTEXT_AWAITING_MOUNT;
		return 0;
	}
	case FSCONFIG_CMD_RECONFIGURE: {
		if (fc->phase != FS_CONTEXT_RECONF_PARAMS)
			return -EBUSY;
		fc->phase = FS_CONTEXT_RECONFIGURING;
		struct super_block *sb = fc->root->d_sb;
		if (!capable(CAP_SYS_ADMIN)) {
			ret = -EPERM;
		} else {
			down_write(&sb->s_umount);
			ret = reconfigure_super(fc);
			up_write(&sb->s_umount);
		}
		if (ret) {
			fc->phase = FS_CONTEXT_FAILED;
			return ret;
		}
		vfs_clean_context(fc);
		return 0;
	}
	default:
		if (fc->phase != FS_CONTEXT_CREATE_PARAMS && fc->phase != FS_CONTEXT_RECONF_PARAMS)
			return -EBUSY;
		return vfs_parse_fs_param(fc, param);
	}
}

static long sys_fsconfig(int fd, unsigned int cmd, user_ptr<const char> _key,
			 user_ptr<const void> _value, int aux)
{
	if (fd < 0)
		return -EINVAL;
	switch (cmd) {
	case FSCONFIG_SET_FLAG:
		if (!_key || _value || aux)
			return -EINVAL;
		break;
	case FSCONFIG_SET_STRING:
		if (!_key || !_value || aux)
			return -EINVAL;
		break;
	case FSCONFIG_SET_BINARY:
		if (!_key || !_value || aux <= 0 || aux > 1024 * 1024)
			return -EINVAL;
		break;
	case FSCONFIG_SET_PATH:
	case FSCONFIG_SET_PATH_EMPTY:
		if (!_key || !_value || (aux != AT_FDCWD && aux < 0))
			return -EINVAL;
		break;
	case FSCONFIG_SET_FD:
		if (!_key || _value || aux < 0)
			return -EINVAL;
		break;
	case FSCONFIG_CMD_CREATE:
	case FSCONFIG_CMD_RECONFIGURE:
		if (_key || _value || aux)
			return -EINVAL;
		break;
	default:
		return -EOPNOTSUPP;
	}
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	long ret = -EINVAL;
	struct fs_context *fc;
	struct fs_parameter param = {};
	param.type = fs_value_is_undefined;
	if (f.file->f_op != &fscontext_fops)
		goto out_f;
	fc = (struct fs_context *)f.file->private_data;
	/* Contexts that only take option strings take no binary, path or descriptor values. */
	if (cmd >= FSCONFIG_SET_BINARY && cmd <= FSCONFIG_SET_FD && (!fc->ops || !fc->ops->parse_param)) {
		ret = -EOPNOTSUPP;
		goto out_f;
	}
	if (_key) {
		param.key = strndup_user(_key, 256);
		if (IS_ERR(param.key)) {
			ret = PTR_ERR(param.key);
			param.key = nullptr;
			goto out_f;
		}
	}
	switch (cmd) {
	case FSCONFIG_SET_FLAG:
		param.type = fs_value_is_flag;
		break;
	case FSCONFIG_SET_STRING:
		param.type = fs_value_is_string;
		param.string = strndup_user((user_ptr<const char>)_value, 256);
		if (IS_ERR(param.string)) {
			ret = PTR_ERR(param.string);
			param.string = nullptr;
			goto out_key;
		}
		param.size = strlen(param.string);
		break;
	case FSCONFIG_SET_BINARY:
		param.type = fs_value_is_blob;
		param.size = aux;
		param.blob = memdup_user_nul(_value, aux);
		if (IS_ERR(param.blob)) {
			ret = PTR_ERR(param.blob);
			param.blob = nullptr;
			goto out_key;
		}
		break;
	case FSCONFIG_SET_PATH:
	case FSCONFIG_SET_PATH_EMPTY: {
		param.type = cmd == FSCONFIG_SET_PATH ? fs_value_is_filename
						      : fs_value_is_filename_empty;
		int empty = 0;
		param.name = getname_flags((user_ptr<const char>)_value,
					   cmd == FSCONFIG_SET_PATH_EMPTY ? ND_EMPTY : 0, &empty);
		if (IS_ERR(param.name)) {
			ret = PTR_ERR(param.name);
			param.name = nullptr;
			goto out_key;
		}
		param.dirfd = aux;
		break;
	}
	case FSCONFIG_SET_FD:
		param.type = fs_value_is_file;
		param.file = fget(aux);
		if (!param.file) {
			ret = -EBADF;
			goto out_key;
		}
		break;
	default:
		break;
	}
	ret = mutex_lock_interruptible(&fc->uapi_mutex);
	if (ret == 0) {
		ret = vfs_fsconfig_locked(fc, cmd, &param);
		mutex_unlock(&fc->uapi_mutex);
	}
	switch (cmd) {
	case FSCONFIG_SET_STRING:
	case FSCONFIG_SET_BINARY:
		kfree(param.string);
		break;
	case FSCONFIG_SET_PATH:
	case FSCONFIG_SET_PATH_EMPTY:
		if (param.name)
			putname(param.name);
		break;
	case FSCONFIG_SET_FD:
		if (param.file)
			fput(param.file);
		break;
	default:
		break;
	}
out_key:
	kfree(param.key);
out_f:
	fdput(f);
	return ret;
}
SYSCALL_ENTRY64(__x64_sys_fsconfig, sys_fsconfig)
SYSCALL_ENTRY32(__ia32_sys_fsconfig, sys_fsconfig)
