/*
 * Wound/wait mutexes: mutexes of one class taken in any order without deadlock. Each acquisition
 * sequence carries a ticket; when two contexts contend the older wins and the younger backs off
 * with -EDEADLK (wait-die: at once; wound-wait: the older marks the younger, which backs off at
 * its next contended lock).
 */
#pragma once
#include <quarn/mutex.h>
#include <quarn/atomic.h>
#include <quarn/sched.h>

struct ww_class {
	atomic64_t stamp;
	const char *acquire_name;
	const char *mutex_name;
	unsigned int is_wait_die;
};

struct ww_acquire_ctx {
	struct task_struct *task;
	unsigned long stamp;
	unsigned int acquired;
	unsigned short wounded;
	unsigned short is_wait_die;
};

struct ww_mutex {
	struct mutex base;
	struct ww_acquire_ctx *ctx;
};

#define __WW_CLASS_INITIALIZER(ww_class, _is_wait_die)                                  \
	{ .stamp = { 0 }, .acquire_name = #ww_class "_acquire",                         \
	  .mutex_name = #ww_class "_mutex", .is_wait_die = (_is_wait_die) }
#define DEFINE_WD_CLASS(classname) struct ww_class classname = __WW_CLASS_INITIALIZER(classname, 1)
#define DEFINE_WW_CLASS(classname) struct ww_class classname = __WW_CLASS_INITIALIZER(classname, 0)

static inline void ww_mutex_init(struct ww_mutex *lock, struct ww_class *ww_class)
{
	__mutex_init(&lock->base, ww_class->mutex_name, nullptr);
	lock->ctx = nullptr;
}

static inline void ww_acquire_init(struct ww_acquire_ctx *ctx, struct ww_class *ww_class)
{
	ctx->task = current;
	ctx->stamp = (unsigned long)atomic64_inc_return(&ww_class->stamp);
	ctx->acquired = 0;
	ctx->wounded = 0;
	ctx->is_wait_die = (unsigned short)ww_class->is_wait_die;
}

static inline void ww_acquire_done(struct ww_acquire_ctx *ctx) {}
static inline void ww_acquire_fini(struct ww_acquire_ctx *ctx) {}

/* 0, -EALREADY (this context holds it already) or -EDEADLK (back off and retry). */
[[nodiscard]] int ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
[[nodiscard]] int ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
void ww_mutex_unlock(struct ww_mutex *lock);

static inline bool ww_mutex_is_locked(struct ww_mutex *lock)
{
	return mutex_is_locked(&lock->base);
}
