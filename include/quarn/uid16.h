/* 16-bit identities of the oldest 32-bit calls: 0xFFFF widens to -1 ("unchanged"). */
#pragma once
#include <quarn/types.h>
#include <quarn/uidgid.h>

typedef u16 old_uid_t;
typedef u16 old_gid_t;

static inline uid_t low2highuid(old_uid_t uid) { return uid == (old_uid_t)~0 ? (uid_t)-1 : (uid_t)uid; }
static inline gid_t low2highgid(old_gid_t gid) { return gid == (old_gid_t)~0 ? (gid_t)-1 : (gid_t)gid; }
/* Narrowing: the overflow identity stands for anything that does not fit. */
static inline old_uid_t high2lowuid(uid_t uid)
{
	return uid & ~0xFFFFu ? (old_uid_t)overflowuid : (old_uid_t)uid;
}
static inline old_gid_t high2lowgid(gid_t gid)
{
	return gid & ~0xFFFFu ? (old_gid_t)overflowgid : (old_gid_t)gid;
}
