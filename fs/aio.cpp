/*
 * Legacy asynchronous I/O: contexts, the event ring mapped into the process, slot accounting,
 * reading events, destroying contexts, and the requests (reads, writes, fsyncs, one-shot
 * polls) with their cancellation.
 *
 * Locks: the address space's ioctx_lock (context table, kill, mremap); ctx_lock (interrupt-safe;
 * active_reqs, taken before a poll request's wait-queue lock); completion_lock (interrupt-safe;
 * tail, completed_events); ring_lock (mutex; the consumer side of the ring and set-up).
 */
#include <quarn/aio.h>
#include <quarn/bug.h>
#include <quarn/cred.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/hrtimer.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/ktime.h>
#include <quarn/mm.h>
#include <quarn/mutex.h>
#include <quarn/percpu-refcount.h>
#include <quarn/rcupdate.h>
#include <quarn/refcount.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/sched/signal.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/syscalls.h>
#include <quarn/sysctl.h>
#include <quarn/time.h>
#include <quarn/timekeeping.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <quarn/uio.h>
#include <asm/syscall.h>
#include <asm/syscall_x32.h>
#include <quarn/wait.h>
#include <quarn/workqueue.h>
#include <quarn/pending_vm.h>
#include <uapi/quarn/aio_abi.h>
#include <uapi/quarn/fcntl.h>
#include <uapi/quarn/mman.h>
#include "aio_internal.h"

#define AIO_EVENTS_PER_PAGE (PAGE_SIZE / sizeof(struct io_event))
#define AIO_EVENTS_OFFSET   (sizeof(struct aio_ring) / sizeof(struct io_event))
#define AIO_RING_PAGES      8

unsigned long aio_nr;
unsigned long aio_max_nr = 0x10000;
static DEFINE_SPINLOCK(aio_nr_lock);

static struct kmem_cache *kiocb_cachep;
static struct kmem_cache *kioctx_cachep;

/* --- slot accounting ----------------------------------------------------------------------- */

static bool get_reqs_available_once(struct kioctx *ctx)
{
	int avail = atomic_read(&ctx->reqs_available);
	while (avail > 0)
		if (atomic_try_cmpxchg(&ctx->reqs_available, &avail, avail - 1))
			return true;
	return false;
}

static void put_reqs_available(struct kioctx *ctx, unsigned int nr)
{
	atomic_add((int)nr, &ctx->reqs_available);
}

/* Caller holds completion_lock: events the process has consumed free their slots. */
static void refill_reqs_available(struct kioctx *ctx, unsigned int head, unsigned int tail)
{
	head %= ctx->nr_events;
	unsigned int events_in_ring = head <= tail ? tail - head : ctx->nr_events - (head - tail);
	if (events_in_ring < ctx->completed_events) {
		unsigned int refill = ctx->completed_events - events_in_ring;
		ctx->completed_events -= refill;
		put_reqs_available(ctx, refill);
	}
}

static struct aio_ring *aio_ring_header(struct kioctx *ctx)
{
	return (struct aio_ring *)page_address(ctx->ring_pages[0]);
}

static void user_refill_reqs_available(struct kioctx *ctx)
{
	spin_lock_irq(&ctx->completion_lock);
	if (ctx->completed_events)
		refill_reqs_available(ctx, READ_ONCE(aio_ring_header(ctx)->head), ctx->tail);
	spin_unlock_irq(&ctx->completion_lock);
}

static bool get_reqs_available(struct kioctx *ctx)
{
	if (get_reqs_available_once(ctx))
		return true;
	user_refill_reqs_available(ctx);
	return get_reqs_available_once(ctx);
}

static void aio_nr_sub(unsigned long nr)
{
	spin_lock(&aio_nr_lock);
	if (WARN_ON(aio_nr < nr))
		aio_nr = 0;
	else
		aio_nr -= nr;
	spin_unlock(&aio_nr_lock);
}

/* --- the ring ------------------------------------------------------------------------------ */

static void aio_free_ring(struct kioctx *ctx)
{
	for (unsigned int i = 0; i < ctx->nr_pages; i++)
		if (ctx->ring_pages[i])
			put_page(ctx->ring_pages[i]);
	if (ctx->ring_pages && ctx->ring_pages != ctx->internal_pages)
		kfree(ctx->ring_pages);
	ctx->ring_pages = nullptr;
	ctx->nr_pages = 0;
	if (ctx->aio_ring_file) {
		WRITE_ONCE(ctx->aio_ring_file->private_data, nullptr);
		fput(ctx->aio_ring_file);
		ctx->aio_ring_file = nullptr;
	}
}

static int aio_ring_mremap(struct vm_area_struct *vma)
{
	struct file *file = vma->vm_file;
	struct mm_struct *mm = vma->vm_mm;
	int res = -EINVAL;

	spin_lock(&mm->ioctx_lock);
	struct kioctx_table *table = (struct kioctx_table *)mm->ioctx_table;
	for (unsigned int i = 0; table && i < table->nr; i++) {
		struct kioctx *ctx = table->table[i];
		if (ctx && ctx->aio_ring_file == file) {
			if (!atomic_read(&ctx->dead)) {
				ctx->user_id = ctx->mmap_base = vma->vm_start;
				res = 0;
			}
			break;
		}
	}
	spin_unlock(&mm->ioctx_lock);
	return res;
}

static const struct vm_operations_struct aio_ring_vm_ops = {
	.mremap = aio_ring_mremap,
};

static int aio_ring_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct kioctx *ctx = (struct kioctx *)READ_ONCE(file->private_data);
	if (!ctx)
		return -EINVAL;
	unsigned long pages = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
	if (vma->vm_pgoff > ctx->nr_pages || pages > ctx->nr_pages - vma->vm_pgoff)
		return -EINVAL;
	vma->vm_flags |= VM_DONTEXPAND;
	vma->vm_ops = &aio_ring_vm_ops;
	for (unsigned long i = 0; i < pages; i++) {
		int ret = vm_insert_page(vma, vma->vm_start + (i << PAGE_SHIFT), ctx->ring_pages[vma->vm_pgoff + i]);
		if (ret)
			return ret;
	}
	return 0;
}

static const struct file_operations aio_ring_fops = {
	.mmap = aio_ring_mmap,
};

static int aio_setup_ring(struct kioctx *ctx, unsigned int nr_events)
{
	struct mm_struct *mm = current->mm;
	unsigned long populate;

	nr_events += 2;
	size_t size = sizeof(struct aio_ring) + (size_t)nr_events * sizeof(struct io_event);
	unsigned int nr_pages = (unsigned int)PFN_UP(size);

	struct file *file = anon_inode_getfile("[aio]", &aio_ring_fops, ctx, O_RDWR);
	if (IS_ERR(file))
		return -ENOMEM;
	ctx->aio_ring_file = file;
	nr_events = (unsigned int)((PAGE_SIZE * nr_pages - sizeof(struct aio_ring)) / sizeof(struct io_event));

	ctx->ring_pages = ctx->internal_pages;
	if (nr_pages > AIO_RING_PAGES) {
		ctx->ring_pages = (struct page **)kcalloc(nr_pages, sizeof(struct page *), GFP_KERNEL);
		if (!ctx->ring_pages) {
			aio_free_ring(ctx);
			return -ENOMEM;
		}
	}
	for (unsigned int i = 0; i < nr_pages; i++) {
		struct page *page = alloc_page(GFP_HIGHUSER | __GFP_ZERO);
		if (!page)
			break;
		ctx->ring_pages[i] = page;
		ctx->nr_pages = i + 1;
	}
	if (ctx->nr_pages != nr_pages) {
		aio_free_ring(ctx);
		return -ENOMEM;
	}

	ctx->mmap_size = (unsigned long)nr_pages * PAGE_SIZE;
	if (down_write_killable(&mm->mmap_sem)) {
		ctx->mmap_size = 0;
		aio_free_ring(ctx);
		return -EINTR;
	}
	ctx->mmap_base = do_mmap_pgoff(ctx->aio_ring_file, 0, ctx->mmap_size, PROT_READ | PROT_WRITE, MAP_SHARED, 0,
				       &populate, nullptr);
	up_write(&mm->mmap_sem);
	if (IS_ERR_VALUE(ctx->mmap_base)) {
		ctx->mmap_size = 0;
		aio_free_ring(ctx);
		return -ENOMEM;
	}

	ctx->user_id = ctx->mmap_base;
	ctx->nr_events = nr_events;
	struct aio_ring *ring = aio_ring_header(ctx);
	ring->nr = nr_events;
	ring->id = ~0U;
	ring->head = ring->tail = 0;
	ring->magic = AIO_RING_MAGIC;
	ring->compat_features = AIO_RING_COMPAT_FEATURES;
	ring->incompat_features = AIO_RING_INCOMPAT_FEATURES;
	ring->header_length = sizeof(struct aio_ring);
	return 0;
}

/* --- contexts ------------------------------------------------------------------------------ */

static void free_ioctx(struct work_struct *work)
{
	struct kioctx *ctx = container_of(to_rcu_work(work), struct kioctx, free_rwork);
	aio_free_ring(ctx);
	percpu_ref_exit(&ctx->reqs);
	percpu_ref_exit(&ctx->users);
	kmem_cache_free(kioctx_cachep, ctx);
}

static void free_ioctx_reqs(struct percpu_ref *ref)
{
	struct kioctx *ctx = container_of(ref, struct kioctx, reqs);
	if (ctx->rq_wait && atomic_dec_and_test(&ctx->rq_wait->count))
		complete(&ctx->rq_wait->comp);
	INIT_RCU_WORK(&ctx->free_rwork, free_ioctx);
	queue_rcu_work(system_wq, &ctx->free_rwork);
}

/* The last user is gone: cancel what can be cancelled and let the requests drain. */
static void free_ioctx_users(struct percpu_ref *ref)
{
	struct kioctx *ctx = container_of(ref, struct kioctx, users);
	unsigned long flags;

	spin_lock_irqsave(&ctx->ctx_lock, flags);
	while (!list_empty(&ctx->active_reqs)) {
		struct aio_kiocb *req = list_first_entry(&ctx->active_reqs, struct aio_kiocb, ki_list);
		req->ki_cancel(&req->rw);
		list_del_init(&req->ki_list);
	}
	spin_unlock_irqrestore(&ctx->ctx_lock, flags);
	percpu_ref_kill(&ctx->reqs);
	percpu_ref_put(&ctx->reqs);
}

static int ioctx_add_table(struct kioctx *ctx, struct mm_struct *mm)
{
	for (;;) {
		spin_lock(&mm->ioctx_lock);
		struct kioctx_table *table = (struct kioctx_table *)mm->ioctx_table;
		if (table) {
			for (unsigned int i = 0; i < table->nr; i++) {
				if (!table->table[i]) {
					ctx->id = i;
					rcu_assign_pointer(table->table[i], ctx);
					spin_unlock(&mm->ioctx_lock);
					aio_ring_header(ctx)->id = ctx->id;
					return 0;
				}
			}
		}
		unsigned int new_nr = (table ? table->nr : 1) * 4;
		spin_unlock(&mm->ioctx_lock);

		struct kioctx_table *fresh = (struct kioctx_table *)kzalloc(
			sizeof(*fresh) + new_nr * sizeof(struct kioctx *), GFP_KERNEL);
		if (!fresh)
			return -ENOMEM;
		fresh->nr = new_nr;

		spin_lock(&mm->ioctx_lock);
		struct kioctx_table *old = (struct kioctx_table *)mm->ioctx_table;
		if (!old) {
			rcu_assign_pointer(mm->ioctx_table, (void *)fresh);
		} else if (fresh->nr > old->nr) {
			memcpy(fresh->table, old->table, old->nr * sizeof(struct kioctx *));
			rcu_assign_pointer(mm->ioctx_table, (void *)fresh);
			kfree_rcu(old, rcu);
		} else {
			kfree(fresh);
		}
		spin_unlock(&mm->ioctx_lock);
	}
}

static struct kioctx *ioctx_alloc(unsigned int nr_events)
{
	struct mm_struct *mm = current->mm;
	unsigned int max_reqs = nr_events;
	int err = -ENOMEM;

	unsigned long nr = max((unsigned long)nr_events, 4UL * num_possible_cpus()) * 2;
	if (nr > 0x10000000UL / sizeof(struct io_event))
		return (struct kioctx *)ERR_PTR(-EINVAL);
	if (!nr || max_reqs > aio_max_nr)
		return (struct kioctx *)ERR_PTR(-EAGAIN);

	struct kioctx *ctx = (struct kioctx *)kmem_cache_zalloc(kioctx_cachep, GFP_KERNEL);
	if (!ctx)
		return (struct kioctx *)ERR_PTR(-ENOMEM);
	ctx->max_reqs = max_reqs;
	spin_lock_init(&ctx->ctx_lock);
	spin_lock_init(&ctx->completion_lock);
	mutex_init(&ctx->ring_lock);
	/* Held until set-up ends. */
	mutex_lock(&ctx->ring_lock);
	init_waitqueue_head(&ctx->wait);
	INIT_LIST_HEAD(&ctx->active_reqs);

	if (percpu_ref_init(&ctx->users, free_ioctx_users, 0, GFP_KERNEL))
		goto err;
	if (percpu_ref_init(&ctx->reqs, free_ioctx_reqs, 0, GFP_KERNEL))
		goto err_users;

	err = aio_setup_ring(ctx, (unsigned int)nr);
	if (err < 0)
		goto err_reqs;

	atomic_set(&ctx->reqs_available, (int)ctx->nr_events - 1);

	spin_lock(&aio_nr_lock);
	if (aio_nr + ctx->max_reqs > aio_max_nr || aio_nr + ctx->max_reqs < aio_nr) {
		spin_unlock(&aio_nr_lock);
		err = -EAGAIN;
		goto err_ring;
	}
	aio_nr += ctx->max_reqs;
	spin_unlock(&aio_nr_lock);

	percpu_ref_get(&ctx->users);
	percpu_ref_get(&ctx->reqs);

	err = ioctx_add_table(ctx, mm);
	if (err)
		goto err_nr;
	mutex_unlock(&ctx->ring_lock);
	return ctx;

err_nr:
	aio_nr_sub(ctx->max_reqs);
	percpu_ref_put(&ctx->users);
	percpu_ref_put(&ctx->reqs);
err_ring:
	atomic_set(&ctx->dead, 1);
	if (ctx->mmap_size)
		vm_munmap(ctx->mmap_base, ctx->mmap_size);
	aio_free_ring(ctx);
err_reqs:
	percpu_ref_exit(&ctx->reqs);
err_users:
	percpu_ref_exit(&ctx->users);
err:
	mutex_unlock(&ctx->ring_lock);
	kmem_cache_free(kioctx_cachep, ctx);
	return (struct kioctx *)ERR_PTR(err);
}

static int kill_ioctx(struct mm_struct *mm, struct kioctx *ctx, struct ctx_rq_wait *wait)
{
	spin_lock(&mm->ioctx_lock);
	if (atomic_xchg(&ctx->dead, 1)) {
		spin_unlock(&mm->ioctx_lock);
		return -EINVAL;
	}
	struct kioctx_table *table = (struct kioctx_table *)mm->ioctx_table;
	if (table && ctx->id < table->nr && table->table[ctx->id] == ctx)
		RCU_INIT_POINTER(table->table[ctx->id], nullptr);
	spin_unlock(&mm->ioctx_lock);

	/* Waiters see the dead context and leave. */
	wake_up_all(&ctx->wait);
	aio_nr_sub(ctx->max_reqs);
	if (ctx->mmap_size)
		vm_munmap(ctx->mmap_base, ctx->mmap_size);
	ctx->rq_wait = wait;
	percpu_ref_kill(&ctx->users);
	return 0;
}

void exit_aio(struct mm_struct *mm)
{
	struct kioctx_table *table = (struct kioctx_table *)mm->ioctx_table;
	if (!table)
		return;

	struct ctx_rq_wait wait;
	atomic_set(&wait.count, (int)table->nr);
	init_completion(&wait.comp);
	int skipped = 0;
	for (unsigned int i = 0; i < table->nr; i++) {
		struct kioctx *ctx = table->table[i];
		if (!ctx) {
			skipped++;
			continue;
		}
		/* The mappings go with the address space itself. */
		ctx->mmap_size = 0;
		if (kill_ioctx(mm, ctx, &wait))
			skipped++;
	}
	if (atomic_sub_return(skipped, &wait.count) != 0)
		wait_for_completion(&wait.comp);
	RCU_INIT_POINTER(mm->ioctx_table, nullptr);
	kfree(table);
}

/* The context named by a user id, with a users reference; null when there is none. */
static struct kioctx *lookup_ioctx(unsigned long ctx_id)
{
	struct mm_struct *mm = current->mm;
	struct kioctx *ret = nullptr;
	u32 id;

	if (get_user(id, user_ptr<u32>(ctx_id + __builtin_offsetof(struct aio_ring, id))))
		return nullptr;
	rcu_read_lock();
	struct kioctx_table *table = (struct kioctx_table *)rcu_dereference(mm->ioctx_table);
	if (table && id < table->nr) {
		unsigned long mask;
		asm("cmp %2, %1\n\tsbb %0, %0" : "=r"(mask) : "r"((unsigned long)id), "r"((unsigned long)table->nr) : "cc");
		struct kioctx *ctx = rcu_dereference(table->table[id & mask]);
		if (ctx && ctx->user_id == ctx_id && percpu_ref_tryget_live(&ctx->users))
			ret = ctx;
	}
	rcu_read_unlock();
	return ret;
}

/* --- posting and reading events ------------------------------------------------------------ */

static void aio_complete(struct aio_kiocb *iocb)
{
	struct kioctx *ctx = iocb->ki_ctx;
	unsigned long flags;

	spin_lock_irqsave(&ctx->completion_lock, flags);
	unsigned int tail = ctx->tail;
	unsigned long pos = tail + AIO_EVENTS_OFFSET;
	if (++tail >= ctx->nr_events)
		tail = 0;
	struct io_event *ev = (struct io_event *)page_address(ctx->ring_pages[pos / AIO_EVENTS_PER_PAGE]);
	ev[pos % AIO_EVENTS_PER_PAGE] = iocb->ki_res;
	smp_wmb();
	ctx->tail = tail;
	struct aio_ring *ring = aio_ring_header(ctx);
	unsigned int head = READ_ONCE(ring->head);
	WRITE_ONCE(ring->tail, tail);
	ctx->completed_events++;
	if (ctx->completed_events > 1)
		refill_reqs_available(ctx, head, tail);
	spin_unlock_irqrestore(&ctx->completion_lock, flags);

	if (iocb->ki_eventfd)
		aio_eventfd_signal(iocb->ki_eventfd);
	smp_mb();
	if (waitqueue_active(&ctx->wait))
		wake_up(&ctx->wait);
}

static void iocb_destroy(struct aio_kiocb *iocb)
{
	if (iocb->ki_eventfd)
		aio_eventfd_put(iocb->ki_eventfd);
	if (iocb->ki_filp)
		fput(iocb->ki_filp);
	percpu_ref_put(&iocb->ki_ctx->reqs);
	kmem_cache_free(kiocb_cachep, iocb);
}

void iocb_put(struct aio_kiocb *iocb)
{
	if (refcount_dec_and_test(&iocb->ki_refcnt)) {
		aio_complete(iocb);
		iocb_destroy(iocb);
	}
}

/* Copies events out of the ring; the count copied or -EFAULT (the head is then not moved). */
static long aio_read_events_ring(struct kioctx *ctx, user_ptr<struct io_event> event, long nr)
{
	long ret = 0;

	mutex_lock(&ctx->ring_lock);
	struct aio_ring *ring = aio_ring_header(ctx);
	unsigned int head = READ_ONCE(ring->head);
	unsigned int tail = READ_ONCE(ring->tail);
	smp_rmb();
	if (head == tail)
		goto out;
	head %= ctx->nr_events;
	tail %= ctx->nr_events;
	while (ret < nr) {
		if (head == tail)
			break;
		long avail = (long)((head <= tail ? tail : ctx->nr_events) - head);
		unsigned long pos = head + AIO_EVENTS_OFFSET;
		struct page *page = ctx->ring_pages[pos / AIO_EVENTS_PER_PAGE];
		pos %= AIO_EVENTS_PER_PAGE;
		avail = min(avail, nr - ret);
		avail = min(avail, (long)(AIO_EVENTS_PER_PAGE - pos));
		struct io_event *ev = (struct io_event *)page_address(page) + pos;
		if (copy_to_user(user_ptr<struct io_event>(event.addr() + ret * sizeof(struct io_event)), ev,
				 avail * sizeof(struct io_event))) {
			ret = -EFAULT;
			goto out;
		}
		ret += avail;
		head = (unsigned int)((head + avail) % ctx->nr_events);
	}
	WRITE_ONCE(ring->head, head);
out:
	mutex_unlock(&ctx->ring_lock);
	return ret;
}

static bool aio_read_events(struct kioctx *ctx, long min_nr, long nr, user_ptr<struct io_event> event, long *i)
{
	long ret = aio_read_events_ring(ctx, user_ptr<struct io_event>(event.addr() + *i * sizeof(struct io_event)),
					nr - *i);
	if (ret > 0)
		*i += ret;
	if (unlikely(atomic_read(&ctx->dead)))
		ret = -EINVAL;
	if (!*i)
		*i = ret;
	return ret < 0 || *i >= min_nr;
}

static long read_events(struct kioctx *ctx, long min_nr, long nr, user_ptr<struct io_event> event, s64 until)
{
	long ret = 0;

	if (until <= 0) {
		aio_read_events(ctx, min_nr, nr, event, &ret);
		return ret;
	}
	ktime_t expires = 0;
	if (until != KTIME_MAX) {
		ktime_t now = ktime_get();
		expires = until > KTIME_MAX - now ? KTIME_MAX : now + until;
	}
	DEFINE_WAIT(wait);
	for (;;) {
		if (aio_read_events(ctx, min_nr, nr, event, &ret))
			break;
		prepare_to_wait(&ctx->wait, &wait, TASK_INTERRUPTIBLE);
		if (aio_read_events(ctx, min_nr, nr, event, &ret))
			break;
		if (signal_pending(current))
			break;
		if (until == KTIME_MAX) {
			schedule();
		} else if (!schedule_hrtimeout_range(&expires, current->timer_slack_ns, HRTIMER_MODE_ABS)) {
			finish_wait(&ctx->wait, &wait);
			aio_read_events(ctx, min_nr, nr, event, &ret);
			return ret;
		}
	}
	finish_wait(&ctx->wait, &wait);
	return ret;
}

/* --- the context calls --------------------------------------------------------------------- */

static long do_io_setup(unsigned int nr_events, user_ptr<unsigned long> ctxp)
{
	unsigned long ctx;
	if (get_user(ctx, ctxp))
		return -EFAULT;
	if (ctx || !nr_events)
		return -EINVAL;
	struct kioctx *ioctx = ioctx_alloc(nr_events);
	if (IS_ERR(ioctx))
		return PTR_ERR(ioctx);
	long ret = put_user(ioctx->user_id, ctxp);
	if (ret) {
		(void)kill_ioctx(current->mm, ioctx, nullptr);
		ret = -EFAULT;
	}
	percpu_ref_put(&ioctx->users);
	return ret;
}
SYSCALL_ENTRY64(__x64_sys_io_setup, do_io_setup)

/* 32-bit and x32 callers: the context id slot is 4 bytes. */
static long compat_sys_io_setup(unsigned int nr_events, u32 ctx32p)
{
	user_ptr<u32> uctx((unsigned long)ctx32p);
	u32 ctx;
	if (get_user(ctx, uctx))
		return -EFAULT;
	if (ctx || !nr_events)
		return -EINVAL;
	struct kioctx *ioctx = ioctx_alloc(nr_events);
	if (IS_ERR(ioctx))
		return PTR_ERR(ioctx);
	long ret = put_user((u32)ioctx->user_id, uctx);
	if (ret) {
		(void)kill_ioctx(current->mm, ioctx, nullptr);
		ret = -EFAULT;
	}
	percpu_ref_put(&ioctx->users);
	return ret;
}
SYSCALL_ENTRY32(__ia32_compat_sys_io_setup, compat_sys_io_setup)
SYSCALL_ENTRY_X32(__x32_compat_sys_io_setup, compat_sys_io_setup)

static long do_io_destroy(unsigned long ctx_id)
{
	struct kioctx *ioctx = lookup_ioctx(ctx_id);
	if (!ioctx)
		return -EINVAL;
	struct ctx_rq_wait wait;
	init_completion(&wait.comp);
	atomic_set(&wait.count, 1);
	int ret = kill_ioctx(current->mm, ioctx, &wait);
	percpu_ref_put(&ioctx->users);
	if (!ret)
		wait_for_completion(&wait.comp);
	return ret;
}
SYSCALL_ENTRY64(__x64_sys_io_destroy, do_io_destroy)
SYSCALL_ENTRY32(__ia32_sys_io_destroy, do_io_destroy)

static long do_io_getevents(unsigned long ctx_id, long min_nr, long nr, user_ptr<struct io_event> events,
			    struct timespec64 *ts)
{
	s64 until = KTIME_MAX;
	if (ts)
		until = ts->tv_sec >= KTIME_SEC_MAX ? KTIME_MAX : timespec64_to_ns(ts);
	struct kioctx *ioctx = lookup_ioctx(ctx_id);
	if (!ioctx)
		return -EINVAL;
	long ret = -EINVAL;
	if (min_nr <= nr && min_nr >= 0)
		ret = read_events(ioctx, min_nr, nr, events, until);
	percpu_ref_put(&ioctx->users);
	return ret;
}

static long sys_io_getevents(unsigned long ctx_id, long min_nr, long nr, user_ptr<struct io_event> events,
			     user_ptr<const struct __kernel_timespec> timeout)
{
	struct timespec64 ts;
	if (timeout && get_timespec64(&ts, timeout))
		return -EFAULT;
	long ret = do_io_getevents(ctx_id, min_nr, nr, events, timeout ? &ts : nullptr);
	if (!ret && signal_pending(current))
		ret = -EINTR;
	return ret;
}
SYSCALL_ENTRY64(__x64_sys_io_getevents, sys_io_getevents)

static long sys_io_getevents_time32(u32 ctx_id, s32 min_nr, s32 nr, u32 events, u32 timeout)
{
	struct timespec64 ts;
	if (timeout && get_old_timespec32(&ts, user_ptr<const void>((unsigned long)timeout)))
		return -EFAULT;
	long ret = do_io_getevents(ctx_id, min_nr, nr, user_ptr<struct io_event>((unsigned long)events),
				   timeout ? &ts : nullptr);
	if (!ret && signal_pending(current))
		ret = -EINTR;
	return ret;
}
SYSCALL_ENTRY32(__ia32_sys_io_getevents_time32, sys_io_getevents_time32)

static long sys_io_pgetevents(unsigned long ctx_id, long min_nr, long nr, user_ptr<struct io_event> events,
			      user_ptr<const struct __kernel_timespec> timeout, user_ptr<const struct __aio_sigset> usig)
{
	struct __aio_sigset ksig = {};
	struct timespec64 ts;

	if (timeout && get_timespec64(&ts, timeout))
		return -EFAULT;
	if (usig && copy_from_user(&ksig, usig, sizeof(ksig)))
		return -EFAULT;
	int err = set_user_sigmask(user_ptr<const sigset_t>(ksig.sigmask), ksig.sigsetsize);
	if (err)
		return err;
	long ret = do_io_getevents(ctx_id, min_nr, nr, events, timeout ? &ts : nullptr);
	bool interrupted = signal_pending(current);
	/* With a signal pending the saved mask stays for the delivery to restore. */
	if (!interrupted)
		restore_saved_sigmask();
	if (interrupted && !ret)
		ret = -ERESTARTNOHAND;
	return ret;
}
SYSCALL_ENTRY64(__x64_sys_io_pgetevents, sys_io_pgetevents)
SYSCALL_ENTRY32(__ia32_sys_io_pgetevents, sys_io_pgetevents)

/* The 32-bit signal-set argument: a 4-byte pointer to a compatible set and its size. */
struct compat_aio_sigset {
	u32 sigmask;
	u32 sigsetsize;
};

static long compat_sys_io_pgetevents(u32 ctx_id, s32 min_nr, s32 nr, u32 events, u32 timeout,
				     u32 usig)
{
	struct compat_aio_sigset ksig = {};
	struct timespec64 ts;

	if (timeout && get_old_timespec32(&ts, user_ptr<const void>((unsigned long)timeout)))
		return -EFAULT;
	if (usig && copy_from_user(&ksig, user_ptr<const struct compat_aio_sigset>((unsigned long)usig),
				   sizeof(ksig)))
		return -EFAULT;
	/* Two 32-bit words, low first: the same bytes as the native set. */
	int err = set_user_sigmask(user_ptr<const sigset_t>((unsigned long)ksig.sigmask),
				   ksig.sigsetsize);
	if (err)
		return err;
	long ret = do_io_getevents(ctx_id, min_nr, nr, user_ptr<struct io_event>((unsigned long)events),
				   timeout ? &ts : nullptr);
	bool interrupted = signal_pending(current);
	if (!interrupted)
		restore_saved_sigmask();
	if (interrupted && !ret)
		ret = -ERESTARTNOHAND;
	return ret;
}
SYSCALL_ENTRY32(__ia32_compat_sys_io_pgetevents, compat_sys_io_pgetevents)

/* --- requests ------------------------------------------------------------------------------ */

static struct aio_kiocb *aio_get_req(struct kioctx *ctx)
{
	struct aio_kiocb *req = (struct aio_kiocb *)kmem_cache_alloc(kiocb_cachep, GFP_KERNEL);
	if (!req)
		return nullptr;
	if (!get_reqs_available(ctx)) {
		kmem_cache_free(kiocb_cachep, req);
		return nullptr;
	}
	memset(req, 0, sizeof(*req));
	percpu_ref_get(&ctx->reqs);
	req->ki_ctx = ctx;
	INIT_LIST_HEAD(&req->ki_list);
	refcount_set(&req->ki_refcnt, 2);
	req->ki_eventfd = nullptr;
	return req;
}

static void aio_complete_rw(struct kiocb *kiocb, long res, long res2)
{
	struct aio_kiocb *iocb = container_of(kiocb, struct aio_kiocb, rw);

	if (!list_empty(&iocb->ki_list)) {
		struct kioctx *ctx = iocb->ki_ctx;
		unsigned long flags;
		spin_lock_irqsave(&ctx->ctx_lock, flags);
		list_del(&iocb->ki_list);
		spin_unlock_irqrestore(&ctx->ctx_lock, flags);
	}
	iocb->ki_res.res = res;
	iocb->ki_res.res2 = res2;
	iocb_put(iocb);
}

void kiocb_set_cancel_fn(struct kiocb *iocb, kiocb_cancel_fn *cancel)
{
	struct aio_kiocb *req = container_of(iocb, struct aio_kiocb, rw);
	struct kioctx *ctx = req->ki_ctx;
	unsigned long flags;

	if (WARN_ON_ONCE(!list_empty(&req->ki_list)))
		return;
	spin_lock_irqsave(&ctx->ctx_lock, flags);
	list_add_tail(&req->ki_list, &ctx->active_reqs);
	req->ki_cancel = cancel;
	spin_unlock_irqrestore(&ctx->ctx_lock, flags);
}

static int aio_prep_rw(struct kiocb *req, const struct iocb *iocb)
{
	struct file *file = req->ki_filp;
	init_sync_kiocb(req, file);
	req->ki_complete = aio_complete_rw;
	req->ki_pos = iocb->aio_offset;
	if (iocb->aio_flags & IOCB_FLAG_IOPRIO)
		req->ki_ioprio = (u16)iocb->aio_reqprio;

	u32 rw_flags = (u32)iocb->aio_rw_flags;
	if (rw_flags & ~(u32)(RW_CALL_HIPRI | RW_CALL_DSYNC | RW_CALL_SYNC | RW_CALL_NOWAIT | RW_CALL_APPEND))
		return -EOPNOTSUPP;
	if (rw_flags & RW_CALL_NOWAIT) {
		if (!S_ISREG(file_inode(file)->i_mode))
			return -EOPNOTSUPP;
		req->ki_flags |= KI_NOWAIT;
	}
	if (rw_flags & RW_CALL_APPEND)
		req->ki_flags |= KI_APPEND;
	if (rw_flags & RW_CALL_DSYNC)
		req->ki_flags |= KI_DSYNC;
	if (rw_flags & RW_CALL_SYNC)
		req->ki_flags |= KI_DSYNC | KI_SYNC;
	/* Nobody polls for these requests: the high-priority flag is dropped. */
	return 0;
}

static void aio_rw_done(struct kiocb *req, ssize_t ret)
{
	switch (ret) {
	case -EIOCBQUEUED:
		break;
	case -ERESTARTSYS:
	case -ERESTARTNOINTR:
	case -ERESTARTNOHAND:
	case -ERESTART_RESTARTBLOCK:
		ret = -EINTR;
		[[fallthrough]];
	default:
		req->ki_complete(req, ret, 0);
	}
}

static ssize_t aio_setup_rw(int rw, const struct iocb *iocb, struct iovec **iovec, bool vectored,
			    struct iov_iter *iter)
{
	user_ptr<void> buf = user_ptr<void>(iocb->aio_buf);
	size_t len = iocb->aio_nbytes;
	if (!vectored) {
		ssize_t ret = import_single_range(rw, buf, len, *iovec, iter);
		*iovec = nullptr;
		return ret;
	}
	/* A 32-bit or x32 submitter's vectors are 8-byte records. */
	if (in_compat_syscall())
		return compat_import_iovec(rw, user_ptr<const struct compat_iovec>(buf.addr()),
					   (unsigned int)min(len, (size_t)UINT_MAX), UIO_FASTIOV, iovec,
					   iter);
	return import_iovec(rw, user_ptr<const struct iovec>(buf.addr()), (unsigned int)min(len, (size_t)UINT_MAX),
			    UIO_FASTIOV, iovec, iter);
}

static int aio_rw(struct kiocb *req, const struct iocb *iocb, int rw, bool vectored)
{
	struct iovec inline_vecs[UIO_FASTIOV], *iovec = inline_vecs;
	struct iov_iter iter;

	int ret = aio_prep_rw(req, iocb);
	if (ret)
		return ret;
	struct file *file = req->ki_filp;
	if (!(file->f_mode & (rw == READ ? FM_READ : FM_WRITE)))
		return -EBADF;
	if (rw == READ ? !file->f_op->read_iter : !file->f_op->write_iter)
		return -EINVAL;
	ssize_t n = aio_setup_rw(rw, iocb, &iovec, vectored, &iter);
	if (n < 0)
		return (int)n;
	ret = rw_verify_area(rw, file, &req->ki_pos, iov_iter_count(&iter));
	if (!ret) {
		if (rw == READ)
			aio_rw_done(req, file->f_op->read_iter(req, &iter));
		else
			aio_rw_done(req, file->f_op->write_iter(req, &iter));
	}
	kfree(iovec);
	return ret;
}

static void aio_fsync_work(struct work_struct *work)
{
	struct aio_kiocb *iocb = container_of(work, struct aio_kiocb, fsync.work);
	const struct cred *old = override_creds(iocb->fsync.creds);
	iocb->ki_res.res = vfs_fsync_range(iocb->fsync.file, 0, LLONG_MAX, iocb->fsync.datasync);
	revert_creds(old);
	put_cred(iocb->fsync.creds);
	iocb_put(iocb);
}

static int aio_fsync(struct fsync_iocb *req, const struct iocb *iocb, bool datasync)
{
	if (iocb->aio_buf || iocb->aio_offset || iocb->aio_nbytes || iocb->aio_rw_flags)
		return -EINVAL;
	if (!req->file->f_op->fsync)
		return -EINVAL;
	req->creds = prepare_creds();
	if (!req->creds)
		return -ENOMEM;
	req->datasync = datasync;
	INIT_WORK(&req->work, aio_fsync_work);
	schedule_work(&req->work);
	return 0;
}

static int __io_submit_one(struct kioctx *ctx, const struct iocb *iocb, user_ptr<struct iocb> user_iocb,
			   struct aio_kiocb *req)
{
	req->ki_filp = fget(iocb->aio_fildes);
	if (!req->ki_filp)
		return -EBADF;
	if (iocb->aio_flags & IOCB_FLAG_RESFD) {
		struct eventfd_ctx *ev = aio_eventfd_get((int)iocb->aio_resfd);
		if (IS_ERR(ev))
			return (int)PTR_ERR(ev);
		req->ki_eventfd = ev;
	}
	if (put_user(0u, user_ptr<u32>(user_iocb.addr() + __builtin_offsetof(struct iocb, aio_key))))
		return -EFAULT;
	req->ki_res.obj = user_iocb.addr();
	req->ki_res.data = iocb->aio_data;
	req->ki_res.res = 0;
	req->ki_res.res2 = 0;

	switch (iocb->aio_lio_opcode) {
	case IOCB_CMD_PREAD:
		return aio_rw(&req->rw, iocb, READ, false);
	case IOCB_CMD_PWRITE:
		return aio_rw(&req->rw, iocb, WRITE, false);
	case IOCB_CMD_PREADV:
		return aio_rw(&req->rw, iocb, READ, true);
	case IOCB_CMD_PWRITEV:
		return aio_rw(&req->rw, iocb, WRITE, true);
	case IOCB_CMD_FSYNC:
		return aio_fsync(&req->fsync, iocb, false);
	case IOCB_CMD_FDSYNC:
		return aio_fsync(&req->fsync, iocb, true);
	case IOCB_CMD_POLL:
		return aio_poll(req, iocb);
	default:
		return -EINVAL;
	}
}

static int io_submit_one(struct kioctx *ctx, user_ptr<struct iocb> user_iocb)
{
	struct iocb iocb;

	if (copy_from_user(&iocb, user_iocb, sizeof(iocb)))
		return -EFAULT;
	if (iocb.aio_reserved2)
		return -EINVAL;
	if ((s64)iocb.aio_nbytes < 0)
		return -EINVAL;
	struct aio_kiocb *req = aio_get_req(ctx);
	if (!req)
		return -EAGAIN;
	int err = __io_submit_one(ctx, &iocb, user_iocb, req);
	/* The submitting reference: posts the event now if the request already completed. */
	iocb_put(req);
	if (err) {
		iocb_destroy(req);
		put_reqs_available(ctx, 1);
	}
	return err;
}

static long sys_io_submit(unsigned long ctx_id, long nr, user_ptr<user_ptr<struct iocb>> iocbpp)
{
	if (nr < 0)
		return -EINVAL;
	struct kioctx *ctx = lookup_ioctx(ctx_id);
	if (!ctx)
		return -EINVAL;
	if (nr > ctx->nr_events)
		nr = ctx->nr_events;
	long i;
	int ret = 0;
	for (i = 0; i < nr; i++) {
		unsigned long ptr;
		if (get_user(ptr, user_ptr<unsigned long>(iocbpp.addr() + i * sizeof(unsigned long)))) {
			ret = -EFAULT;
			break;
		}
		ret = io_submit_one(ctx, user_ptr<struct iocb>(ptr));
		if (ret)
			break;
	}
	percpu_ref_put(&ctx->users);
	return i ? i : ret;
}
SYSCALL_ENTRY64(__x64_sys_io_submit, sys_io_submit)

/* 32-bit and x32 callers: an array of 4-byte control-block pointers. */
static long compat_sys_io_submit(u32 ctx_id, s32 nr, u32 iocbpp)
{
	if (nr < 0)
		return -EINVAL;
	struct kioctx *ctx = lookup_ioctx(ctx_id);
	if (!ctx)
		return -EINVAL;
	if ((unsigned int)nr > ctx->nr_events)
		nr = ctx->nr_events;
	long i;
	int ret = 0;
	for (i = 0; i < nr; i++) {
		u32 ptr;
		if (get_user(ptr, user_ptr<u32>((unsigned long)iocbpp + i * sizeof(u32)))) {
			ret = -EFAULT;
			break;
		}
		ret = io_submit_one(ctx, user_ptr<struct iocb>((unsigned long)ptr));
		if (ret)
			break;
	}
	percpu_ref_put(&ctx->users);
	return i ? i : ret;
}
SYSCALL_ENTRY32(__ia32_compat_sys_io_submit, compat_sys_io_submit)
SYSCALL_ENTRY_X32(__x32_compat_sys_io_submit, compat_sys_io_submit)

static long sys_io_cancel(unsigned long ctx_id, user_ptr<struct iocb> iocb, user_ptr<struct io_event>)
{
	u32 key;
	if (get_user(key, user_ptr<u32>(iocb.addr() + __builtin_offsetof(struct iocb, aio_key))))
		return -EFAULT;
	if (key)
		return -EINVAL;
	struct kioctx *ctx = lookup_ioctx(ctx_id);
	if (!ctx)
		return -EINVAL;
	long ret = -EINVAL;
	spin_lock_irq(&ctx->ctx_lock);
	struct aio_kiocb *kiocb;
	list_for_each_entry(kiocb, &ctx->active_reqs, ki_list) {
		if (kiocb->ki_res.obj == iocb.addr()) {
			ret = kiocb->ki_cancel(&kiocb->rw);
			list_del_init(&kiocb->ki_list);
			break;
		}
	}
	spin_unlock_irq(&ctx->ctx_lock);
	/* The event always comes through the ring. */
	if (!ret)
		ret = -EINPROGRESS;
	percpu_ref_put(&ctx->users);
	return ret;
}
SYSCALL_ENTRY64(__x64_sys_io_cancel, sys_io_cancel)
SYSCALL_ENTRY32(__ia32_sys_io_cancel, sys_io_cancel)

static struct ctl_table aio_sysctls[] = {
	{ .procname = "aio-nr", .data = &aio_nr, .maxlen = sizeof(aio_nr), .mode = 0444,
	  .proc_handler = proc_doulongvec_minmax },
	{ .procname = "aio-max-nr", .data = &aio_max_nr, .maxlen = sizeof(aio_max_nr), .mode = 0644,
	  .proc_handler = proc_doulongvec_minmax },
	{},
};

static int __init aio_setup(void)
{
	register_sysctl_init("fs", aio_sysctls);
	kiocb_cachep = kmem_cache_create("aio_kiocb", sizeof(struct aio_kiocb), __alignof__(struct aio_kiocb),
					 SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	kioctx_cachep = kmem_cache_create("kioctx", sizeof(struct kioctx), __alignof__(struct kioctx),
					  SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	return 0;
}
device_initcall(aio_setup);
