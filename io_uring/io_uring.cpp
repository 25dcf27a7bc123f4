/*
 * io_uring instances: set-up, the shared ring region and its mapping, the ring file, the
 * submission loop with links and drain, the completion ring, waiting for completions and
 * teardown.
 *
 * Every submission entry is copied once into the request's own storage before any field of it
 * is looked at: user space may rewrite the shared entry array at any moment, so no check is
 * ever made on shared memory and then acted on from shared memory again.
 */
#include <quarn/io_uring_types.h>
#include <quarn/capability.h>
#include <quarn/cred.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/gfp.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/kthread.h>
#include <quarn/log2.h>
#include <quarn/mm.h>
#include <quarn/resource.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/user.h>
#include <quarn/slab.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/poll.h>
#include <asm/syscall.h>
#include <uapi/quarn/poll.h>
#include <uapi/quarn/fcntl.h>

static struct kmem_cache *req_cachep;


/* --- sizes and accounting ------------------------------------------------------------------ */

static size_t rings_array_offset(unsigned int cq_entries)
{
	return ALIGN(sizeof(struct io_rings) + (size_t)cq_entries * sizeof(struct io_uring_cqe), 64);
}

static size_t rings_size(unsigned int sq_entries, unsigned int cq_entries)
{
	return rings_array_offset(cq_entries) + (size_t)sq_entries * sizeof(u32);
}

static unsigned long count_pages_pow2(size_t bytes)
{
	return roundup_pow_of_two(DIV_ROUND_UP(bytes, PAGE_SIZE));
}

static unsigned long ring_pages(unsigned int sq_entries, unsigned int cq_entries)
{
	return count_pages_pow2(rings_size(sq_entries, cq_entries)) +
	       count_pages_pow2((size_t)sq_entries * sizeof(struct io_uring_sqe));
}

int io_account_mem(struct user_struct *user, unsigned long nr_pages)
{
	unsigned long limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
	long cur = atomic_long_read(&user->locked_vm);
	for (;;) {
		unsigned long next = (unsigned long)cur + nr_pages;
		if (next > limit || next < (unsigned long)cur)
			return -ENOMEM;
		if (atomic_long_try_cmpxchg(&user->locked_vm, &cur, (long)next))
			return 0;
	}
}

void io_unaccount_mem(struct user_struct *user, unsigned long nr_pages)
{
	atomic_long_add(-(long)nr_pages, &user->locked_vm);
}

/* --- the shared blocks ---------------------------------------------------------------------- */

/* A zeroed block of 2^order pages whose pages are counted one by one (they are mapped singly). */
static struct page *io_alloc_block(size_t bytes, unsigned int *order)
{
	*order = (unsigned int)ilog2(count_pages_pow2(bytes));
	struct page *page = alloc_pages(GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN | __GFP_NORETRY, *order);
	if (page && *order)
		split_page(page, *order);
	return page;
}

static struct page *io_block_page(struct page *first, unsigned long i)
{
	return pfn_to_page(page_to_pfn(first) + i);
}

static void io_free_block(struct page *first, unsigned int order)
{
	if (!first)
		return;
	for (unsigned long i = 0; i < (1UL << order); i++)
		__free_page(io_block_page(first, i));
}

static int io_allocate_scq_urings(struct io_ring_ctx *ctx, struct io_uring_params *p)
{
	ctx->ring_pages = io_alloc_block(rings_size(p->sq_entries, p->cq_entries), &ctx->ring_order);
	if (!ctx->ring_pages)
		return -ENOMEM;
	struct io_rings *rings = (struct io_rings *)page_address(ctx->ring_pages);
	ctx->rings = rings;
	ctx->sq_array = (u32 *)((char *)rings + rings_array_offset(p->cq_entries));
	rings->sq_ring_mask = p->sq_entries - 1;
	rings->cq_ring_mask = p->cq_entries - 1;
	rings->sq_ring_entries = p->sq_entries;
	rings->cq_ring_entries = p->cq_entries;
	ctx->sq_mask = rings->sq_ring_mask;
	ctx->cq_mask = rings->cq_ring_mask;
	ctx->sq_entries = rings->sq_ring_entries;
	ctx->cq_entries = rings->cq_ring_entries;

	ctx->sqe_pages = io_alloc_block((size_t)p->sq_entries * sizeof(struct io_uring_sqe), &ctx->sqe_order);
	if (!ctx->sqe_pages) {
		io_free_block(ctx->ring_pages, ctx->ring_order);
		ctx->ring_pages = nullptr;
		ctx->rings = nullptr;
		return -ENOMEM;
	}
	ctx->sq_sqes = (struct io_uring_sqe *)page_address(ctx->sqe_pages);
	return 0;
}

/* --- the instance -------------------------------------------------------------------------- */

static void io_ring_ctx_ref_free(struct percpu_ref *ref)
{
	struct io_ring_ctx *ctx = container_of(ref, struct io_ring_ctx, refs);
	complete(&ctx->ctx_done);
}

static struct io_ring_ctx *io_ring_ctx_alloc(struct io_uring_params *p)
{
	struct io_ring_ctx *ctx = (struct io_ring_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return nullptr;
	if (percpu_ref_init(&ctx->refs, io_ring_ctx_ref_free, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL)) {
		kfree(ctx);
		return nullptr;
	}
	ctx->flags = p->flags;
	init_waitqueue_head(&ctx->cq_wait);
	init_completion(&ctx->ctx_done);
	init_completion(&ctx->sqo_thread_started);
	mutex_init(&ctx->uring_lock);
	init_waitqueue_head(&ctx->wait);
	init_waitqueue_head(&ctx->sqo_wait);
	spin_lock_init(&ctx->completion_lock);
	INIT_LIST_HEAD(&ctx->cancel_list);
	INIT_LIST_HEAD(&ctx->defer_list);
	INIT_LIST_HEAD(&ctx->timeout_list);
	INIT_LIST_HEAD(&ctx->task_list);
	spin_lock_init(&ctx->task_lock);
	return ctx;
}

static void io_finish_async(struct io_ring_ctx *ctx)
{
	if (ctx->sqo_thread) {
		wait_for_completion(&ctx->sqo_thread_started);
		kthread_park(ctx->sqo_thread);
		kthread_stop(ctx->sqo_thread);
		ctx->sqo_thread = nullptr;
	}
	for (auto &wq : ctx->sqo_wq) {
		if (wq) {
			destroy_workqueue(wq);
			wq = nullptr;
		}
	}
}

static int io_sq_offload_start(struct io_ring_ctx *ctx, struct io_uring_params *p)
{
	int ret;

	mmgrab(current->mm);
	ctx->sqo_mm = current->mm;

	if (ctx->flags & IORING_SETUP_SQPOLL) {
		ret = -EPERM;
		if (!capable(CAP_SYS_ADMIN))
			goto err;
		ctx->sq_thread_idle = msecs_to_jiffies(p->sq_thread_idle);
		if (!ctx->sq_thread_idle)
			ctx->sq_thread_idle = HZ;
		if (p->flags & IORING_SETUP_SQ_AFF) {
			unsigned int cpu = p->sq_thread_cpu;
			ret = -EINVAL;
			if (cpu >= nr_cpu_ids || !cpu_online(cpu))
				goto err;
			ctx->sqo_thread = kthread_create_on_cpu(io_sq_thread, ctx, cpu, "io_uring-sq");
		} else {
			ctx->sqo_thread = kthread_create(io_sq_thread, ctx, "io_uring-sq");
		}
		if (IS_ERR(ctx->sqo_thread)) {
			ret = (int)PTR_ERR(ctx->sqo_thread);
			ctx->sqo_thread = nullptr;
			goto err;
		}
		wake_up_process(ctx->sqo_thread);
	} else if (p->flags & IORING_SETUP_SQ_AFF) {
		ret = -EINVAL;
		goto err;
	}

	{
		int max_active = (int)min(ctx->sq_entries - 1, 2 * num_online_cpus());
		ret = -ENOMEM;
		ctx->sqo_wq[0] = alloc_workqueue("io_ring-wq", WQ_UNBOUND | WQ_FREEZABLE, max_active);
		if (!ctx->sqo_wq[0])
			goto err;
		ctx->sqo_wq[1] = alloc_workqueue("io_ring-write-wq", WQ_UNBOUND | WQ_FREEZABLE, 2);
		if (!ctx->sqo_wq[1])
			goto err;
	}
	return 0;
err:
	io_finish_async(ctx);
	mmdrop(ctx->sqo_mm);
	ctx->sqo_mm = nullptr;
	return ret;
}

static void io_ring_ctx_free(struct io_ring_ctx *ctx)
{
	io_finish_async(ctx);
	if (ctx->sqo_mm)
		mmdrop(ctx->sqo_mm);
	(void)io_sqe_buffer_unregister(ctx);
	(void)io_sqe_files_unregister(ctx);
	io_eventfd_put(ctx);
	io_free_block(ctx->ring_pages, ctx->ring_order);
	io_free_block(ctx->sqe_pages, ctx->sqe_order);
	percpu_ref_exit(&ctx->refs);
	if (ctx->account_mem)
		io_unaccount_mem(ctx->user, ring_pages(ctx->sq_entries, ctx->cq_entries));
	free_uid(ctx->user);
	put_cred(ctx->creds);
	kfree(ctx);
}

static void io_ring_ctx_wait_and_kill(struct io_ring_ctx *ctx)
{
	mutex_lock(&ctx->uring_lock);
	percpu_ref_kill(&ctx->refs);
	mutex_unlock(&ctx->uring_lock);

	io_cancel_async_work(ctx, nullptr);
	io_kill_timeouts(ctx);
	io_poll_remove_all(ctx);
	wait_for_completion(&ctx->ctx_done);
	io_ring_ctx_free(ctx);
}

/* --- the ring file ------------------------------------------------------------------------- */

static int io_uring_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct io_ring_ctx *ctx = (struct io_ring_ctx *)file->private_data;
	u64 offset = (u64)vma->vm_pgoff << PAGE_SHIFT;
	struct page *first;
	unsigned int order;

	switch (offset) {
	case IORING_OFF_SQ_RING:
	case IORING_OFF_CQ_RING:
		first = ctx->ring_pages;
		order = ctx->ring_order;
		break;
	case IORING_OFF_SQES:
		first = ctx->sqe_pages;
		order = ctx->sqe_order;
		break;
	default:
		return -EINVAL;
	}
	unsigned long size = vma->vm_end - vma->vm_start;
	if (size > (PAGE_SIZE << order))
		return -EINVAL;
	for (unsigned long off = 0; off < size; off += PAGE_SIZE) {
		int ret = vm_insert_page(vma, vma->vm_start + off, io_block_page(first, off >> PAGE_SHIFT));
		if (ret)
			return ret;
	}
	return 0;
}

static __poll_t io_uring_poll(struct file *file, struct poll_table_struct *wait)
{
	struct io_ring_ctx *ctx = (struct io_ring_ctx *)file->private_data;
	struct io_rings *rings = ctx->rings;
	__poll_t mask = 0;

	poll_wait(file, &ctx->cq_wait, wait);
	smp_rmb();
	if (READ_ONCE(rings->sq_tail) - ctx->cached_sq_head != rings->sq_ring_entries)
		mask |= POLLOUT | POLLWRNORM;
	if (READ_ONCE(rings->cq_head) != READ_ONCE(ctx->cached_cq_tail))
		mask |= POLLIN | POLLRDNORM;
	return mask;
}

static int io_uring_flush(struct file *file, void *data)
{
	struct io_ring_ctx *ctx = (struct io_ring_ctx *)file->private_data;
	if (fatal_signal_pending(current) || (current->flags & PF_EXITING))
		io_cancel_async_work(ctx, (struct files_struct *)data);
	return 0;
}

static int io_uring_release(struct inode *, struct file *file)
{
	struct io_ring_ctx *ctx = (struct io_ring_ctx *)file->private_data;
	file->private_data = nullptr;
	io_ring_ctx_wait_and_kill(ctx);
	return 0;
}

static const struct file_operations io_uring_fops = {
	.poll = io_uring_poll,
	.mmap = io_uring_mmap,
	.flush = io_uring_flush,
	.release = io_uring_release,
	.fasync = io_uring_fasync,
};

bool io_is_uring_fops(struct file *file)
{
	return file->f_op == &io_uring_fops;
}

struct socket *io_uring_get_socket(struct file *)
{
	return nullptr;
}

/* --- set-up -------------------------------------------------------------------------------- */

static int io_uring_get_fd(struct io_ring_ctx *ctx)
{
	int fd = get_unused_fd_flags(O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return fd;
	struct file *file = anon_inode_getfile("[io_uring]", &io_uring_fops, ctx, O_RDWR | O_CLOEXEC);
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(file);
	}
	fd_install((unsigned int)fd, file);
	return fd;
}

static int io_uring_create(unsigned int entries, struct io_uring_params *p)
{
	if (!entries || entries > IORING_MAX_ENTRIES)
		return -EINVAL;
	p->sq_entries = (u32)roundup_pow_of_two(entries);
	p->cq_entries = 2 * p->sq_entries;

	struct user_struct *user = get_uid(current_user());
	bool account_mem = !capable(CAP_IPC_LOCK);
	if (account_mem) {
		int ret = io_account_mem(user, ring_pages(p->sq_entries, p->cq_entries));
		if (ret) {
			free_uid(user);
			return ret;
		}
	}
	struct io_ring_ctx *ctx = io_ring_ctx_alloc(p);
	if (!ctx) {
		if (account_mem)
			io_unaccount_mem(user, ring_pages(p->sq_entries, p->cq_entries));
		free_uid(user);
		return -ENOMEM;
	}
	ctx->compat = in_compat_syscall();
	ctx->account_mem = account_mem;
	ctx->user = user;
	ctx->creds = get_cred(current_cred());
	/* Teardown uncharges by the instance's own sizes: they are known from here on. */
	ctx->sq_entries = p->sq_entries;
	ctx->cq_entries = p->cq_entries;

	int ret = io_allocate_scq_urings(ctx, p);
	if (ret)
		goto err;
	ret = io_sq_offload_start(ctx, p);
	if (ret)
		goto err;

	memset(&p->sq_off, 0, sizeof(p->sq_off));
	p->sq_off.head = __builtin_offsetof(struct io_rings, sq_head);
	p->sq_off.tail = __builtin_offsetof(struct io_rings, sq_tail);
	p->sq_off.ring_mask = __builtin_offsetof(struct io_rings, sq_ring_mask);
	p->sq_off.ring_entries = __builtin_offsetof(struct io_rings, sq_ring_entries);
	p->sq_off.flags = __builtin_offsetof(struct io_rings, sq_flags);
	p->sq_off.dropped = __builtin_offsetof(struct io_rings, sq_dropped);
	p->sq_off.array = (u32)rings_array_offset(p->cq_entries);

	memset(&p->cq_off, 0, sizeof(p->cq_off));
	p->cq_off.head = __builtin_offsetof(struct io_rings, cq_head);
	p->cq_off.tail = __builtin_offsetof(struct io_rings, cq_tail);
	p->cq_off.ring_mask = __builtin_offsetof(struct io_rings, cq_ring_mask);
	p->cq_off.ring_entries = __builtin_offsetof(struct io_rings, cq_ring_entries);
	p->cq_off.overflow = __builtin_offsetof(struct io_rings, cq_overflow);
	p->cq_off.cqes = __builtin_offsetof(struct io_rings, cqes);

	ret = io_uring_get_fd(ctx);
	if (ret < 0)
		goto err;
	p->features = IORING_FEAT_SINGLE_MMAP;
	return ret;
err:
	io_ring_ctx_wait_and_kill(ctx);
	return ret;
}

static long io_uring_setup(u32 entries, user_ptr<struct io_uring_params> params)
{
	struct io_uring_params p;

	if (copy_from_user(&p, params, sizeof(p)))
		return -EFAULT;
	for (u32 w : p.resv)
		if (w)
			return -EINVAL;
	if (p.flags & ~(IORING_SETUP_IOPOLL | IORING_SETUP_SQPOLL | IORING_SETUP_SQ_AFF))
		return -EINVAL;
	int ret = io_uring_create(entries, &p);
	if (ret < 0)
		return ret;
	if (copy_to_user(params, &p, sizeof(p)))
		return -EFAULT;
	return ret;
}
SYSCALL_ENTRY64(__x64_sys_io_uring_setup, io_uring_setup)
SYSCALL_ENTRY32(__ia32_sys_io_uring_setup, io_uring_setup)

/* --- requests ------------------------------------------------------------------------------ */

struct io_kiocb *io_get_req(struct io_ring_ctx *ctx)
{
	if (!percpu_ref_tryget(&ctx->refs))
		return nullptr;
	struct io_kiocb *req = (struct io_kiocb *)kmem_cache_alloc(req_cachep, GFP_KERNEL | __GFP_NOWARN);
	if (!req) {
		percpu_ref_put(&ctx->refs);
		return nullptr;
	}
	memset(req, 0, sizeof(*req));
	req->ctx = ctx;
	refcount_set(&req->refs, 2);
	INIT_LIST_HEAD(&req->list);
	INIT_LIST_HEAD(&req->link_list);
	INIT_LIST_HEAD(&req->task_list);
	return req;
}

void __io_free_req(struct io_kiocb *req)
{
	struct io_ring_ctx *ctx = req->ctx;
	if (req->file && !(req->flags & REQ_F_FIXED_FILE))
		fput(req->file);
	kmem_cache_free(req_cachep, req);
	percpu_ref_put(&ctx->refs);
}

/* The head of a chain is done: fail the rest together, or start the next one. */
static void io_req_link_next(struct io_kiocb *req)
{
	struct io_kiocb *nxt = list_first_entry(&req->link_list, struct io_kiocb, list);
	list_del_init(&nxt->list);
	if (!list_empty(&req->link_list)) {
		list_splice_init(&req->link_list, &nxt->link_list);
		nxt->flags |= REQ_F_LINK;
	}
	nxt->flags |= REQ_F_LINK_DONE;
	INIT_WORK(&nxt->work, io_sq_wq_submit_work);
	io_queue_async_work(nxt->ctx, nxt);
}

static void io_fail_links(struct io_kiocb *req)
{
	while (!list_empty(&req->link_list)) {
		struct io_kiocb *link = list_first_entry(&req->link_list, struct io_kiocb, list);
		list_del_init(&link->list);
		io_cqring_add_event(req->ctx, link->user_data, -ECANCELED);
		__io_free_req(link);
	}
}

void io_free_req(struct io_kiocb *req)
{
	if ((req->flags & REQ_F_LINK) && !list_empty(&req->link_list)) {
		if (req->flags & REQ_F_FAIL_LINK)
			io_fail_links(req);
		else
			io_req_link_next(req);
	}
	__io_free_req(req);
}

void io_put_req(struct io_kiocb *req)
{
	if (refcount_dec_and_test(&req->refs))
		io_free_req(req);
}

/* --- the completion ring ------------------------------------------------------------------- */

static unsigned int io_completion_position(struct io_ring_ctx *ctx)
{
	return ctx->cached_cq_tail + ctx->cached_sq_dropped + (unsigned int)atomic_read(&ctx->cached_cq_overflow);
}

/* Whether a drained request must still wait for earlier entries to complete. */
static bool io_sequence_defer(struct io_ring_ctx *ctx, struct io_kiocb *req)
{
	if ((req->flags & (REQ_F_IO_DRAIN | REQ_F_IO_DRAINED)) != REQ_F_IO_DRAIN)
		return false;
	return req->sequence != io_completion_position(ctx);
}

/* Caller holds completion_lock. */
void io_cqring_fill_event(struct io_ring_ctx *ctx, u64 user_data, long res)
{
	struct io_rings *rings = ctx->rings;
	unsigned int tail = ctx->cached_cq_tail;

	if (tail - READ_ONCE(rings->cq_head) == rings->cq_ring_entries) {
		int overflow = atomic_inc_return(&ctx->cached_cq_overflow);
		WRITE_ONCE(rings->cq_overflow, (u32)overflow);
		return;
	}
	struct io_uring_cqe *cqe = &rings->cqes[tail & ctx->cq_mask];
	WRITE_ONCE(cqe->user_data, user_data);
	WRITE_ONCE(cqe->res, (s32)res);
	WRITE_ONCE(cqe->flags, 0u);
	ctx->cached_cq_tail = tail + 1;
}

/* Caller holds completion_lock. */
void io_commit_cqring(struct io_ring_ctx *ctx)
{
	struct io_kiocb *req;

	while (!list_empty(&ctx->timeout_list)) {
		req = list_first_entry(&ctx->timeout_list, struct io_kiocb, list);
		if (req->flags & REQ_F_TIMEOUT_NOSEQ)
			break;
		if (req->sequence != io_completion_position(ctx))
			break;
		list_del_init(&req->list);
		io_kill_timeout(req);
	}

	if (ctx->cached_cq_tail != READ_ONCE(ctx->rings->cq_tail)) {
		smp_store_release(&ctx->rings->cq_tail, ctx->cached_cq_tail);
		if (wq_has_sleeper(&ctx->cq_wait)) {
			wake_up_interruptible(&ctx->cq_wait);
			io_kill_fasync(ctx);
		}
	}

	while (!list_empty(&ctx->defer_list)) {
		req = list_first_entry(&ctx->defer_list, struct io_kiocb, list);
		if (io_sequence_defer(ctx, req))
			break;
		list_del_init(&req->list);
		if (req->flags & REQ_F_SHADOW_DRAIN) {
			__io_free_req(req);
			continue;
		}
		req->flags |= REQ_F_IO_DRAINED;
		io_queue_async_work(ctx, req);
	}
}

void io_cqring_ev_posted(struct io_ring_ctx *ctx)
{
	/* The published tail before the look at the waiters, as a waiter queues before it looks. */
	smp_mb();
	if (waitqueue_active(&ctx->wait))
		wake_up_all(&ctx->wait);
	if (waitqueue_active(&ctx->sqo_wait))
		wake_up(&ctx->sqo_wait);
	io_eventfd_signal(ctx);
}

void io_cqring_add_event(struct io_ring_ctx *ctx, u64 user_data, long res)
{
	unsigned long flags;
	spin_lock_irqsave(&ctx->completion_lock, flags);
	io_cqring_fill_event(ctx, user_data, res);
	io_commit_cqring(ctx);
	spin_unlock_irqrestore(&ctx->completion_lock, flags);
	io_cqring_ev_posted(ctx);
}

/* --- submission ---------------------------------------------------------------------------- */

/*
 * Fetches the next entry: the index slot is read once, checked and clamped, and the entry it
 * names is copied into s before anything else reads it.
 */
static bool io_get_sqring(struct io_ring_ctx *ctx, struct sqe_submit *s)
{
	struct io_rings *rings = ctx->rings;
	unsigned int head = ctx->cached_sq_head;

	if (head == smp_load_acquire(&rings->sq_tail))
		return false;
	u32 idx = READ_ONCE(ctx->sq_array[head & ctx->sq_mask]);
	if (idx < ctx->sq_entries) {
		idx = (u32)io_clamp_index(idx, ctx->sq_entries);
		memcpy(&s->sqe, &ctx->sq_sqes[idx], sizeof(s->sqe));
		barrier();
		s->index = (u16)idx;
		s->opcode = s->sqe.opcode;
		s->sequence = head;
		ctx->cached_sq_head = head + 1;
		return true;
	}
	ctx->cached_sq_head = head + 1;
	ctx->cached_sq_dropped++;
	WRITE_ONCE(rings->sq_dropped, ctx->cached_sq_dropped);
	return false;
}

static int io_req_set_file(struct io_ring_ctx *ctx, const struct sqe_submit *s, struct io_kiocb *req)
{
	const struct io_uring_sqe *sqe = &s->sqe;
	unsigned int flags = sqe->flags;

	if (flags & IOSQE_IO_DRAIN)
		req->flags |= REQ_F_IO_DRAIN;
	req->sequence = s->sequence;

	if (s->opcode == IORING_OP_NOP || s->opcode == IORING_OP_POLL_REMOVE || s->opcode == IORING_OP_TIMEOUT)
		return 0;

	if (flags & IOSQE_FIXED_FILE) {
		unsigned int nr = ctx->nr_user_files;
		u32 fd = (u32)sqe->fd;
		if (!ctx->user_files || fd >= nr)
			return -EBADF;
		req->file = ctx->user_files[io_clamp_index(fd, nr)];
		req->flags |= REQ_F_FIXED_FILE;
		return 0;
	}
	if (s->needs_fixed_file)
		return -EBADF;
	req->file = fget((unsigned int)sqe->fd);
	if (!req->file)
		return -EBADF;
	return 0;
}

/* Holds a request back on defer_list while a drain is pending ahead of it. */
static int io_req_defer(struct io_ring_ctx *ctx, struct io_kiocb *req)
{
	if (!io_sequence_defer(ctx, req) && list_empty(&ctx->defer_list))
		return 0;
	spin_lock_irq(&ctx->completion_lock);
	if (!io_sequence_defer(ctx, req) && list_empty(&ctx->defer_list)) {
		spin_unlock_irq(&ctx->completion_lock);
		return 0;
	}
	INIT_WORK(&req->work, io_sq_wq_submit_work);
	list_add_tail(&req->list, &ctx->defer_list);
	spin_unlock_irq(&ctx->completion_lock);
	return -EIOCBQUEUED;
}

static void io_queue_sqe(struct io_ring_ctx *ctx, struct io_kiocb *req)
{
	int ret = io_req_defer(ctx, req);
	if (ret) {
		if (ret != -EIOCBQUEUED) {
			io_cqring_add_event(ctx, req->user_data, ret);
			io_free_req(req);
		}
		return;
	}
	(void)__io_queue_sqe(ctx, req, &req->submit);
}

static void io_queue_link_head(struct io_ring_ctx *ctx, struct io_kiocb *req, struct io_kiocb *shadow)
{
	if (!shadow) {
		io_queue_sqe(ctx, req);
		return;
	}
	req->flags |= REQ_F_IO_DRAIN;
	int ret = io_req_defer(ctx, req);
	if (ret && ret != -EIOCBQUEUED) {
		io_cqring_add_event(ctx, req->user_data, ret);
		io_free_req(req);
		__io_free_req(shadow);
		return;
	}
	spin_lock_irq(&ctx->completion_lock);
	list_add_tail(&shadow->list, &ctx->defer_list);
	spin_unlock_irq(&ctx->completion_lock);
	if (!ret)
		(void)__io_queue_sqe(ctx, req, &req->submit);
}

static void io_submit_sqe(struct io_ring_ctx *ctx, struct sqe_submit *s, struct io_kiocb **link)
{
	const struct io_uring_sqe *sqe = &s->sqe;

	if (sqe->flags & ~(IOSQE_FIXED_FILE | IOSQE_IO_DRAIN | IOSQE_IO_LINK)) {
		io_cqring_add_event(ctx, sqe->user_data, -EINVAL);
		return;
	}
	struct io_kiocb *req = io_get_req(ctx);
	if (!req) {
		io_cqring_add_event(ctx, sqe->user_data, -EAGAIN);
		return;
	}
	req->submit = *s;
	req->user_data = req->submit.sqe.user_data;
	req->files = current->files;
	req->fsize = rlimit(RLIMIT_FSIZE);
	int ret = io_req_set_file(ctx, &req->submit, req);
	if (ret) {
		io_cqring_add_event(ctx, req->user_data, ret);
		__io_free_req(req);
		return;
	}

	if (*link) {
		list_add_tail(&req->list, &(*link)->link_list);
	} else if (req->submit.sqe.flags & IOSQE_IO_LINK) {
		req->flags |= REQ_F_LINK;
		INIT_LIST_HEAD(&req->link_list);
		*link = req;
	} else {
		io_queue_sqe(ctx, req);
	}
}

/*
 * The submission loop of io_uring_enter (caller holds uring_lock) and of the polling thread
 * (needs_lock, registered files only). Returns the entries consumed.
 */
static unsigned int io_submit_loop(struct io_ring_ctx *ctx, unsigned int nr, bool has_user,
				   bool from_thread, bool mm_fault)
{
	struct io_kiocb *link = nullptr, *shadow = nullptr;
	bool prev_was_link = false;
	unsigned int submitted = 0;

	for (unsigned int i = 0; i < nr; i++) {
		struct sqe_submit s;
		if (!io_get_sqring(ctx, &s))
			break;
		if (link && !prev_was_link) {
			io_queue_link_head(ctx, link, shadow);
			link = nullptr;
			shadow = nullptr;
		}
		prev_was_link = (s.sqe.flags & IOSQE_IO_LINK) != 0;

		if (link && (s.sqe.flags & IOSQE_IO_DRAIN)) {
			if (!shadow) {
				shadow = io_get_req(ctx);
				if (shadow) {
					shadow->flags |= REQ_F_IO_DRAIN | REQ_F_SHADOW_DRAIN;
					refcount_set(&shadow->refs, 1);
				}
			}
			if (shadow)
				shadow->sequence = s.sequence;
		}

		if (from_thread && mm_fault) {
			io_cqring_add_event(ctx, s.sqe.user_data, -EFAULT);
			continue;
		}
		s.has_user = has_user;
		s.needs_lock = from_thread;
		s.needs_fixed_file = from_thread;
		submitted++;
		io_submit_sqe(ctx, &s, &link);
	}
	if (link)
		io_queue_link_head(ctx, link, shadow);
	else if (shadow)
		__io_free_req(shadow);

	if (ctx->cached_sq_head != READ_ONCE(ctx->rings->sq_head))
		smp_store_release(&ctx->rings->sq_head, ctx->cached_sq_head);
	return submitted;
}

unsigned int io_submit_sqes(struct io_ring_ctx *ctx, unsigned int nr, bool has_user, bool mm_fault)
{
	return io_submit_loop(ctx, nr, has_user, true, mm_fault);
}

/* --- waiting for completions ---------------------------------------------------------------- */

static unsigned int io_cqring_events(struct io_rings *rings)
{
	smp_rmb();
	return READ_ONCE(rings->cq_tail) - READ_ONCE(rings->cq_head);
}

static int io_cqring_wait(struct io_ring_ctx *ctx, unsigned int min_events, user_ptr<const sigset_t> sig,
			  size_t sigsz)
{
	struct io_rings *rings = ctx->rings;
	int ret = 0;

	if (io_cqring_events(rings) >= min_events)
		return 0;
	if (sig) {
		ret = set_user_sigmask(sig, sigsz);
		if (ret)
			return ret;
	}

	int nr_timeouts = atomic_read(&ctx->cq_timeouts);
	DEFINE_WAIT(wait);
	for (;;) {
		prepare_to_wait(&ctx->wait, &wait, TASK_INTERRUPTIBLE);
		if (io_cqring_events(rings) >= min_events || atomic_read(&ctx->cq_timeouts) != nr_timeouts)
			break;
		if (signal_pending(current)) {
			ret = -EINTR;
			break;
		}
		schedule();
	}
	finish_wait(&ctx->wait, &wait);

	if (ret != -EINTR)
		restore_saved_sigmask();
	return READ_ONCE(rings->cq_head) == READ_ONCE(rings->cq_tail) ? ret : 0;
}

/* --- the calls ----------------------------------------------------------------------------- */

static long io_uring_enter(unsigned int fd, u32 to_submit, u32 min_complete, u32 flags,
			   user_ptr<const sigset_t> sig, size_t sigsz)
{
	long ret = -EBADF;
	long submitted = 0;

	if (flags & ~(IORING_ENTER_GETEVENTS | IORING_ENTER_SQ_WAKEUP))
		return -EINVAL;
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	ret = -EOPNOTSUPP;
	if (f.file->f_op != &io_uring_fops)
		goto out_fput;
	{
		struct io_ring_ctx *ctx = (struct io_ring_ctx *)f.file->private_data;
		ret = -ENXIO;
		if (!percpu_ref_tryget_live(&ctx->refs))
			goto out_fput;
		ret = 0;
		if (ctx->flags & IORING_SETUP_SQPOLL) {
			if (flags & IORING_ENTER_SQ_WAKEUP)
				wake_up(&ctx->sqo_wait);
			submitted = to_submit;
		} else if (to_submit) {
			to_submit = min(to_submit, ctx->sq_entries);
			mutex_lock(&ctx->uring_lock);
			submitted = io_submit_loop(ctx, to_submit, true, false, false);
			mutex_unlock(&ctx->uring_lock);
			if (submitted != (long)to_submit)
				goto out_ctx;
		}
		if (flags & IORING_ENTER_GETEVENTS) {
			min_complete = min(min_complete, ctx->cq_entries);
			/* Nothing is ever on the polled list: no file here offers polled I/O. */
			if (!(ctx->flags & IORING_SETUP_IOPOLL))
				ret = io_cqring_wait(ctx, min_complete, sig, sigsz);
		}
out_ctx:
		percpu_ref_put(&ctx->refs);
	}
out_fput:
	fdput(f);
	return submitted ? submitted : ret;
}
SYSCALL_ENTRY64(__x64_sys_io_uring_enter, io_uring_enter)
SYSCALL_ENTRY32(__ia32_sys_io_uring_enter, io_uring_enter)

static long io_uring_register(unsigned int fd, unsigned int opcode, user_ptr<void> arg, unsigned int nr_args)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	long ret = -EOPNOTSUPP;
	if (f.file->f_op == &io_uring_fops) {
		struct io_ring_ctx *ctx = (struct io_ring_ctx *)f.file->private_data;
		mutex_lock(&ctx->uring_lock);
		ret = __io_uring_register(ctx, opcode, arg, nr_args);
		mutex_unlock(&ctx->uring_lock);
	}
	fdput(f);
	return ret;
}
SYSCALL_ENTRY64(__x64_sys_io_uring_register, io_uring_register)
SYSCALL_ENTRY32(__ia32_sys_io_uring_register, io_uring_register)

static int __init io_uring_init(void)
{
	req_cachep = kmem_cache_create("io_kiocb", sizeof(struct io_kiocb), __alignof__(struct io_kiocb),
				       SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	return 0;
}
device_initcall(io_uring_init);
