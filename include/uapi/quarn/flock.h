/* Record locks, flock, leases and the SIGIO owner, as user space sees them. */
#pragma once
#include <stdint.h>

/* Lock types. */
#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2

/* fcntl commands beyond the basic set. */
#define F_SETOWN_EX  15
#define F_GETOWN_EX  16
#define F_SET_OWNER_EX F_SETOWN_EX
#define F_GET_OWNER_EX F_GETOWN_EX
#define F_SET_SIGNAL F_SETSIG
#define F_GET_SIGNAL F_GETSIG
#define F_OFD_GETLK  36
#define F_OFD_SETLK  37
#define F_OFD_SETLKW 38
#define F_DIR_NOTIFY 1026

/* Owner kinds of F_SETOWN_EX. */
#define F_OWNER_TID  0
#define F_OWNER_PID  1
#define F_OWNER_PGRP 2
struct f_owner_ex {
	int type;
	int pid;
};

/* flock commands. */
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
#define LOCK_SHAREMODE       32
#define LOCK_SHAREMODE_READ  64
#define LOCK_SHAREMODE_WRITE 128

/* The record of the lock commands (32 bytes; flock64 is the same). */
struct flock {
	short l_type;
	short l_whence;
	int64_t l_start;
	int64_t l_len;
	int l_pid;
};

/* Directory notification flags. */
#define DNOTIFY_ACCESS    0x00000001
#define DNOTIFY_MODIFY    0x00000002
#define DNOTIFY_CREATE    0x00000004
#define DNOTIFY_DELETE    0x00000008
#define DNOTIFY_RENAME    0x00000010
#define DNOTIFY_ATTRIB    0x00000020
#define DNOTIFY_MULTISHOT 0x80000000
