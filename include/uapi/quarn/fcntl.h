/* Open flags, descriptor-relative name flags and fcntl commands, as user space sees them. */
#pragma once

#define O_ACCMODE      00000003
#define O_RDONLY       00000000
#define O_WRONLY       00000001
#define O_RDWR         00000002
#define O_CREAT        0x40
#define O_EXCL         0x80
#define O_NOCTTY       0x100
#define O_TRUNC        0x200
#define O_APPEND       0x400
#define O_NONBLOCK     0x800
#define O_DSYNC        0x1000
#define O_ASYNC_NOTIFY 0x2000
#define O_DIRECT_IO    0x4000
#define O_BIG_FILE     0x8000
#define O_DIRECTORY    0x10000
#define O_NOFOLLOW     0x20000
#define O_KEEP_ATIME   0x40000
#define O_CLOEXEC      0x80000
#define O_FULL_SYNC    0x100000 /* the full-sync bit: O_SYNC is this bit plus O_DSYNC */
#define O_SYNC         (O_FULL_SYNC | O_DSYNC)
#define O_PATH_ONLY    0x200000
#define O_TMP_BIT      0x400000 /* the unnamed-temporary bit */
#define O_UNNAMED_TMP  (O_TMP_BIT | O_DIRECTORY)
#define O_NDELAY       O_NONBLOCK
/* The usual spellings of the flags that have one. */
#define O_LARGEFILE    O_BIG_FILE
#define O_DIRECT       O_DIRECT_IO
#define O_NOATIME      O_KEEP_ATIME
#define O_PATH         O_PATH_ONLY
#define O_TMPFILE      O_UNNAMED_TMP
#define O_ASYNC        O_ASYNC_NOTIFY

/* Names relative to a directory descriptor. */
#define AT_FDCWD            (-100)
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_REMOVEDIR        0x200
#define AT_EACCESS          0x200
#define AT_SYMLINK_FOLLOW   0x400
#define AT_NO_AUTOMOUNT     0x800
#define AT_EMPTY_PATH       0x1000
#define AT_STATX_SYNC_TYPE  0x6000

/* fcntl commands. */
#define F_DUPFD         0
#define F_GETFD         1
#define F_SETFD         2
#define F_GETFL         3
#define F_SETFL         4
#define F_GETLK         5
#define F_SETLK         6
#define F_SETLKW        7
#define F_SETOWN        8
#define F_GETOWN        9
#define F_SETSIG        10
#define F_GETSIG        11
#define F_LINUX_SPECIFIC_BASE 1024
#define F_SETLEASE      (F_LINUX_SPECIFIC_BASE + 0)
#define F_GETLEASE      (F_LINUX_SPECIFIC_BASE + 1)
#define F_NOTIFY        (F_LINUX_SPECIFIC_BASE + 2)
#define F_DUPFD_CLOEXEC (F_LINUX_SPECIFIC_BASE + 6)
#define F_SETPIPE_SZ    (F_LINUX_SPECIFIC_BASE + 7)
#define F_GETPIPE_SZ    (F_LINUX_SPECIFIC_BASE + 8)
#define FD_CLOEXEC      1

/* access modes of access/faccessat. */
#define F_OK 0
#define X_OK 1
#define W_OK 2
#define R_OK 4

/* Seek origins. */
#define SEEK_SET  0
#define SEEK_CUR  1
#define SEEK_END  2
#define SEEK_DATA 3
#define SEEK_HOLE 4
#define SEEK_MAX  SEEK_HOLE

/* renameat2 flags. */
#define RENAME_NOREPLACE 1
#define RENAME_EXCHANGE  2
#define RENAME_WHITEOUT  4
#define RENAME_NO_OVERWRITE   RENAME_NOREPLACE
#define RENAME_SWAP           RENAME_EXCHANGE
#define RENAME_LEAVE_WHITEOUT RENAME_WHITEOUT

/* sync_file_range flags. */
#define SFR_WAIT_BEFORE 1
#define SFR_WRITE       2
#define SFR_WAIT_AFTER  4

/* utimensat special nanosecond values. */
#define UTIME_NOW  ((1l << 30) - 1l)
#define UTIME_OMIT ((1l << 30) - 2l)
