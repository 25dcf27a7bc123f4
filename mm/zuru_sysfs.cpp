/*
 * /sys/kernel/slab: one directory per cache with its layout, counts, tuning values and debug
 * switches; a merged cache lives under a unique identifier with a link per creator name.
 * Caches made before sysfs is up get their directories from slab_sysfs_init.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/err.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/bug.h>
#include <quarn/kobject.h>
#include <quarn/sysfs.h>
#include <quarn/mutex.h>
#include <quarn/kstrtox.h>
#include <quarn/cpumask.h>
#include <quarn/nodemask.h>
#include <quarn/rcupdate.h>
#include <quarn/mm.h>
#include "zuru_internal.h"

/* The directory of one cache: the record points here, the directory back at the record. */
struct slab_kobj {
	struct kobject kobj;
	struct kmem_cache *s;
};

static inline struct kmem_cache *to_slab(struct kobject *kobj)
{
	return container_of(kobj, struct slab_kobj, kobj)->s;
}

struct slab_attribute {
	struct attribute attr;
	ssize_t (*show)(struct kmem_cache *s, char *buf);
	ssize_t (*store)(struct kmem_cache *s, const char *buf, size_t length);
};

static struct kset *slab_kset;
/* Serialises directory and link changes and the switch to FULL. */
static DEFINE_MUTEX(slab_sysfs_mutex);

/* Aliases asked for before sysfs was up, newest first. */
struct saved_alias {
	struct kmem_cache *s;
	char *name;
	struct saved_alias *next;
};
static struct saved_alias *alias_list;

/* ---- counts ------------------------------------------------------------------------------ */

enum slab_stat_type { SL_ALL, SL_PARTIAL, SL_CPU, SL_OBJECTS, SL_TOTAL };
#define SO_ALL (1 << SL_ALL)
#define SO_PARTIAL (1 << SL_PARTIAL)
#define SO_CPU (1 << SL_CPU)
#define SO_OBJECTS (1 << SL_OBJECTS)
#define SO_TOTAL (1 << SL_TOTAL)

static unsigned long count_partial(struct kmem_cache_node *n, bool free_objects)
{
	unsigned long flags, x = 0;
	struct page *page;
	spin_lock_irqsave(&n->list_lock, flags);
	list_for_each_entry(page, &n->partial, slab_list)
		x += free_objects ? page->objects - page->inuse : page->inuse;
	spin_unlock_irqrestore(&n->list_lock, flags);
	return x;
}

/* A total, then " N<node>=<count>" for every node with a share, then a newline. */
static ssize_t show_slab_objects(struct kmem_cache *s, char *buf, unsigned long flags)
{
	unsigned long *nodes = (unsigned long *)kcalloc(nr_node_ids, sizeof(unsigned long), GFP_KERNEL);
	if (!nodes)
		return -ENOMEM;
	unsigned long total = 0;
	if (flags & SO_CPU) {
		int cpu;
		for_each_possible_cpu(cpu) {
			struct kmem_cache_cpu *c = &s->cpu_slab[cpu];
			struct page *page = READ_ONCE(c->page);
			if (!page)
				continue;
			int node = page_to_nid(page);
			nodes[node]++;
			total++;
			page = READ_ONCE(c->partial);
			if (page) {
				unsigned long x = (unsigned long)READ_ONCE(page->pages);
				nodes[page_to_nid(page)] += x;
				total += x;
			}
		}
	}
	int node;
	if (flags & SO_ALL) {
		for_each_node_state(node, N_NORMAL_MEMORY) {
			struct kmem_cache_node *n = get_node(s, node);
			if (!n)
				continue;
			unsigned long x;
			if (flags & SO_TOTAL)
				x = (unsigned long)atomic_long_read(&n->total_objects);
			else if (flags & SO_OBJECTS)
				x = (unsigned long)atomic_long_read(&n->total_objects) - count_partial(n, true);
			else
				x = (unsigned long)atomic_long_read(&n->nr_slabs);
			total += x;
			nodes[node] += x;
		}
	} else if (flags & SO_PARTIAL) {
		for_each_node_state(node, N_NORMAL_MEMORY) {
			struct kmem_cache_node *n = get_node(s, node);
			if (!n)
				continue;
			unsigned long x = (flags & SO_OBJECTS) ? count_partial(n, false) : n->nr_partial;
			total += x;
			nodes[node] += x;
		}
	}
	int len = sprintf(buf, "%lu", total);
	for (int nid = 0; nid < (int)nr_node_ids; nid++)
		if (nodes[nid])
			len += sprintf(buf + len, " N%d=%lu", nid, nodes[nid]);
	len += sprintf(buf + len, "\n");
	kfree(nodes);
	return len;
}

/* ---- attributes --------------------------------------------------------------------------- */

#define SLAB_ATTR_RO(_name) \
	static struct slab_attribute _name##_attr = { { #_name, 0400 }, _name##_show, nullptr }
#define SLAB_ATTR(_name) \
	static struct slab_attribute _name##_attr = { { #_name, 0600 }, _name##_show, _name##_store }

static ssize_t flag_show(struct kmem_cache *s, char *buf, slab_flags_t flag)
{
	return sprintf(buf, "%d\n", !!(s->flags & flag));
}

/* The layout is computed again (and with it the random free order) after a change. */
static int relayout(struct kmem_cache *s, int order)
{
	unsigned int *old_seq = s->random_seq;
	WRITE_ONCE(s->random_seq, nullptr);
	synchronize_rcu(); /* a slab being filled in order under the old sequence is done with it */
	int ok = calculate_sizes(s, order);
	if (slab_state >= UP)
		(void)init_cache_random_seq(s);
	kfree(old_seq);
	return ok;
}

static ssize_t slab_size_show(struct kmem_cache *s, char *buf) { return sprintf(buf, "%u\n", s->size); }
SLAB_ATTR_RO(slab_size);

static ssize_t object_size_show(struct kmem_cache *s, char *buf) { return sprintf(buf, "%u\n", s->object_size); }
SLAB_ATTR_RO(object_size);

static ssize_t objs_per_slab_show(struct kmem_cache *s, char *buf)
{
	return sprintf(buf, "%u\n", oo_objects(s->oo));
}
SLAB_ATTR_RO(objs_per_slab);

static ssize_t order_show(struct kmem_cache *s, char *buf) { return sprintf(buf, "%u\n", oo_order(s->oo)); }
static ssize_t order_store(struct kmem_cache *s, const char *buf, size_t length)
{
	unsigned int order;
	int err = kstrtouint(buf, 10, &order);
	if (err)
		return err;
	if (order > zuru_max_order || order < zuru_min_order)
		return -EINVAL;
	/* An order too small to hold one object would leave the cache with empty slabs. */
	if ((PAGE_SIZE << order) < s->size)
		return -EINVAL;
	relayout(s, (int)order);
	return (ssize_t)length;
}
SLAB_ATTR(order);

static ssize_t min_partial_show(struct kmem_cache *s, char *buf) { return sprintf(buf, "%lu\n", s->min_partial); }
static ssize_t min_partial_store(struct kmem_cache *s, const char *buf, size_t length)
{
	unsigned long value;
	int err = kstrtoul(buf, 10, &value);
	if (err)
		return err;
	s->min_partial = min(10UL, max(5UL, value));
	return (ssize_t)length;
}
SLAB_ATTR(min_partial);

static ssize_t cpu_partial_show(struct kmem_cache *s, char *buf) { return sprintf(buf, "%u\n", s->cpu_partial); }
static ssize_t cpu_partial_store(struct kmem_cache *s, const char *buf, size_t length)
{
	unsigned int objects;
	int err = kstrtouint(buf, 10, &objects);
	if (err)
		return err;
	if (objects && kmem_cache_debug(s))
		return -EINVAL;
	s->cpu_partial = objects;
	flush_all(s);
	return (ssize_t)length;
}
SLAB_ATTR(cpu_partial);

static ssize_t objects_show(struct kmem_cache *s, char *buf) { return show_slab_objects(s, buf, SO_ALL | SO_OBJECTS); }
SLAB_ATTR_RO(objects);

static ssize_t objects_partial_show(struct kmem_cache *s, char *buf)
{
	return show_slab_objects(s, buf, SO_PARTIAL | SO_OBJECTS);
}
SLAB_ATTR_RO(objects_partial);

static ssize_t partial_show(struct kmem_cache *s, char *buf) { return show_slab_objects(s, buf, SO_PARTIAL); }
SLAB_ATTR_RO(partial);

static ssize_t cpu_slabs_show(struct kmem_cache *s, char *buf) { return show_slab_objects(s, buf, SO_CPU); }
SLAB_ATTR_RO(cpu_slabs);

static ssize_t ctor_show(struct kmem_cache *s, char *buf)
{
	if (!s->ctor)
		return 0;
	return sprintf(buf, "%pS\n", (void *)s->ctor);
}
SLAB_ATTR_RO(ctor);

static ssize_t aliases_show(struct kmem_cache *s, char *buf)
{
	return sprintf(buf, "%d\n", s->refcount < 0 ? 0 : s->refcount - 1);
}
SLAB_ATTR_RO(aliases);

static ssize_t align_show(struct kmem_cache *s, char *buf) { return sprintf(buf, "%u\n", s->align); }
SLAB_ATTR_RO(align);

static ssize_t hwcache_align_show(struct kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_HWCACHE_ALIGN); }
SLAB_ATTR_RO(hwcache_align);

static ssize_t reclaim_account_show(struct kmem_cache *s, char *buf)
{
	return flag_show(s, buf, SLAB_RECLAIM_ACCOUNT);
}
static ssize_t reclaim_account_store(struct kmem_cache *s, const char *buf, size_t length)
{
	s->flags &= ~SLAB_RECLAIM_ACCOUNT;
	if (buf[0] == '1')
		s->flags |= SLAB_RECLAIM_ACCOUNT;
	return (ssize_t)length;
}
SLAB_ATTR(reclaim_account);

static ssize_t destroy_by_rcu_show(struct kmem_cache *s, char *buf)
{
	return flag_show(s, buf, SLAB_DESTROY_BY_RCU);
}
SLAB_ATTR_RO(destroy_by_rcu);

static ssize_t shrink_show(struct kmem_cache *s, char *buf)
{
	(void)s;
	(void)buf;
	return 0;
}
static ssize_t shrink_store(struct kmem_cache *s, const char *buf, size_t length)
{
	if (buf[0] != '1')
		return -EINVAL;
	(void)kmem_cache_shrink(s);
	return (ssize_t)length;
}
SLAB_ATTR(shrink);

static ssize_t slabs_cpu_partial_show(struct kmem_cache *s, char *buf)
{
	int objects = 0, pages = 0, cpu;
	for_each_online_cpu(cpu) {
		struct page *page = READ_ONCE(s->cpu_slab[cpu].partial);
		if (page) {
			pages += READ_ONCE(page->pages);
			objects += READ_ONCE(page->pobjects);
		}
	}
	int len = sprintf(buf, "%d(%d)", objects, pages);
	for_each_online_cpu(cpu) {
		struct page *page = READ_ONCE(s->cpu_slab[cpu].partial);
		if (page && len < 4076)
			len += sprintf(buf + len, " C%d=%d(%d)", cpu, READ_ONCE(page->pobjects),
				       READ_ONCE(page->pages));
	}
	return len + sprintf(buf + len, "\n");
}
SLAB_ATTR_RO(slabs_cpu_partial);

static ssize_t total_objects_show(struct kmem_cache *s, char *buf)
{
	return show_slab_objects(s, buf, SO_ALL | SO_TOTAL);
}
SLAB_ATTR_RO(total_objects);

static ssize_t slabs_show(struct kmem_cache *s, char *buf) { return show_slab_objects(s, buf, SO_ALL); }
SLAB_ATTR_RO(slabs);

static ssize_t sanity_checks_show(struct kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_SANITY_CHECKS); }
static ssize_t sanity_checks_store(struct kmem_cache *s, const char *buf, size_t length)
{
	s->flags &= ~SLAB_SANITY_CHECKS;
	if (buf[0] == '1') {
		s->flags &= ~SLAB_CMPXCHG_DOUBLE;
		s->flags |= SLAB_SANITY_CHECKS;
	}
	return (ssize_t)length;
}
SLAB_ATTR(sanity_checks);

static ssize_t trace_show(struct kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_TRACE); }
static ssize_t trace_store(struct kmem_cache *s, const char *buf, size_t length)
{
	/* Tracing a merged cache would trace every creator sharing it. */
	if (s->refcount > 1)
		return -EINVAL;
	s->flags &= ~SLAB_TRACE;
	if (buf[0] == '1') {
		s->flags &= ~SLAB_CMPXCHG_DOUBLE;
		s->flags |= SLAB_TRACE;
	}
	return (ssize_t)length;
}
SLAB_ATTR(trace);

static bool any_slab_objects(struct kmem_cache *s)
{
	int node;
	for_each_node_state(node, N_NORMAL_MEMORY) {
		struct kmem_cache_node *n = get_node(s, node);
		if (n && atomic_long_read(&n->total_objects))
			return true;
	}
	return false;
}

/* Switches that change the object layout: only while the cache holds no slab at all. */
static ssize_t layout_flag_store(struct kmem_cache *s, const char *buf, size_t length, slab_flags_t flag)
{
	if (any_slab_objects(s))
		return -EBUSY;
	slab_flags_t old = s->flags;
	s->flags &= ~flag;
	if (buf[0] == '1') {
		s->flags |= flag;
		if (flag == SLAB_STORE_USER)
			s->flags &= ~SLAB_CMPXCHG_DOUBLE;
	}
	if (!relayout(s, -1)) {
		/* Nothing fits with the new metadata: keep the old layout. */
		s->flags = old;
		relayout(s, -1);
		return -EINVAL;
	}
	return (ssize_t)length;
}

static ssize_t red_zone_show(struct kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_RED_ZONE); }
static ssize_t red_zone_store(struct kmem_cache *s, const char *buf, size_t length)
{
	return layout_flag_store(s, buf, length, SLAB_RED_ZONE);
}
SLAB_ATTR(red_zone);

static ssize_t poison_show(struct kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_POISON); }
static ssize_t poison_store(struct kmem_cache *s, const char *buf, size_t length)
{
	return layout_flag_store(s, buf, length, SLAB_POISON);
}
SLAB_ATTR(poison);

static ssize_t store_user_show(struct kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_STORE_USER); }
static ssize_t store_user_store(struct kmem_cache *s, const char *buf, size_t length)
{
	return layout_flag_store(s, buf, length, SLAB_STORE_USER);
}
SLAB_ATTR(store_user);

static ssize_t validate_show(struct kmem_cache *s, char *buf)
{
	(void)s;
	(void)buf;
	return 0;
}
static ssize_t validate_store(struct kmem_cache *s, const char *buf, size_t length)
{
	if (buf[0] != '1')
		return -EINVAL;
	long ret = validate_slab_cache(s);
	return ret < 0 ? (ssize_t)ret : (ssize_t)length;
}
SLAB_ATTR(validate);

static ssize_t alloc_calls_show(struct kmem_cache *s, char *buf)
{
	if (!(s->flags & SLAB_STORE_USER))
		return -ENOSYS;
	return list_locations(s, buf, TRACK_ALLOC);
}
SLAB_ATTR_RO(alloc_calls);

static ssize_t free_calls_show(struct kmem_cache *s, char *buf)
{
	if (!(s->flags & SLAB_STORE_USER))
		return -ENOSYS;
	return list_locations(s, buf, TRACK_FREE);
}
SLAB_ATTR_RO(free_calls);

static ssize_t cache_dma_show(struct kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_CACHE_DMA); }
SLAB_ATTR_RO(cache_dma);

static ssize_t remote_node_defrag_ratio_show(struct kmem_cache *s, char *buf)
{
	return sprintf(buf, "%u\n", s->remote_node_defrag_ratio / 10);
}
static ssize_t remote_node_defrag_ratio_store(struct kmem_cache *s, const char *buf, size_t length)
{
	unsigned int ratio;
	int err = kstrtouint(buf, 10, &ratio);
	if (err)
		return err;
	if (ratio > 100)
		return -ERANGE;
	s->remote_node_defrag_ratio = ratio * 10;
	return (ssize_t)length;
}
SLAB_ATTR(remote_node_defrag_ratio);

static ssize_t usersize_show(struct kmem_cache *s, char *buf) { return sprintf(buf, "%u\n", s->usersize); }
SLAB_ATTR_RO(usersize);

static struct attribute *slab_attrs[] = {
	&slab_size_attr.attr,
	&object_size_attr.attr,
	&objs_per_slab_attr.attr,
	&order_attr.attr,
	&min_partial_attr.attr,
	&cpu_partial_attr.attr,
	&objects_attr.attr,
	&objects_partial_attr.attr,
	&partial_attr.attr,
	&cpu_slabs_attr.attr,
	&ctor_attr.attr,
	&aliases_attr.attr,
	&align_attr.attr,
	&hwcache_align_attr.attr,
	&reclaim_account_attr.attr,
	&destroy_by_rcu_attr.attr,
	&shrink_attr.attr,
	&slabs_cpu_partial_attr.attr,
	&total_objects_attr.attr,
	&slabs_attr.attr,
	&sanity_checks_attr.attr,
	&trace_attr.attr,
	&red_zone_attr.attr,
	&poison_attr.attr,
	&store_user_attr.attr,
	&validate_attr.attr,
	&alloc_calls_attr.attr,
	&free_calls_attr.attr,
	&cache_dma_attr.attr,
	&remote_node_defrag_ratio_attr.attr,
	&usersize_attr.attr,
	nullptr,
};

static const struct attribute_group slab_attr_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.is_bin_visible = nullptr,
	.attrs = slab_attrs,
	.bin_attrs = nullptr,
};

/* ---- the directory object ------------------------------------------------------------------ */

static ssize_t slab_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct slab_attribute *a = container_of(attr, struct slab_attribute, attr);
	if (!a->show)
		return -EIO;
	return a->show(to_slab(kobj), buf);
}

static ssize_t slab_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	struct slab_attribute *a = container_of(attr, struct slab_attribute, attr);
	if (!a->store)
		return -EIO;
	struct kmem_cache *s = to_slab(kobj);
	ssize_t err = a->store(s, buf, len);
	if (err >= 0 && slab_state >= FULL) {
		spin_guard guard(&slab_mutex);
		if (len > s->max_attr_size)
			s->max_attr_size = (unsigned int)len;
	}
	return err;
}

/* The last reference to a directory frees the cache record with it. */
static void slab_kobj_release(struct kobject *kobj)
{
	struct slab_kobj *sk = container_of(kobj, struct slab_kobj, kobj);
	if (sk->s)
		kmem_cache_release(sk->s);
	kfree(sk);
}

static const struct sysfs_ops slab_sysfs_ops = {
	.show = slab_attr_show,
	.store = slab_attr_store,
};

static const struct kobj_type slab_ktype = {
	.release = slab_kobj_release,
	.sysfs_ops = &slab_sysfs_ops,
	.default_attrs = nullptr,
	.default_groups = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
	.get_ownership = nullptr,
};

static int uevent_filter(struct kset *kset, struct kobject *kobj)
{
	(void)kset;
	return get_ktype(kobj) == &slab_ktype;
}

static const struct kset_uevent_ops slab_uevent_ops = {
	.filter = uevent_filter,
	.name = nullptr,
	.uevent = nullptr,
};

/* ":" and the flags that keep caches apart, then the size: ":A-0000192", ":0000064". */
static char *create_unique_id(struct kmem_cache *s)
{
	char *name = (char *)kmalloc(64, GFP_KERNEL);
	if (!name)
		return nullptr;
	char *p = name;
	*p++ = ':';
	if (s->flags & SLAB_CACHE_DMA)
		*p++ = 'd';
	if (s->flags & SLAB_CACHE_DMA32)
		*p++ = 'D';
	if (s->flags & SLAB_RECLAIM_ACCOUNT)
		*p++ = 'a';
	if (s->flags & SLAB_SANITY_CHECKS)
		*p++ = 'F';
	if (s->flags & SLAB_ACCOUNT)
		*p++ = 'A';
	if (p != name + 1)
		*p++ = '-';
	sprintf(p, "%07u", s->size);
	return name;
}

static bool cache_unmergeable(struct kmem_cache *s)
{
	return slab_unmergeable(s) ||
	       (zuru_disable_higher_order_debug() && (zuru_debug & (SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER)));
}

static int link_alias(struct kmem_cache *s, const char *name)
{
	sysfs_remove_link(&slab_kset->kobj, name);
	return sysfs_create_link(&slab_kset->kobj, s->kobj, name);
}

/* Caller holds slab_sysfs_mutex with the state FULL. */
static int __sysfs_slab_add(struct kmem_cache *s)
{
	if (s->kobj)
		return 0; /* added by the start-up walk already */
	bool unmergeable = cache_unmergeable(s);
	const char *name = s->name;
	char *id = nullptr;
	if (unmergeable) {
		/* A link left by an earlier merged cache of this name would stand in the way. */
		sysfs_remove_link(&slab_kset->kobj, s->name);
	} else {
		id = create_unique_id(s);
		if (!id)
			return -ENOMEM;
		name = id;
	}
	struct slab_kobj *sk = (struct slab_kobj *)kzalloc(sizeof(*sk), GFP_KERNEL);
	if (!sk) {
		kfree(id);
		return -ENOMEM;
	}
	sk->s = s;
	sk->kobj.kset = slab_kset;
	int err = kobject_init_and_add(&sk->kobj, &slab_ktype, nullptr, "%s", name);
	if (err) {
		/* The directory never appeared: the record stays the caller's. */
		sk->s = nullptr;
		kobject_put(&sk->kobj);
		kfree(id);
		return err;
	}
	err = sysfs_create_group(&sk->kobj, &slab_attr_group);
	if (err) {
		kobject_del(&sk->kobj);
		sk->s = nullptr;
		kobject_put(&sk->kobj);
		kfree(id);
		return err;
	}
	s->kobj = &sk->kobj;
	kobject_uevent(&sk->kobj, KOBJ_ADD);
	if (id) {
		/* The first link carries the cache's own name. */
		(void)link_alias(s, s->name);
		kfree(id);
	}
	return 0;
}

/*
 * Before sysfs is up nothing is done here (and nothing sleeps: early caches are made with
 * interrupts off); the start-up walk adds every cache on the list once the state is FULL.
 */
int sysfs_slab_add(struct kmem_cache *s)
{
	if (READ_ONCE(slab_state) < FULL)
		return 0;
	mutex_lock(&slab_sysfs_mutex);
	int err = slab_kset ? __sysfs_slab_add(s) : 0;
	mutex_unlock(&slab_sysfs_mutex);
	return err;
}

int sysfs_slab_alias(struct kmem_cache *s, const char *name)
{
	if (READ_ONCE(slab_state) < FULL) {
		struct saved_alias *al = (struct saved_alias *)kmalloc(sizeof(*al), GFP_KERNEL);
		char *copy = kstrdup(name, GFP_KERNEL);
		if (!al || !copy) {
			kfree(al);
			kfree(copy);
			return -ENOMEM;
		}
		al->s = s;
		al->name = copy;
		spin_lock(&slab_mutex);
		if (slab_state < FULL) {
			al->next = alias_list;
			alias_list = al;
			al = nullptr;
		}
		spin_unlock(&slab_mutex);
		if (!al)
			return 0;
		/* sysfs came up meanwhile: link at once. */
		kfree(al->name);
		kfree(al);
	}
	mutex_lock(&slab_sysfs_mutex);
	int err = s->kobj ? link_alias(s, name) : 0;
	mutex_unlock(&slab_sysfs_mutex);
	return err;
}

void sysfs_slab_unlink(struct kmem_cache *s)
{
	if (READ_ONCE(slab_state) < FULL)
		return;
	mutex_lock(&slab_sysfs_mutex);
	if (s->kobj) {
		kobject_uevent(s->kobj, KOBJ_REMOVE);
		kobject_del(s->kobj);
	}
	mutex_unlock(&slab_sysfs_mutex);
}

void sysfs_slab_release(struct kmem_cache *s)
{
	if (s->kobj)
		kobject_put(s->kobj);
	else
		kmem_cache_release(s);
}

static int __init slab_sysfs_init(void)
{
	mutex_lock(&slab_sysfs_mutex);
	slab_kset = kset_create_and_add("slab", &slab_uevent_ops, kernel_kobj);
	if (!slab_kset) {
		mutex_unlock(&slab_sysfs_mutex);
		pr_err("Cannot register slab subsystem.\n");
		return -ENOSYS;
	}
	spin_lock(&slab_mutex);
	slab_state = FULL;
	struct saved_alias *aliases = alias_list;
	alias_list = nullptr;
	spin_unlock(&slab_mutex);
	/*
	 * Caches may come and go meanwhile, and sysfs sleeps: pick one cache at a time under the
	 * list lock. A record stays valid until its directory is gone, which waits for this mutex.
	 */
	for (;;) {
		struct kmem_cache *s, *found = nullptr;
		spin_lock(&slab_mutex);
		list_for_each_entry(s, &slab_caches, list) {
			if (!s->kobj && !s->sysfs_failed) {
				found = s;
				break;
			}
		}
		spin_unlock(&slab_mutex);
		if (!found)
			break;
		if (__sysfs_slab_add(found)) {
			found->sysfs_failed = true;
			pr_err("ZURU: Unable to add boot slab %s to sysfs\n", found->name);
		}
	}
	while (aliases) {
		struct saved_alias *al = aliases;
		aliases = al->next;
		if (!al->s->kobj || link_alias(al->s, al->name))
			pr_err("ZURU: Unable to add boot slab alias %s to sysfs\n", al->name);
		kfree(al->name);
		kfree(al);
	}
	mutex_unlock(&slab_sysfs_mutex);
	return 0;
}
device_initcall(slab_sysfs_init);
