/*
 * Asynchronous function calls: start-up work that may run beside the rest of start-up. Each
 * scheduled call gets a cookie that orders it among all others; callers later wait for every
 * call scheduled before a cookie, or for all of them.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/numa.h>

typedef u64 async_cookie_t;
typedef void (*async_func_t)(void *data, async_cookie_t cookie);

/* The all-ones cookie: wait for everything. */
#define ASYNC_COOKIE_MAX ((async_cookie_t)~0ULL)

struct async_domain {
	struct list_head pending; /* its scheduled entries, in cookie order */
	unsigned registered : 1;  /* entries are also on the global pending list */
};

/* A domain whose entries async_synchronize_full() waits for. */
#define ASYNC_DOMAIN(_name) struct async_domain _name = { .pending = LIST_HEAD_INIT(_name.pending), .registered = 1 }
/* A domain only its own synchronisation waits for. */
#define ASYNC_DOMAIN_EXCLUSIVE(_name) \
	struct async_domain _name = { .pending = LIST_HEAD_INIT(_name.pending), .registered = 0 }

async_cookie_t async_schedule_node(async_func_t func, void *data, int node);
async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node, struct async_domain *domain);

static inline async_cookie_t async_schedule(async_func_t func, void *data)
{
	return async_schedule_node(func, data, NUMA_NO_NODE);
}
static inline async_cookie_t async_schedule_domain(async_func_t func, void *data, struct async_domain *domain)
{
	return async_schedule_node_domain(func, data, NUMA_NO_NODE, domain);
}

void async_unregister_domain(struct async_domain *domain);
void async_synchronize_full(void);
void async_synchronize_full_domain(struct async_domain *domain);
void async_synchronize_cookie(async_cookie_t cookie);
void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain);
bool current_is_async(void);

/* Test support: make the next scheduling call fail its allocation. */
void async_inject_alloc_failure(void);
