/*
 * The core of System V IPC: identifier tables, the get-or-create protocol, permission checks
 * and the reference counts that let operations find an object without the table lock.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/slab.h>
#include <quarn/cred.h>
#include <quarn/capability.h>
#include <quarn/user_namespace.h>
#include <quarn/sched.h>
#include <quarn/nsproxy.h>
#include <quarn/ipc_namespace.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>

int ipc_mni = IPCMNI;
int ipc_mni_shift = IPCMNI_SHIFT;
int ipc_min_cycle = 64;

/* "ipcmni_extend": room for 16777216 objects per kind, at the price of fewer sequence numbers. */
static int __init ipcmni_extend(char *)
{
	ipc_mni = 16777216;
	ipc_mni_shift = 24;
	ipc_min_cycle = 4096;
	pr_info("IPCMNI extended to %d.\n", ipc_mni);
	return 0;
}
early_param("ipcmni_extend", ipcmni_extend);

static int ipc_seq_max(void) { return 0x7fffffff >> ipc_mni_shift; }

void ipc_init_ids(struct ipc_ids *ids)
{
	ids->in_use = 0;
	ids->seq = 0;
	init_rwsem(&ids->rwsem);
	idr_init(&ids->ipcs_idr);
	ids->max_idx = -1;
	ids->last_idx = -1;
	ids->next_id = -1;
}

void ipc_destroy_ids(struct ipc_ids *ids) { idr_destroy(&ids->ipcs_idr); }

/* Looks a key up; the caller holds rwsem. Returns the object locked inside the RCU read side. */
static struct kern_ipc_perm *ipc_findkey(struct ipc_ids *ids, key_t key)
{
	for (int idx = 0; idx <= ids->max_idx; idx++) {
		struct kern_ipc_perm *ipcp =
			(struct kern_ipc_perm *)idr_find(&ids->ipcs_idr, (unsigned long)idx);
		if (!ipcp || ipcp->key != key)
			continue;
		rcu_read_lock();
		ipc_lock_object(ipcp);
		return ipcp;
	}
	return nullptr;
}

int ipc_addid(struct ipc_ids *ids, struct kern_ipc_perm *newp, int limit)
{
	refcount_set(&newp->refcount, 1);
	if (limit > ipc_mni)
		limit = ipc_mni;
	if (ids->in_use >= limit)
		return -ENOSPC;

	idr_preload(GFP_KERNEL);
	spin_lock_init(&newp->lock);
	newp->deleted = false;
	rcu_read_lock();
	spin_lock(&newp->lock);
	current_euid_egid(&newp->cuid, &newp->cgid);
	newp->uid = newp->cuid;
	newp->gid = newp->cgid;

	int next_id = ids->next_id;
	ids->next_id = -1;
	int idx;
	if (next_id < 0) {
		int max_idx = max(ids->in_use * 3 / 2, ipc_min_cycle);
		max_idx = min(max_idx, ipc_mni);
		idx = idr_alloc_cyclic(&ids->ipcs_idr, nullptr, 0, max_idx, GFP_NOWAIT);
		if (idx >= 0) {
			if (idx <= ids->last_idx) {
				ids->seq++;
				if (ids->seq >= ipc_seq_max())
					ids->seq = 0;
			}
			ids->last_idx = idx;
			newp->seq = ids->seq;
			idr_replace(&ids->ipcs_idr, newp, (unsigned long)idx);
		}
	} else {
		newp->seq = (unsigned long)ipcid_to_seqx(next_id);
		idx = idr_alloc(&ids->ipcs_idr, newp, ipcid_to_idx(next_id), 0, GFP_NOWAIT);
	}
	if (idx >= 0)
		newp->id = (int)(newp->seq << ipc_mni_shift) + idx;
	idr_preload_end();
	if (idx < 0) {
		newp->deleted = true;
		spin_unlock(&newp->lock);
		rcu_read_unlock();
		return idx;
	}
	ids->in_use++;
	if (idx > ids->max_idx)
		ids->max_idx = idx;
	return idx;
}

void ipc_rmid(struct ipc_ids *ids, struct kern_ipc_perm *ipcp)
{
	int idx = ipcid_to_idx(ipcp->id);
	idr_remove(&ids->ipcs_idr, (unsigned long)idx);
	ids->in_use--;
	ipcp->deleted = true;
	if (idx == ids->max_idx) {
		do {
			idx--;
			if (idx == -1)
				break;
		} while (!idr_find(&ids->ipcs_idr, (unsigned long)idx));
		ids->max_idx = idx;
	}
}

void ipc_set_key_private(struct ipc_ids *, struct kern_ipc_perm *ipcp) { ipcp->key = IPC_PRIVATE; }

bool ipc_rcu_getref(struct kern_ipc_perm *ptr) { return refcount_inc_not_zero(&ptr->refcount); }

void ipc_rcu_putref(struct kern_ipc_perm *ptr, void (*func)(struct rcu_head *head))
{
	if (!refcount_dec_and_test(&ptr->refcount))
		return;
	/* Objects may be large enough to live in vmalloc space: free them in process context. */
	synchronize_rcu();
	func(&ptr->rcu);
}

int ipcperms(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp, short flag)
{
	kuid_t euid = current_euid();
	int requested_mode = (flag >> 6) | (flag >> 3) | flag;
	int granted_mode = ipcp->mode;
	if (uid_eq(euid, ipcp->cuid) || uid_eq(euid, ipcp->uid))
		granted_mode >>= 6;
	else if (in_group_p(ipcp->cgid) || in_group_p(ipcp->gid))
		granted_mode >>= 3;
	if ((requested_mode & ~granted_mode & 0007) && !ns_capable(ns->user_ns, CAP_IPC_OWNER))
		return -1;
	return 0;
}

struct kern_ipc_perm *ipc_obtain_object_idr(struct ipc_ids *ids, int id)
{
	int idx = ipcid_to_idx(id);
	struct kern_ipc_perm *out = (struct kern_ipc_perm *)idr_find(&ids->ipcs_idr, (unsigned long)idx);
	if (!out)
		return (struct kern_ipc_perm *)ERR_PTR(-EINVAL);
	return out;
}

struct kern_ipc_perm *ipc_obtain_object_check(struct ipc_ids *ids, int id)
{
	struct kern_ipc_perm *out = ipc_obtain_object_idr(ids, id);
	if (IS_ERR(out))
		return out;
	if ((unsigned long)ipcid_to_seqx(id) != out->seq)
		return (struct kern_ipc_perm *)ERR_PTR(-EINVAL);
	return out;
}

int ipcget(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops,
	   struct ipc_params *params)
{
	int err;
	down_write(&ids->rwsem);
	if (params->key == IPC_PRIVATE) {
		err = ops->getnew(ns, params);
		up_write(&ids->rwsem);
		return err;
	}
	struct kern_ipc_perm *ipcp = ipc_findkey(ids, params->key);
	int flg = params->flg;
	if (!ipcp) {
		err = (flg & IPC_CREAT) ? ops->getnew(ns, params) : -ENOENT;
	} else {
		if ((flg & IPC_CREAT) && (flg & IPC_EXCL))
			err = -EEXIST;
		else {
			err = 0;
			if (ops->more_checks)
				err = ops->more_checks(ipcp, params);
			if (!err)
				err = ipcperms(ns, ipcp, (short)flg) ? -EACCES : 0;
			if (!err && ops->associate)
				err = ops->associate(ipcp, flg);
			if (!err)
				err = ipcp->id;
		}
		ipc_unlock(ipcp);
	}
	up_write(&ids->rwsem);
	return err;
}

struct kern_ipc_perm *ipcctl_obtain_check(struct ipc_namespace *ns, struct ipc_ids *ids, int id,
					  int, struct ipc64_perm *, int)
{
	struct kern_ipc_perm *ipcp = ipc_obtain_object_check(ids, id);
	if (IS_ERR(ipcp))
		return ipcp;
	kuid_t euid = current_euid();
	if (uid_eq(euid, ipcp->cuid) || uid_eq(euid, ipcp->uid) || ns_capable(ns->user_ns, CAP_SYS_ADMIN))
		return ipcp;
	return (struct kern_ipc_perm *)ERR_PTR(-EPERM);
}

struct kern_ipc_perm *ipcctl_obtain_locked(struct ipc_namespace *ns, struct ipc_ids *ids, int id,
					   int cmd, struct ipc64_perm *perm, int extra_perm)
{
	rcu_read_lock();
	struct kern_ipc_perm *ipcp = ipcctl_obtain_check(ns, ids, id, cmd, perm, extra_perm);
	if (IS_ERR(ipcp)) {
		rcu_read_unlock();
		return ipcp;
	}
	ipc_lock_object(ipcp);
	if (!ipc_valid_object(ipcp)) {
		ipc_unlock(ipcp);
		return (struct kern_ipc_perm *)ERR_PTR(-EIDRM);
	}
	return ipcp;
}

struct kern_ipc_perm *ipc_obtain_stat_locked(struct ipc_namespace *ns, struct ipc_ids *ids, int id,
					     bool by_index, bool check_read)
{
	rcu_read_lock();
	struct kern_ipc_perm *ipcp = by_index ? ipc_obtain_object_idr(ids, id) : ipc_obtain_object_check(ids, id);
	if (IS_ERR(ipcp)) {
		rcu_read_unlock();
		return ipcp;
	}
	if (check_read && ipcperms(ns, ipcp, 0444)) {
		rcu_read_unlock();
		return (struct kern_ipc_perm *)ERR_PTR(-EACCES);
	}
	ipc_lock_object(ipcp);
	if (!ipc_valid_object(ipcp)) {
		ipc_unlock(ipcp);
		return (struct kern_ipc_perm *)ERR_PTR(-EIDRM);
	}
	return ipcp;
}

int ipc_update_perm(struct ipc64_perm *in, struct kern_ipc_perm *out)
{
	kuid_t uid = make_kuid(current_user_ns(), in->uid);
	kgid_t gid = make_kgid(current_user_ns(), in->gid);
	if (!uid_valid(uid) || !gid_valid(gid))
		return -EINVAL;
	out->uid = uid;
	out->gid = gid;
	out->mode = (umode_t)((out->mode & ~0777) | (in->mode & 0777));
	return 0;
}

void kernel_to_ipc64_perm(struct kern_ipc_perm *in, struct ipc64_perm *out)
{
	struct user_namespace *ns = current_user_ns();
	out->key = in->key;
	out->uid = from_kuid_munged(ns, in->uid);
	out->gid = from_kgid_munged(ns, in->gid);
	out->cuid = from_kuid_munged(ns, in->cuid);
	out->cgid = from_kgid_munged(ns, in->cgid);
	out->mode = in->mode;
	out->seq = (unsigned short)in->seq;
}

void free_ipcs(struct ipc_namespace *ns, struct ipc_ids *ids,
	       void (*free)(struct ipc_namespace *, struct kern_ipc_perm *))
{
	down_write(&ids->rwsem);
	int in_use = ids->in_use;
	for (int next_id = 0; next_id <= ids->max_idx && in_use > 0; next_id++) {
		struct kern_ipc_perm *perm =
			(struct kern_ipc_perm *)idr_find(&ids->ipcs_idr, (unsigned long)next_id);
		if (!perm)
			continue;
		rcu_read_lock();
		ipc_lock_object(perm);
		free(ns, perm);
		in_use--;
	}
	up_write(&ids->rwsem);
}

int ipc_get_maxidx(struct ipc_ids *ids)
{
	if (ids->in_use == 0)
		return 0;
	if (ids->in_use == ipc_mni)
		return ipc_mni - 1;
	return ids->max_idx < 0 ? 0 : ids->max_idx;
}

/* --- /proc/sysvipc ------------------------------------------------------------------------ */

struct ipc_proc_iface {
	const char *path;
	const char *header;
	int ids;
	int (*show)(struct seq_file *, void *);
};

struct ipc_proc_iter {
	struct ipc_namespace *ns;
	struct ipc_proc_iface *iface;
};

/* The first object at index `pos` or above; *new_pos becomes its index + 1. */
static struct kern_ipc_perm *sysvipc_find_ipc(struct ipc_ids *ids, loff_t pos, loff_t *new_pos)
{
	for (int idx = (int)pos; idx <= ids->max_idx; idx++) {
		struct kern_ipc_perm *ipc = (struct kern_ipc_perm *)idr_find(&ids->ipcs_idr, (unsigned long)idx);
		if (ipc) {
			*new_pos = idx + 1;
			return ipc;
		}
	}
	*new_pos = ipc_mni + 1;
	return nullptr;
}

static void *sysvipc_proc_start(struct seq_file *s, loff_t *pos)
{
	struct ipc_proc_iter *iter = (struct ipc_proc_iter *)s->private_;
	struct ipc_ids *ids = &iter->ns->ids[iter->iface->ids];
	down_read(&ids->rwsem);
	if (*pos < 0)
		return nullptr;
	if (*pos == 0)
		return SEQ_START_TOKEN;
	return sysvipc_find_ipc(ids, *pos - 1, pos);
}

static void *sysvipc_proc_next(struct seq_file *s, void *, loff_t *pos)
{
	struct ipc_proc_iter *iter = (struct ipc_proc_iter *)s->private_;
	struct ipc_ids *ids = &iter->ns->ids[iter->iface->ids];
	return sysvipc_find_ipc(ids, *pos, pos);
}

static void sysvipc_proc_stop(struct seq_file *s, void *)
{
	struct ipc_proc_iter *iter = (struct ipc_proc_iter *)s->private_;
	up_read(&iter->ns->ids[iter->iface->ids].rwsem);
}

static int sysvipc_proc_show(struct seq_file *s, void *it)
{
	struct ipc_proc_iter *iter = (struct ipc_proc_iter *)s->private_;
	if (it == SEQ_START_TOKEN) {
		seq_puts(s, iter->iface->header);
		return 0;
	}
	struct kern_ipc_perm *perm = (struct kern_ipc_perm *)it;
	ipc_lock_object(perm);
	int ret = iter->iface->show(s, it);
	ipc_unlock_object(perm);
	return ret;
}

static const struct seq_operations sysvipc_proc_seqops = {
	.start = sysvipc_proc_start,
	.stop = sysvipc_proc_stop,
	.next = sysvipc_proc_next,
	.show = sysvipc_proc_show,
};

static int sysvipc_proc_open(struct inode *inode, struct file *file)
{
	struct ipc_proc_iter *iter =
		(struct ipc_proc_iter *)__seq_open_private(file, &sysvipc_proc_seqops, sizeof(*iter));
	if (!iter)
		return -ENOMEM;
	iter->iface = (struct ipc_proc_iface *)PDE_DATA(inode);
	iter->ns = get_ipc_ns(current_ipc_ns());
	return 0;
}

static int sysvipc_proc_release(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	struct ipc_proc_iter *iter = (struct ipc_proc_iter *)seq->private_;
	put_ipc_ns(iter->ns);
	return seq_release_private(inode, file);
}

static const struct proc_ops sysvipc_proc_ops = {
	.proc_flags = PROC_ENTRY_PERMANENT,
	.proc_open = sysvipc_proc_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = sysvipc_proc_release,
};

void ipc_init_proc_interface(const char *path, const char *header, int ids,
			     int (*show)(struct seq_file *, void *))
{
	struct ipc_proc_iface *iface = (struct ipc_proc_iface *)kmalloc(sizeof(*iface), GFP_KERNEL);
	if (!iface)
		return;
	iface->path = path;
	iface->header = header;
	iface->ids = ids;
	iface->show = show;
	static struct proc_dir_entry *sysvipc_dir;
	if (!sysvipc_dir)
		sysvipc_dir = proc_mkdir("sysvipc", nullptr);
	const char *name = path;
	if (!strncmp(name, "sysvipc/", 8))
		name += 8;
	if (!sysvipc_dir || !proc_create_data(name, 0444, sysvipc_dir, &sysvipc_proc_ops, iface))
		kfree(iface);
}

/* --- 32-bit permission headers ------------------------------------------------------------ */

void to_compat_ipc64_perm(struct compat_ipc64_perm *to, const struct ipc64_perm *from)
{
	to->key = from->key;
	to->uid = from->uid;
	to->gid = from->gid;
	to->cuid = from->cuid;
	to->cgid = from->cgid;
	to->mode = (u16)from->mode;
	to->seq = from->seq;
}

static u16 low2highuid(u32 id) { return id > 0xffff ? (u16)overflowuid : (u16)id; }
static u16 low2highgid(u32 id) { return id > 0xffff ? (u16)overflowgid : (u16)id; }

void to_compat_ipc_perm(struct compat_ipc_perm *to, const struct ipc64_perm *from)
{
	to->key = from->key;
	to->uid = low2highuid(from->uid);
	to->cuid = low2highuid(from->cuid);
	to->gid = low2highgid(from->gid);
	to->cgid = low2highgid(from->cgid);
	to->mode = (u16)from->mode;
	to->seq = from->seq;
}

int get_compat_ipc64_perm(struct ipc64_perm *to, user_ptr<const struct compat_ipc64_perm> from)
{
	struct compat_ipc64_perm v;
	if (copy_from_user(&v, from, sizeof(v)))
		return -EFAULT;
	to->uid = v.uid;
	to->gid = v.gid;
	to->mode = v.mode;
	return 0;
}

int get_compat_ipc_perm(struct ipc64_perm *to, user_ptr<const struct compat_ipc_perm> from)
{
	struct compat_ipc_perm v;
	if (copy_from_user(&v, from, sizeof(v)))
		return -EFAULT;
	to->uid = v.uid;
	to->gid = v.gid;
	to->mode = v.mode;
	return 0;
}
