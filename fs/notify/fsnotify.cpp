/*
 * File-system notification: dispatch of events to the groups whose marks want them, the
 * groups with their bounded event queues, and the marks attached to inodes, mounts and super
 * blocks through one connector per object.
 *
 * A dispatch pins the marks it will report (a reference each) while it holds the connector
 * locks, then delivers without any lock, so a group may sleep in its handler (permission
 * events wait for an answer from user space). Connectors are freed after an RCU grace period;
 * the object's pointer to its connector is read under RCU.
 *
 * Lock order: a group's mark_mutex, then a mark's lock, then a connector's lock.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/fsnotify.h>
#include <quarn/mount.h>
#include <quarn/slab.h>
#include <quarn/rcupdate.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/init.h>
#include <quarn/poll.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/wait_bit.h>
#include <asm/processor.h>

static atomic_t fsnotify_sync_cookie = ATOMIC_INIT(0);

u32 fsnotify_get_cookie(void) { return (u32)atomic_inc_return(&fsnotify_sync_cookie); }

/* --- objects and their connectors ---------------------------------------------------------------- */

struct fsnotify_mark_connector **fsnotify_conn_slot(void *obj, unsigned int type)
{
	switch (type) {
	case FSNOTIFY_OBJ_TYPE_INODE:
		return &((struct inode *)obj)->i_fsnotify_marks;
	case FSNOTIFY_OBJ_TYPE_VFSMOUNT:
		return &real_mount((struct vfsmount *)obj)->mnt_fsnotify_marks;
	default:
		return &((struct super_block *)obj)->s_fsnotify_marks;
	}
}

u32 *fsnotify_mask_slot(void *obj, unsigned int type)
{
	switch (type) {
	case FSNOTIFY_OBJ_TYPE_INODE:
		return &((struct inode *)obj)->i_fsnotify_mask;
	case FSNOTIFY_OBJ_TYPE_VFSMOUNT:
		return &real_mount((struct vfsmount *)obj)->mnt_fsnotify_mask;
	default:
		return &((struct super_block *)obj)->s_fsnotify_mask;
	}
}

/* Recomputes the object's summary mask; the connector's lock is held. */
static void __fsnotify_recalc_mask(struct fsnotify_mark_connector *conn)
{
	u32 new_mask = 0;
	struct fsnotify_mark *mark;
	if (!conn->obj)
		return;
	hlist_for_each_entry(mark, &conn->list, obj_list)
		if (mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED)
			new_mask |= mark->mask;
	WRITE_ONCE(*fsnotify_mask_slot(conn->obj, conn->type), new_mask);
}

void fsnotify_recalc_mask(struct fsnotify_mark_connector *conn)
{
	if (!conn)
		return;
	spin_lock(&conn->lock);
	__fsnotify_recalc_mask(conn);
	spin_unlock(&conn->lock);
}

static void fsnotify_connector_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct fsnotify_mark_connector, rcu));
}

/* Groups in delivery order: higher priority first, then the higher address. */
static int fsnotify_compare_groups(struct fsnotify_group *a, struct fsnotify_group *b)
{
	if (a == b)
		return 0;
	if (!a)
		return 1;
	if (!b)
		return -1;
	if (a->priority < b->priority)
		return 1;
	if (a->priority > b->priority)
		return -1;
	return a < b ? 1 : -1;
}

static void hlist_insert_before(struct hlist_node *n, struct hlist_node *next)
{
	n->pprev = next->pprev;
	n->next = next;
	next->pprev = &n->next;
	*(n->pprev) = n;
}

static void hlist_insert_behind(struct hlist_node *n, struct hlist_node *prev)
{
	n->next = prev->next;
	prev->next = n;
	n->pprev = &prev->next;
	if (n->next)
		n->next->pprev = &n->next;
}

/* --- marks --------------------------------------------------------------------------------------- */

void fsnotify_init_mark(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
	memset(mark, 0, sizeof(*mark));
	spin_lock_init(&mark->lock);
	refcount_set(&mark->refcnt, 1);
	fsnotify_get_group(group);
	mark->group = group;
	INIT_LIST_HEAD(&mark->g_list);
	INIT_HLIST_NODE(&mark->obj_list);
}

void fsnotify_get_mark(struct fsnotify_mark *mark) { refcount_inc(&mark->refcnt); }

void fsnotify_put_mark(struct fsnotify_mark *mark)
{
	if (!refcount_dec_and_test(&mark->refcnt))
		return;
	struct fsnotify_group *group = mark->group;
	if (group->ops->free_mark)
		group->ops->free_mark(mark);
	fsnotify_put_group(group);
}

int fsnotify_add_mark_locked(struct fsnotify_mark *mark, void *obj, unsigned int type, int allow_dups)
{
	struct fsnotify_group *group = mark->group;
	struct fsnotify_mark_connector **slot = fsnotify_conn_slot(obj, type);
	struct fsnotify_mark_connector *conn, *n = nullptr;
	struct fsnotify_mark *lmark, *last = nullptr;
	struct inode *pinned = nullptr;
	int err = 0;

	mark->flags = FSNOTIFY_MARK_FLAG_ALIVE | FSNOTIFY_MARK_FLAG_ATTACHED;
	list_add(&mark->g_list, &group->marks_list);
	atomic_inc(&group->num_marks);
	fsnotify_get_mark(mark); /* the object list's reference */

retry:
	conn = READ_ONCE(*slot);
	if (!conn) {
		if (!n) {
			n = (struct fsnotify_mark_connector *)kzalloc(sizeof(*n), GFP_KERNEL);
			if (!n) {
				err = -ENOMEM;
				goto err;
			}
			spin_lock_init(&n->lock);
			n->type = (unsigned short)type;
			n->obj = obj;
			INIT_HLIST_HEAD(&n->list);
		}
		if (cmpxchg(slot, (struct fsnotify_mark_connector *)nullptr, n) != nullptr)
			goto retry;
		conn = n;
		n = nullptr;
		/* An inode stays in memory while it carries marks. */
		if (type == FSNOTIFY_OBJ_TYPE_INODE) {
			pinned = igrab((struct inode *)obj);
			atomic_long_inc(&((struct inode *)obj)->i_sb->s_fsnotify_inode_refs);
		}
	}
	spin_lock(&conn->lock);
	if (!conn->obj) {
		/* Being torn down: wait for the object to lose it, then make a new one. */
		spin_unlock(&conn->lock);
		cpu_relax();
		goto retry;
	}
	hlist_for_each_entry(lmark, &conn->list, obj_list) {
		last = lmark;
		if (lmark->group == group && (lmark->flags & FSNOTIFY_MARK_FLAG_ATTACHED) && !allow_dups) {
			err = -EEXIST;
			goto out_unlock;
		}
		if (fsnotify_compare_groups(lmark->group, group) > 0) {
			hlist_insert_before(&mark->obj_list, &lmark->obj_list);
			goto added;
		}
	}
	if (last)
		hlist_insert_behind(&mark->obj_list, &last->obj_list);
	else
		hlist_add_head(&mark->obj_list, &conn->list);
added:
	mark->connector = conn;
	__fsnotify_recalc_mask(conn);
out_unlock:
	spin_unlock(&conn->lock);
	kfree(n);
	if (!err)
		return 0;
	(void)pinned;
err:
	mark->flags = 0;
	list_del_init(&mark->g_list);
	atomic_dec(&group->num_marks);
	fsnotify_put_mark(mark);
	return err;
}

int fsnotify_add_mark(struct fsnotify_mark *mark, void *obj, unsigned int type, int allow_dups)
{
	struct fsnotify_group *group = mark->group;
	mutex_lock(&group->mark_mutex);
	int ret = fsnotify_add_mark_locked(mark, obj, type, allow_dups);
	mutex_unlock(&group->mark_mutex);
	return ret;
}

struct fsnotify_mark *fsnotify_find_mark(void *obj, unsigned int type, struct fsnotify_group *group)
{
	struct fsnotify_mark *mark, *found = nullptr;
	rcu_read_lock();
	struct fsnotify_mark_connector *conn = READ_ONCE(*fsnotify_conn_slot(obj, type));
	if (conn) {
		spin_lock(&conn->lock);
		hlist_for_each_entry(mark, &conn->list, obj_list) {
			if (mark->group == group && (mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED)) {
				fsnotify_get_mark(mark);
				found = mark;
				break;
			}
		}
		spin_unlock(&conn->lock);
	}
	rcu_read_unlock();
	return found;
}

/* Takes the mark off its object and its group; the group's mark_mutex is held. */
void fsnotify_detach_mark(struct fsnotify_mark *mark)
{
	struct fsnotify_group *group = mark->group;
	struct inode *unpin = nullptr;

	spin_lock(&mark->lock);
	if (!(mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED)) {
		spin_unlock(&mark->lock);
		return;
	}
	mark->flags &= ~FSNOTIFY_MARK_FLAG_ATTACHED;
	list_del_init(&mark->g_list);
	spin_unlock(&mark->lock);
	atomic_dec(&group->num_marks);

	struct fsnotify_mark_connector *conn = mark->connector;
	if (conn) {
		spin_lock(&conn->lock);
		hlist_del_init(&mark->obj_list);
		mark->connector = nullptr;
		__fsnotify_recalc_mask(conn);
		if (hlist_empty(&conn->list) && conn->obj) {
			/* The last mark: the object forgets its connector. */
			void *obj = conn->obj;
			WRITE_ONCE(*fsnotify_conn_slot(obj, conn->type), nullptr);
			WRITE_ONCE(*fsnotify_mask_slot(obj, conn->type), 0);
			if (conn->type == FSNOTIFY_OBJ_TYPE_INODE)
				unpin = (struct inode *)obj;
			conn->obj = nullptr;
			spin_unlock(&conn->lock);
			call_rcu(&conn->rcu, fsnotify_connector_free_rcu);
		} else {
			spin_unlock(&conn->lock);
		}
	}
	if (unpin) {
		struct super_block *sb = unpin->i_sb;
		iput(unpin);
		if (atomic64_add_return(-1, &sb->s_fsnotify_inode_refs) == 0)
			wake_up_var(&sb->s_fsnotify_inode_refs);
	}
	fsnotify_put_mark(mark); /* the object list's reference */
}

/* Tells the group the mark is gone (once per mark). */
void fsnotify_free_mark(struct fsnotify_mark *mark)
{
	struct fsnotify_group *group = mark->group;
	spin_lock(&mark->lock);
	if (!(mark->flags & FSNOTIFY_MARK_FLAG_ALIVE)) {
		spin_unlock(&mark->lock);
		return;
	}
	mark->flags &= ~FSNOTIFY_MARK_FLAG_ALIVE;
	spin_unlock(&mark->lock);
	if (group->ops->freeing_mark)
		group->ops->freeing_mark(mark, group);
}

void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
	mutex_lock(&group->mark_mutex);
	fsnotify_detach_mark(mark);
	mutex_unlock(&group->mark_mutex);
	fsnotify_free_mark(mark);
}

/* Removes every mark of an object (the object is going away). */
void fsnotify_destroy_marks(void *obj, unsigned int type)
{
	for (;;) {
		struct fsnotify_mark *mark = nullptr;
		rcu_read_lock();
		struct fsnotify_mark_connector *conn = READ_ONCE(*fsnotify_conn_slot(obj, type));
		if (conn) {
			spin_lock(&conn->lock);
			struct fsnotify_mark *m;
			hlist_for_each_entry(m, &conn->list, obj_list) {
				fsnotify_get_mark(m);
				mark = m;
				break;
			}
			spin_unlock(&conn->lock);
		}
		rcu_read_unlock();
		if (!mark)
			return;
		fsnotify_destroy_mark(mark, mark->group);
		fsnotify_put_mark(mark);
	}
}

void fsnotify_clear_marks_by_group(struct fsnotify_group *group, unsigned int type_mask)
{
	for (;;) {
		mutex_lock(&group->mark_mutex);
		struct fsnotify_mark *mark = nullptr, *m;
		list_for_each_entry(m, &group->marks_list, g_list) {
			if (m->connector && (type_mask & (1u << m->connector->type))) {
				mark = m;
				break;
			}
		}
		if (!mark) {
			mutex_unlock(&group->mark_mutex);
			return;
		}
		fsnotify_get_mark(mark);
		fsnotify_detach_mark(mark);
		mutex_unlock(&group->mark_mutex);
		fsnotify_free_mark(mark);
		fsnotify_put_mark(mark);
	}
}

void __fsnotify_inode_delete(struct inode *inode)
{
	if (READ_ONCE(inode->i_fsnotify_marks))
		fsnotify_destroy_marks(inode, FSNOTIFY_OBJ_TYPE_INODE);
}

void __fsnotify_vfsmount_delete(struct vfsmount *mnt)
{
	if (READ_ONCE(real_mount(mnt)->mnt_fsnotify_marks))
		fsnotify_destroy_marks(mnt, FSNOTIFY_OBJ_TYPE_VFSMOUNT);
}

void fsnotify_sb_delete(struct super_block *sb)
{
	struct inode *inode, *iput_inode = nullptr;
	spin_lock(&sb->s_inode_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		if (!READ_ONCE(inode->i_fsnotify_marks) || !atomic_read(&inode->i_count))
			continue;
		if (!igrab(inode))
			continue;
		spin_unlock(&sb->s_inode_list_lock);
		if (iput_inode)
			iput(iput_inode);
		fsnotify(inode, FSN_UNMOUNT, inode, EVENT_DATA_INODE, nullptr, 0);
		fsnotify_destroy_marks(inode, FSNOTIFY_OBJ_TYPE_INODE);
		iput_inode = inode;
		cond_resched();
		spin_lock(&sb->s_inode_list_lock);
	}
	spin_unlock(&sb->s_inode_list_lock);
	if (iput_inode)
		iput(iput_inode);
	wait_var_event(&sb->s_fsnotify_inode_refs, !atomic_long_read(&sb->s_fsnotify_inode_refs));
	if (READ_ONCE(sb->s_fsnotify_marks))
		fsnotify_destroy_marks(sb, FSNOTIFY_OBJ_TYPE_SB);
}

/* --- dispatch ------------------------------------------------------------------------------------ */

struct pinned_mark {
	struct fsnotify_mark *mark;
	unsigned int type;
};

#define PINNED_INLINE 16

struct pin_set {
	struct pinned_mark inline_[PINNED_INLINE];
	struct pinned_mark *v;
	unsigned int n, cap;
};

static void pin_add(struct pin_set *ps, struct fsnotify_mark *mark, unsigned int type)
{
	if (ps->n == ps->cap) {
		unsigned int cap = ps->cap * 2;
		struct pinned_mark *v = (struct pinned_mark *)kmalloc(cap * sizeof(*v), GFP_ATOMIC);
		if (!v)
			return; /* out of memory: this mark misses the event */
		memcpy(v, ps->v, ps->n * sizeof(*v));
		if (ps->v != ps->inline_)
			kfree(ps->v);
		ps->v = v;
		ps->cap = cap;
	}
	fsnotify_get_mark(mark);
	ps->v[ps->n].mark = mark;
	ps->v[ps->n].type = type;
	ps->n++;
}

static void pin_object(struct pin_set *ps, struct fsnotify_mark_connector **slot, unsigned int type)
{
	struct fsnotify_mark_connector *conn = READ_ONCE(*slot);
	if (!conn)
		return;
	spin_lock(&conn->lock);
	struct fsnotify_mark *mark;
	hlist_for_each_entry(mark, &conn->list, obj_list)
		if (mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED)
			pin_add(ps, mark, type);
	spin_unlock(&conn->lock);
}

static int send_to_group(struct inode *to_tell, u32 mask, const void *data, int data_is, u32 cookie,
			 const struct qstr *file_name, struct fsnotify_iter_info *iter_info,
			 struct fsnotify_group *group)
{
	u32 test_mask = mask & FSN_ALL_EVENTS;
	u32 marks_mask = 0, marks_ignored_mask = 0;
	for (unsigned int type = 0; type < FSNOTIFY_OBJ_TYPE_COUNT; type++) {
		struct fsnotify_mark *mark = iter_info->marks[type];
		if (!mark || !(iter_info->report_mask & (1u << type)))
			continue;
		/* A modification clears ignored masks that do not survive it. */
		if ((mask & FSN_MODIFY) && !(mark->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY))
			mark->ignored_mask = 0;
		marks_mask |= mark->mask;
		marks_ignored_mask |= mark->ignored_mask;
	}
	if (!(test_mask & marks_mask & ~marks_ignored_mask))
		return 0;
	return group->ops->handle_event(group, to_tell, mask, data, data_is, file_name, cookie, iter_info);
}

int fsnotify(struct inode *to_tell, u32 mask, const void *data, int data_is,
	     const struct qstr *file_name, u32 cookie)
{
	struct super_block *sb = to_tell->i_sb;
	struct mount *mnt = nullptr;
	u32 test_mask = mask & FSN_ALL_EVENTS;
	u32 mnt_or_sb_mask = READ_ONCE(sb->s_fsnotify_mask);
	int ret = 0;

	if (data_is == EVENT_DATA_PATH && data && ((const struct path *)data)->mnt) {
		mnt = real_mount(((const struct path *)data)->mnt);
		mnt_or_sb_mask |= READ_ONCE(mnt->mnt_fsnotify_mask);
	}
	/* Children's events reach mount and super-block marks only through the child itself. */
	if (mask & FSN_EVENT_ON_CHILD)
		mnt_or_sb_mask = 0;

	if (!READ_ONCE(to_tell->i_fsnotify_marks) && !READ_ONCE(sb->s_fsnotify_marks) &&
	    (!mnt || !READ_ONCE(mnt->mnt_fsnotify_marks)))
		return 0;
	if (!(mask & FSN_MODIFY) &&
	    !(test_mask & (READ_ONCE(to_tell->i_fsnotify_mask) | mnt_or_sb_mask)))
		return 0;

	struct pin_set ps;
	ps.v = ps.inline_;
	ps.n = 0;
	ps.cap = PINNED_INLINE;
	rcu_read_lock();
	pin_object(&ps, &to_tell->i_fsnotify_marks, FSNOTIFY_OBJ_TYPE_INODE);
	if (mnt)
		pin_object(&ps, &mnt->mnt_fsnotify_marks, FSNOTIFY_OBJ_TYPE_VFSMOUNT);
	pin_object(&ps, &sb->s_fsnotify_marks, FSNOTIFY_OBJ_TYPE_SB);
	rcu_read_unlock();

	/* Visit each group once, with its marks of all three objects together. */
	bool *done = nullptr;
	bool done_inline[PINNED_INLINE * 4];
	done = ps.n <= sizeof(done_inline) ? done_inline : (bool *)kzalloc(ps.n, GFP_KERNEL);
	if (done) {
		memset(done, 0, ps.n);
		for (;;) {
			struct fsnotify_group *group = nullptr;
			for (unsigned int i = 0; i < ps.n; i++)
				if (!done[i] && fsnotify_compare_groups(ps.v[i].mark->group, group) < 0)
					group = ps.v[i].mark->group;
			if (!group)
				break;
			struct fsnotify_iter_info iter;
			memset(&iter, 0, sizeof(iter));
			for (unsigned int i = 0; i < ps.n; i++) {
				if (done[i] || ps.v[i].mark->group != group)
					continue;
				done[i] = true;
				if (!iter.marks[ps.v[i].type]) {
					iter.marks[ps.v[i].type] = ps.v[i].mark;
					iter.report_mask |= 1u << ps.v[i].type;
				}
			}
			ret = send_to_group(to_tell, mask, data, data_is, cookie, file_name, &iter, group);
			if (ret && (mask & FSN_PERM_EVENTS))
				break;
			ret = 0;
		}
		if (done != done_inline)
			kfree(done);
	}
	for (unsigned int i = 0; i < ps.n; i++)
		fsnotify_put_mark(ps.v[i].mark);
	if (ps.v != ps.inline_)
		kfree(ps.v);
	return ret;
}

int __fsnotify_parent(const struct path *path, struct dentry *dentry, u32 mask)
{
	if (!dentry)
		dentry = path->dentry;
	rcu_read_lock();
	struct dentry *p = READ_ONCE(dentry->d_parent);
	struct inode *pi = p ? READ_ONCE(p->d_inode) : nullptr;
	bool watched = pi && (READ_ONCE(pi->i_fsnotify_mask) & FSN_EVENT_ON_CHILD);
	rcu_read_unlock();
	if (!watched || IS_ROOT(dentry))
		return 0;

	int ret = 0;
	struct dentry *parent = dget_parent(dentry);
	struct inode *p_inode = parent->d_inode;
	u32 p_mask = READ_ONCE(p_inode->i_fsnotify_mask);
	if ((p_mask & FSN_EVENT_ON_CHILD) && (p_mask & mask & FSN_ALL_EVENTS)) {
		/* A stable copy of the child's name: a rename may change it meanwhile. */
		unsigned char name[256];
		spin_lock(&dentry->d_lock);
		u32 len = dentry->d_name.len < sizeof(name) - 1 ? dentry->d_name.len : sizeof(name) - 1;
		memcpy(name, dentry->d_name.name, len);
		spin_unlock(&dentry->d_lock);
		name[len] = 0;
		struct qstr q = QSTR_INIT(name, len);
		mask |= FSN_EVENT_ON_CHILD;
		if (path)
			ret = fsnotify(p_inode, mask, path, EVENT_DATA_PATH, &q, 0);
		else
			ret = fsnotify(p_inode, mask, dentry->d_inode, EVENT_DATA_INODE, &q, 0);
	}
	dput(parent);
	return ret;
}

void fsnotify_move(struct inode *old_dir, struct inode *new_dir, const struct qstr *old_name,
		   int isdir, struct inode *target, struct dentry *moved)
{
	struct inode *source = moved->d_inode;
	u32 fs_cookie = fsnotify_get_cookie();
	u32 old_dir_mask = FSN_MOVED_FROM;
	u32 new_dir_mask = FSN_MOVED_TO;
	u32 mask = FSN_MOVE_SELF;
	const struct qstr *new_name = &moved->d_name;
	if (old_dir == new_dir)
		old_dir_mask |= FSN_DN_RENAME;
	if (isdir) {
		old_dir_mask |= FSN_ISDIR;
		new_dir_mask |= FSN_ISDIR;
		mask |= FSN_ISDIR;
	}
	fsnotify(old_dir, old_dir_mask, source, EVENT_DATA_INODE, old_name, fs_cookie);
	fsnotify(new_dir, new_dir_mask, source, EVENT_DATA_INODE, new_name, fs_cookie);
	if (target)
		fsnotify_link_count(target);
	if (source)
		fsnotify(source, mask, source, EVENT_DATA_INODE, nullptr, 0);
}

void fsnotify_change(struct dentry *dentry, unsigned int ia_valid)
{
	u32 mask = 0;
	if (ia_valid & SETATTR_UID)
		mask |= FSN_ATTRIB;
	if (ia_valid & SETATTR_GID)
		mask |= FSN_ATTRIB;
	if (ia_valid & SETATTR_SIZE)
		mask |= FSN_MODIFY;
	/* both times implies a utime(s) call */
	if ((ia_valid & (SETATTR_ATIME | SETATTR_MTIME)) == (SETATTR_ATIME | SETATTR_MTIME))
		mask |= FSN_ATTRIB;
	else if (ia_valid & SETATTR_ATIME)
		mask |= FSN_ACCESS;
	else if (ia_valid & SETATTR_MTIME)
		mask |= FSN_MODIFY;
	if (ia_valid & SETATTR_MODE)
		mask |= FSN_ATTRIB;
	if (mask)
		fsnotify_parent(dentry, mask, dentry->d_inode, EVENT_DATA_INODE);
}

int fsnotify_perm(struct file *file, int mask)
{
	u32 fsnotify_mask;
	if (file->f_mode & FM_NONOTIFY)
		return 0;
	if (mask & MAY_OPEN_FILE) {
		fsnotify_mask = FSN_OPEN_PERM;
		if (file->f_mode & FM_EXEC)
			fsnotify_mask |= FSN_OPEN_EXEC_PERM;
	} else if (mask & MAY_READ) {
		fsnotify_mask = FSN_ACCESS_PERM;
	} else {
		return 0;
	}
	return fsnotify_file(file, fsnotify_mask);
}

/* --- groups and queues --------------------------------------------------------------------------- */

struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops)
{
	struct fsnotify_group *group = (struct fsnotify_group *)kzalloc(sizeof(*group), GFP_KERNEL);
	if (!group)
		return (struct fsnotify_group *)ERR_PTR(-ENOMEM);
	refcount_set(&group->refcnt, 1);
	atomic_set(&group->num_marks, 0);
	atomic_set(&group->user_waits, 0);
	spin_lock_init(&group->notification_lock);
	INIT_LIST_HEAD(&group->notification_list);
	init_waitqueue_head(&group->notification_waitq);
	group->max_events = 0xffffffffu;
	mutex_init(&group->mark_mutex);
	INIT_LIST_HEAD(&group->marks_list);
	group->ops = ops;
	return group;
}

void fsnotify_get_group(struct fsnotify_group *group) { refcount_inc(&group->refcnt); }

void fsnotify_put_group(struct fsnotify_group *group)
{
	if (!refcount_dec_and_test(&group->refcnt))
		return;
	if (group->ops->free_group_priv)
		group->ops->free_group_priv(group);
	kfree(group);
}

void fsnotify_group_stop_queueing(struct fsnotify_group *group)
{
	spin_lock(&group->notification_lock);
	group->shutdown = true;
	spin_unlock(&group->notification_lock);
}

void fsnotify_destroy_event(struct fsnotify_group *group, struct fsnotify_event *event)
{
	if (!event || event == group->overflow_event)
		return;
	WARN_ON(!list_empty(&event->list));
	group->ops->free_event(event);
}

void fsnotify_flush_notify(struct fsnotify_group *group)
{
	spin_lock(&group->notification_lock);
	while (!fsnotify_notify_queue_is_empty(group)) {
		struct fsnotify_event *event = fsnotify_remove_first_event(group);
		spin_unlock(&group->notification_lock);
		fsnotify_destroy_event(group, event);
		spin_lock(&group->notification_lock);
	}
	spin_unlock(&group->notification_lock);
}

void fsnotify_destroy_group(struct fsnotify_group *group)
{
	fsnotify_group_stop_queueing(group);
	fsnotify_clear_marks_by_group(group, FSNOTIFY_OBJ_ALL_TYPES_MASK);
	wait_event(group->notification_waitq, !atomic_read(&group->user_waits));
	fsnotify_flush_notify(group);
	if (group->overflow_event)
		group->ops->free_event(group->overflow_event);
	fsnotify_put_group(group);
}

int fsnotify_fasync(int fd, struct file *file, int on)
{
	struct fsnotify_group *group = fsnotify_file_group(file);
	return (fasync_helper(fd, file, on, &group->fsn_fa) >= 0) ? 0 : -EIO;
}

int fsnotify_add_event(struct fsnotify_group *group, struct fsnotify_event *event,
		       int (*merge)(struct list_head *, struct fsnotify_event *))
{
	int ret = 0;
	struct list_head *list = &group->notification_list;

	spin_lock(&group->notification_lock);
	if (group->shutdown) {
		spin_unlock(&group->notification_lock);
		return 2;
	}
	if (event == group->overflow_event || group->q_len >= group->max_events) {
		ret = 2;
		/* The queue is full: one overflow record stands for everything lost. */
		if (!list_empty(&group->overflow_event->list)) {
			spin_unlock(&group->notification_lock);
			return ret;
		}
		event = group->overflow_event;
		goto queue;
	}
	if (!list_empty(list) && merge) {
		ret = merge(list, event);
		if (ret) {
			spin_unlock(&group->notification_lock);
			return ret;
		}
	}
queue:
	group->q_len++;
	list_add_tail(&event->list, list);
	spin_unlock(&group->notification_lock);
	wake_up(&group->notification_waitq);
	kill_fasync(&group->fsn_fa, SIGIO, POLL_IN);
	return ret;
}

void fsnotify_remove_queued_event(struct fsnotify_group *group, struct fsnotify_event *event)
{
	list_del_init(&event->list);
	group->q_len--;
}

bool fsnotify_notify_queue_is_empty(struct fsnotify_group *group)
{
	return list_empty(&group->notification_list);
}

struct fsnotify_event *fsnotify_remove_first_event(struct fsnotify_group *group)
{
	struct fsnotify_event *event =
		list_first_entry(&group->notification_list, struct fsnotify_event, list);
	fsnotify_remove_queued_event(group, event);
	return event;
}

struct fsnotify_event *fsnotify_peek_first_event(struct fsnotify_group *group)
{
	return list_first_entry(&group->notification_list, struct fsnotify_event, list);
}
