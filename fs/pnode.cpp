/*
 * Mount propagation: peer groups, slaves, the walk over everything a mount event reaches, and
 * the copies and removals that propagate there. Callers hold namespace_sem for writing; the
 * list changes here are made under mount_lock by the callers that need it.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/dcache.h>
#include <quarn/idr.h>
#include <quarn/err.h>
#include <quarn/fs_struct.h>
#include "pnode.h"

static DEFINE_IDA(mnt_group_ida);

int mnt_alloc_group_id(struct mount *mnt)
{
	int res = ida_alloc_min(&mnt_group_ida, 1, GFP_KERNEL);
	if (res < 0)
		return res;
	mnt->mnt_group_id = res;
	return 0;
}

void mnt_release_group_id(struct mount *mnt)
{
	ida_free(&mnt_group_ida, mnt->mnt_group_id);
	mnt->mnt_group_id = 0;
}

static inline struct mount *next_peer(struct mount *p)
{
	return list_entry(p->mnt_share.next, struct mount, mnt_share);
}
static inline struct mount *first_slave(struct mount *p)
{
	return list_entry(p->mnt_slave_list.next, struct mount, mnt_slave);
}
static inline struct mount *next_slave(struct mount *p)
{
	return list_entry(p->mnt_slave.next, struct mount, mnt_slave);
}

/* The peer group ID of the nearest master reachable from `root`, for the mounts listing. */
int get_dominating_id(struct mount *mnt, const struct path *root)
{
	for (struct mount *m = mnt->mnt_master; m; m = m->mnt_master) {
		struct mount *d = m;
		do {
			if (d->mnt_ns == mnt->mnt_ns && is_subdir(d->mnt_mountpoint, root->dentry))
				return d->mnt_group_id;
			d = next_peer(d);
		} while (d != m);
	}
	return 0;
}

/* Turns `mnt` into a slave of one of its peers (or of its master). */
static void do_make_slave(struct mount *mnt)
{
	struct mount *master = nullptr;
	if (list_empty(&mnt->mnt_share)) {
		if (IS_MNT_SHARED(mnt)) {
			mnt_release_group_id(mnt);
			mnt->mnt.mnt_flags &= ~MNT_SHARED;
		}
		master = mnt->mnt_master;
		if (!master) {
			struct list_head *p = &mnt->mnt_slave_list;
			while (!list_empty(p)) {
				struct mount *slave = list_first_entry(p, struct mount, mnt_slave);
				list_del_init(&slave->mnt_slave);
				slave->mnt_master = nullptr;
			}
			return;
		}
	} else {
		/* Prefer a peer with the same root; else any peer. */
		for (struct mount *m = next_peer(mnt); m != mnt; m = next_peer(m)) {
			if (m->mnt.mnt_root == mnt->mnt.mnt_root) {
				master = m;
				break;
			}
		}
		if (!master)
			master = next_peer(mnt);
		list_del_init(&mnt->mnt_share);
		mnt->mnt_group_id = 0;
		mnt->mnt.mnt_flags &= ~MNT_SHARED;
	}
	struct mount *slave;
	list_for_each_entry(slave, &mnt->mnt_slave_list, mnt_slave)
		slave->mnt_master = master;
	list_move(&mnt->mnt_slave, &master->mnt_slave_list);
	list_splice_tail_init(&mnt->mnt_slave_list, &master->mnt_slave_list);
	mnt->mnt_master = master;
}

void change_mnt_propagation(struct mount *mnt, int type)
{
	if (type == MS_SHARED) {
		set_mnt_shared(mnt);
		return;
	}
	do_make_slave(mnt);
	if (type != MS_SLAVE) {
		list_del_init(&mnt->mnt_slave);
		mnt->mnt_master = nullptr;
		if (type == MS_UNBINDABLE)
			mnt->mnt.mnt_flags |= MNT_UNBINDABLE;
		else
			mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
	}
}

/*
 * The next mount of the propagation tree of `origin`: its peers, their slaves, the slaves'
 * peers and so on, each once; null at the end.
 */
struct mount *propagation_next(struct mount *m, struct mount *origin)
{
	if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
		return first_slave(m);
	for (;;) {
		struct mount *master = m->mnt_master;
		if (master == origin->mnt_master) {
			struct mount *next = next_peer(m);
			return next == origin ? nullptr : next;
		}
		if (m->mnt_slave.next != &master->mnt_slave_list)
			return next_slave(m);
		m = master;
	}
}

/* Is `m` in the peer group of `dest` (as opposed to reached through a master)? */
static bool peers(struct mount *m1, struct mount *m2)
{
	return m1->mnt_group_id == m2->mnt_group_id && m1->mnt_group_id;
}

int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp, struct mount *source_mnt,
		  struct hlist_head *tree_list)
{
	for (struct mount *m = propagation_next(dest_mnt, dest_mnt); m;
	     m = propagation_next(m, dest_mnt)) {
		if (IS_MNT_NEW(m))
			continue;
		/* The mount point must be visible through this copy of the tree. */
		if (!is_subdir(dest_mp->m_dentry, m->mnt.mnt_root))
			continue;
		int type = peers(m, dest_mnt) ? CL_MAKE_SHARED : CL_SLAVE;
		if (type == CL_SLAVE && IS_MNT_SHARED(m))
			type |= CL_MAKE_SHARED;
		struct mount *child = copy_tree(source_mnt, source_mnt->mnt.mnt_root, type);
		if (IS_ERR(child))
			return PTR_ERR(child);
		write_seqlock(&mount_lock);
		mnt_set_mountpoint(m, dest_mp, child);
		write_sequnlock(&mount_lock);
		hlist_add_head(&child->mnt_hash, tree_list);
		/* Every copy counts against the limit of the namespace it goes into. */
		int err = propagate_count_mounts(m->mnt_ns, child);
		if (err)
			return err;
	}
	return 0;
}

/* Is a mount other than the ones being removed keeping `mnt` busy? */
static bool do_refcount_check(struct mount *mnt, int count)
{
	return atomic_read(&mnt->mnt_count) > count;
}

int propagate_mount_busy(struct mount *mnt, int refcnt)
{
	struct mount *parent = mnt->mnt_parent;
	if (mnt == parent)
		return do_refcount_check(mnt, refcnt);
	if (!list_empty(&mnt->mnt_mounts) || do_refcount_check(mnt, refcnt))
		return 1;
	for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		struct mount *child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
		if (!child || child == mnt)
			continue;
		/* A propagated copy holds its tree reference only. */
		if (!list_empty(&child->mnt_mounts) || do_refcount_check(child, 1))
			return 1;
	}
	return 0;
}

/*
 * Adds to `list` (linked through mnt_umounting) the copies that the removal of each mount of
 * `list` propagates to: the mounts on the same place of every peer and slave of its parent
 * that have nothing mounted below them.
 */
void propagate_umount(struct list_head *list)
{
	struct mount *mnt;
	list_for_each_entry(mnt, list, mnt_umounting) {
		struct mount *parent = mnt->mnt_parent;
		if (parent == mnt)
			continue;
		for (struct mount *m = propagation_next(parent, parent); m;
		     m = propagation_next(m, parent)) {
			struct mount *child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
			if (!child || IS_MNT_MARKED(child) || IS_MNT_LOCKED(child))
				continue;
			if (child->mnt.mnt_root != mnt->mnt.mnt_root)
				continue;
			if (!list_empty(&child->mnt_mounts))
				continue;
			SET_MNT_MARK(child);
			list_add_tail(&child->mnt_umounting, list);
		}
	}
}
