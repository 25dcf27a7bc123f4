/* inotify: watch flags and the event record, as user space sees them. */
#pragma once
#include <stdint.h>

/* Events (the same values as the notification core's). */
#define INOTIFY_ACCESS        0x00000001
#define INOTIFY_MODIFY        0x00000002
#define INOTIFY_ATTRIB        0x00000004
#define INOTIFY_CLOSE_WRITE   0x00000008
#define INOTIFY_CLOSE_NOWRITE 0x00000010
#define INOTIFY_OPEN          0x00000020
#define INOTIFY_MOVED_FROM    0x00000040
#define INOTIFY_MOVED_TO      0x00000080
#define INOTIFY_CREATE        0x00000100
#define INOTIFY_DELETE        0x00000200
#define INOTIFY_DELETE_SELF   0x00000400
#define INOTIFY_MOVE_SELF     0x00000800
#define INOTIFY_ALL_EVENTS    0x00000fff
#define INOTIFY_UNMOUNT       0x00002000
#define INOTIFY_Q_OVERFLOW    0x00004000
#define INOTIFY_IGNORED       0x00008000
#define INOTIFY_ISDIR         0x40000000

/* Watch options. */
#define INOTIFY_ONLYDIR       0x01000000
#define INOTIFY_DONT_FOLLOW   0x02000000
#define INOTIFY_EXCL_UNLINK   0x04000000
#define INOTIFY_MASK_CREATE   0x10000000
#define INOTIFY_MASK_ADD      0x20000000
#define INOTIFY_ONESHOT       0x80000000

/* inotify_init1 flags. */
#define INOTIFY_CLOEXEC  0x80000
#define INOTIFY_NONBLOCK 0x800

/* ioctl commands of an instance. */
#define INOTIFY_SET_NEXT_WD 0x40044900
#define FIONREAD 0x541B

struct inotify_event {
	int32_t wd;
	uint32_t mask;
	uint32_t cookie;
	uint32_t len;
	char name[];
};
