/* The records of the ZURU object allocator: a cache, its per-CPU and per-node state. */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/atomic.h>
#include <quarn/nodemask.h>

/* One slab shape: order in bits 16 and up, objects per slab in bits 0-15. */
struct kmem_cache_order_objects {
	unsigned int x;
};

/* Per-CPU allocation state; freelist and tid are exchanged together as one 16-byte unit. */
struct kmem_cache_cpu {
	void **freelist;     /* next free object of the CPU slab */
	unsigned long tid;   /* bumped whenever freelist or page changes */
	struct page *page;   /* the CPU slab (frozen) */
	struct page *partial; /* frozen partial slabs kept for this CPU */
} __aligned(16);

/* Per-node state; partial, nr_partial and full are guarded by list_lock. */
struct kmem_cache_node {
	spinlock_t list_lock;
	unsigned long nr_partial;
	struct list_head partial;
	atomic_long_t nr_slabs;
	atomic_long_t total_objects;
	struct list_head full; /* kept only for caches with SLAB_STORE_USER */
};

typedef unsigned int slab_flags_t;
struct kobject;

struct kmem_cache {
	struct kmem_cache_cpu *cpu_slab; /* one record per possible CPU */
	slab_flags_t flags;
	unsigned long min_partial;
	unsigned int size;        /* slot stride, metadata included */
	unsigned int object_size; /* payload size */
	unsigned int offset;      /* free pointer offset */
	unsigned int cpu_partial;
	struct kmem_cache_order_objects oo;
	struct kmem_cache_order_objects max;
	struct kmem_cache_order_objects min;
	gfp_t allocflags;
	int refcount; /* creators sharing the cache; -1: never a merge target */
	void (*ctor)(void *);
	unsigned int inuse;
	unsigned int align;
	unsigned int red_left_pad;
	const char *name;
	struct list_head list;       /* link in slab_caches */
	struct list_head root_list;  /* link in slab_root_caches */
	unsigned long random;        /* free-pointer hardening word */
	unsigned int remote_node_defrag_ratio;
	unsigned int *random_seq;
	unsigned int useroffset;
	unsigned int usersize;
	struct kobject *kobj;        /* the /sys/kernel/slab directory, once sysfs is up */
	unsigned int max_attr_size;  /* longest value ever written to one of its attributes */
	bool sysfs_failed;           /* the start-up walk could not add its directory */
	struct kmem_cache_node *node[MAX_NUMNODES];
};
