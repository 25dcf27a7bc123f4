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

/* An ID of the namespace into its parent's numbering; (u32)-1 when unmapped. */
static u32 map_id_down(const struct uid_gid_map *map, u32 id)
{
	u32 n = READ_ONCE(map->nr_extents);
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	for (u32 i = 0; i < n; i++) {
		const struct uid_gid_extent *e = &map->extent[i];
		if (id >= e->first && id - e->first < e->count)
			return e->lower_first + (id - e->first);
	}
	return (u32)-1;
}

static u32 map_id_up(const struct uid_gid_map *map, u32 id)
{
	u32 n = READ_ONCE(map->nr_extents);
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	for (u32 i = 0; i < n; i++) {
		const struct uid_gid_extent *e = &map->extent[i];
		if (id >= e->lower_first && id - e->lower_first < e->count)
			return e->first + (id - e->lower_first);
	}
	return (u32)-1;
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

static DEFINE_SPINLOCK(ucounts_lock); /* guards ucounts_list and every record's count */
static struct hlist_head ucounts_list;

static struct ucounts *get_ucounts(struct user_namespace *ns, kuid_t uid)
{
	struct ucounts *uc, *n = nullptr;
	for (;;) {
		{
			spin_guard g(&ucounts_lock);
			hlist_for_each_entry(uc, &ucounts_list, node) {
				if (uc->ns == ns && uid_eq(uc->uid, uid)) {
					uc->count++;
					g.unlock();
					kfree(n);
					return uc;
				}
			}
			if (n) {
				hlist_add_head(&n->node, &ucounts_list);
				return n;
			}
		}
		n = (struct ucounts *)kzalloc(sizeof(*n), GFP_KERNEL);
		if (!n)
			return nullptr;
		n->ns = ns;
		n->uid = uid;
		n->count = 1;
	}
}

static void put_ucounts(struct ucounts *uc)
{
	{
		spin_guard g(&ucounts_lock);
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
	for (struct ucounts *iter = ucounts; iter; iter = iter->ns->ucounts)
		atomic_dec(&iter->ucount[type]);
	put_ucounts(ucounts);
}

/* --- creation and release ---------------------------------------------------------------------- */

static struct kmem_cache *user_ns_cachep;

int create_user_ns(struct cred *new_cred)
{
	struct user_namespace *parent_ns = new_cred->user_ns;
	kuid_t owner = new_cred->euid;
	kgid_t group = new_cred->egid;

	if (parent_ns->level > 32)
		return -EUSERS;
	/* The creator must be visible in the parent, or nothing in the child could be mapped to it. */
	if (!kuid_has_mapping(parent_ns, owner) || !kgid_has_mapping(parent_ns, group))
		return -EPERM;
	struct ucounts *ucounts = inc_ucount(parent_ns, owner, UCOUNT_USER_NAMESPACES);
	if (!ucounts)
		return -ENOSPC;
	if (!user_ns_cachep)
		user_ns_cachep = kmem_cache_create("user_namespace", sizeof(struct user_namespace), 0,
						   SLAB_PANIC, nullptr);
	struct user_namespace *ns = (struct user_namespace *)kmem_cache_zalloc(user_ns_cachep, GFP_KERNEL);
	if (!ns) {
		dec_ucount(ucounts, UCOUNT_USER_NAMESPACES);
		return -ENOMEM;
	}
	atomic_set(&ns->count, 1);
	ns->parent = parent_ns; /* the creator's reference moves here */
	ns->level = parent_ns->level + 1;
	ns->owner = owner;
	ns->group = group;
	ns->flags = parent_ns->flags;
	ns->ucounts = ucounts;
	for (int i = 0; i < UCOUNT_COUNTS; i++)
		ns->ucount_max[i] = 65536;
	ns_alloc_inum(&ns->ns);

	/* The creator gets every capability in the new namespace, with an empty ambient set. */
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

void __put_user_ns(struct user_namespace *ns)
{
	while (ns) {
		struct user_namespace *parent = ns->parent;
		struct ucounts *ucounts = ns->ucounts;
		ns_free_inum(&ns->ns);
		kmem_cache_free(user_ns_cachep, ns);
		dec_ucount(ucounts, UCOUNT_USER_NAMESPACES);
		if (!parent || !atomic_dec_and_test(&parent->count))
			break;
		ns = parent;
	}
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

/*
 * Installs one map of `ns` ("which": 0 uid, 1 gid, 2 projid) from text lines of
 * "first lower_first count", the lower IDs in the parent's numbering. A map is written once;
 * extents must not overlap and every lower range must be mapped in the parent.
 */
int userns_write_map(struct user_namespace *ns, int which, const char *buf, size_t count)
{
	struct uid_gid_map *map = which == 0 ? &ns->uid_map : which == 1 ? &ns->gid_map : &ns->projid_map;
	const struct uid_gid_map *parent_map = which == 0 ? &ns->parent->uid_map
					     : which == 1 ? &ns->parent->gid_map : &ns->parent->projid_map;
	struct uid_gid_map *n = (struct uid_gid_map *)kzalloc(sizeof(*n), GFP_KERNEL);
	if (!n)
		return -ENOMEM;
	int ret = -EINVAL;
	size_t pos = 0;
	while (pos < count) {
		u64 v[3];
		for (int f = 0; f < 3; f++) {
			while (pos < count && buf[pos] == ' ')
				pos++;
			if (pos >= count || buf[pos] < '0' || buf[pos] > '9')
				goto out;
			v[f] = 0;
			while (pos < count && buf[pos] >= '0' && buf[pos] <= '9') {
				v[f] = v[f] * 10 + (u64)(buf[pos++] - '0');
				if (v[f] > 0xFFFFFFFFULL)
					goto out;
			}
		}
		while (pos < count && buf[pos] == ' ')
			pos++;
		if (pos < count && buf[pos++] != '\n')
			goto out;
		if (v[2] == 0 || v[0] + v[2] - 1 > 0xFFFFFFFEULL || v[1] + v[2] - 1 > 0xFFFFFFFEULL)
			goto out;
		if (n->nr_extents == UID_GID_MAP_MAX_EXTENTS)
			goto out;
		for (u32 i = 0; i < n->nr_extents; i++) {
			const struct uid_gid_extent *e = &n->extent[i];
			if (v[0] < (u64)e->first + e->count && e->first < v[0] + v[2])
				goto out;
			if (v[1] < (u64)e->lower_first + e->count && e->lower_first < v[1] + v[2])
				goto out;
		}
		/* Store in kernel IDs: the whole lower range must be one contiguous parent extent. */
		u32 lower = map_id_down(parent_map, (u32)v[1]);
		u32 last = map_id_down(parent_map, (u32)(v[1] + v[2] - 1));
		if (lower == (u32)-1 || last == (u32)-1 || last - lower != (u32)(v[2] - 1)) {
			ret = -EPERM;
			goto out;
		}
		n->extent[n->nr_extents++] = (struct uid_gid_extent){ (u32)v[0], lower, (u32)v[2] };
	}
	if (!n->nr_extents)
		goto out;
	{
		mutex_guard g(&userns_state_mutex);
		ret = -EPERM;
		if (map->nr_extents)
			goto out;
		memcpy(map->extent, n->extent, sizeof(n->extent[0]) * n->nr_extents);
		__atomic_store_n(&map->nr_extents, n->nr_extents, __ATOMIC_RELEASE);
		ret = 0;
	}
out:
	kfree(n);
	return ret;
}
