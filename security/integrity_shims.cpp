/*
 * Stand-ins for the integrity layer (measurement, appraisal, attribute protection), which is not
 * built: every check allows. Its own definitions replace these at link time.
 */
#include <quarn/kernel.h>
#include "integrity_hooks.h"

__weak int ima_bprm_check(struct quarn_binprm *bprm) { return 0; }
__weak int ima_file_mmap(struct file *file, unsigned long prot) { return 0; }
__weak int ima_read_file(struct file *file, enum kernel_read_file_id id) { return 0; }
__weak int ima_post_read_file(struct file *file, void *buf, loff_t size, enum kernel_read_file_id id)
{
	return 0;
}
__weak int ima_load_data(enum kernel_load_data_id id) { return 0; }
__weak int ima_inode_setxattr(struct dentry *dentry, const char *xattr_name, const void *xattr_value,
			      size_t xattr_value_len)
{
	return 0;
}
__weak int ima_inode_removexattr(struct dentry *dentry, const char *xattr_name) { return 0; }
__weak int evm_inode_setxattr(struct dentry *dentry, const char *xattr_name, const void *xattr_value,
			      size_t xattr_value_len)
{
	return 0;
}
__weak int evm_inode_removexattr(struct dentry *dentry, const char *xattr_name) { return 0; }
__weak void evm_inode_post_setxattr(struct dentry *dentry, const char *xattr_name,
				    const void *xattr_value, size_t xattr_value_len)
{
}
__weak int evm_inode_setattr(struct dentry *dentry, struct iattr *attr) { return 0; }
__weak int evm_inode_init_security(struct inode *inode, const struct xattr *xattr_array,
				   struct xattr *evm_xattr)
{
	return 0;
}
__weak int integrity_kernel_module_request(const char *kmod_name) { return 0; }
__weak void integrity_inode_free(struct inode *inode) {}
