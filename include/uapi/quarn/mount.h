/* Flags and commands of the mount calls, as user space sees them. */
#pragma once

/* Flags of mount(2). */
#define MS_RDONLY      1
#define MS_NOSUID      2
#define MS_NODEV       4
#define MS_NOEXEC      8
#define MS_SYNCHRONOUS 16
#define MS_REMOUNT     32
#define MS_MANDLOCK    64
#define MS_DIRSYNC     128
#define MS_NOSYMFOLLOW 256
#define MS_NOATIME     1024
#define MS_NODIRATIME  2048
#define MS_BIND        4096
#define MS_MOVE        8192
#define MS_REC         16384
#define MS_SILENT      32768
#define MS_POSIXACL    (1 << 16)
#define MS_UNBINDABLE  (1 << 17)
#define MS_PRIVATE     (1 << 18)
#define MS_SLAVE       (1 << 19)
#define MS_SHARED      (1 << 20)
#define MS_RELATIME    (1 << 21)
#define MS_KERNMOUNT   (1 << 22)
#define MS_I_VERSION   (1 << 23)
#define MS_STRICTATIME (1 << 24)
#define MS_LAZYTIME    (1 << 25)
#define MS_NOUSER      (1U << 31)
#define MS_MGC_VAL     0xC0ED0000
#define MS_MGC_MSK     0xffff0000

/* Flags of umount2(2). */
#define MNT_FORCE       0x1
#define MNT_DETACH      0x2
#define MNT_EXPIRE      0x4
#define UMOUNT_NOFOLLOW 0x8

/* open_tree(2). */
#define OPEN_TREE_CLONE   0x1
#define OPEN_TREE_CLOEXEC 0x80000
#define AT_RECURSIVE      0x8000

/* move_mount(2). */
#define MOVE_MOUNT_F_SYMLINKS   0x01
#define MOVE_MOUNT_F_AUTOMOUNTS 0x02
#define MOVE_MOUNT_F_EMPTY_PATH 0x04
#define MOVE_MOUNT_T_SYMLINKS   0x10
#define MOVE_MOUNT_T_AUTOMOUNTS 0x20
#define MOVE_MOUNT_T_EMPTY_PATH 0x40
#define MOVE_MOUNT__MASK        0x77

/* fsopen(2) and fspick(2). */
#define FSOPEN_CLOEXEC      0x1
#define FSPICK_CLOEXEC      0x1
#define FSPICK_SYMLINK_NOFOLLOW 0x2
#define FSPICK_NO_AUTOMOUNT 0x4
#define FSPICK_EMPTY_PATH   0x8

/* Commands of fsconfig(2). */
#define FSCONFIG_SET_FLAG        0
#define FSCONFIG_SET_STRING      1
#define FSCONFIG_SET_BINARY      2
#define FSCONFIG_SET_PATH        3
#define FSCONFIG_SET_PATH_EMPTY  4
#define FSCONFIG_SET_FD          5
#define FSCONFIG_CMD_CREATE      6
#define FSCONFIG_CMD_RECONFIGURE 7

/* fsmount(2). */
#define FSMOUNT_CLOEXEC         0x1
#define MOUNT_ATTR_RDONLY       0x1
#define MOUNT_ATTR_NOSUID       0x2
#define MOUNT_ATTR_NODEV        0x4
#define MOUNT_ATTR_NOEXEC       0x8
#define MOUNT_ATTR__ATIME       0x70
#define MOUNT_ATTR_RELATIME     0x00
#define MOUNT_ATTR_NOATIME      0x10
#define MOUNT_ATTR_STRICTATIME  0x20
#define MOUNT_ATTR_NODIRATIME   0x80
