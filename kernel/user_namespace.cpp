/*
 * User namespaces: the identity maps that translate user-visible IDs of a namespace into
 * kernel IDs (make_*) and back (from_*), nesting and ownership, and per-user namespace counts.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/spinlock.h>
#include <quarn/cred.h>
#include <quarn/sched/user.h>
#include <quarn/user_namespace.h>
#include <quarn/capability.h>
#include <quarn/mnt_namespace.h>
#include <quarn/mount.h>
#include <quarn/fs.h>
#include <quarn/fs_struct.h>
#include <quarn/seq_file.h>
#include <quarn/mm.h>
#include <quarn/err.h>
#include <quarn/sort.h>
#include <quarn/ctype.h>
#include <quarn/uaccess.h>
#include <quarn/nsproxy.h>
#include <quarn/proc_ns.h>
#include <quarn/sysctl.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/task.h>

int overflowuid = DEFAULT_OVERFLOWUID;
int overflowgid = DEFAULT_OVERFLOWGID;
int fs_overflowuid = DEFAULT_OVERFLOWUID;
int fs_overflowgid = DEFAULT_OVERFLOWGID;

#define INIT_MAP { 1, { { 0, 0, 4294967295U } } }

struct user_namespace init_user_ns = {
	.uid_map = INIT_MAP,
	.gid_map = INIT_MAP,
	.projid_map = INIT_MAP,
	.count = ATOMIC_INIT(3),
	.parent = nullptr,
	.level = 0,
	.owner = GLOBAL_ROOT_UID,
	.group = GLOBAL_ROOT_GID,
	.ns = { .stashed = {}, .ops = nullptr, .inum = PROC_USER_INIT_INO },
	.flags = USERNS_INIT_FLAGS,
	.ucounts = nullptr,
	.ucount_max = { 65536, 65536, 65536, 65536, 65536, 65536, 65536, 128, 8192 },
};

DEFINE_MUTEX(userns_state_mutex);

/*
 * Does [id, id + count - 1] lie in the extent (by its own IDs, or by its lower IDs when `up`)?
 * 0 when it does, -1 when the range starts below it, 1 otherwise.
 */
static int cmp_map_id(bool up, u32 id, u32 count, const struct uid_gid_extent *e)
{
	u32 start = up ? e->lower_first : e->first;
	u32 end = start + e->count - 1;
	u32 id2 = id + count - 1;
	if (id >= start && id <= end && id2 >= start && id2 <= end)
		return 0;
	if (id < start || id2 < start)
		return -1;
	return 1;
}

static const struct uid_gid_extent *map_find(const struct uid_gid_map *map, bool up, u32 id, u32 count)
{
	u32 n = READ_ONCE(map->nr_extents);
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	if (n <= UID_GID_MAP_BASE_EXTENTS) {
		for (u32 i = 0; i < n; i++) {
			if (!cmp_map_id(up, id, count, &map->extent[i]))
				return &map->extent[i];
		}
		return nullptr;
	}
	/* Bigger maps: binary search of the array sorted the way we look. */
	const struct uid_gid_extent *arr = up ? map->reverse : map->forward;
	u32 lo = 0, hi = n;
	while (lo < hi) {
		u32 mid = lo + (hi - lo) / 2;
		int c = cmp_map_id(up, id, count, &arr[mid]);
		if (!c)
			return &arr[mid];
		if (c < 0)
			hi = mid;
		else
			lo = mid + 1;
	}
	return nullptr;
}

/* A range of the namespace's IDs into kernel IDs: the whole range must lie in one extent. */
static u32 map_id_range_down(const struct uid_gid_map *map, u32 id, u32 count)
{
	const struct uid_gid_extent *e = map_find(map, false, id, count);
	return e ? id - e->first + e->lower_first : (u32)-1;
}

static u32 map_id_down(const struct uid_gid_map *map, u32 id)
{
	return map_id_range_down(map, id, 1);
}

static u32 map_id_up(const struct uid_gid_map *map, u32 id)
{
	const struct uid_gid_extent *e = map_find(map, true, id, 1);
	return e ? id - e->lower_first + e->first : (u32)-1;
}

/*
 * Maps pass through the parent only once: each namespace's extents are stored in kernel IDs
 * (the writer translated lower_first through its parent), so one lookup suffices at any depth.
 */
kuid_t make_kuid(struct user_namespace *ns, uid_t uid) { return KUIDT_INIT(map_id_down(&ns->uid_map, uid)); }
kgid_t make_kgid(struct user_namespace *ns, gid_t gid) { return KGIDT_INIT(map_id_down(&ns->gid_map, gid)); }
kprojid_t make_kprojid(struct user_namespace *ns, projid_t id)
{
	return KPROJIDT_INIT(map_id_down(&ns->projid_map, id));
}
uid_t from_kuid(struct user_namespace *ns, kuid_t kuid) { return map_id_up(&ns->uid_map, __kuid_val(kuid)); }
gid_t from_kgid(struct user_namespace *ns, kgid_t kgid) { return map_id_up(&ns->gid_map, __kgid_val(kgid)); }
projid_t from_kprojid(struct user_namespace *ns, kprojid_t k) { return map_id_up(&ns->projid_map, k.val); }

uid_t from_kuid_munged(struct user_namespace *ns, kuid_t kuid)
{
	uid_t uid = from_kuid(ns, kuid);
	return uid == (uid_t)-1 ? (uid_t)overflowuid : uid;
}
gid_t from_kgid_munged(struct user_namespace *ns, kgid_t kgid)
{
	gid_t gid = from_kgid(ns, kgid);
	return gid == (gid_t)-1 ? (gid_t)overflowgid : gid;
}
projid_t from_kprojid_munged(struct user_namespace *ns, kprojid_t k)
{
	projid_t id = from_kprojid(ns, k);
	return id == (projid_t)-1 ? (projid_t)65534 : id;
}

bool in_userns(const struct user_namespace *ancestor, const struct user_namespace *child)
{
	const struct user_namespace *ns;
	for (ns = child; ns->level > ancestor->level; ns = ns->parent)
		;
	return ns == ancestor;
}

bool current_in_userns(const struct user_namespace *target_ns)
{
	return in_userns(target_ns, current_user_ns());
}

bool userns_may_setgroups(const struct user_namespace *ns)
{
	mutex_guard g(&userns_state_mutex);
	/* Until the gid map is written nobody may set groups; then the namespace's flag decides. */
	return READ_ONCE(ns->gid_map.nr_extents) && (ns->flags & USERNS_SETGROUPS_ALLOWED);
}

/* --- per-user namespace counts ------------------------------------------------------------------ */

/*
 * Records live in a hash of (namespace, user). The lock is taken with interrupts off: the last
 * reference to a namespace can go from a grace-period callback, which gives its charge back.
 */
#define UCOUNTS_HASHTABLE_BITS 10
static struct hlist_head ucounts_hashtable[1 << UCOUNTS_HASHTABLE_BITS];
static DEFINE_SPINLOCK(ucounts_lock); /* guards ucounts_hashtable and every record's count */

static struct hlist_head *ucounts_hashentry(struct user_namespace *ns, kuid_t uid)
{
	u64 key = (u64)__kuid_val(uid) + (u64)(unsigned long)ns;
	return &ucounts_hashtable[(key * 0x61C8864680B583EBull) >> (64 - UCOUNTS_HASHTABLE_BITS)];
}

static struct ucounts *find_ucounts(struct user_namespace *ns, kuid_t uid, struct hlist_head *hashent)
{
	struct ucounts *uc;
	hlist_for_each_entry(uc, hashent, node) {
		if (uc->ns == ns && uid_eq(uc->uid, uid))
			return uc;
	}
	return nullptr;
}

static struct ucounts *get_ucounts(struct user_namespace *ns, kuid_t uid)
{
	struct hlist_head *hashent = ucounts_hashentry(ns, uid);
	struct ucounts *uc, *fresh = nullptr;
	spin_irqsave_guard g(&ucounts_lock);
	uc = find_ucounts(ns, uid, hashent);
	if (!uc) {
		g.unlock();
		fresh = (struct ucounts *)kzalloc(sizeof(*fresh), GFP_KERNEL);
		if (!fresh)
			return nullptr;
		fresh->ns = ns;
		fresh->uid = uid;
		fresh->count = 0;
		spin_irqsave_guard again(&ucounts_lock);
		uc = find_ucounts(ns, uid, hashent);
		if (!uc) {
			hlist_add_head(&fresh->node, hashent);
			uc = fresh;
			fresh = nullptr;
		}
		uc = uc->count == INT_MAX ? nullptr : (uc->count++, uc);
		again.unlock();
		kfree(fresh);
		return uc;
	}
	if (uc->count == INT_MAX)
		return nullptr;
	uc->count++;
	return uc;
}

static void put_ucounts(struct ucounts *uc)
{
	{
		spin_irqsave_guard g(&ucounts_lock);
		if (--uc->count)
			return;
		hlist_del_init(&uc->node);
	}
	kfree(uc);
}

static bool inc_ucount_below(atomic_t *v, int max)
{
	int c = atomic_read(v);
	do {
		if (c >= max)
			return false;
	} while (!atomic_try_cmpxchg(v, &c, c + 1));
	return true;
}

struct ucounts *inc_ucount(struct user_namespace *ns, kuid_t uid, enum ucount_type type)
{
	struct ucounts *ucounts = get_ucounts(ns, uid);
	if (!ucounts)
		return nullptr;
	struct ucounts *iter, *bad;
	struct user_namespace *tns;
	for (iter = ucounts; iter; iter = tns->ucounts) {
		tns = iter->ns;
		if (!inc_ucount_below(&iter->ucount[type], READ_ONCE(tns->ucount_max[type])))
			goto fail;
	}
	return ucounts;
fail:
	bad = iter;
	for (iter = ucounts; iter != bad; iter = iter->ns->ucounts)
		atomic_dec(&iter->ucount[type]);
	put_ucounts(ucounts);
	return nullptr;
}

void dec_ucount(struct ucounts *ucounts, enum ucount_type type)
{
	for (struct ucounts *iter = ucounts; iter; iter = iter->ns->ucounts) {
		int c = atomic_read(&iter->ucount[type]);
		do {
			if (WARN_ON_ONCE(c <= 0))
				break;
		} while (!atomic_try_cmpxchg(&iter->ucount[type], &c, c - 1));
	}
	put_ucounts(ucounts);
}

/* --- creation and release ---------------------------------------------------------------------- */

static struct kmem_cache *user_ns_cachep;

/* The release walks up: each parent whose last reference was the child's goes too. */
static void free_user_ns(struct work_struct *work)
{
	struct user_namespace *ns = container_of(work, struct user_namespace, work);
	while (ns) {
		struct user_namespace *parent = ns->parent;
		struct ucounts *ucounts = ns->ucounts;
		struct uid_gid_map *maps[] = { &ns->gid_map, &ns->uid_map, &ns->projid_map };
		for (struct uid_gid_map *m : maps) {
			if (m->nr_extents > UID_GID_MAP_BASE_EXTENTS) {
				kfree(m->forward);
				kfree(m->reverse);
			}
		}
		ns_free_inum(&ns->ns);
		kmem_cache_free(user_ns_cachep, ns);
		dec_ucount(ucounts, UCOUNT_USER_NAMESPACES);
		if (!parent || !atomic_dec_and_test(&parent->count))
			break;
		ns = parent;
	}
}

/* The last reference may go in any context (a credential freed after a grace period). */
void __put_user_ns(struct user_namespace *ns)
{
	schedule_work(&ns->work);
}

int create_user_ns(struct cred *new_cred)
{
	struct user_namespace *parent_ns = new_cred->user_ns;
	kuid_t owner = new_cred->euid;
	kgid_t group = new_cred->egid;

	if (parent_ns->level > 32)
		return -ENOSPC;
	struct ucounts *ucounts = inc_ucount(parent_ns, owner, UCOUNT_USER_NAMESPACES);
	if (!ucounts)
		return -ENOSPC;
	/* A chrooted task could otherwise escape its root with the new namespace's capabilities. */
	if (current_chrooted()) {
		dec_ucount(ucounts, UCOUNT_USER_NAMESPACES);
		return -EPERM;
	}
	/* The creator must be visible in the parent, or nothing in the child could be mapped to it. */
	if (!kuid_has_mapping(parent_ns, owner) || !kgid_has_mapping(parent_ns, group)) {
		dec_ucount(ucounts, UCOUNT_USER_NAMESPACES);
		return -EPERM;
	}
	if (!user_ns_cachep)
		user_ns_cachep = kmem_cache_create("user_namespace", sizeof(struct user_namespace), 0,
						   SLAB_PANIC, nullptr);
	struct user_namespace *ns = (struct user_namespace *)kmem_cache_zalloc(user_ns_cachep, GFP_KERNEL);
	if (!ns) {
		dec_ucount(ucounts, UCOUNT_USER_NAMESPACES);
		return -ENOMEM;
	}
	if (int err = ns_alloc_inum(&ns->ns); err) {
		kmem_cache_free(user_ns_cachep, ns);
		dec_ucount(ucounts, UCOUNT_USER_NAMESPACES);
		return err;
	}
	ns->ns.ops = &userns_operations;
	atomic_set(&ns->count, 1);
	ns->parent = parent_ns; /* the creator's reference moves here */
	ns->level = parent_ns->level + 1;
	ns->owner = owner;
	ns->group = group;
	{
		mutex_guard g(&userns_state_mutex);
		ns->flags = parent_ns->flags;
	}
	ns->ucounts = ucounts;
	for (int i = 0; i < UCOUNT_COUNTS; i++)
		ns->ucount_max[i] = 2147483647;

	/* The creator gets every capability in the new namespace, with an empty ambient set. */
	INIT_WORK(&ns->work, free_user_ns);

	new_cred->securebits = 0;
	new_cred->cap_inheritable = (kernel_cap_t){ { 0, 0 } };
	new_cred->cap_permitted = (kernel_cap_t){ { 0xFFFFFFFFU, 0x3FU } };
	new_cred->cap_effective = new_cred->cap_permitted;
	new_cred->cap_bset = new_cred->cap_permitted;
	new_cred->cap_ambient = (kernel_cap_t){ { 0, 0 } };
	new_cred->jit_keyring = 0;
	new_cred->user_ns = ns;
	return 0;
}

int unshare_userns(unsigned long unshare_flags, struct cred **new_cred)
{
	if (!(unshare_flags & 0x10000000UL /* CLONE_NEWUSER */))
		return 0;
	struct cred *cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	int err = create_user_ns(cred);
	if (err)
		put_cred(cred);
	else
		*new_cred = cred;
	return err;
}


/* --- identity map files -------------------------------------------------------------------------- */

/* A map being written: every extent in place until it is checked and stored. */
struct uid_gid_parse {
	u32 nr_extents;
	struct uid_gid_extent extent[UID_GID_MAP_MAX_EXTENTS];
};

static bool extents_overlap(const struct uid_gid_parse *map, const struct uid_gid_extent *x)
{
	u64 first = x->first, last = (u64)x->first + x->count - 1;
	u64 lfirst = x->lower_first, llast = (u64)x->lower_first + x->count - 1;
	for (u32 i = 0; i < map->nr_extents; i++) {
		const struct uid_gid_extent *e = &map->extent[i];
		u64 ef = e->first, el = (u64)e->first + e->count - 1;
		u64 lf = e->lower_first, ll = (u64)e->lower_first + e->count - 1;
		if (first <= el && ef <= last)
			return true;
		if (lfirst <= ll && lf <= llast)
			return true;
	}
	return false;
}

/*
 * One decimal number at *pp. False when there is none, or when it does not fit in 32 bits:
 * cutting it to its low bits would map IDs nobody asked for.
 */
static bool parse_u32(const char **pp, const char *end, u32 *out)
{
	const char *p = *pp;
	if (p >= end || !isdigit(*p))
		return false;
	u64 v = 0;
	while (p < end && isdigit(*p)) {
		v = v * 10 + (u64)(*p++ - '0');
		if (v > 0xFFFFFFFFULL)
			return false;
	}
	*out = (u32)v;
	*pp = p;
	return true;
}

static bool is_line_space(char c) { return c != '\n' && isspace(c); }

/*
 * Parses "first lower_first count" lines into `map` (lower IDs still in the parent's numbering).
 * 0 or -EINVAL.
 */
static int parse_map_text(const char *text, size_t len, struct uid_gid_parse *map)
{
	const char *p = text, *end = text + len;
	map->nr_extents = 0;
	while (p < end) {
		const char *eol = p;
		while (eol < end && *eol != '\n')
			eol++;
		struct uid_gid_extent x;
		u32 *fields[3] = { &x.first, &x.lower_first, &x.count };
		for (int f = 0; f < 3; f++) {
			const char *start = p;
			while (p < eol && is_line_space(*p))
				p++;
			if (f > 0 && p == start)
				return -EINVAL; /* numbers are separated by white space */
			if (!parse_u32(&p, eol, fields[f]))
				return -EINVAL;
		}
		while (p < eol && is_line_space(*p))
			p++;
		if (p != eol)
			return -EINVAL;
		if (x.first == (u32)-1 || x.lower_first == (u32)-1)
			return -EINVAL;
		if (x.count == 0 || (u64)x.first + x.count > 0xFFFFFFFFULL ||
		    (u64)x.lower_first + x.count > 0xFFFFFFFFULL)
			return -EINVAL;
		if (extents_overlap(map, &x))
			return -EINVAL;
		if (map->nr_extents == UID_GID_MAP_MAX_EXTENTS)
			return -EINVAL;
		map->extent[map->nr_extents++] = x;
		p = eol;
		if (p < end)
			p++; /* the newline; one that ends the text ends the last line */
	}
	return map->nr_extents ? 0 : -EINVAL;
}

static int cmp_extents_forward(const void *a, const void *b)
{
	const struct uid_gid_extent *e1 = (const struct uid_gid_extent *)a;
	const struct uid_gid_extent *e2 = (const struct uid_gid_extent *)b;
	return e1->first < e2->first ? -1 : e1->first > e2->first ? 1 : 0;
}

static struct uid_gid_map *ns_map(struct user_namespace *ns, int which)
{
	return which == USERNS_UID_MAP ? &ns->uid_map : which == USERNS_GID_MAP ? &ns->gid_map : &ns->projid_map;
}

/* May the writer install this (already parsed) map? */
static bool new_idmap_permitted(const struct file *file, struct user_namespace *ns, int cap_setid,
				int which, const struct uid_gid_parse *new_map)
{
	const struct cred *cred = file->f_cred;
	if (new_map->nr_extents == 1 && new_map->extent[0].count == 1 && uid_eq(ns->owner, cred->euid)) {
		u32 id = new_map->extent[0].lower_first;
		if (which == USERNS_UID_MAP) {
			kuid_t uid = make_kuid(ns->parent, id);
			if (uid_eq(uid, cred->euid))
				return true;
		} else if (which == USERNS_GID_MAP) {
			kgid_t gid = make_kgid(ns->parent, id);
			if (!(ns->flags & USERNS_SETGROUPS_ALLOWED) && gid_eq(gid, cred->egid))
				return true;
		}
	}
	if (cap_setid < 0)
		return true;
	return ns_capable(ns->parent, cap_setid) && file_ns_capable(file, ns->parent, cap_setid);
}

static int cmp_extents_reverse(const void *a, const void *b)
{
	const struct uid_gid_extent *e1 = (const struct uid_gid_extent *)a;
	const struct uid_gid_extent *e2 = (const struct uid_gid_extent *)b;
	return e1->lower_first < e2->lower_first ? -1 : e1->lower_first > e2->lower_first ? 1 : 0;
}

/* Translates, checks and installs a parsed map under userns_state_mutex. */
static int install_map(const struct file *file, struct user_namespace *ns, int which, struct uid_gid_parse *new_map)
{
	struct uid_gid_map *map = ns_map(ns, which);
	const struct uid_gid_map *parent_map = ns_map(ns->parent, which);
	int cap_setid = which == USERNS_UID_MAP ? CAP_SETUID : which == USERNS_GID_MAP ? CAP_SETGID : -1;
	u32 n = new_map->nr_extents;
	if (map->nr_extents)
		return -EPERM;
	if (file && cap_setid >= 0 && !file_ns_capable(file, ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (file && !new_idmap_permitted(file, ns, cap_setid, which, new_map))
		return -EPERM;
	for (u32 i = 0; i < n; i++) {
		struct uid_gid_extent *e = &new_map->extent[i];
		u32 lower = map_id_range_down(parent_map, e->lower_first, e->count);
		if (lower == (u32)-1)
			return -EPERM;
		e->lower_first = lower;
	}
	if (n <= UID_GID_MAP_BASE_EXTENTS) {
		memcpy(map->extent, new_map->extent, sizeof(map->extent[0]) * n);
	} else {
		size_t bytes = sizeof(new_map->extent[0]) * n;
		struct uid_gid_extent *forward = (struct uid_gid_extent *)kmemdup(new_map->extent, bytes, GFP_KERNEL);
		struct uid_gid_extent *reverse = (struct uid_gid_extent *)kmemdup(new_map->extent, bytes, GFP_KERNEL);
		if (!forward || !reverse) {
			kfree(forward);
			kfree(reverse);
			return -ENOMEM;
		}
		sort(forward, n, sizeof(forward[0]), cmp_extents_forward, nullptr);
		sort(reverse, n, sizeof(reverse[0]), cmp_extents_reverse, nullptr);
		map->forward = forward;
		map->reverse = reverse;
	}
	__atomic_store_n(&map->nr_extents, n, __ATOMIC_RELEASE);
	return 0;
}

/* Kernel-side map installation without an opener (no permission checks). */
int userns_write_map(struct user_namespace *ns, int which, const char *buf, size_t count)
{
	struct uid_gid_parse *n = (struct uid_gid_parse *)kzalloc(sizeof(*n), GFP_KERNEL);
	if (!n)
		return -ENOMEM;
	int ret = parse_map_text(buf, count, n);
	if (!ret) {
		mutex_guard g(&userns_state_mutex);
		ret = install_map(nullptr, ns, which, n);
	}
	kfree(n);
	return ret;
}

/* The write method of uid_map, gid_map and projid_map: the file is bound to its namespace. */
ssize_t userns_map_write(struct file *file, struct user_namespace *ns, int which, user_ptr<const char> buf,
			 size_t size, loff_t *ppos)
{
	const struct cred *opener = file->f_cred;
	if (!ns->parent || (opener->user_ns != ns && opener->user_ns != ns->parent))
		return -EPERM;
	if (*ppos != 0 || size >= PAGE_SIZE)
		return -EINVAL;
	char *kbuf = (char *)memdup_user_nul(buf, size);
	if (IS_ERR(kbuf))
		return PTR_ERR(kbuf);
	struct uid_gid_parse *n = (struct uid_gid_parse *)kzalloc(sizeof(*n), GFP_KERNEL);
	ssize_t ret = -ENOMEM;
	if (n) {
		mutex_guard g(&userns_state_mutex);
		/* A written map is never written again, whatever the text. */
		ret = ns_map(ns, which)->nr_extents ? -EPERM : 0;
		int cap_setid = which == USERNS_UID_MAP ? CAP_SETUID : which == USERNS_GID_MAP ? CAP_SETGID : -1;
		if (!ret && cap_setid >= 0 && !file_ns_capable(file, ns, CAP_SYS_ADMIN))
			ret = -EPERM;
		if (!ret)
			ret = parse_map_text(kbuf, size, n);
		if (!ret)
			ret = install_map(file, ns, which, n);
		if (!ret) {
			*ppos = (loff_t)size;
			ret = (ssize_t)size;
		}
	}
	kfree(n);
	kfree(kbuf);
	return ret;
}

/* Reading: one line per extent, the lower IDs as the reader's namespace numbers them. */
static void *m_start(struct seq_file *seq, loff_t *ppos)
{
	struct userns_map_iter *it = (struct userns_map_iter *)seq->private_;
	const struct uid_gid_map *map = ns_map(it->ns, it->which);
	u32 n = READ_ONCE(map->nr_extents);
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	if (*ppos < 0 || (u64)*ppos >= n)
		return nullptr;
	/* In ascending order of the namespace's own IDs. */
	return (void *)(n <= UID_GID_MAP_BASE_EXTENTS ? &map->extent[*ppos] : &map->forward[*ppos]);
}

static void *m_next(struct seq_file *seq, void *v, loff_t *pos)
{
	(*pos)++;
	return m_start(seq, pos);
}

static void m_stop(struct seq_file *seq, void *v) {}

static int map_show(struct seq_file *seq, void *v)
{
	struct userns_map_iter *it = (struct userns_map_iter *)seq->private_;
	const struct uid_gid_extent *e = (const struct uid_gid_extent *)v;
	struct user_namespace *reader = seq->file->f_cred->user_ns;
	if (reader == it->ns && it->ns->parent)
		reader = it->ns->parent;
	u32 lower = map_id_up(ns_map(reader, it->which), e->lower_first);
	seq_printf(seq, "%10u %10u %10u\n", e->first, lower, e->count);
	return 0;
}

const struct seq_operations proc_userns_map_seq_operations = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = map_show,
};

int userns_map_open(struct file *file, struct user_namespace *ns, int which)
{
	struct userns_map_iter *it =
		(struct userns_map_iter *)__seq_open_private(file, &proc_userns_map_seq_operations, sizeof(*it));
	if (!it)
		return -ENOMEM;
	it->ns = ns;
	it->which = which;
	return 0;
}

int proc_setgroups_show(struct seq_file *seq, struct user_namespace *ns)
{
	unsigned long flags = READ_ONCE(ns->flags);
	seq_printf(seq, "%s\n", (flags & USERNS_SETGROUPS_ALLOWED) ? "allow" : "deny");
	return 0;
}

ssize_t proc_setgroups_write(struct user_namespace *ns, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
	char kbuf[8];
	if (*ppos != 0 || count >= sizeof(kbuf))
		return -EINVAL;
	if (copy_from_user(kbuf, buf, count))
		return -EFAULT;
	kbuf[count] = '\0';
	const char *pos = kbuf;
	bool setgroups_allowed;
	if (!strncmp(pos, "allow", 5)) {
		pos += 5;
		setgroups_allowed = true;
	} else if (!strncmp(pos, "deny", 4)) {
		pos += 4;
		setgroups_allowed = false;
	} else {
		return -EINVAL;
	}
	while (*pos && isspace(*pos))
		pos++;
	if (*pos)
		return -EINVAL;
	mutex_guard g(&userns_state_mutex);
	if (setgroups_allowed) {
		if (!(ns->flags & USERNS_SETGROUPS_ALLOWED))
			return -EPERM;
	} else {
		if (ns->gid_map.nr_extents)
			return -EPERM;
		ns->flags &= ~USERNS_SETGROUPS_ALLOWED;
	}
	*ppos = (loff_t)count;
	return (ssize_t)count;
}

/* --- namespace files ------------------------------------------------------------------------ */

static struct user_namespace *to_user_ns(struct ns_common *ns)
{
	return container_of(ns, struct user_namespace, ns);
}

static struct ns_common *userns_get(struct task_struct *task)
{
	rcu_read_lock();
	struct user_namespace *user_ns = get_user_ns(__task_cred(task)->user_ns);
	rcu_read_unlock();
	return user_ns ? &user_ns->ns : nullptr;
}

static void userns_put(struct ns_common *ns)
{
	put_user_ns(to_user_ns(ns));
}

static int userns_install(struct nsproxy *nsproxy, struct ns_common *ns)
{
	struct user_namespace *user_ns = to_user_ns(ns);
	if (user_ns == current_user_ns())
		return -EINVAL;
	if (!thread_group_empty(current))
		return -EINVAL;
	if (current->fs->users != 1)
		return -EINVAL;
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	struct cred *cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	put_user_ns(cred->user_ns);
	cred->user_ns = get_user_ns(user_ns);
	cred->securebits = 0;
	cred->cap_inheritable = (kernel_cap_t){ { 0, 0 } };
	cred->cap_permitted = (kernel_cap_t){ { 0xFFFFFFFFU, 0x3FU } };
	cred->cap_effective = cred->cap_permitted;
	cred->cap_bset = cred->cap_permitted;
	cred->cap_ambient = (kernel_cap_t){ { 0, 0 } };
	cred->jit_keyring = 0;
	return commit_creds(cred);
}

struct ns_common *ns_get_owner(struct ns_common *ns)
{
	struct user_namespace *my_user_ns = current_user_ns();
	struct user_namespace *owner = ns->ops->owner(ns);
	/* Only a caller in the owner or above it may reach the owner. */
	for (struct user_namespace *p = owner; p; p = p->parent) {
		if (p == my_user_ns)
			return &get_user_ns(owner)->ns;
	}
	return (struct ns_common *)ERR_PTR(-EPERM);
}

static struct user_namespace *userns_owner(struct ns_common *ns)
{
	return to_user_ns(ns)->parent;
}

const struct proc_ns_operations userns_operations = {
	.name = "user",
	.real_ns_name = nullptr,
	.type = CLONE_NEWUSER,
	.get = userns_get,
	.put = userns_put,
	.install = userns_install,
	.owner = userns_owner,
	.get_parent = ns_get_owner,
};

/* --- limit files: /proc/sys/user ---------------------------------------------------------------- */

/*
 * One set of files for every namespace: each file shows and sets the limit of the caller's own
 * user namespace, and writing needs CAP_SYS_RESOURCE there.
 */
static int proc_userns_limit(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct user_namespace *ns = current_user_ns();
	long idx = (int *)table->data - init_user_ns.ucount_max;
	if (write && !ns_capable(ns, CAP_SYS_RESOURCE))
		return -EPERM;
	struct ctl_table tmp = *table;
	tmp.data = &ns->ucount_max[idx];
	return proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
}

static int ucount_limit_zero;
static int ucount_limit_max = 2147483647;
#define UCOUNT_ENTRY(name, kind)                                                                  \
	{ .procname = name, .data = &init_user_ns.ucount_max[kind], .maxlen = sizeof(int), .mode = 0666, \
	  .proc_handler = proc_userns_limit, .extra1 = &ucount_limit_zero, .extra2 = &ucount_limit_max }

static struct ctl_table user_table[] = {
	UCOUNT_ENTRY("max_user_namespaces", UCOUNT_USER_NAMESPACES),
	UCOUNT_ENTRY("max_pid_namespaces", UCOUNT_PID_NAMESPACES),
	UCOUNT_ENTRY("max_uts_namespaces", UCOUNT_UTS_NAMESPACES),
	UCOUNT_ENTRY("max_ipc_namespaces", UCOUNT_IPC_NAMESPACES),
	UCOUNT_ENTRY("max_net_namespaces", UCOUNT_NET_NAMESPACES),
	UCOUNT_ENTRY("max_mnt_namespaces", UCOUNT_MNT_NAMESPACES),
	UCOUNT_ENTRY("max_cgroup_namespaces", UCOUNT_CGROUP_NAMESPACES),
	UCOUNT_ENTRY("max_inotify_instances", UCOUNT_INOTIFY_INSTANCES),
	UCOUNT_ENTRY("max_inotify_watches", UCOUNT_INOTIFY_WATCHES),
	{},
};

static int __init user_namespace_sysctl_init(void)
{
	/* The initial namespace allows half the thread limit of each namespace kind. */
	for (int i = UCOUNT_USER_NAMESPACES; i <= UCOUNT_CGROUP_NAMESPACES; i++)
		init_user_ns.ucount_max[i] = max_threads / 2;
	BUG_ON(!register_sysctl("user", user_table));
	return 0;
}
subsys_initcall(user_namespace_sysctl_init);
