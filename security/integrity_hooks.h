/*
 * The integrity services some wrappers call after the modules (measurement, appraisal and
 * attribute protection). The integrity layer is not built: security/integrity_shims.cpp holds
 * stand-ins that allow everything.
 */
#pragma once
#include <quarn/security.h>

int ima_bprm_check(struct quarn_binprm *bprm);
int ima_file_mmap(struct file *file, unsigned long prot);
int ima_read_file(struct file *file, enum kernel_read_file_id id);
int ima_post_read_file(struct file *file, void *buf, loff_t size, enum kernel_read_file_id id);
int ima_load_data(enum kernel_load_data_id id);
int ima_inode_setxattr(struct dentry *dentry, const char *xattr_name, const void *xattr_value,
		       size_t xattr_value_len);
int ima_inode_removexattr(struct dentry *dentry, const char *xattr_name);
int evm_inode_setxattr(struct dentry *dentry, const char *xattr_name, const void *xattr_value,
		       size_t xattr_value_len);
int evm_inode_removexattr(struct dentry *dentry, const char *xattr_name);
void evm_inode_post_setxattr(struct dentry *dentry, const char *xattr_name, const void *xattr_value,
			     size_t xattr_value_len);
int evm_inode_setattr(struct dentry *dentry, struct iattr *attr);
int evm_inode_init_security(struct inode *inode, const struct xattr *xattr_array,
			    struct xattr *evm_xattr);
int integrity_kernel_module_request(const char *kmod_name);
void integrity_inode_free(struct inode *inode);
