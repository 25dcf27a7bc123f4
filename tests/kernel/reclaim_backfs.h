/*
 * backfs: a test-image file system whose page cache sits in front of a backing store in
 * memory, so reclaim can drop clean file pages, write dirty ones through writepage and read
 * them back, as it would with a disk.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/atomic.h>

struct inode;
struct super_block;
struct vfsmount;

extern struct file_system_type backfs_fs_type;
/* Reads through readpage and writes through writepage since boot. */
extern atomic_long_t backfs_nr_reads, backfs_nr_writes;

/* A regular file of the mounted backfs `sb`, not linked into any directory. */
struct inode *backfs_new_file(struct super_block *sb);
/* Copies `len` bytes at `pos` into the file through the page cache (pages left dirty). */
int backfs_write(struct inode *inode, loff_t pos, const void *buf, size_t len);
/* A named file in the root, left unused: its dentry goes on the super block's LRU. */
int backfs_create_cached(struct super_block *sb, const char *name);
/* Pages kept in the backing store of the file. */
unsigned long backfs_stored_pages(struct inode *inode);
