/* The kernel log's readers: /dev/kmsg's file operations and syslog(2). */
#pragma once
#include <quarn/types.h>
#include <quarn/fs.h>

/* 1: reading the log needs CAP_SYSLOG (kernel.dmesg_restrict). */
extern int dmesg_restrict;

/* The file operations of the character device 1:11. */
extern const struct file_operations devkmsg_fops;

/* The syslog actions; `source` tells the system call (1) from /proc/kmsg (0). */
#define SYSLOG_ACTION_CLOSE          0
#define SYSLOG_ACTION_OPEN           1
#define SYSLOG_ACTION_READ           2
#define SYSLOG_ACTION_READ_ALL       3
#define SYSLOG_ACTION_READ_CLEAR     4
#define SYSLOG_ACTION_CLEAR          5
#define SYSLOG_ACTION_CONSOLE_OFF    6
#define SYSLOG_ACTION_CONSOLE_ON     7
#define SYSLOG_ACTION_CONSOLE_LEVEL  8
#define SYSLOG_ACTION_SIZE_UNREAD    9
#define SYSLOG_ACTION_SIZE_BUFFER    10
#define SYSLOG_FROM_READER 0
#define SYSLOG_FROM_PROC   1

int do_syslog(int type, user_ptr<char> buf, int len, int source);
int check_syslog_permissions(int type, int source);
