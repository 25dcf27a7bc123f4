/*
 * System V shared memory. A segment's memory is an unlinked shmem file; every attach maps a
 * file of its own that wraps it, so that the segment counts its mappings and can be destroyed
 * after the last one goes when it was removed while attached.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/slab.h>
#include <quarn/list.h>
#include <quarn/cred.h>
#include <quarn/capability.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/pid.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/shmem_fs.h>
#include <quarn/timekeeping.h>
#include <quarn/uaccess.h>
#include <quarn/syscalls.h>
#include <quarn/string.h>
#include <quarn/ipc_namespace.h>
#include <quarn/shm.h>
#include <quarn/hugetlb.h>
#include <quarn/swap.h>
#include <quarn/seq_file.h>
#include <quarn/user_namespace.h>

struct shmid_kernel {
	struct kern_ipc_perm shm_perm;
	struct file *shm_file;
	unsigned long shm_nattch;
	unsigned long shm_segsz;
	time64_t shm_atim;
	time64_t shm_dtim;
	time64_t shm_ctim;
	struct pid *shm_cprid;
	struct pid *shm_lprid;
	struct task_struct *shm_creator;
	struct list_head shm_clist;
	struct ipc_namespace *ns;
	struct user_struct *mlock_user; /* charged for a huge-page segment's locked memory */
};

/* The private data of an attach file. */
struct shm_file_data {
	int id;
	struct ipc_namespace *ns;
	struct file *file;
	const struct vm_operations_struct *vm_ops;
};

static struct ipc_ids *shm_ids(struct ipc_namespace *ns) { return &ns->ids[IPC_SHM_IDS]; }
static struct shm_file_data *shm_file_data(struct file *file)
{
	return (struct shm_file_data *)file->private_data;
}

static struct shmid_kernel *shm_obtain_object_check(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *ipcp = ipc_obtain_object_check(shm_ids(ns), id);
	if (IS_ERR(ipcp))
		return (struct shmid_kernel *)ipcp;
	return container_of(ipcp, struct shmid_kernel, shm_perm);
}

static void shm_rcu_free(struct rcu_head *head)
{
	struct kern_ipc_perm *p = container_of(head, struct kern_ipc_perm, rcu);
	kvfree(container_of(p, struct shmid_kernel, shm_perm));
}

void shm_init_ns(struct ipc_namespace *ns)
{
	ns->shm_ctlmax = SHMMAX;
	ns->shm_ctlall = SHMALL;
	ns->shm_ctlmni = SHMMNI;
	ns->shm_rmid_forced = 0;
	ns->shm_tot = 0;
	ipc_init_ids(shm_ids(ns));
}

static void shm_clist_del(struct shmid_kernel *shp)
{
	for (;;) {
		rcu_read_lock();
		struct task_struct *creator = READ_ONCE(shp->shm_creator);
		if (!creator) {
			rcu_read_unlock();
			return;
		}
		task_lock(creator);
		if (shp->shm_creator == creator) {
			list_del_init(&shp->shm_clist);
			shp->shm_creator = nullptr;
			task_unlock(creator);
			rcu_read_unlock();
			return;
		}
		task_unlock(creator);
		rcu_read_unlock();
	}
}

/* Destroys a segment: entered locked with rwsem written, returns unlocked. */
static void shm_destroy(struct ipc_namespace *ns, struct shmid_kernel *shp)
{
	struct file *shm_file = shp->shm_file;
	shp->shm_file = nullptr;
	ns->shm_tot -= (shp->shm_segsz + PAGE_SIZE - 1) >> PAGE_SHIFT;
	ipc_rmid(shm_ids(ns), &shp->shm_perm);
	ipc_unlock(&shp->shm_perm);
	shm_clist_del(shp);
	if (is_file_hugepages(shm_file)) {
		if (shp->mlock_user)
			user_shm_unlock(i_size_read(file_inode(shm_file)), shp->mlock_user);
	} else if (shp->shm_perm.mode & SHM_LOCKED) {
		shmem_lock(shm_file, 0, nullptr);
	}
	fput(shm_file);
	put_pid(shp->shm_cprid);
	put_pid(shp->shm_lprid);
	ipc_rcu_putref(&shp->shm_perm, shm_rcu_free);
}

static bool shm_may_destroy(struct shmid_kernel *shp)
{
	return shp->shm_nattch == 0 && (shp->ns->shm_rmid_forced || (shp->shm_perm.mode & SHM_DEST));
}

static void do_shm_rmid(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp)
{
	struct shmid_kernel *shp = container_of(ipcp, struct shmid_kernel, shm_perm);
	if (shp->shm_nattch) {
		shp->shm_perm.mode |= SHM_DEST;
		ipc_set_key_private(shm_ids(ns), &shp->shm_perm);
		ipc_unlock(&shp->shm_perm);
	} else {
		shm_destroy(ns, shp);
	}
}

void shm_exit_ns(struct ipc_namespace *ns)
{
	free_ipcs(ns, shm_ids(ns), do_shm_rmid);
	ipc_destroy_ids(shm_ids(ns));
}

void shm_destroy_orphaned(struct ipc_namespace *ns)
{
	struct ipc_ids *ids = shm_ids(ns);
	down_write(&ids->rwsem);
	for (int idx = 0; idx <= ids->max_idx; idx++) {
		struct kern_ipc_perm *ipcp = (struct kern_ipc_perm *)idr_find(&ids->ipcs_idr, (unsigned long)idx);
		if (!ipcp)
			continue;
		struct shmid_kernel *shp = container_of(ipcp, struct shmid_kernel, shm_perm);
		if (READ_ONCE(shp->shm_creator))
			continue;
		rcu_read_lock();
		ipc_lock_object(ipcp);
		if (shm_may_destroy(shp))
			shm_destroy(ns, shp);
		else
			ipc_unlock(ipcp);
	}
	up_write(&ids->rwsem);
}

/*
 * The task created these segments and leaves: they become orphans, destroyed at once when
 * forced removal is on and nobody has them attached.
 */
void exit_shm(struct task_struct *task)
{
	for (;;) {
		task_lock(task);
		if (!task->sysvshm.shm_clist.next || list_empty(&task->sysvshm.shm_clist)) {
			task_unlock(task);
			return;
		}
		struct shmid_kernel *shp =
			list_first_entry(&task->sysvshm.shm_clist, struct shmid_kernel, shm_clist);
		struct ipc_namespace *ns = shp->ns;
		list_del_init(&shp->shm_clist);
		shp->shm_creator = nullptr;
		if (!ns->shm_rmid_forced) {
			task_unlock(task);
			continue;
		}
		/* Keep the segment's memory while we reach it without the task lock. */
		rcu_read_lock();
		bool pinned = ipc_rcu_getref(&shp->shm_perm);
		get_ipc_ns(ns);
		rcu_read_unlock();
		task_unlock(task);
		if (pinned) {
			down_write(&shm_ids(ns)->rwsem);
			rcu_read_lock();
			ipc_lock_object(&shp->shm_perm);
			/* Drop our pin while the table's reference still stands, unless it is gone. */
			bool valid = ipc_valid_object(&shp->shm_perm);
			if (valid)
				refcount_dec(&shp->shm_perm.refcount);
			if (valid && shm_may_destroy(shp)) {
				shm_destroy(ns, shp);
			} else {
				ipc_unlock(&shp->shm_perm);
				if (!valid)
					ipc_rcu_putref(&shp->shm_perm, shm_rcu_free);
			}
			up_write(&shm_ids(ns)->rwsem);
		}
		put_ipc_ns(ns);
	}
}

/* --- attach files and their mappings ----------------------------------------------------- */

static void shm_open(struct vm_area_struct *vma)
{
	struct shm_file_data *sfd = shm_file_data(vma->vm_file);
	rcu_read_lock();
	struct shmid_kernel *shp = shm_obtain_object_check(sfd->ns, sfd->id);
	if (IS_ERR(shp)) {
		rcu_read_unlock();
		return;
	}
	ipc_lock_object(&shp->shm_perm);
	if (ipc_valid_object(&shp->shm_perm)) {
		shp->shm_atim = ktime_get_real_seconds();
		put_pid(shp->shm_lprid);
		shp->shm_lprid = get_pid(task_tgid(current));
		shp->shm_nattch++;
	}
	ipc_unlock(&shp->shm_perm);
	if (sfd->vm_ops->open)
		sfd->vm_ops->open(vma);
}

static void shm_close(struct vm_area_struct *vma)
{
	struct shm_file_data *sfd = shm_file_data(vma->vm_file);
	struct ipc_namespace *ns = sfd->ns;
	if (sfd->vm_ops->close)
		sfd->vm_ops->close(vma);
	down_write(&shm_ids(ns)->rwsem);
	rcu_read_lock();
	struct shmid_kernel *shp = shm_obtain_object_check(ns, sfd->id);
	if (IS_ERR(shp)) {
		rcu_read_unlock();
		goto done;
	}
	ipc_lock_object(&shp->shm_perm);
	if (!ipc_valid_object(&shp->shm_perm)) {
		ipc_unlock(&shp->shm_perm);
		goto done;
	}
	put_pid(shp->shm_lprid);
	shp->shm_lprid = get_pid(task_tgid(current));
	shp->shm_dtim = ktime_get_real_seconds();
	shp->shm_nattch--;
	if (shm_may_destroy(shp))
		shm_destroy(ns, shp);
	else
		ipc_unlock(&shp->shm_perm);
done:
	up_write(&shm_ids(ns)->rwsem);
}

static vm_fault_t shm_fault(struct vm_fault *vmf)
{
	struct shm_file_data *sfd = shm_file_data(vmf->vma->vm_file);
	return sfd->vm_ops->fault(vmf);
}

static void shm_map_pages(struct vm_fault *vmf, unsigned long start_pgoff, unsigned long end_pgoff)
{
	struct shm_file_data *sfd = shm_file_data(vmf->vma->vm_file);
	if (sfd->vm_ops->map_pages)
		sfd->vm_ops->map_pages(vmf, start_pgoff, end_pgoff);
}

static int shm_split(struct vm_area_struct *vma, unsigned long addr)
{
	struct shm_file_data *sfd = shm_file_data(vma->vm_file);
	if (sfd->vm_ops->split)
		return sfd->vm_ops->split(vma, addr);
	return 0;
}

static const struct vm_operations_struct shm_vm_ops = {
	.open = shm_open,
	.close = shm_close,
	.split = shm_split,
	.fault = shm_fault,
	.map_pages = shm_map_pages,
};

static int shm_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct shm_file_data *sfd = shm_file_data(file);
	int ret = sfd->file->f_op->mmap(sfd->file, vma);
	if (ret)
		return ret;
	sfd->vm_ops = vma->vm_ops;
	vma->vm_ops = &shm_vm_ops;
	/* The new mapping counts like one made by fork or a split. */
	rcu_read_lock();
	struct shmid_kernel *shp = shm_obtain_object_check(sfd->ns, sfd->id);
	if (!IS_ERR(shp)) {
		ipc_lock_object(&shp->shm_perm);
		if (ipc_valid_object(&shp->shm_perm)) {
			shp->shm_atim = ktime_get_real_seconds();
			put_pid(shp->shm_lprid);
			shp->shm_lprid = get_pid(task_tgid(current));
			shp->shm_nattch++;
			ipc_unlock_object(&shp->shm_perm);
		} else {
			ipc_unlock_object(&shp->shm_perm);
			ret = -EIDRM;
		}
	} else {
		ret = (int)PTR_ERR(shp);
	}
	rcu_read_unlock();
	if (ret) {
		vma->vm_ops = sfd->vm_ops;
		if (sfd->vm_ops->close)
			sfd->vm_ops->close(vma);
	}
	return ret;
}

static int shm_release(struct inode *, struct file *file)
{
	struct shm_file_data *sfd = shm_file_data(file);
	put_ipc_ns(sfd->ns);
	fput(sfd->file);
	kfree(sfd);
	return 0;
}

static int shm_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct shm_file_data *sfd = shm_file_data(file);
	if (!sfd->file->f_op->fsync)
		return -EINVAL;
	return sfd->file->f_op->fsync(sfd->file, start, end, datasync);
}

static unsigned long shm_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags)
{
	struct shm_file_data *sfd = shm_file_data(file);
	return get_unmapped_area(sfd->file, addr, len, pgoff, flags);
}

static const struct file_operations shm_file_operations = {
	.mmap = shm_mmap,
	.release = shm_release,
	.fsync = shm_fsync,
	.get_unmapped_area = shm_get_unmapped_area,
};

bool is_file_shm_hugepages(struct file *) { return false; }

/* --- creation and control ---------------------------------------------------------------- */

static int newseg(struct ipc_namespace *ns, struct ipc_params *params)
{
	key_t key = params->key;
	int shmflg = params->flg;
	size_t size = params->u.size;
	size_t numpages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;

	if (size < SHMMIN || size > ns->shm_ctlmax)
		return -EINVAL;
	if (numpages << PAGE_SHIFT < size)
		return -ENOSPC;
	if (ns->shm_tot + numpages < ns->shm_tot || ns->shm_tot + numpages > ns->shm_ctlall)
		return -ENOSPC;

	struct shmid_kernel *shp = (struct shmid_kernel *)kvzalloc(sizeof(*shp), GFP_KERNEL);
	if (!shp)
		return -ENOMEM;
	shp->shm_perm.key = key;
	shp->shm_perm.mode = (umode_t)(shmflg & 0777);

	char name[13];
	snprintf(name, sizeof(name), "SYSV%08x", (unsigned int)key);
	struct file *file;
	if (shmflg & SHM_HUGETLB) {
		struct hstate *hs = hugepages_supported()
					    ? (((shmflg >> SHM_HUGE_SHIFT) & SHM_HUGE_MASK)
						       ? size_to_hstate(1UL << ((shmflg >> SHM_HUGE_SHIFT) & SHM_HUGE_MASK))
						       : &default_hstate)
					    : nullptr;
		if (!hs) {
			kvfree(shp);
			return -EINVAL;
		}
		size_t hugesize = ALIGN(size, huge_page_size(hs));
		if (hugesize < size) {
			kvfree(shp);
			return -ENOSPC;
		}
		vm_flags_t acctflag = (shmflg & SHM_NORESERVE) ? VM_NORESERVE : 0;
		file = hugetlb_file_setup(name, hugesize, acctflag, &shp->mlock_user, HUGETLB_SHMFS_INODE,
					  (shmflg >> SHM_HUGE_SHIFT) & SHM_HUGE_MASK);
	} else {
		unsigned long acctflag = (shmflg & SHM_NORESERVE) ? SHMEM_FLAG_NORESERVE : 0;
		file = shmem_kernel_file_setup(name, (loff_t)size, acctflag);
	}
	if (IS_ERR(file)) {
		kvfree(shp);
		return (int)PTR_ERR(file);
	}
	shp->shm_cprid = get_pid(task_tgid(current));
	shp->shm_ctim = ktime_get_real_seconds();
	shp->shm_segsz = size;
	shp->shm_file = file;
	shp->shm_creator = current;
	INIT_LIST_HEAD(&shp->shm_clist);

	int error = ipc_addid(shm_ids(ns), &shp->shm_perm, ns->shm_ctlmni);
	if (error < 0) {
		put_pid(shp->shm_cprid);
		fput(file);
		ipc_rcu_putref(&shp->shm_perm, shm_rcu_free);
		return error;
	}
	shp->ns = ns;
	task_lock(current);
	if (!current->sysvshm.shm_clist.next)
		INIT_LIST_HEAD(&current->sysvshm.shm_clist);
	list_add(&shp->shm_clist, &current->sysvshm.shm_clist);
	task_unlock(current);
	file_inode(file)->i_ino = (unsigned long)shp->shm_perm.id;
	ns->shm_tot += numpages;
	error = shp->shm_perm.id;
	ipc_unlock(&shp->shm_perm);
	return error;
}

static int shm_more_checks(struct kern_ipc_perm *ipcp, struct ipc_params *params)
{
	struct shmid_kernel *shp = container_of(ipcp, struct shmid_kernel, shm_perm);
	if (shp->shm_segsz < params->u.size)
		return -EINVAL;
	return 0;
}

long ksys_shmget(key_t key, size_t size, int shmflg)
{
	struct ipc_namespace *ns = current_ipc_ns();
	static const struct ipc_ops shm_ops = { newseg, nullptr, shm_more_checks };
	struct ipc_params params = {};
	params.key = key;
	params.flg = shmflg;
	params.u.size = size;
	return ipcget(ns, shm_ids(ns), &shm_ops, &params);
}
SYSCALL_ENTRY64(__x64_sys_shmget, ksys_shmget)
SYSCALL_ENTRY32(__ia32_sys_shmget, ksys_shmget)

static long shmctl_stat(struct ipc_namespace *ns, int shmid, int cmd, struct shmid64_ds *out)
{
	memset(out, 0, sizeof(*out));
	struct kern_ipc_perm *ipcp = ipc_obtain_stat_locked(ns, shm_ids(ns), shmid,
								   cmd == SHM_STAT || cmd == SHM_STAT_ANY, cmd != SHM_STAT_ANY);
	if (IS_ERR(ipcp))
		return PTR_ERR(ipcp);
	struct shmid_kernel *shp = container_of(ipcp, struct shmid_kernel, shm_perm);
	kernel_to_ipc64_perm(ipcp, &out->shm_perm);
	out->shm_segsz = shp->shm_segsz;
	out->shm_atime = shp->shm_atim;
	out->shm_dtime = shp->shm_dtim;
	out->shm_ctime = shp->shm_ctim;
	out->shm_cpid = shp->shm_cprid ? pid_vnr(shp->shm_cprid) : 0;
	out->shm_lpid = shp->shm_lprid ? pid_vnr(shp->shm_lprid) : 0;
	out->shm_nattch = shp->shm_nattch;
	long ret = cmd == IPC_STAT ? 0 : ipcp->id;
	ipc_unlock(ipcp);
	return ret;
}

static long shmctl_down(struct ipc_namespace *ns, int shmid, int cmd, struct shmid64_ds *in)
{
	struct ipc_ids *ids = shm_ids(ns);
	long err = 0;
	down_write(&ids->rwsem);
	struct kern_ipc_perm *ipcp = ipcctl_obtain_locked(ns, ids, shmid, cmd, in ? &in->shm_perm : nullptr, 0);
	if (IS_ERR(ipcp)) {
		err = PTR_ERR(ipcp);
		goto out;
	}
	if (cmd == IPC_RMID) {
		do_shm_rmid(ns, ipcp);
	} else {
		err = ipc_update_perm(&in->shm_perm, ipcp);
		if (!err)
			container_of(ipcp, struct shmid_kernel, shm_perm)->shm_ctim = ktime_get_real_seconds();
		ipc_unlock(ipcp);
	}
out:
	up_write(&ids->rwsem);
	return err;
}

static long shmctl_do_lock(struct ipc_namespace *ns, int shmid, int cmd)
{
	rcu_read_lock();
	struct shmid_kernel *shp = shm_obtain_object_check(ns, shmid);
	if (IS_ERR(shp)) {
		rcu_read_unlock();
		return PTR_ERR(shp);
	}
	if (!ns_capable(ns->user_ns, CAP_IPC_LOCK)) {
		kuid_t euid = current_euid();
		if (!uid_eq(euid, shp->shm_perm.uid) && !uid_eq(euid, shp->shm_perm.cuid)) {
			rcu_read_unlock();
			return -EPERM;
		}
	}
	ipc_lock_object(&shp->shm_perm);
	if (!ipc_valid_object(&shp->shm_perm)) {
		ipc_unlock(&shp->shm_perm);
		return -EIDRM;
	}
	if (is_file_hugepages(shp->shm_file)) {
		/* Huge pages are never reclaimed: locking them changes nothing. */
	} else if (cmd == SHM_LOCK) {
		if (!(shp->shm_perm.mode & SHM_LOCKED) && !shmem_lock(shp->shm_file, 1, nullptr))
			shp->shm_perm.mode |= SHM_LOCKED;
	} else if (shp->shm_perm.mode & SHM_LOCKED) {
		shmem_lock(shp->shm_file, 0, nullptr);
		shp->shm_perm.mode &= (umode_t)~SHM_LOCKED;
	}
	ipc_unlock(&shp->shm_perm);
	return 0;
}

static long ksys_shmctl(int shmid, int cmd, unsigned long buf)
{
	struct ipc_namespace *ns = current_ipc_ns();
	user_ptr<void> p(buf);
	if (cmd < 0 || shmid < 0)
		return -EINVAL;
	switch (cmd) {
	case IPC_INFO: {
		struct shminfo64 info = {};
		info.shmmni = info.shmseg = (unsigned long long)ns->shm_ctlmni;
		info.shmmax = ns->shm_ctlmax;
		info.shmall = ns->shm_ctlall;
		info.shmmin = SHMMIN;
		down_read(&shm_ids(ns)->rwsem);
		int max_idx = ipc_get_maxidx(shm_ids(ns));
		up_read(&shm_ids(ns)->rwsem);
		if (copy_to_user(p, &info, sizeof(info)))
			return -EFAULT;
		return max_idx;
	}
	case SHM_INFO: {
		struct shm_info info = {};
		down_read(&shm_ids(ns)->rwsem);
		info.used_ids = shm_ids(ns)->in_use;
		for (int idx = 0; idx <= shm_ids(ns)->max_idx; idx++) {
			struct kern_ipc_perm *ipcp =
				(struct kern_ipc_perm *)idr_find(&shm_ids(ns)->ipcs_idr, (unsigned long)idx);
			if (!ipcp)
				continue;
			struct shmid_kernel *shp = container_of(ipcp, struct shmid_kernel, shm_perm);
			if (shp->shm_file)
				info.shm_rss += shp->shm_file->f_mapping->nrpages;
		}
		info.shm_tot = ns->shm_tot;
		int max_idx = ipc_get_maxidx(shm_ids(ns));
		up_read(&shm_ids(ns)->rwsem);
		if (copy_to_user(p, &info, sizeof(info)))
			return -EFAULT;
		return max_idx;
	}
	case SHM_STAT:
	case SHM_STAT_ANY:
	case IPC_STAT: {
		struct shmid64_ds sem64;
		long err = shmctl_stat(ns, shmid, cmd, &sem64);
		if (err < 0)
			return err;
		if (copy_to_user(p, &sem64, sizeof(sem64)))
			return -EFAULT;
		return err;
	}
	case IPC_SET: {
		struct shmid64_ds in;
		if (copy_from_user(&in, p, sizeof(in)))
			return -EFAULT;
		return shmctl_down(ns, shmid, cmd, &in);
	}
	case IPC_RMID:
		return shmctl_down(ns, shmid, cmd, nullptr);
	case SHM_LOCK:
	case SHM_UNLOCK:
		return shmctl_do_lock(ns, shmid, cmd);
	default:
		return -EINVAL;
	}
}
SYSCALL_ENTRY64(__x64_sys_shmctl, ksys_shmctl)

/* --- attach and detach --------------------------------------------------------------------- */

long do_shmat(int shmid, unsigned long shmaddr, int shmflg, unsigned long *raddr, unsigned long shmlba)
{
	struct ipc_namespace *ns = current_ipc_ns();
	unsigned long addr = shmaddr;
	unsigned long flags = MAP_SHARED;
	long err;

	if (shmid < 0)
		return -EINVAL;
	if (addr) {
		if (addr & (shmlba - 1)) {
			if (shmflg & SHM_RND) {
				addr &= ~(shmlba - 1);
				/* Rounding down to 0 with SHM_REMAP would ask to replace the first page. */
				if (!addr && (shmflg & SHM_REMAP))
					return -EINVAL;
			} else {
				return -EINVAL;
			}
		}
		flags |= MAP_FIXED;
	} else if (shmflg & SHM_REMAP) {
		return -EINVAL;
	}

	unsigned long prot;
	int acc_mode, f_flags;
	if (shmflg & SHM_RDONLY) {
		prot = PROT_READ;
		acc_mode = 0444;
		f_flags = O_RDONLY;
	} else {
		prot = PROT_READ | PROT_WRITE;
		acc_mode = 0666;
		f_flags = O_RDWR;
	}
	if (shmflg & SHM_EXEC) {
		prot |= PROT_EXEC;
		acc_mode |= 0111;
	}

	rcu_read_lock();
	struct shmid_kernel *shp = shm_obtain_object_check(ns, shmid);
	if (IS_ERR(shp)) {
		rcu_read_unlock();
		return PTR_ERR(shp);
	}
	if (ipcperms(ns, &shp->shm_perm, (short)acc_mode)) {
		rcu_read_unlock();
		return -EACCES;
	}
	ipc_lock_object(&shp->shm_perm);
	if (!ipc_valid_object(&shp->shm_perm)) {
		ipc_unlock(&shp->shm_perm);
		return -EIDRM;
	}
	struct file *base = get_file(shp->shm_file);
	shp->shm_nattch++;
	unsigned long size = (unsigned long)i_size_read(file_inode(base));
	ipc_unlock(&shp->shm_perm);

	struct shm_file_data *sfd = (struct shm_file_data *)kzalloc(sizeof(*sfd), GFP_KERNEL);
	struct file *file;
	if (!sfd) {
		fput(base);
		err = -ENOMEM;
		goto out_nattch;
	}
	file = alloc_file_clone(base, f_flags, &shm_file_operations);
	if (IS_ERR(file)) {
		kfree(sfd);
		fput(base);
		err = PTR_ERR(file);
		goto out_nattch;
	}
	sfd->id = shp->shm_perm.id;
	sfd->ns = get_ipc_ns(ns);
	sfd->file = base;
	file->private_data = sfd;

	{
		struct mm_struct *mm = current->mm;
		down_write(&mm->mmap_sem);
		if (addr && !(shmflg & SHM_REMAP)) {
			err = -EINVAL;
			if (addr + size < addr || find_vma_intersection(mm, addr, addr + size)) {
				up_write(&mm->mmap_sem);
				goto out_fput;
			}
		}
		unsigned long populate = 0;
		addr = do_mmap(file, addr, size, prot, flags, 0, 0, &populate, nullptr);
		*raddr = addr;
		err = 0;
		if (IS_ERR_VALUE(addr))
			err = (long)addr;
		up_write(&mm->mmap_sem);
		if (populate)
			mm_populate(addr, populate);
	}
out_fput:
	fput(file);
out_nattch:
	down_write(&shm_ids(ns)->rwsem);
	rcu_read_lock();
	ipc_lock_object(&shp->shm_perm);
	shp->shm_nattch--;
	if (shm_may_destroy(shp))
		shm_destroy(ns, shp);
	else
		ipc_unlock(&shp->shm_perm);
	up_write(&shm_ids(ns)->rwsem);
	return err;
}

static long sys_shmat(int shmid, unsigned long shmaddr, int shmflg)
{
	unsigned long ret;
	long err = do_shmat(shmid, shmaddr, shmflg, &ret, SHMLBA);
	if (err)
		return err;
	return (long)ret;
}
SYSCALL_ENTRY64(__x64_sys_shmat, sys_shmat)

long ksys_shmdt(unsigned long shmaddr)
{
	struct mm_struct *mm = current->mm;
	if (shmaddr & (PAGE_SIZE - 1))
		return -EINVAL;
	down_write(&mm->mmap_sem);
	long retval = -EINVAL;
	struct vm_area_struct *vma = find_vma(mm, shmaddr);
	struct file *file = nullptr;
	unsigned long end = 0;
	/* The attach at shmaddr: an area of an attach file that maps it from offset 0. */
	while (vma) {
		struct vm_area_struct *next = vma->vm_next;
		if (vma->vm_ops == &shm_vm_ops && vma->vm_start - shmaddr == vma->vm_pgoff << PAGE_SHIFT) {
			file = vma->vm_file;
			unsigned long size = (unsigned long)i_size_read(file_inode(file));
			end = shmaddr + PAGE_ALIGN(size);
			retval = do_munmap(mm, vma->vm_start, vma->vm_end - vma->vm_start, nullptr);
			vma = next;
			break;
		}
		vma = next;
	}
	/* The rest of that attach, also after mprotect split it. */
	while (file && vma && vma->vm_end <= end) {
		struct vm_area_struct *next = vma->vm_next;
		if (vma->vm_ops == &shm_vm_ops && vma->vm_file == file &&
		    vma->vm_start - shmaddr == vma->vm_pgoff << PAGE_SHIFT)
			do_munmap(mm, vma->vm_start, vma->vm_end - vma->vm_start, nullptr);
		vma = next;
	}
	up_write(&mm->mmap_sem);
	return retval;
}

static long sys_shmdt(unsigned long shmaddr) { return ksys_shmdt(shmaddr); }
SYSCALL_ENTRY64(__x64_sys_shmdt, sys_shmdt)
SYSCALL_ENTRY32(__ia32_sys_shmdt, sys_shmdt)

static int sysvipc_shm_proc_show(struct seq_file *s, void *it)
{
	struct user_namespace *user_ns = current_user_ns();
	struct kern_ipc_perm *ipcp = (struct kern_ipc_perm *)it;
	struct shmid_kernel *shp = container_of(ipcp, struct shmid_kernel, shm_perm);
	unsigned long rss = shp->shm_file ? shp->shm_file->f_mapping->nrpages : 0;
	seq_printf(s, "%10d %10d  %4o %21lu %5u %5u  %5lu %5u %5u %5u %5u %10llu %10llu %10llu %21lu %21lu\n",
		   ipcp->key, ipcp->id, ipcp->mode, shp->shm_segsz,
		   shp->shm_cprid ? (unsigned int)pid_vnr(shp->shm_cprid) : 0,
		   shp->shm_lprid ? (unsigned int)pid_vnr(shp->shm_lprid) : 0, shp->shm_nattch,
		   from_kuid_munged(user_ns, ipcp->uid), from_kgid_munged(user_ns, ipcp->gid),
		   from_kuid_munged(user_ns, ipcp->cuid), from_kgid_munged(user_ns, ipcp->cgid),
		   (unsigned long long)shp->shm_atim, (unsigned long long)shp->shm_dtim,
		   (unsigned long long)shp->shm_ctim, rss * PAGE_SIZE, 0UL);
	return 0;
}

/* --- 32-bit entries ------------------------------------------------------------------------- */

struct compat_shmid64_ds {
	struct compat_ipc64_perm shm_perm;
	u32 shm_segsz;
	u32 shm_atime, shm_atime_high;
	u32 shm_dtime, shm_dtime_high;
	u32 shm_ctime, shm_ctime_high;
	s32 shm_cpid, shm_lpid;
	u32 shm_nattch;
	u32 __unused4, __unused5;
};
struct compat_shmid_ds {
	struct compat_ipc_perm shm_perm;
	s32 shm_segsz;
	s32 shm_atime, shm_dtime, shm_ctime;
	u16 shm_cpid, shm_lpid, shm_nattch, shm_unused;
	u32 shm_unused2, shm_unused3;
};
struct compat_shminfo64 {
	u32 shmmax, shmmin, shmmni, shmseg, shmall;
	u32 __unused1, __unused2, __unused3, __unused4;
};
struct compat_shminfo {
	s32 shmmax, shmmin, shmmni, shmseg, shmall;
};
struct compat_shm_info {
	s32 used_ids;
	u32 shm_tot, shm_rss, shm_swp, swap_attempts, swap_successes;
};
static_assert(sizeof(struct compat_shmid64_ds) == 84 && sizeof(struct compat_shmid_ds) == 48 &&
	      sizeof(struct compat_shminfo64) == 36 && sizeof(struct compat_shminfo) == 20 &&
	      sizeof(struct compat_shm_info) == 24);

long compat_ksys_shmctl(int shmid, int cmd, u32 uptr, int version)
{
	struct ipc_namespace *ns = current_ipc_ns();
	user_ptr<void> p((unsigned long)uptr);
	if (cmd < 0 || shmid < 0)
		return -EINVAL;
	cmd &= ~IPC_64;
	switch (cmd) {
	case IPC_INFO: {
		down_read(&shm_ids(ns)->rwsem);
		int max_idx = ipc_get_maxidx(shm_ids(ns));
		up_read(&shm_ids(ns)->rwsem);
		unsigned long shmmax = min(ns->shm_ctlmax, (size_t)0x7fffffff);
		if (version == IPC_64) {
			struct compat_shminfo64 v = {};
			v.shmmax = (u32)shmmax;
			v.shmmin = SHMMIN;
			v.shmmni = v.shmseg = (u32)ns->shm_ctlmni;
			v.shmall = (u32)ns->shm_ctlall;
			if (copy_to_user(p, &v, sizeof(v)))
				return -EFAULT;
		} else {
			struct compat_shminfo v = {};
			v.shmmax = (s32)shmmax;
			v.shmmin = SHMMIN;
			v.shmmni = v.shmseg = ns->shm_ctlmni;
			v.shmall = (s32)ns->shm_ctlall;
			if (copy_to_user(p, &v, sizeof(v)))
				return -EFAULT;
		}
		return max_idx;
	}
	case SHM_INFO: {
		struct compat_shm_info v = {};
		down_read(&shm_ids(ns)->rwsem);
		v.used_ids = shm_ids(ns)->in_use;
		unsigned long rss = 0;
		for (int idx = 0; idx <= shm_ids(ns)->max_idx; idx++) {
			struct kern_ipc_perm *ipcp =
				(struct kern_ipc_perm *)idr_find(&shm_ids(ns)->ipcs_idr, (unsigned long)idx);
			if (!ipcp)
				continue;
			struct shmid_kernel *shp = container_of(ipcp, struct shmid_kernel, shm_perm);
			if (shp->shm_file)
				rss += shp->shm_file->f_mapping->nrpages;
		}
		v.shm_rss = (u32)rss;
		v.shm_tot = (u32)ns->shm_tot;
		int max_idx = ipc_get_maxidx(shm_ids(ns));
		up_read(&shm_ids(ns)->rwsem);
		if (copy_to_user(p, &v, sizeof(v)))
			return -EFAULT;
		return max_idx;
	}
	case IPC_STAT:
	case SHM_STAT:
	case SHM_STAT_ANY: {
		struct shmid64_ds in;
		long err = shmctl_stat(ns, shmid, cmd, &in);
		if (err < 0)
			return err;
		if (version == IPC_64) {
			struct compat_shmid64_ds v = {};
			to_compat_ipc64_perm(&v.shm_perm, &in.shm_perm);
			v.shm_segsz = (u32)in.shm_segsz;
			v.shm_atime = (u32)in.shm_atime;
			v.shm_atime_high = (u32)(in.shm_atime >> 32);
			v.shm_dtime = (u32)in.shm_dtime;
			v.shm_dtime_high = (u32)(in.shm_dtime >> 32);
			v.shm_ctime = (u32)in.shm_ctime;
			v.shm_ctime_high = (u32)(in.shm_ctime >> 32);
			v.shm_cpid = in.shm_cpid;
			v.shm_lpid = in.shm_lpid;
			v.shm_nattch = (u32)in.shm_nattch;
			if (copy_to_user(p, &v, sizeof(v)))
				return -EFAULT;
		} else {
			struct compat_shmid_ds v = {};
			to_compat_ipc_perm(&v.shm_perm, &in.shm_perm);
			v.shm_perm.key = in.shm_perm.key;
			v.shm_segsz = (s32)in.shm_segsz;
			v.shm_atime = (s32)in.shm_atime;
			v.shm_dtime = (s32)in.shm_dtime;
			v.shm_ctime = (s32)in.shm_ctime;
			v.shm_cpid = (u16)in.shm_cpid;
			v.shm_lpid = (u16)in.shm_lpid;
			v.shm_nattch = (u16)in.shm_nattch;
			if (copy_to_user(p, &v, sizeof(v)))
				return -EFAULT;
		}
		return err;
	}
	case IPC_SET: {
		struct shmid64_ds in = {};
		int err = version == IPC_64
			? get_compat_ipc64_perm(&in.shm_perm, user_ptr<const struct compat_ipc64_perm>(p))
			: get_compat_ipc_perm(&in.shm_perm, user_ptr<const struct compat_ipc_perm>(p));
		if (err)
			return err;
		return shmctl_down(ns, shmid, cmd, &in);
	}
	case IPC_RMID:
		return shmctl_down(ns, shmid, cmd, nullptr);
	case SHM_LOCK:
	case SHM_UNLOCK:
		return shmctl_do_lock(ns, shmid, cmd);
	default:
		return -EINVAL;
	}
}

long compat_ksys_old_shmctl(int shmid, int cmd, u32 uptr)
{
	return compat_ksys_shmctl(shmid, cmd & ~IPC_64, uptr, cmd & IPC_64);
}

static long compat_sys_shmctl(int shmid, int cmd, u32 uptr) { return compat_ksys_shmctl(shmid, cmd, uptr, IPC_64); }
SYSCALL_ENTRY32(__ia32_compat_sys_shmctl, compat_sys_shmctl)

static long compat_sys_shmat(int shmid, u32 shmaddr, int shmflg)
{
	unsigned long ret;
	long err = do_shmat(shmid, shmaddr, shmflg, &ret, SHMLBA);
	if (err)
		return err;
	return (long)ret;
}
SYSCALL_ENTRY32(__ia32_compat_sys_shmat, compat_sys_shmat)

void shm_init(void)
{
	shm_init_ns(&init_ipc_ns);
	ipc_init_proc_interface("sysvipc/shm",
				"       key      shmid perms                  size  cpid  lpid nattch   uid   gid  cuid  cgid      atime      dtime      ctime                   rss                  swap\n",
				IPC_SHM_IDS, sysvipc_shm_proc_show);
}
