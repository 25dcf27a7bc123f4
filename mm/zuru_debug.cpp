/*
 * ZURU debugging: red zones, poisoning, allocation and free tracks, the checks run on every
 * allocation and free of a debug cache, their reports and repairs, and the "zuru_debug" option.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/bug.h>
#include <quarn/hexdump.h>
#include <quarn/ctype.h>
#include <quarn/panic.h>
#include <quarn/sched.h>
#include <quarn/percpu.h>
#include <asm/irqflags.h>
#include <quarn/bitmap.h>
#include <quarn/cpumask.h>
#include <quarn/nodemask.h>
#include "zuru_internal.h"

extern volatile unsigned long jiffies;

/* The debug configuration checks every cache from the start, as "zuru_debug" alone does. */
#ifdef CONFIG_ZURU_DEBUG_ON
slab_flags_t zuru_debug = SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER;
#else
slab_flags_t zuru_debug;
#endif
static char *zuru_debug_slabs;
static bool disable_higher_order_debug;

struct track {
	unsigned long addr;
	unsigned long addrs[16];
	int cpu;
	int pid;
	unsigned long when;
};
static_assert(sizeof(struct track) == TRACK_SIZE, "two tracks take 304 bytes");

static inline unsigned int get_info_end(struct kmem_cache *s)
{
	return s->offset >= s->inuse ? s->inuse + (unsigned int)sizeof(void *) : s->inuse;
}

static struct track *get_track(struct kmem_cache *s, void *object, enum track_item alloc)
{
	return (struct track *)((char *)object + get_info_end(s)) + alloc;
}

static void set_track(struct kmem_cache *s, void *object, enum track_item alloc, unsigned long addr)
{
	struct track *p = get_track(s, object, alloc);
	memset(p, 0, sizeof(*p));
	if (addr) {
		p->addr = addr;
		p->cpu = smp_processor_id();
		p->pid = current ? current->pid : 0;
		p->when = jiffies;
	}
}

static void init_tracking(struct kmem_cache *s, void *object)
{
	if (!(s->flags & SLAB_STORE_USER))
		return;
	set_track(s, object, TRACK_FREE, 0UL);
	set_track(s, object, TRACK_ALLOC, 0UL);
}

static void print_track(const char *s, struct track *t, unsigned long pr_time)
{
	if (!t->addr)
		return;
	pr_err("INFO: %s in %pS age=%lu cpu=%u pid=%d\n", s, (void *)t->addr, pr_time - t->when, t->cpu, t->pid);
	for (unsigned long a : t->addrs) {
		if (!a)
			break;
		pr_err("\t%pS\n", (void *)a);
	}
}

static void print_tracking(struct kmem_cache *s, void *object)
{
	unsigned long pr_time = jiffies;
	if (!(s->flags & SLAB_STORE_USER))
		return;
	print_track("Allocated", get_track(s, object, TRACK_ALLOC), pr_time);
	print_track("Freed", get_track(s, object, TRACK_FREE), pr_time);
}

static void print_page_info(struct page *page)
{
	pr_err("INFO: Slab 0x%p objects=%u used=%u fp=0x%p flags=0x%04lx\n", page, page->objects, page->inuse,
	       page->freelist, page->flags);
}

static __printf(2, 3) void slab_bug(struct kmem_cache *s, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;
	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	pr_err("=============================================================================\n");
	pr_err("BUG %s (%s): %pV\n", s->name, print_tainted(), &vaf);
	pr_err("-----------------------------------------------------------------------------\n\n");
	add_taint(TAINT_BAD_PAGE, 0);
	va_end(args);
}

__printf(2, 3) void slab_fix(struct kmem_cache *s, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;
	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	pr_err("FIX %s: %pV\n", s->name, &vaf);
	va_end(args);
}

static void print_section(const char *level, const char *text, u8 *addr, unsigned int length)
{
	print_hex_dump(level, text, DUMP_PREFIX_ADDRESS, 16, 1, addr, length, 1);
}

static void print_trailer(struct kmem_cache *s, struct page *page, u8 *p)
{
	u8 *addr = (u8 *)page_address(page);
	print_tracking(s, p);
	print_page_info(page);
	pr_err("INFO: Object 0x%p @offset=%tu fp=0x%p\n\n", p, p - addr, get_freepointer(s, p));
	if (s->flags & SLAB_RED_ZONE)
		print_section(KERN_ERR, "Redzone  ", p - s->red_left_pad, s->red_left_pad);
	else if (p > addr + 16)
		print_section(KERN_ERR, "Bytes b4 ", p - 16, 16);
	print_section(KERN_ERR, "Object   ", p, min(s->object_size, (unsigned int)PAGE_SIZE));
	if (s->flags & SLAB_RED_ZONE)
		print_section(KERN_ERR, "Redzone  ", p + s->object_size, s->inuse - s->object_size);
	unsigned int off = get_info_end(s);
	if (s->flags & SLAB_STORE_USER)
		off += 2 * TRACK_SIZE;
	unsigned int end = s->size - ((s->flags & SLAB_RED_ZONE) ? s->red_left_pad : 0);
	if (off != end)
		print_section(KERN_ERR, "Padding  ", p + off, end - off);
	dump_stack();
}

void object_err(struct kmem_cache *s, struct page *page, u8 *object, const char *reason)
{
	slab_bug(s, "%s", reason);
	print_trailer(s, page, object);
}

static __printf(3, 4) void slab_err(struct kmem_cache *s, struct page *page, const char *fmt, ...)
{
	char buf[100];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	slab_bug(s, "%s", buf);
	print_page_info(page);
	dump_stack();
}

static void init_object(struct kmem_cache *s, void *object, u8 val)
{
	u8 *p = (u8 *)object;
	if (s->flags & SLAB_RED_ZONE)
		memset(p - s->red_left_pad, val, s->red_left_pad);
	if (s->flags & SLAB_OBJECT_POISON) {
		memset(p, POISON_FREE, s->object_size - 1);
		p[s->object_size - 1] = POISON_END;
	}
	if (s->flags & SLAB_RED_ZONE)
		memset(p + s->object_size, val, s->inuse - s->object_size);
}

static void restore_bytes(struct kmem_cache *s, const char *message, u8 data, u8 *from, u8 *to)
{
	(void)message;
	slab_fix(s, "Restoring 0x%p-0x%p=0x%x\n", from, to - 1, data);
	memset(from, data, (size_t)(to - from));
}

static int check_bytes_and_report(struct kmem_cache *s, struct page *page, u8 *object, const char *what,
				  u8 *start, unsigned int value, unsigned int bytes)
{
	u8 *fault = nullptr;
	for (unsigned int i = 0; i < bytes; i++) {
		if (start[i] != (u8)value) {
			fault = start + i;
			break;
		}
	}
	if (!fault)
		return 1;
	u8 *end = start + bytes;
	while (end > fault && end[-1] == (u8)value)
		end--;
	slab_bug(s, "%s overwritten", what);
	pr_err("INFO: 0x%p-0x%p. First byte 0x%x instead of 0x%x\n", fault, end - 1, fault[0], value);
	print_trailer(s, page, object);
	restore_bytes(s, what, (u8)value, fault, end);
	return 0;
}

static int check_object(struct kmem_cache *s, struct page *page, void *object, u8 val)
{
	u8 *p = (u8 *)object;
	u8 *endobject = p + s->object_size;

	if (s->flags & SLAB_RED_ZONE) {
		if (!check_bytes_and_report(s, page, p, "Left Redzone", p - s->red_left_pad, val, s->red_left_pad))
			return 0;
		if (!check_bytes_and_report(s, page, p, "Right Redzone", endobject, val, s->inuse - s->object_size))
			return 0;
	}
	if (s->flags & SLAB_POISON) {
		if (val != SLUB_RED_ACTIVE && (s->flags & SLAB_OBJECT_POISON) &&
		    (!check_bytes_and_report(s, page, p, "Poison", p, POISON_FREE, s->object_size - 1) ||
		     !check_bytes_and_report(s, page, p, "End Poison", p + s->object_size - 1, POISON_END, 1)))
			return 0;
	}
	if (s->offset < s->inuse && val == SLUB_RED_ACTIVE)
		return 1; /* an allocated object's payload holds no free pointer */
	if (!check_valid_pointer(s, page, get_freepointer(s, p))) {
		object_err(s, page, p, "Freepointer corrupt");
		set_freepointer(s, p, nullptr);
		return 0;
	}
	return 1;
}

static int check_slab(struct kmem_cache *s, struct page *page)
{
	if (!PageSlab(page)) {
		slab_err(s, page, "Not a valid slab page");
		return 0;
	}
	unsigned int maxobj = min((unsigned int)((PAGE_SIZE << compound_order(page)) / s->size), MAX_OBJS_PER_PAGE);
	if (page->objects > maxobj) {
		slab_err(s, page, "objects %u > max %u", page->objects, maxobj);
		return 0;
	}
	if (page->inuse > page->objects) {
		slab_err(s, page, "inuse %u > max %u", page->inuse, page->objects);
		return 0;
	}
	return 1;
}

/* Whether search is on the slab's own freelist; repairs the list and counters on the way. */
static int on_freelist(struct kmem_cache *s, struct page *page, void *search)
{
	int nr = 0;
	void *fp = page->freelist, *object = nullptr;
	while (fp && nr <= (int)page->objects) {
		if (fp == search)
			return 1;
		if (!check_valid_pointer(s, page, fp)) {
			if (object) {
				object_err(s, page, (u8 *)object, "Freechain corrupt");
				set_freepointer(s, object, nullptr);
			} else {
				slab_err(s, page, "Freepointer corrupt");
				page->freelist = nullptr;
				page->inuse = page->objects;
				slab_fix(s, "Freelist cleared");
				return 0;
			}
			break;
		}
		object = fp;
		fp = get_freepointer(s, object);
		nr++;
	}
	int max_objects = (int)min((unsigned int)((PAGE_SIZE << compound_order(page)) / s->size), MAX_OBJS_PER_PAGE);
	if ((int)page->objects != max_objects) {
		slab_err(s, page, "Wrong number of objects. Found %d but should be %d", page->objects, max_objects);
		page->objects = (unsigned)max_objects & 0x7fff;
		slab_fix(s, "Number of objects adjusted.");
	}
	if ((int)page->inuse != (int)page->objects - nr) {
		slab_err(s, page, "Wrong object count. Counter is %d but counted were %d", page->inuse,
			 page->objects - nr);
		page->inuse = (unsigned)(page->objects - nr) & 0xffff;
		slab_fix(s, "Object count adjusted.");
	}
	return search == nullptr;
}

static void trace(struct kmem_cache *s, struct page *page, void *object, int alloc)
{
	if (s->flags & SLAB_TRACE) {
		pr_info("TRACE %s %s 0x%p inuse=%d fp=0x%p\n", s->name, alloc ? "alloc" : "free", object, page->inuse,
			page->freelist);
		if (!alloc)
			print_section(KERN_INFO, "Object ", (u8 *)object, s->object_size);
		dump_stack();
	}
}

void setup_object_debug(struct kmem_cache *s, struct page *page, void *object)
{
	(void)page;
	if (!(s->flags & (SLAB_STORE_USER | SLAB_RED_ZONE | SLAB_OBJECT_POISON)))
		return;
	init_object(s, object, SLUB_RED_INACTIVE);
	init_tracking(s, object);
}

int alloc_debug_processing(struct kmem_cache *s, struct page *page, void *object, unsigned long addr)
{
	if (s->flags & SLAB_SANITY_CHECKS) {
		if (!check_slab(s, page))
			goto bad;
		if (!check_valid_pointer(s, page, object)) {
			object_err(s, page, (u8 *)object, "Freelist Pointer check fails");
			goto bad;
		}
		if (!check_object(s, page, object, SLUB_RED_INACTIVE))
			goto bad;
	}
	if (s->flags & SLAB_STORE_USER)
		set_track(s, object, TRACK_ALLOC, addr);
	trace(s, page, object, 1);
	init_object(s, object, SLUB_RED_ACTIVE);
	return 1;
bad:
	if (PageSlab(page)) {
		/* Mark every object in use so that the slab is never used again. */
		slab_fix(s, "Marking all objects used");
		page->inuse = page->objects;
		page->freelist = nullptr;
	}
	return 0;
}

static int free_consistency_checks(struct kmem_cache *s, struct page *page, void *object)
{
	if (!check_valid_pointer(s, page, object)) {
		slab_err(s, page, "Invalid object pointer 0x%p", object);
		return 0;
	}
	if (on_freelist(s, page, object)) {
		object_err(s, page, (u8 *)object, "Object already free");
		return 0;
	}
	if (!check_object(s, page, object, SLUB_RED_ACTIVE))
		return 0;
	if (unlikely(s != page->slab_cache)) {
		if (!PageSlab(page)) {
			slab_err(s, page, "Attempt to free object(0x%p) outside of slab", object);
		} else if (!page->slab_cache) {
			pr_err("ZURU <none>: no slab for object 0x%p.\n", object);
			dump_stack();
		} else {
			object_err(s, page, (u8 *)object, "page slab pointer corrupt.");
		}
		return 0;
	}
	return 1;
}

int free_debug_processing(struct kmem_cache *s, struct page *page, void *head, void *tail, int bulk_cnt,
			  unsigned long addr)
{
	struct kmem_cache_node *n = s->node[page_to_nid(page)];
	void *object = head;
	int cnt = 0;
	unsigned long flags;
	int ret = 0;

	spin_lock_irqsave(&n->list_lock, flags);
	slab_lock(page);
	if ((s->flags & SLAB_SANITY_CHECKS) && !check_slab(s, page))
		goto out;
next_object:
	cnt++;
	if ((s->flags & SLAB_SANITY_CHECKS) && !free_consistency_checks(s, page, object))
		goto out;
	if (s->flags & SLAB_STORE_USER)
		set_track(s, object, TRACK_FREE, addr);
	trace(s, page, object, 0);
	init_object(s, object, SLUB_RED_INACTIVE);
	if (object != tail) {
		object = get_freepointer(s, object);
		goto next_object;
	}
	ret = 1;
out:
	if (cnt != bulk_cnt && ret)
		slab_err(s, page, "Bulk freelist count(%d) invalid(%d)\n", bulk_cnt, cnt);
	slab_unlock(page);
	spin_unlock_irqrestore(&n->list_lock, flags);
	if (!ret)
		slab_fix(s, "Object at 0x%p not freed", object);
	return ret;
}

/* Reports every object still allocated in a slab (caller holds the node's list_lock). */
void list_slab_objects(struct kmem_cache *s, struct page *page, const char *text)
{
	lockdep_assert_held(&get_node(s, page_to_nid(page))->list_lock);
	unsigned long map[BITS_TO_LONGS(MAX_OBJS_PER_PAGE)];
	void *addr = page_address(page);
	slab_err(s, page, text, s->name);
	slab_lock(page);
	memset(map, 0, BITS_TO_LONGS(page->objects) * sizeof(long));
	for (void *p = page->freelist; p; p = get_freepointer(s, p))
		__set_bit(((char *)p - (char *)fixup_red_left(s, addr)) / s->size, map);
	for (unsigned int i = 0; i < page->objects; i++) {
		if (test_bit(i, map))
			continue;
		char *p = (char *)fixup_red_left(s, addr) + (unsigned long)i * s->size;
		pr_err("INFO: Object 0x%p @offset=%tu\n", p, p - (char *)addr);
		print_tracking(s, p);
	}
	slab_unlock(page);
}

slab_flags_t kmem_cache_flags(unsigned int object_size, slab_flags_t flags, const char *name,
			      void (*ctor)(void *))
{
	(void)object_size;
	(void)ctor;
	if (!zuru_debug_slabs || !name)
		return flags | zuru_debug;
	const char *iter = zuru_debug_slabs;
	while (*iter) {
		const char *end = strchrnul(iter, ',');
		size_t len = (size_t)(end - iter);
		const char *glob = (const char *)memchr(iter, '*', len);
		if (glob) {
			if (!strncmp(name, iter, (size_t)(glob - iter)))
				return flags | zuru_debug;
		} else if (strlen(name) == len && !strncmp(name, iter, len)) {
			return flags | zuru_debug;
		}
		if (!*end)
			break;
		iter = end + 1;
	}
	return flags;
}

static int __init setup_zuru_debug(char *str)
{
	zuru_debug = SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER;
	if (*str++ != '=' || !*str)
		goto out;
	if (*str == ',')
		goto check_slabs;
	zuru_debug = 0;
	if (*str == '-')
		goto out;
	for (; *str && *str != ','; str++) {
		switch (tolower(*str)) {
		case 'f': zuru_debug |= SLAB_SANITY_CHECKS; break;
		case 'z': zuru_debug |= SLAB_RED_ZONE; break;
		case 'p': zuru_debug |= SLAB_POISON; break;
		case 'u': zuru_debug |= SLAB_STORE_USER; break;
		case 't': zuru_debug |= SLAB_TRACE; break;
		case 'a': break;
		case 'o': disable_higher_order_debug = true; break;
		default: pr_err("zuru_debug option '%c' unknown. skipped\n", *str);
		}
	}
check_slabs:
	if (*str == ',')
		zuru_debug_slabs = str + 1;
out:
	extern bool init_on_alloc, init_on_free;
	if ((init_on_alloc || init_on_free) && (zuru_debug & SLAB_POISON))
		pr_info("mem auto-init: SLAB_POISON will take precedence over init_on_alloc/init_on_free\n");
	return 1;
}
__setup("zuru_debug", setup_zuru_debug);

bool zuru_disable_higher_order_debug(void) { return disable_higher_order_debug; }

/* ---- validation and call-site summaries ------------------------------------------------ */

/* Marks the slot of every object on the slab's freelist (slab lock held). */
static void get_map(struct kmem_cache *s, struct page *page, unsigned long *map)
{
	void *base = fixup_red_left(s, page_address(page));
	unsigned int n = 0;
	for (void *p = page->freelist; p && n < page->objects; p = get_freepointer(s, p), n++)
		__set_bit((unsigned long)((char *)p - (char *)base) / s->size, map);
}

#define for_each_slab_object(__p, __s, __addr, __objects)                                  \
	for (__p = fixup_red_left(__s, __addr); (char *)__p < (char *)(__addr) + (__objects) * (__s)->size; \
	     __p = (char *)__p + (__s)->size)

static int validate_slab(struct kmem_cache *s, struct page *page, unsigned long *map)
{
	void *addr = page_address(page);
	void *p;
	if (!check_slab(s, page) || !on_freelist(s, page, nullptr))
		return 0;
	bitmap_zero(map, page->objects);
	get_map(s, page, map);
	unsigned int i = 0;
	for_each_slab_object(p, s, addr, page->objects) {
		if (test_bit(i, map) && !check_object(s, page, p, SLUB_RED_INACTIVE))
			return 0;
		i++;
	}
	i = 0;
	for_each_slab_object(p, s, addr, page->objects) {
		if (!test_bit(i, map) && !check_object(s, page, p, SLUB_RED_ACTIVE))
			return 0;
		i++;
	}
	return 1;
}

static void validate_slab_locked(struct kmem_cache *s, struct page *page, unsigned long *map)
{
	slab_lock(page);
	(void)validate_slab(s, page, map);
	slab_unlock(page);
}

/* Checks every slab of the cache, reporting and repairing what is wrong; answers the count. */
long validate_slab_cache(struct kmem_cache *s)
{
	unsigned long *map = (unsigned long *)kcalloc(BITS_TO_LONGS(oo_objects(s->max)), sizeof(unsigned long), GFP_KERNEL);
	if (!map)
		return -ENOMEM;
	flush_all(s);
	long total = 0;
	int node;
	for_each_node_state(node, N_NORMAL_MEMORY) {
		struct kmem_cache_node *n = get_node(s, node);
		if (!n)
			continue;
		long count = 0;
		unsigned long flags;
		struct page *page;
		spin_lock_irqsave(&n->list_lock, flags);
		list_for_each_entry(page, &n->partial, slab_list) {
			validate_slab_locked(s, page, map);
			count++;
		}
		if (count != (long)n->nr_partial)
			pr_err("ZURU %s: %ld partial slabs counted but counter=%ld\n", s->name, count,
			       (long)n->nr_partial);
		if (s->flags & SLAB_STORE_USER) {
			list_for_each_entry(page, &n->full, slab_list) {
				validate_slab_locked(s, page, map);
				count++;
			}
			if (count != atomic_long_read(&n->nr_slabs))
				pr_err("ZURU: %s %ld slabs counted but counter=%ld\n", s->name, count,
				       atomic_long_read(&n->nr_slabs));
		}
		spin_unlock_irqrestore(&n->list_lock, flags);
		total += count;
	}
	kfree(map);
	return total;
}

struct location {
	unsigned long count;
	unsigned long addr;
	long long sum_time;
	long min_time;
	long max_time;
	long min_pid;
	long max_pid;
	DECLARE_BITMAP(cpus, NR_CPUS);
	nodemask_t nodes;
};

struct loc_track {
	unsigned long max;
	unsigned long count;
	struct location *loc;
};

static int alloc_loc_track(struct loc_track *t, unsigned long max, gfp_t flags)
{
	struct location *l = (struct location *)kmalloc_array(max, sizeof(*l), flags);
	if (!l)
		return 0;
	if (t->count) {
		memcpy(l, t->loc, sizeof(*l) * t->count);
		kfree(t->loc);
	}
	t->max = max;
	t->loc = l;
	return 1;
}

static int add_location(struct loc_track *t, struct kmem_cache *s, const struct track *track, int node)
{
	long start = -1, end = (long)t->count, pos;
	unsigned long caddr = track->addr;
	long age = (long)(jiffies - track->when);
	for (;;) {
		pos = start + (end - start + 1) / 2;
		if (pos == end)
			break;
		struct location *l = &t->loc[pos];
		if (l->addr == caddr) {
			l->count++;
			if (track->when) {
				l->sum_time += age;
				if (age < l->min_time)
					l->min_time = age;
				if (age > l->max_time)
					l->max_time = age;
				if (track->pid < l->min_pid)
					l->min_pid = track->pid;
				if (track->pid > l->max_pid)
					l->max_pid = track->pid;
				if (track->cpu >= 0 && track->cpu < NR_CPUS)
					__set_bit(track->cpu, l->cpus);
			}
			node_set(node, l->nodes);
			return 1;
		}
		if (caddr < l->addr)
			end = pos;
		else
			start = pos;
	}
	if (t->count >= t->max && !alloc_loc_track(t, 2 * t->max, GFP_ATOMIC))
		return 0;
	struct location *l = t->loc + pos;
	if (pos < (long)t->count)
		memmove(l + 1, l, (t->count - (unsigned long)pos) * sizeof(*l));
	t->count++;
	memset(l, 0, sizeof(*l));
	l->count = 1;
	l->addr = caddr;
	l->sum_time = age;
	l->min_time = age;
	l->max_time = age;
	l->min_pid = track->pid;
	l->max_pid = track->pid;
	if (track->cpu >= 0 && track->cpu < NR_CPUS)
		__set_bit(track->cpu, l->cpus);
	nodes_clear(l->nodes);
	node_set(node, l->nodes);
	return 1;
}

static void process_slab(struct loc_track *t, struct kmem_cache *s, struct page *page, enum track_item alloc,
			 unsigned long *map)
{
	void *addr = page_address(page);
	void *p;
	bitmap_zero(map, page->objects);
	get_map(s, page, map);
	unsigned int i = 0;
	for_each_slab_object(p, s, addr, page->objects) {
		if (!test_bit(i, map))
			add_location(t, s, get_track(s, p, alloc), page_to_nid(page));
		i++;
	}
}

/* The allocation or free call sites of the cache's objects in use, one line each, into a page. */
ssize_t list_locations(struct kmem_cache *s, char *buf, enum track_item alloc)
{
	int len = 0;
	struct loc_track t = {0, 0, nullptr};
	unsigned long *map = (unsigned long *)kcalloc(BITS_TO_LONGS(oo_objects(s->max)), sizeof(unsigned long), GFP_KERNEL);
	if (!map || !alloc_loc_track(&t, PAGE_SIZE / sizeof(struct location), GFP_KERNEL)) {
		kfree(map);
		return sprintf(buf, "Out of memory\n");
	}
	flush_all(s);
	int node;
	for_each_node_state(node, N_NORMAL_MEMORY) {
		struct kmem_cache_node *n = get_node(s, node);
		if (!n || !atomic_long_read(&n->nr_slabs))
			continue;
		unsigned long flags;
		struct page *page;
		spin_lock_irqsave(&n->list_lock, flags);
		list_for_each_entry(page, &n->partial, slab_list)
			process_slab(&t, s, page, alloc, map);
		list_for_each_entry(page, &n->full, slab_list)
			process_slab(&t, s, page, alloc, map);
		spin_unlock_irqrestore(&n->list_lock, flags);
	}
	for (unsigned long i = 0; i < t.count; i++) {
		struct location *l = &t.loc[i];
		if (len > 3757)
			break;
		len += sprintf(buf + len, "%7ld ", (long)l->count);
		if (l->addr)
			len += sprintf(buf + len, "%pS", (void *)l->addr);
		else
			len += sprintf(buf + len, "<not-available>");
		if (l->sum_time != l->min_time)
			len += sprintf(buf + len, " age=%ld/%ld/%ld", l->min_time,
				       (long)(l->sum_time / (long long)l->count), l->max_time);
		else
			len += sprintf(buf + len, " age=%ld", l->min_time);
		if (l->min_pid != l->max_pid)
			len += sprintf(buf + len, " pid=%ld-%ld", l->min_pid, l->max_pid);
		else
			len += sprintf(buf + len, " pid=%ld", l->min_pid);
		if (num_online_cpus() > 1 && !bitmap_empty(l->cpus, NR_CPUS) && len < 4036)
			len += scnprintf(buf + len, (size_t)(4046 - len), " cpus=%*pbl", (int)nr_cpu_ids, l->cpus);
		if (num_online_nodes() > 1 && !nodes_empty(l->nodes) && len < 4036)
			len += scnprintf(buf + len, (size_t)(4046 - len), " nodes=%*pbl", MAX_NUMNODES,
					 l->nodes.bits);
		len += sprintf(buf + len, "\n");
	}
	kfree(t.loc);
	kfree(map);
	if (!t.count)
		len += sprintf(buf, "No data\n");
	return len;
}
