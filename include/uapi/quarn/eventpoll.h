/* epoll: control operations, event bits and the event record, as user space sees them. */
#pragma once
#include <stdint.h>
#include "poll.h"

/* epoll_create1 flag. */
#define EP_CLOEXEC 0x80000

/* epoll_ctl operations. */
#define EP_CTL_ADD 1
#define EP_CTL_DEL 2
#define EP_CTL_MOD 3

/* Input-only bits of an event mask. */
#define EP_EXCLUSIVE 0x10000000u
#define EP_WAKEUP    0x20000000u
#define EP_ONESHOT   0x40000000u
#define EP_EDGE      0x80000000u
#define EP_INPUT_ONLY_BITS (EP_EXCLUSIVE | EP_WAKEUP | EP_ONESHOT | EP_EDGE)
/* What EP_EXCLUSIVE may be combined with. */
#define EP_EXCLUSIVE_ALLOWED 0xb000001du

/* The usual spellings. */
#define EPOLL_CLOEXEC  EP_CLOEXEC
#define EPOLL_CTL_ADD  EP_CTL_ADD
#define EPOLL_CTL_DEL  EP_CTL_DEL
#define EPOLL_CTL_MOD  EP_CTL_MOD
#define EPOLLIN        0x00000001u
#define EPOLLPRI       0x00000002u
#define EPOLLOUT       0x00000004u
#define EPOLLERR       0x00000008u
#define EPOLLHUP       0x00000010u
#define EPOLLNVAL      0x00000020u
#define EPOLLRDNORM    0x00000040u
#define EPOLLRDBAND    0x00000080u
#define EPOLLWRNORM    0x00000100u
#define EPOLLWRBAND    0x00000200u
#define EPOLLMSG       0x00000400u
#define EPOLLRDHUP     0x00002000u
#define EPOLLEXCLUSIVE EP_EXCLUSIVE
#define EPOLLWAKEUP    EP_WAKEUP
#define EPOLLONESHOT   EP_ONESHOT
#define EPOLLET        EP_EDGE

/* One event: 12 bytes, packed, the same for 32-bit and 64-bit callers. */
struct epoll_event {
	uint32_t events;
	uint64_t data;
} __attribute__((packed));
