/*
 * io_uring registration: pinned buffers, long-lived file references and the completion eventfd.
 * Registration runs with every request and enter call of the instance drained.
 */
#include <quarn/io_uring_types.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/mm.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/uaccess.h>

#define IO_MAX_BUF_LEN (1UL << 30)

int io_sqe_buffer_unregister(struct io_ring_ctx *ctx)
{
	if (!ctx->user_bufs)
		return -ENXIO;
	for (unsigned int i = 0; i < ctx->nr_user_bufs; i++) {
		struct io_mapped_ubuf *imu = &ctx->user_bufs[i];
		for (unsigned int j = 0; j < imu->nr_bvecs; j++)
			put_page(imu->bvec[j].bv_page);
		if (ctx->account_mem)
			io_unaccount_mem(ctx->user, imu->nr_bvecs);
		kvfree(imu->bvec);
		imu->nr_bvecs = 0;
	}
	kfree(ctx->user_bufs);
	ctx->user_bufs = nullptr;
	ctx->nr_user_bufs = 0;
	return 0;
}

/* Pins one buffer's pages; on failure nothing of it stays pinned or charged. */
static int io_buffer_pin(struct io_ring_ctx *ctx, struct io_mapped_ubuf *imu, unsigned long ubuf, size_t len)
{
	unsigned long start = ubuf >> PAGE_SHIFT;
	unsigned long end = (ubuf + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long nr_pages = end - start;
	int ret = 0;

	if (ctx->account_mem) {
		ret = io_account_mem(ctx->user, nr_pages);
		if (ret)
			return ret;
	}
	struct page **pages = (struct page **)kvmalloc_array(nr_pages, sizeof(*pages), GFP_KERNEL);
	struct vm_area_struct **vmas = (struct vm_area_struct **)kvmalloc_array(nr_pages, sizeof(*vmas), GFP_KERNEL);
	imu->bvec = (struct bio_vec *)kvmalloc_array(nr_pages, sizeof(struct bio_vec), GFP_KERNEL);
	if (!pages || !vmas || !imu->bvec) {
		ret = -ENOMEM;
		goto out;
	}

	{
		long pret;
		down_read(&current->mm->mmap_sem);
		pret = get_user_pages(ubuf, nr_pages, FOLL_WRITE | FOLL_LONGTERM, pages, vmas);
		if (pret == (long)nr_pages) {
			for (unsigned long j = 0; j < nr_pages; j++) {
				if (vmas[j]->vm_file) {
					ret = -EOPNOTSUPP;
					break;
				}
			}
		} else {
			ret = pret < 0 ? (int)pret : -EFAULT;
		}
		up_read(&current->mm->mmap_sem);
		if (ret) {
			for (long j = 0; j < pret; j++)
				put_page(pages[j]);
			goto out;
		}
	}

	{
		size_t off = ubuf & ~PAGE_MASK;
		size_t size = len;
		for (unsigned long j = 0; j < nr_pages; j++) {
			size_t vec_len = min(size, PAGE_SIZE - off);
			imu->bvec[j].bv_page = pages[j];
			imu->bvec[j].bv_len = (unsigned int)vec_len;
			imu->bvec[j].bv_offset = (unsigned int)off;
			off = 0;
			size -= vec_len;
		}
	}
	imu->ubuf = ubuf;
	imu->len = len;
	imu->nr_bvecs = (unsigned int)nr_pages;
out:
	kvfree(pages);
	kvfree(vmas);
	if (ret) {
		kvfree(imu->bvec);
		imu->bvec = nullptr;
		if (ctx->account_mem)
			io_unaccount_mem(ctx->user, nr_pages);
	}
	return ret;
}

static int io_sqe_buffer_register(struct io_ring_ctx *ctx, user_ptr<void> arg, unsigned int nr_args)
{
	if (ctx->user_bufs)
		return -EBUSY;
	if (!nr_args || nr_args > IORING_MAX_BUFFERS)
		return -EINVAL;
	ctx->user_bufs = (struct io_mapped_ubuf *)kcalloc(nr_args, sizeof(struct io_mapped_ubuf), GFP_KERNEL);
	if (!ctx->user_bufs)
		return -ENOMEM;

	int ret = 0;
	for (unsigned int i = 0; i < nr_args; i++) {
		struct iovec iov;
		if (ctx->compat) {
			/* A 32-bit or x32 program registers 8-byte vectors. */
			struct compat_iovec civ;
			if (copy_from_user(&civ, user_ptr<struct compat_iovec>(arg.addr() + i * sizeof(civ)),
					   sizeof(civ))) {
				ret = -EFAULT;
				break;
			}
			iov.iov_base = user_ptr<void>((unsigned long)civ.iov_base);
			iov.iov_len = civ.iov_len;
		} else if (copy_from_user(&iov, user_ptr<struct iovec>(arg.addr() + i * sizeof(iov)),
					  sizeof(iov))) {
			ret = -EFAULT;
			break;
		}
		unsigned long ubuf = iov.iov_base.addr();
		if (!ubuf || !iov.iov_len || iov.iov_len > IO_MAX_BUF_LEN) {
			ret = -EFAULT;
			break;
		}
		ret = io_buffer_pin(ctx, &ctx->user_bufs[i], ubuf, iov.iov_len);
		if (ret)
			break;
		ctx->nr_user_bufs++;
	}
	if (ret)
		(void)io_sqe_buffer_unregister(ctx);
	return ret;
}

int io_sqe_files_unregister(struct io_ring_ctx *ctx)
{
	if (!ctx->user_files)
		return -ENXIO;
	for (unsigned int i = 0; i < ctx->nr_user_files; i++)
		fput(ctx->user_files[i]);
	kfree(ctx->user_files);
	ctx->user_files = nullptr;
	ctx->nr_user_files = 0;
	return 0;
}

/*
 * The ring holds one reference on each registered file in its own table. Ring files cannot be
 * registered, so no reference cycle through a ring can form.
 */
static int io_sqe_files_register(struct io_ring_ctx *ctx, user_ptr<void> arg, unsigned int nr_args)
{
	if (ctx->user_files)
		return -EBUSY;
	if (!nr_args)
		return -EINVAL;
	if (nr_args > IORING_MAX_FIXED_FILES)
		return -EMFILE;
	ctx->user_files = (struct file **)kcalloc(nr_args, sizeof(struct file *), GFP_KERNEL);
	if (!ctx->user_files)
		return -ENOMEM;

	int ret = 0;
	for (unsigned int i = 0; i < nr_args; i++) {
		s32 fd;
		if (copy_from_user(&fd, user_ptr<s32>(arg.addr() + i * sizeof(s32)), sizeof(fd))) {
			ret = -EFAULT;
			break;
		}
		struct file *file = fget((unsigned int)fd);
		if (!file) {
			ret = -EBADF;
			break;
		}
		if (io_is_uring_fops(file)) {
			fput(file);
			ret = -EBADF;
			break;
		}
		ctx->user_files[i] = file;
		ctx->nr_user_files++;
	}
	if (ret)
		(void)io_sqe_files_unregister(ctx);
	return ret;
}

/* Caller holds uring_lock. */
int __io_uring_register(struct io_ring_ctx *ctx, unsigned int opcode, user_ptr<void> arg, unsigned int nr_args)
{
	int ret;

	if (percpu_ref_is_dying(&ctx->refs))
		return -ENXIO;
	percpu_ref_kill(&ctx->refs);
	mutex_unlock(&ctx->uring_lock);
	wait_for_completion(&ctx->ctx_done);
	mutex_lock(&ctx->uring_lock);

	switch (opcode) {
	case IORING_REGISTER_BUFFERS:
		ret = io_sqe_buffer_register(ctx, arg, nr_args);
		break;
	case IORING_UNREGISTER_BUFFERS:
		ret = -EINVAL;
		if (arg || nr_args)
			break;
		ret = io_sqe_buffer_unregister(ctx);
		break;
	case IORING_REGISTER_FILES:
		ret = io_sqe_files_register(ctx, arg, nr_args);
		break;
	case IORING_UNREGISTER_FILES:
		ret = -EINVAL;
		if (arg || nr_args)
			break;
		ret = io_sqe_files_unregister(ctx);
		break;
	case IORING_REGISTER_EVENTFD:
		ret = -EINVAL;
		if (nr_args != 1)
			break;
		ret = io_eventfd_register(ctx, arg);
		break;
	case IORING_UNREGISTER_EVENTFD:
		ret = -EINVAL;
		if (arg || nr_args)
			break;
		ret = io_eventfd_unregister(ctx);
		break;
	default:
		ret = -EINVAL;
		break;
	}

	reinit_completion(&ctx->ctx_done);
	percpu_ref_reinit(&ctx->refs);
	return ret;
}
