/* fanotify: init and mark flags, event records and permission answers, as user space sees them. */
#pragma once
#include <stdint.h>

/* fanotify_init flags. */
#define FANOTIFY_INIT_CLOEXEC      0x00000001
#define FANOTIFY_INIT_NONBLOCK     0x00000002
#define FANOTIFY_CLASS_NOTIF       0x00000000
#define FANOTIFY_CLASS_CONTENT     0x00000004
#define FANOTIFY_CLASS_PRE_CONTENT 0x00000008
#define FANOTIFY_UNLIMITED_QUEUE   0x00000010
#define FANOTIFY_UNLIMITED_MARKS   0x00000020
#define FANOTIFY_ENABLE_AUDIT      0x00000040
#define FANOTIFY_REPORT_TID        0x00000100
#define FANOTIFY_REPORT_FID        0x00000200

/* fanotify_mark flags. */
#define FANOTIFY_MARK_ADD                 0x00000001
#define FANOTIFY_MARK_REMOVE              0x00000002
#define FANOTIFY_MARK_DONT_FOLLOW         0x00000004
#define FANOTIFY_MARK_ONLYDIR             0x00000008
#define FANOTIFY_MARK_MOUNT               0x00000010
#define FANOTIFY_MARK_IGNORED_MASK        0x00000020
#define FANOTIFY_MARK_IGNORED_SURV_MODIFY 0x00000040
#define FANOTIFY_MARK_FLUSH               0x00000080
#define FANOTIFY_MARK_FILESYSTEM          0x00000100

/* Events beyond the notification core's: a mark on directories too. */
#define FANOTIFY_ONDIR 0x40000000

/* Answers to permission events. */
#define FANOTIFY_ALLOW 0x01
#define FANOTIFY_DENY  0x02
#define FANOTIFY_AUDIT 0x10

#define FANOTIFY_METADATA_VERSION 3
#define FANOTIFY_NOFD -1

struct fanotify_event_metadata {
	uint32_t event_len;
	uint8_t vers;
	uint8_t reserved;
	uint16_t metadata_len;
	uint64_t mask __attribute__((aligned(8)));
	int32_t fd;
	int32_t pid;
};

struct fanotify_response {
	int32_t fd;
	uint32_t response;
};
