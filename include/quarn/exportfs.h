/* File handles: the export operations a file system offers and the generic encode and decode. */
#pragma once
#include <quarn/types.h>

struct dentry;
struct inode;
struct super_block;
struct vfsmount;

enum fid_type {
	FILEID_ROOT = 0,
	FILEID_INO32_GEN = 1,
	FILEID_INO32_GEN_PARENT = 2,
	FILEID_BTRFS_WITHOUT_PARENT = 0x4d,
	FILEID_BTRFS_WITH_PARENT = 0x4e,
	FILEID_BTRFS_WITH_PARENT_ROOT = 0x4f,
	FILEID_UDF_WITHOUT_PARENT = 0x51,
	FILEID_UDF_WITH_PARENT = 0x52,
	FILEID_NILFS_WITHOUT_PARENT = 0x61,
	FILEID_NILFS_WITH_PARENT = 0x62,
	FILEID_FAT_WITHOUT_PARENT = 0x71,
	FILEID_FAT_WITH_PARENT = 0x72,
	FILEID_LUSTRE = 0x97,
	FILEID_INVALID = 0xff,
};

struct fid {
	union {
		struct {
			u32 ino;
			u32 gen;
			u32 parent_ino;
			u32 parent_gen;
		} i32;
		u32 raw[0];
	};
};

struct export_operations {
	int (*encode_fh)(struct inode *inode, u32 *fh, int *max_len, struct inode *parent);
	struct dentry *(*fh_to_dentry)(struct super_block *sb, struct fid *fid, int fh_len,
				       int fh_type);
	struct dentry *(*fh_to_parent)(struct super_block *sb, struct fid *fid, int fh_len,
				       int fh_type);
	int (*get_name)(struct dentry *parent, char *name, struct dentry *child);
	struct dentry *(*get_parent)(struct dentry *child);
	int (*commit_metadata)(struct inode *inode);
	int (*get_uuid)(struct super_block *sb, u8 *buf, u32 *len, u64 *offset);
	int (*map_blocks)(struct inode *inode, loff_t offset, u64 len, void *iomap, bool write,
			  u32 *device_generation);
	int (*commit_blocks)(struct inode *inode, void *iomaps, int nr_iomaps, void *iattr);
};

int exportfs_encode_inode_fh(struct inode *inode, struct fid *fid, int *max_len,
			     struct inode *parent);
int exportfs_encode_fh(struct dentry *dentry, struct fid *fid, int *max_len, int connectable);
struct dentry *exportfs_decode_fh(struct vfsmount *mnt, struct fid *fid, int fh_len,
				  int fileid_type, int (*acceptable)(void *, struct dentry *),
				  void *context);
[[nodiscard]] int exportfs_get_name(struct vfsmount *mnt, struct dentry *dir, char *name,
				    struct dentry *child);
int vfs_dentry_acceptable(void *context, struct dentry *dentry);
