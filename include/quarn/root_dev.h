/* The root device: its naming, the root file system's mount flags, and the rootfs choice. */
#pragma once
struct fs_context;
#include <quarn/types.h>
#include <quarn/kdev_t.h>

/* The root device (major << 20 | minor); after mounting, the device of the mounted root. */
extern u32 ROOT_DEV;
/* Flags of the root mount: read-only and silent unless "rw" or the boot loader says otherwise. */
extern int root_mountflags;
/* Value of "root=" (at most 63 characters); empty without the option. */
extern char saved_root_name[64];
extern int root_wait;

/* The first RAM disk, and the device number nfs roots are named by. */
#define Root_RAM0 MKDEV(1, 0)
#define Root_NFS  MKDEV(0, 255)

/*
 * A device number from its name: "PARTUUID=", "PARTLABEL=", "major:minor[:offset]", a
 * hexadecimal number in the 32-bit "new" encoding, or a name below "/dev/". 0 when nothing fits.
 */
dev_t name_to_dev_t(const char *name);

/* Whether rootfs is a tmpfs instance: no "root=", and no "rootfstype=" or one naming tmpfs. */
extern bool is_tmpfs;
void init_rootfs(void);
int rootfs_init_fs_context(struct fs_context *fc);

/* Mount the root device at "/root" and make it the working directory; panics when none fits. */
void mount_block_root(const char *name, int flags);
void mount_root(void);

/* The RAM-disk loader: there is no RAM-disk driver, so it never loads one. */
bool initrd_load(void);
