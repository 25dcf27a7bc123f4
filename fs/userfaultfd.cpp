/*
 * userfaultfd: a descriptor through which a monitor resolves the missing-page faults of an
 * address space itself. Faults in registered ranges are queued as messages; the faulting thread
 * sleeps until the monitor fills the page (copy or zero page) or wakes the range.
 *
 * Faults wait on fault_pending_wqh until read, then on fault_wqh until woken; both queues are
 * guarded by fault_pending_wqh's lock. Areas do not hold references: closing the descriptor
 * unregisters every area of the context before the last reference goes.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/poll.h>
#include <quarn/slab.h>
#include <quarn/err.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/sched/signal.h>
#include <quarn/seq_file.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/capability.h>
#include <quarn/pending_vm.h>
#include <quarn/userfaultfd_k.h>
#include <quarn/mempolicy.h>
#include <quarn/refcount.h>
#include <quarn/shmem_fs.h>
#include <uapi/quarn/userfaultfd.h>
#include <asm/uaccess.h>
#include <asm/syscall_entries.h>

#define UFFD_STATE_RUNNING (1u << 31)
#define UFFD_SHARED_FCNTL_FLAGS (O_CLOEXEC | O_NONBLOCK)

struct userfaultfd_ctx {
	wait_queue_head_t fault_pending_wqh;
	wait_queue_head_t fault_wqh;
	wait_queue_head_t fd_wqh;
	wait_queue_head_t event_wqh;
	unsigned int refile_seq;
	refcount_t refcount;
	unsigned int flags;
	unsigned int features;
	bool released;
	bool mmap_changing;
	struct mm_struct *mm;
};

struct userfaultfd_wait_queue {
	struct uffd_msg msg;
	wait_queue_entry_t wq;
	struct userfaultfd_ctx *ctx;
	bool waken;
};

struct userfaultfd_wake_range {
	unsigned long start;
	unsigned long len;
};

static struct kmem_cache *userfaultfd_ctx_cachep;
static int userfaultfd_new_fd(struct userfaultfd_ctx *ctx);

static void userfaultfd_ctx_get(struct userfaultfd_ctx *ctx)
{
	refcount_inc(&ctx->refcount);
}

static void userfaultfd_ctx_put(struct userfaultfd_ctx *ctx)
{
	if (refcount_dec_and_test(&ctx->refcount)) {
		mmdrop(ctx->mm);
		kmem_cache_free(userfaultfd_ctx_cachep, ctx);
	}
}

static int userfaultfd_wake_function(wait_queue_entry_t *wq, unsigned mode, int wake_flags,
				     void *key)
{
	struct userfaultfd_wake_range *range = (struct userfaultfd_wake_range *)key;
	struct userfaultfd_wait_queue *uwq = container_of(wq, struct userfaultfd_wait_queue, wq);
	unsigned long address = uwq->msg.arg.pagefault.address;
	unsigned long start = range->start, len = range->len;

	if (len && (start > address || start + len <= address))
		return 0;
	WRITE_ONCE(uwq->waken, true);
	smp_mb();
	int ret = wake_up_state((struct task_struct *)wq->private_, mode);
	if (ret) {
		/* Each waiter is woken once: it leaves the queue here. */
		list_del_init(&wq->entry);
	}
	return ret;
}

static void __wake_userfault(struct userfaultfd_ctx *ctx, struct userfaultfd_wake_range *range)
{
	spin_lock_irq(&ctx->fault_pending_wqh.lock);
	if (waitqueue_active(&ctx->fault_pending_wqh))
		__wake_up_locked_key(&ctx->fault_pending_wqh, TASK_NORMAL, range);
	if (waitqueue_active(&ctx->fault_wqh))
		__wake_up(&ctx->fault_wqh, TASK_NORMAL, 1, range);
	spin_unlock_irq(&ctx->fault_pending_wqh.lock);
}

static void wake_userfault(struct userfaultfd_ctx *ctx, struct userfaultfd_wake_range *range)
{
	smp_mb();
	unsigned int seq;
	bool need_wakeup;
	do {
		seq = READ_ONCE(ctx->refile_seq);
		need_wakeup = waitqueue_active(&ctx->fault_pending_wqh) ||
			      waitqueue_active(&ctx->fault_wqh);
		smp_rmb();
	} while ((seq & 1) || seq != READ_ONCE(ctx->refile_seq));
	if (need_wakeup)
		__wake_userfault(ctx, range);
}

/* --- the fault side ------------------------------------------------------------------------ */

/* Whether the fault still needs the monitor: the entry for the address is still empty. */
static bool userfaultfd_must_wait(struct userfaultfd_ctx *ctx, unsigned long address)
{
	struct mm_struct *mm = ctx->mm;
	pgd_t *pgd = pgd_offset(mm, address);
	if (!pgd_present(*pgd))
		return true;
	p4d_t *p4d = p4d_offset(pgd, address);
	if (!p4d_present(*p4d))
		return true;
	pud_t *pud = pud_offset(p4d, address);
	if (!pud_present(*pud))
		return true;
	pmd_t *pmd = pmd_offset(pud, address);
	pmd_t _pmd = __pmd(READ_ONCE(pmd->pmd));
	if (pmd_none(_pmd))
		return true;
	if (!pmd_present(_pmd) || pmd_large(_pmd))
		return false;
	pte_t *pte = pte_offset_map(pmd, address);
	bool ret = pte_none(*pte);
	pte_unmap(pte);
	return ret;
}

vm_fault_t handle_userfault(struct vm_fault *vmf, unsigned long reason)
{
	struct mm_struct *mm = vmf->vma->vm_mm;
	struct userfaultfd_ctx *ctx = vmf->vma->vm_userfaultfd_ctx.ctx;
	vm_fault_t ret = VM_FAULT_SIGBUS;

	if (current->flags & (PF_EXITING | PF_DUMPCORE))
		goto out;
	if (!ctx)
		goto out;
	BUG_ON(ctx->mm != mm);
	if (ctx->features & UFFD_FEATURE_SIGBUS)
		goto out;
	if (unlikely(READ_ONCE(ctx->released))) {
		ret = VM_FAULT_NOPAGE;
		goto out;
	}
	if (!(vmf->flags & FAULT_FL_ALLOW_RETRY))
		goto out;
	ret = VM_FAULT_RETRY;
	if (vmf->flags & FAULT_FL_RETRY_NOWAIT)
		goto out;

	{
		userfaultfd_ctx_get(ctx);
		struct userfaultfd_wait_queue uwq;
		memset(&uwq.msg, 0, sizeof(uwq.msg));
		init_waitqueue_func_entry(&uwq.wq, userfaultfd_wake_function);
		uwq.wq.private_ = current;
		uwq.msg.event = UFFD_EVENT_PAGEFAULT;
		uwq.msg.arg.pagefault.address = vmf->address & PAGE_MASK;
		if (vmf->flags & FAULT_FL_WRITE)
			uwq.msg.arg.pagefault.flags |= UFFD_PAGEFAULT_FLAG_WRITE;
		if (reason & VM_UFFD_WP)
			uwq.msg.arg.pagefault.flags |= UFFD_PAGEFAULT_FLAG_WP;
		if (ctx->features & UFFD_FEATURE_THREAD_ID)
			uwq.msg.arg.pagefault.feat.ptid = (u32)task_pid_vnr(current);
		uwq.waken = false;
		uwq.ctx = ctx;

		bool return_to_userland = (vmf->flags & (FAULT_FL_USER | FAULT_FL_KILLABLE)) ==
					  (FAULT_FL_USER | FAULT_FL_KILLABLE);
		long blocking_state = return_to_userland ? TASK_INTERRUPTIBLE : TASK_KILLABLE;

		spin_lock_irq(&ctx->fault_pending_wqh.lock);
		__add_wait_queue(&ctx->fault_pending_wqh, &uwq.wq);
		set_current_state(blocking_state);
		spin_unlock_irq(&ctx->fault_pending_wqh.lock);

		bool must_wait = userfaultfd_must_wait(ctx, vmf->address);
		up_read(&mm->mmap_sem);

		if (likely(must_wait && !READ_ONCE(ctx->released) &&
			   (return_to_userland ? !signal_pending(current)
					       : !fatal_signal_pending(current)))) {
			wake_up_poll(&ctx->fd_wqh, EPOLLIN);
			schedule();
			ret |= VM_FAULT_MAJOR;
			for (;;) {
				set_current_state(blocking_state);
				if (READ_ONCE(uwq.waken) || READ_ONCE(ctx->released) ||
				    (return_to_userland ? signal_pending(current)
							: fatal_signal_pending(current)))
					break;
				schedule();
			}
		}
		__set_current_state(TASK_RUNNING);

		if (return_to_userland && signal_pending(current) &&
		    !fatal_signal_pending(current)) {
			/* The signal is handled and the access repeated. */
			down_read(&mm->mmap_sem);
			ret = VM_FAULT_NOPAGE;
		}

		if (!list_empty(&uwq.wq.entry)) {
			spin_lock_irq(&ctx->fault_pending_wqh.lock);
			list_del(&uwq.wq.entry);
			spin_unlock_irq(&ctx->fault_pending_wqh.lock);
		}
		userfaultfd_ctx_put(ctx);
	}
out:
	return ret;
}

/* --- non-cooperative events ---------------------------------------------------------------- */

/* One parent context duplicated into a child during a fork. */
struct userfaultfd_fork_ctx {
	struct userfaultfd_ctx *orig;
	struct userfaultfd_ctx *new_;
	struct list_head list;
};

/* One unmap event to send once the unmapping caller has released mmap_sem. */
struct userfaultfd_unmap_ctx {
	struct userfaultfd_ctx *ctx;
	unsigned long start;
	unsigned long end;
	struct list_head list;
};

static void msg_init(struct uffd_msg *msg)
{
	memset(msg, 0, sizeof(*msg));
}

static struct userfaultfd_ctx *fork_event_ctx(struct uffd_msg *msg)
{
	return (struct userfaultfd_ctx *)(unsigned long)msg->arg.reserved.reserved1;
}

/* A reader saw the event: the producer may go on. Under event_wqh's lock. */
static void userfaultfd_event_complete(struct userfaultfd_ctx *ctx, struct userfaultfd_wait_queue *ewq)
{
	ewq->msg.event = 0;
	wake_up_locked(&ctx->event_wqh);
	__remove_wait_queue(&ctx->event_wqh, &ewq->wq);
}

/* Takes a child context out of the child's areas (its fork event was abandoned). */
static void userfaultfd_drop_child_ctx(struct userfaultfd_ctx *release_new_ctx)
{
	struct mm_struct *mm = release_new_ctx->mm;
	down_write(&mm->mmap_sem);
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (vma->vm_userfaultfd_ctx.ctx == release_new_ctx) {
			vma->vm_userfaultfd_ctx.ctx = nullptr;
			vma->vm_flags &= ~(VM_UFFD_MISSING | VM_UFFD_WP);
		}
	}
	up_write(&mm->mmap_sem);
	userfaultfd_ctx_put(release_new_ctx);
}

/*
 * Queues an event and waits until the monitor has read it, the descriptor is closed or the
 * caller is killed. Consumes the caller's context reference and clears mmap_changing.
 */
static void userfaultfd_event_wait_completion(struct userfaultfd_ctx *ctx,
					      struct userfaultfd_wait_queue *ewq)
{
	struct userfaultfd_ctx *release_new_ctx = nullptr;

	if (WARN_ON_ONCE(current->flags & PF_EXITING))
		goto out;
	ewq->ctx = ctx;
	init_waitqueue_entry(&ewq->wq, current);

	spin_lock_irq(&ctx->event_wqh.lock);
	__add_wait_queue(&ctx->event_wqh, &ewq->wq);
	for (;;) {
		set_current_state(TASK_KILLABLE);
		if (ewq->msg.event == 0)
			break;
		if (READ_ONCE(ctx->released) || fatal_signal_pending(current)) {
			/* The entry is on event_wqh or on a reader's private list. */
			list_del(&ewq->wq.entry);
			if (ewq->msg.event == UFFD_EVENT_FORK)
				release_new_ctx = fork_event_ctx(&ewq->msg);
			break;
		}
		spin_unlock_irq(&ctx->event_wqh.lock);
		wake_up_poll(&ctx->fd_wqh, EPOLLIN);
		schedule();
		spin_lock_irq(&ctx->event_wqh.lock);
	}
	__set_current_state(TASK_RUNNING);
	spin_unlock_irq(&ctx->event_wqh.lock);
	if (release_new_ctx)
		userfaultfd_drop_child_ctx(release_new_ctx);
out:
	WRITE_ONCE(ctx->mmap_changing, false);
	userfaultfd_ctx_put(ctx);
}

static struct userfaultfd_ctx *userfaultfd_ctx_alloc(unsigned int flags, unsigned int features,
						     struct mm_struct *mm);

int dup_userfaultfd(struct vm_area_struct *vma, struct list_head *fcs)
{
	struct userfaultfd_ctx *octx = vma->vm_userfaultfd_ctx.ctx;
	if (!octx || !(octx->features & UFFD_FEATURE_EVENT_FORK)) {
		vma->vm_userfaultfd_ctx.ctx = nullptr;
		vma->vm_flags &= ~(VM_UFFD_MISSING | VM_UFFD_WP);
		return 0;
	}
	struct userfaultfd_fork_ctx *fctx;
	list_for_each_entry(fctx, fcs, list) {
		if (fctx->orig == octx) {
			vma->vm_userfaultfd_ctx.ctx = fctx->new_;
			return 0;
		}
	}
	fctx = (struct userfaultfd_fork_ctx *)kmalloc(sizeof(*fctx), GFP_KERNEL);
	if (!fctx)
		return -ENOMEM;
	struct userfaultfd_ctx *ctx = userfaultfd_ctx_alloc(octx->flags, octx->features, vma->vm_mm);
	if (!ctx) {
		kfree(fctx);
		return -ENOMEM;
	}
	userfaultfd_ctx_get(octx);
	WRITE_ONCE(octx->mmap_changing, true);
	fctx->orig = octx;
	fctx->new_ = ctx;
	list_add_tail(&fctx->list, fcs);
	vma->vm_userfaultfd_ctx.ctx = ctx;
	return 0;
}

void dup_userfaultfd_complete(struct list_head *fcs)
{
	struct userfaultfd_fork_ctx *fctx, *n;
	list_for_each_entry_safe(fctx, n, fcs, list) {
		struct userfaultfd_wait_queue ewq;
		msg_init(&ewq.msg);
		ewq.msg.event = UFFD_EVENT_FORK;
		ewq.msg.arg.reserved.reserved1 = (unsigned long)fctx->new_;
		userfaultfd_event_wait_completion(fctx->orig, &ewq);
		list_del(&fctx->list);
		kfree(fctx);
	}
}

void mremap_userfaultfd_prep(struct vm_area_struct *vma, struct vm_userfaultfd_ctx *vm_ctx)
{
	struct userfaultfd_ctx *ctx = vma->vm_userfaultfd_ctx.ctx;
	if (!ctx)
		return;
	if (ctx->features & UFFD_FEATURE_EVENT_REMAP) {
		vm_ctx->ctx = ctx;
		userfaultfd_ctx_get(ctx);
		WRITE_ONCE(ctx->mmap_changing, true);
	} else {
		/* Without the event the monitor could not follow the move: the area is let go. */
		vma->vm_userfaultfd_ctx.ctx = nullptr;
		vma->vm_flags &= ~(VM_UFFD_MISSING | VM_UFFD_WP);
	}
}

void mremap_userfaultfd_complete(struct vm_userfaultfd_ctx *vm_ctx, unsigned long from,
				 unsigned long to, unsigned long len)
{
	struct userfaultfd_ctx *ctx = vm_ctx->ctx;
	if (!ctx)
		return;
	vm_ctx->ctx = nullptr;
	if (to & ~PAGE_MASK) {
		/* The move failed: nothing to report. */
		WRITE_ONCE(ctx->mmap_changing, false);
		userfaultfd_ctx_put(ctx);
		return;
	}
	struct userfaultfd_wait_queue ewq;
	msg_init(&ewq.msg);
	ewq.msg.event = UFFD_EVENT_REMAP;
	ewq.msg.arg.remap.from = from;
	ewq.msg.arg.remap.to = to;
	ewq.msg.arg.remap.len = len;
	userfaultfd_event_wait_completion(ctx, &ewq);
}

bool userfaultfd_remove(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	struct mm_struct *mm = vma->vm_mm;
	struct userfaultfd_ctx *ctx = vma->vm_userfaultfd_ctx.ctx;
	if (!ctx || !(ctx->features & UFFD_FEATURE_EVENT_REMOVE))
		return true;
	userfaultfd_ctx_get(ctx);
	WRITE_ONCE(ctx->mmap_changing, true);
	up_read(&mm->mmap_sem);
	struct userfaultfd_wait_queue ewq;
	msg_init(&ewq.msg);
	ewq.msg.event = UFFD_EVENT_REMOVE;
	ewq.msg.arg.remove.start = start;
	ewq.msg.arg.remove.end = end;
	userfaultfd_event_wait_completion(ctx, &ewq);
	return false;
}

static bool has_unmap_ctx(struct userfaultfd_ctx *ctx, struct list_head *unmaps, unsigned long start,
			  unsigned long end)
{
	struct userfaultfd_unmap_ctx *unmap_ctx;
	list_for_each_entry(unmap_ctx, unmaps, list)
		if (unmap_ctx->ctx == ctx && unmap_ctx->start == start && unmap_ctx->end == end)
			return true;
	return false;
}

int userfaultfd_unmap_prep(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			   struct list_head *unmaps)
{
	for (; vma && vma->vm_start < end; vma = vma->vm_next) {
		struct userfaultfd_ctx *ctx = vma->vm_userfaultfd_ctx.ctx;
		if (!ctx || !(ctx->features & UFFD_FEATURE_EVENT_UNMAP) ||
		    has_unmap_ctx(ctx, unmaps, start, end))
			continue;
		struct userfaultfd_unmap_ctx *unmap_ctx =
			(struct userfaultfd_unmap_ctx *)kzalloc(sizeof(*unmap_ctx), GFP_KERNEL);
		if (!unmap_ctx)
			return -ENOMEM;
		userfaultfd_ctx_get(ctx);
		WRITE_ONCE(ctx->mmap_changing, true);
		unmap_ctx->ctx = ctx;
		unmap_ctx->start = start;
		unmap_ctx->end = end;
		list_add_tail(&unmap_ctx->list, unmaps);
	}
	return 0;
}

void userfaultfd_unmap_complete(struct mm_struct *mm, struct list_head *uf)
{
	(void)mm;
	struct userfaultfd_unmap_ctx *ctx, *n;
	list_for_each_entry_safe(ctx, n, uf, list) {
		struct userfaultfd_wait_queue ewq;
		msg_init(&ewq.msg);
		ewq.msg.event = UFFD_EVENT_UNMAP;
		ewq.msg.arg.remove.start = ctx->start;
		ewq.msg.arg.remove.end = ctx->end;
		userfaultfd_event_wait_completion(ctx->ctx, &ewq);
		list_del(&ctx->list);
		kfree(ctx);
	}
}

/* --- the descriptor ------------------------------------------------------------------------ */

static int userfaultfd_release(struct inode *inode, struct file *file)
{
	struct userfaultfd_ctx *ctx = (struct userfaultfd_ctx *)file->private_data;
	struct mm_struct *mm = ctx->mm;

	WRITE_ONCE(ctx->released, true);
	if (mmget_not_zero(mm)) {
		down_write(&mm->mmap_sem);
		struct vm_area_struct *prev = nullptr;
		for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
			if (vma->vm_userfaultfd_ctx.ctx != ctx) {
				prev = vma;
				continue;
			}
			unsigned long new_flags = vma->vm_flags & ~(VM_UFFD_MISSING | VM_UFFD_WP);
			vma->vm_flags = new_flags;
			vma->vm_userfaultfd_ctx.ctx = nullptr;
			prev = vma;
		}
		(void)prev;
		up_write(&mm->mmap_sem);
		mmput(mm);
	}

	struct userfaultfd_wake_range range = { 0, 0 };
	spin_lock_irq(&ctx->fault_pending_wqh.lock);
	__wake_up_locked_key(&ctx->fault_pending_wqh, TASK_NORMAL, &range);
	__wake_up(&ctx->fault_wqh, TASK_NORMAL, 1, &range);
	spin_unlock_irq(&ctx->fault_pending_wqh.lock);
	wake_up_all(&ctx->event_wqh);
	wake_up_poll(&ctx->fd_wqh, EPOLLHUP);
	userfaultfd_ctx_put(ctx);
	return 0;
}

static __poll_t userfaultfd_poll(struct file *file, poll_table *wait)
{
	struct userfaultfd_ctx *ctx = (struct userfaultfd_ctx *)file->private_data;
	poll_wait(file, &ctx->fd_wqh, wait);
	if (!(READ_ONCE(ctx->features) & UFFD_STATE_RUNNING))
		return EPOLLERR;
	/* A blocking descriptor could block a read although poll said readable. */
	if (!(file->f_flags & O_NONBLOCK))
		return EPOLLERR;
	smp_mb();
	if (waitqueue_active(&ctx->fault_pending_wqh) || waitqueue_active(&ctx->event_wqh))
		return EPOLLIN;
	return 0;
}

/* The oldest pending fault (queued at the head, read from the tail); under the pending lock. */
static struct userfaultfd_wait_queue *find_userfault(struct userfaultfd_ctx *ctx)
{
	if (!waitqueue_active(&ctx->fault_pending_wqh))
		return nullptr;
	wait_queue_entry_t *wq = list_last_entry(&ctx->fault_pending_wqh.head, wait_queue_entry_t,
						 entry);
	return container_of(wq, struct userfaultfd_wait_queue, wq);
}

/* The oldest queued event; under event_wqh's lock. */
static struct userfaultfd_wait_queue *find_userfault_evt(struct userfaultfd_ctx *ctx)
{
	if (!waitqueue_active(&ctx->event_wqh))
		return nullptr;
	wait_queue_entry_t *wq = list_last_entry(&ctx->event_wqh.head, wait_queue_entry_t, entry);
	return container_of(wq, struct userfaultfd_wait_queue, wq);
}

/* A fork event becomes a descriptor of the child's context in the reader's process. */
static int resolve_userfault_fork(struct userfaultfd_ctx *new_, struct uffd_msg *msg)
{
	int fd = userfaultfd_new_fd(new_);
	if (fd < 0)
		return fd;
	memset(&msg->arg, 0, sizeof(msg->arg));
	msg->arg.fork.ufd = (uint32_t)fd;
	return 0;
}

static ssize_t userfaultfd_ctx_read(struct userfaultfd_ctx *ctx, int no_wait, struct uffd_msg *msg)
{
	ssize_t ret;
	DECLARE_WAITQUEUE(wait, current);
	LIST_HEAD(fork_event);
	struct userfaultfd_ctx *fork_nctx = nullptr;

	spin_lock_irq(&ctx->fd_wqh.lock);
	__add_wait_queue(&ctx->fd_wqh, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		spin_lock(&ctx->fault_pending_wqh.lock);
		struct userfaultfd_wait_queue *uwq = find_userfault(ctx);
		if (uwq) {
			WRITE_ONCE(ctx->refile_seq, ctx->refile_seq + 1);
			smp_wmb();
			list_del(&uwq->wq.entry);
			__add_wait_queue(&ctx->fault_wqh, &uwq->wq);
			smp_wmb();
			WRITE_ONCE(ctx->refile_seq, ctx->refile_seq + 1);
			*msg = uwq->msg;
			spin_unlock(&ctx->fault_pending_wqh.lock);
			ret = 0;
			break;
		}
		spin_unlock(&ctx->fault_pending_wqh.lock);

		spin_lock(&ctx->event_wqh.lock);
		uwq = find_userfault_evt(ctx);
		if (uwq) {
			*msg = uwq->msg;
			if (uwq->msg.event == UFFD_EVENT_FORK) {
				/* Kept aside until the child's descriptor exists. */
				fork_nctx = fork_event_ctx(&uwq->msg);
				list_move(&uwq->wq.entry, &fork_event);
				userfaultfd_ctx_get(fork_nctx);
			} else {
				userfaultfd_event_complete(ctx, uwq);
			}
			spin_unlock(&ctx->event_wqh.lock);
			ret = 0;
			break;
		}
		spin_unlock(&ctx->event_wqh.lock);

		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		if (no_wait) {
			ret = -EAGAIN;
			break;
		}
		spin_unlock_irq(&ctx->fd_wqh.lock);
		schedule();
		spin_lock_irq(&ctx->fd_wqh.lock);
	}
	__remove_wait_queue(&ctx->fd_wqh, &wait);
	__set_current_state(TASK_RUNNING);
	spin_unlock_irq(&ctx->fd_wqh.lock);

	if (!ret && fork_nctx) {
		ret = resolve_userfault_fork(fork_nctx, msg);
		spin_lock_irq(&ctx->event_wqh.lock);
		if (!list_empty(&fork_event)) {
			/* The forking task still waits: requeue and, with a descriptor, complete. */
			struct userfaultfd_wait_queue *uwq =
				list_first_entry(&fork_event, struct userfaultfd_wait_queue, wq.entry);
			userfaultfd_ctx_put(fork_nctx);
			list_del(&uwq->wq.entry);
			__add_wait_queue(&ctx->event_wqh, &uwq->wq);
			if (!ret)
				userfaultfd_event_complete(ctx, uwq);
		} else if (ret) {
			/* The forking task gave up and no descriptor took the reference. */
			userfaultfd_ctx_put(fork_nctx);
		}
		spin_unlock_irq(&ctx->event_wqh.lock);
	}
	return ret;
}

static ssize_t userfaultfd_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *)
{
	struct userfaultfd_ctx *ctx = (struct userfaultfd_ctx *)file->private_data;
	ssize_t ret = 0, done = 0;
	int no_wait = file->f_flags & O_NONBLOCK;
	struct uffd_msg msg;

	if (!(READ_ONCE(ctx->features) & UFFD_STATE_RUNNING))
		return -EINVAL;
	for (;;) {
		if (count < sizeof(msg))
			return done ? done : -EINVAL;
		ret = userfaultfd_ctx_read(ctx, no_wait, &msg);
		if (ret < 0)
			return done ? done : ret;
		if (copy_to_user(buf, &msg, sizeof(msg)))
			return done ? done : -EFAULT;
		done += (ssize_t)sizeof(msg);
		buf += sizeof(msg);
		count -= sizeof(msg);
		/* Only the first message may block. */
		no_wait = O_NONBLOCK;
	}
}

static void userfaultfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct userfaultfd_ctx *ctx = (struct userfaultfd_ctx *)f->private_data;
	unsigned long pending = 0, total = 0;
	wait_queue_entry_t *wq;

	spin_lock_irq(&ctx->fault_pending_wqh.lock);
	list_for_each_entry(wq, &ctx->fault_pending_wqh.head, entry) {
		pending++;
		total++;
	}
	list_for_each_entry(wq, &ctx->fault_wqh.head, entry)
		total++;
	spin_unlock_irq(&ctx->fault_pending_wqh.lock);
	seq_printf(m, "pending:\t%lu\ntotal:\t%lu\nAPI:\t%Lx:%x:%Lx\n", pending, total,
		   (unsigned long long)UFFD_API, ctx->features, 0x800000000000001fULL);
}

/* --- commands ------------------------------------------------------------------------------ */

static int validate_range(struct mm_struct *mm, u64 *start, u64 len)
{
	u64 task_size = mm->task_size;
	if (*start & ~PAGE_MASK)
		return -EINVAL;
	if (len & ~PAGE_MASK)
		return -EINVAL;
	if (!len)
		return -EINVAL;
	if (*start < mmap_min_addr)
		return -EINVAL;
	if (*start >= task_size)
		return -EINVAL;
	if (len > task_size - *start)
		return -EINVAL;
	return 0;
}

static bool vma_is_shmem_mapping(struct vm_area_struct *vma);

static bool vma_can_userfault(struct vm_area_struct *vma)
{
	return vma_is_anonymous(vma) || vma_is_shmem_mapping(vma);
}

static bool vma_is_shmem_mapping(struct vm_area_struct *vma)
{
	return vma_is_shmem(vma);
}

static int userfaultfd_api(struct userfaultfd_ctx *ctx, unsigned long arg)
{
	struct uffdio_api uffdio_api;
	user_ptr<struct uffdio_api> buf(arg);
	int ret;

	if (copy_from_user(&uffdio_api, buf, sizeof(uffdio_api)))
		return -EFAULT;
	ret = -EINVAL;
	if (uffdio_api.api != UFFD_API || (uffdio_api.features & ~UFFD_API_FEATURES))
		goto err_out;
	ret = -EPERM;
	if ((uffdio_api.features & UFFD_FEATURE_EVENT_FORK) && !capable(CAP_SYS_PTRACE))
		goto err_out;
	{
		u64 features = uffdio_api.features;
		uffdio_api.features = UFFD_API_FEATURES;
		uffdio_api.ioctls = UFFD_API_IOCTLS;
		if (copy_to_user(buf, &uffdio_api, sizeof(uffdio_api)))
			return -EFAULT;
		/* Only the first handshake counts. */
		unsigned int expected = 0;
		if (!__atomic_compare_exchange_n(&ctx->features, &expected,
						 (unsigned int)features | UFFD_STATE_RUNNING, false,
						 __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			ret = -EINVAL;
		else
			return 0;
	}
err_out:
	memset(&uffdio_api, 0, sizeof(uffdio_api));
	if (copy_to_user(buf, &uffdio_api, sizeof(uffdio_api)))
		ret = -EFAULT;
	return ret;
}

/* Splits vma so that [start, end) is a whole area; the part's area is returned. */
static struct vm_area_struct *isolate_part(struct mm_struct *mm, struct vm_area_struct *vma,
					   unsigned long start, unsigned long end, int *err)
{
	*err = 0;
	if (vma->vm_start < start) {
		/* The area keeps the upper part. */
		*err = split_vma(mm, vma, start, 1);
		if (*err)
			return nullptr;
	}
	if (vma->vm_end > end) {
		*err = split_vma(mm, vma, end, 0);
		if (*err)
			return nullptr;
	}
	return vma;
}

static int userfaultfd_register(struct userfaultfd_ctx *ctx, unsigned long arg)
{
	struct mm_struct *mm = ctx->mm;
	struct uffdio_register uffdio_register;
	user_ptr<struct uffdio_register> user_uffdio_register(arg);
	int ret;

	if (copy_from_user(&uffdio_register, user_uffdio_register, sizeof(uffdio_register) - 8))
		return -EFAULT;
	if (!uffdio_register.mode ||
	    (uffdio_register.mode & ~(UFFDIO_REGISTER_MODE_MISSING | UFFDIO_REGISTER_MODE_WP)))
		return -EINVAL;
	if (uffdio_register.mode & UFFDIO_REGISTER_MODE_WP)
		return -EINVAL;
	unsigned long vm_flags = VM_UFFD_MISSING;

	ret = validate_range(mm, &uffdio_register.range.start, uffdio_register.range.len);
	if (ret)
		return ret;
	unsigned long start = uffdio_register.range.start;
	unsigned long end = start + uffdio_register.range.len;

	if (!mmget_not_zero(mm))
		return -ENOMEM;
	down_write(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, start), *cur;
	ret = -ENOMEM;
	if (!vma || mm->core_state)
		goto out_unlock;
	ret = -EINVAL;
	if (vma->vm_start >= end)
		goto out_unlock;

	for (cur = vma; cur && cur->vm_start < end; cur = cur->vm_next) {
		ret = -EINVAL;
		if (!vma_can_userfault(cur))
			goto out_unlock;
		ret = -EPERM;
		if (unlikely(!(cur->vm_flags & VM_MAYWRITE)))
			goto out_unlock;
		ret = -EBUSY;
		if (cur->vm_userfaultfd_ctx.ctx && cur->vm_userfaultfd_ctx.ctx != ctx)
			goto out_unlock;
	}

	ret = 0;
	for (cur = vma; cur && cur->vm_start < end;) {
		if (cur->vm_userfaultfd_ctx.ctx == ctx && (cur->vm_flags & vm_flags) == vm_flags) {
			cur = cur->vm_next;
			continue;
		}
		int err;
		struct vm_area_struct *part =
			isolate_part(mm, cur, max(start, cur->vm_start), min(end, cur->vm_end), &err);
		if (!part) {
			ret = err;
			break;
		}
		part->vm_flags = (part->vm_flags & ~(VM_UFFD_MISSING | VM_UFFD_WP)) | vm_flags;
		part->vm_userfaultfd_ctx.ctx = ctx;
		cur = part->vm_next;
	}
out_unlock:
	up_write(&mm->mmap_sem);
	mmput(mm);
	if (!ret) {
		u64 ioctls = UFFD_API_RANGE_IOCTLS;
		if (put_user(ioctls, user_member(user_uffdio_register, ioctls)))
			ret = -EFAULT;
	}
	return ret;
}

static int userfaultfd_unregister(struct userfaultfd_ctx *ctx, unsigned long arg)
{
	struct mm_struct *mm = ctx->mm;
	struct uffdio_range uffdio_unregister;
	user_ptr<const void> buf(arg);
	int ret;

	if (copy_from_user(&uffdio_unregister, buf, sizeof(uffdio_unregister)))
		return -EFAULT;
	ret = validate_range(mm, &uffdio_unregister.start, uffdio_unregister.len);
	if (ret)
		return ret;
	unsigned long start = uffdio_unregister.start;
	unsigned long end = start + uffdio_unregister.len;

	if (!mmget_not_zero(mm))
		return -ENOMEM;
	down_write(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, start), *cur;
	ret = -ENOMEM;
	if (!vma || mm->core_state)
		goto out_unlock;
	ret = -EINVAL;
	if (vma->vm_start >= end)
		goto out_unlock;
	for (cur = vma; cur && cur->vm_start < end; cur = cur->vm_next) {
		ret = -EINVAL;
		if (!vma_can_userfault(cur))
			goto out_unlock;
	}

	ret = 0;
	for (cur = vma; cur && cur->vm_start < end;) {
		if (!cur->vm_userfaultfd_ctx.ctx) {
			cur = cur->vm_next;
			continue;
		}
		unsigned long s = max(start, cur->vm_start), e = min(end, cur->vm_end);
		if (cur->vm_flags & VM_UFFD_MISSING) {
			struct userfaultfd_wake_range range = { s, e - s };
			wake_userfault(cur->vm_userfaultfd_ctx.ctx, &range);
		}
		int err;
		struct vm_area_struct *part = isolate_part(mm, cur, s, e, &err);
		if (!part) {
			ret = err;
			break;
		}
		part->vm_flags &= ~(VM_UFFD_MISSING | VM_UFFD_WP);
		part->vm_userfaultfd_ctx.ctx = nullptr;
		cur = part->vm_next;
	}
out_unlock:
	up_write(&mm->mmap_sem);
	mmput(mm);
	return ret;
}

static int userfaultfd_wake(struct userfaultfd_ctx *ctx, unsigned long arg)
{
	struct uffdio_range uffdio_wake;
	user_ptr<const void> buf(arg);
	if (copy_from_user(&uffdio_wake, buf, sizeof(uffdio_wake)))
		return -EFAULT;
	int ret = validate_range(ctx->mm, &uffdio_wake.start, uffdio_wake.len);
	if (ret)
		return ret;
	struct userfaultfd_wake_range range = { (unsigned long)uffdio_wake.start,
						(unsigned long)uffdio_wake.len };
	wake_userfault(ctx, &range);
	return 0;
}

static int userfaultfd_copy(struct userfaultfd_ctx *ctx, unsigned long arg)
{
	struct uffdio_copy uffdio_copy;
	user_ptr<struct uffdio_copy> user_uffdio_copy(arg);
	long ret;

	if (READ_ONCE(ctx->mmap_changing))
		return -EAGAIN;
	if (copy_from_user(&uffdio_copy, user_uffdio_copy, sizeof(uffdio_copy) - sizeof(s64)))
		return -EFAULT;
	ret = validate_range(ctx->mm, &uffdio_copy.dst, uffdio_copy.len);
	if (ret)
		return ret;
	if (uffdio_copy.src + uffdio_copy.len <= uffdio_copy.src)
		return -EINVAL;
	if (uffdio_copy.mode & ~UFFDIO_COPY_MODE_DONTWAKE)
		return -EINVAL;
	if (!mmget_not_zero(ctx->mm))
		return -ESRCH;
	ret = mcopy_atomic(ctx->mm, uffdio_copy.dst, uffdio_copy.src, uffdio_copy.len,
			   &ctx->mmap_changing);
	mmput(ctx->mm);
	if (put_user((s64)ret, user_member(user_uffdio_copy, copy)))
		return -EFAULT;
	if (ret < 0)
		return (int)ret;
	if (!(uffdio_copy.mode & UFFDIO_COPY_MODE_DONTWAKE)) {
		struct userfaultfd_wake_range range = { (unsigned long)uffdio_copy.dst,
							(unsigned long)ret };
		wake_userfault(ctx, &range);
	}
	return (u64)ret != uffdio_copy.len ? -EAGAIN : 0;
}

static int userfaultfd_zeropage(struct userfaultfd_ctx *ctx, unsigned long arg)
{
	struct uffdio_zeropage uffdio_zeropage;
	user_ptr<struct uffdio_zeropage> user_uffdio_zeropage(arg);
	long ret;

	if (READ_ONCE(ctx->mmap_changing))
		return -EAGAIN;
	if (copy_from_user(&uffdio_zeropage, user_uffdio_zeropage,
			   sizeof(uffdio_zeropage) - sizeof(s64)))
		return -EFAULT;
	ret = validate_range(ctx->mm, &uffdio_zeropage.range.start, uffdio_zeropage.range.len);
	if (ret)
		return ret;
	if (uffdio_zeropage.mode & ~UFFDIO_ZEROPAGE_MODE_DONTWAKE)
		return -EINVAL;
	if (!mmget_not_zero(ctx->mm))
		return -ESRCH;
	ret = mfill_zeropage(ctx->mm, uffdio_zeropage.range.start, uffdio_zeropage.range.len,
			     &ctx->mmap_changing);
	mmput(ctx->mm);
	if (put_user((s64)ret, user_member(user_uffdio_zeropage, zeropage)))
		return -EFAULT;
	if (ret < 0)
		return (int)ret;
	if (!(uffdio_zeropage.mode & UFFDIO_ZEROPAGE_MODE_DONTWAKE)) {
		struct userfaultfd_wake_range range = { (unsigned long)uffdio_zeropage.range.start,
							(unsigned long)ret };
		wake_userfault(ctx, &range);
	}
	return (u64)ret != uffdio_zeropage.range.len ? -EAGAIN : 0;
}

static long userfaultfd_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct userfaultfd_ctx *ctx = (struct userfaultfd_ctx *)file->private_data;

	if (cmd != UFFDIO_API && !(READ_ONCE(ctx->features) & UFFD_STATE_RUNNING))
		return -EINVAL;
	switch (cmd) {
	case UFFDIO_API:
		return userfaultfd_api(ctx, arg);
	case UFFDIO_REGISTER:
		return userfaultfd_register(ctx, arg);
	case UFFDIO_UNREGISTER:
		return userfaultfd_unregister(ctx, arg);
	case UFFDIO_WAKE:
		return userfaultfd_wake(ctx, arg);
	case UFFDIO_COPY:
		return userfaultfd_copy(ctx, arg);
	case UFFDIO_ZEROPAGE:
		return userfaultfd_zeropage(ctx, arg);
	}
	return -EINVAL;
}

static const struct file_operations userfaultfd_fops = {
	.llseek = noop_llseek,
	.read = userfaultfd_read,
	.poll = userfaultfd_poll,
	.unlocked_ioctl = userfaultfd_ioctl,
	.compat_ioctl = userfaultfd_ioctl,
	.release = userfaultfd_release,
	.show_fdinfo = userfaultfd_show_fdinfo,
};

int sysctl_unprivileged_userfaultfd = 1;

/* A descriptor owning one reference of ctx, with the context's creation flags. */
static int userfaultfd_new_fd(struct userfaultfd_ctx *ctx)
{
	return anon_inode_getfd("[userfaultfd]", &userfaultfd_fops, ctx,
				O_RDWR | (ctx->flags & UFFD_SHARED_FCNTL_FLAGS));
}

static struct userfaultfd_ctx *userfaultfd_ctx_alloc(unsigned int flags, unsigned int features,
						     struct mm_struct *mm)
{
	if (!userfaultfd_ctx_cachep)
		return nullptr;
	struct userfaultfd_ctx *ctx =
		(struct userfaultfd_ctx *)kmem_cache_alloc(userfaultfd_ctx_cachep, GFP_KERNEL);
	if (!ctx)
		return nullptr;
	init_waitqueue_head(&ctx->fault_pending_wqh);
	init_waitqueue_head(&ctx->fault_wqh);
	init_waitqueue_head(&ctx->event_wqh);
	init_waitqueue_head(&ctx->fd_wqh);
	ctx->refile_seq = 0;
	refcount_set(&ctx->refcount, 1);
	ctx->flags = flags;
	ctx->features = features;
	ctx->released = false;
	ctx->mmap_changing = false;
	ctx->mm = mm;
	mmgrab(mm);
	return ctx;
}

static long sys_userfaultfd(int flags)
{
	if (!sysctl_unprivileged_userfaultfd && !capable(CAP_SYS_PTRACE))
		return -EPERM;
	BUG_ON(!current->mm);
	if (flags & ~UFFD_SHARED_FCNTL_FLAGS)
		return -EINVAL;
	struct userfaultfd_ctx *ctx = userfaultfd_ctx_alloc((unsigned int)flags, 0, current->mm);
	if (!ctx)
		return -ENOMEM;

	int fd = userfaultfd_new_fd(ctx);
	if (fd < 0) {
		mmdrop(ctx->mm);
		kmem_cache_free(userfaultfd_ctx_cachep, ctx);
	}
	return fd;
}
SYSCALL_ENTRY64(__x64_sys_userfaultfd, sys_userfaultfd)
SYSCALL_ENTRY32(__ia32_sys_userfaultfd, sys_userfaultfd)

static int __init userfaultfd_init(void)
{
	userfaultfd_ctx_cachep = kmem_cache_create("userfaultfd_ctx_cache",
						   sizeof(struct userfaultfd_ctx), 0,
						   SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	return 0;
}
fs_initcall(userfaultfd_init);
