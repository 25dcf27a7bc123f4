/*
 * The memory devices of character major 1: /dev/mem, /dev/null, /dev/port, /dev/zero,
 * /dev/full and /dev/kmsg. One dispatcher owns the major and picks a minor's operations at
 * open. Their set-up also starts the terminal core.
 */
#include <quarn/kernel.h>
#include <quarn/device.h>
#include <quarn/err.h>
#include <quarn/init.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/fs.h>
#include <quarn/mm.h>
#include <quarn/gfp.h>
#include <quarn/uio.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/capability.h>
#include <quarn/security.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <asm/io.h>
#include <asm/pgtable.h>
#include <asm/devmem.h>
#include <quarn/printk.h>
#include <quarn/tty.h>
#include <quarn/random.h>
#include <quarn/kdev_t.h>
#include <quarn/mm_types.h>
#include <quarn/shmem_fs.h>
#include <uapi/quarn/fcntl.h>

#define MEM_MAJOR 1

static inline unsigned long size_inside_page(unsigned long start, unsigned long size)
{
	unsigned long sz = PAGE_SIZE - (start & (PAGE_SIZE - 1));
	return min(sz, size);
}

static ssize_t read_mem(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	phys_addr_t p = (phys_addr_t)*ppos;
	ssize_t read = 0, sz;
	char *bounce;
	int err = 0;

	if (p != (phys_addr_t)*ppos)
		return 0;
	if (!valid_phys_addr_range(p, count))
		return -EFAULT;

	bounce = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!bounce)
		return -ENOMEM;

	while (count > 0) {
		int allowed;

		sz = (ssize_t)size_inside_page((unsigned long)p, count);
		err = -EPERM;
		allowed = devmem_is_allowed((unsigned long)(p >> PAGE_SHIFT));
		if (!allowed)
			goto failed;

		err = -EFAULT;
		if (allowed == 2) {
			/* Show zeros for restricted memory. */
			if (clear_user(buf, (unsigned long)sz))
				goto failed;
		} else {
			void *ptr = xlate_dev_mem_ptr(p);
			if (!ptr)
				goto failed;
			memcpy(bounce, ptr, (size_t)sz);
			unxlate_dev_mem_ptr(p, ptr);
			if (copy_to_user(buf, bounce, (unsigned long)sz))
				goto failed;
		}
		buf = buf + sz;
		p += (phys_addr_t)sz;
		count -= (size_t)sz;
		read += sz;
		if (fatal_signal_pending(current))
			break;
		cond_resched();
	}
	kfree(bounce);
	*ppos += read;
	return read;

failed:
	kfree(bounce);
	return err;
}

static ssize_t write_mem(struct file *file, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
	phys_addr_t p = (phys_addr_t)*ppos;
	ssize_t written = 0, sz;
	unsigned long copied;
	void *ptr;

	if (p != (phys_addr_t)*ppos)
		return -EFBIG;
	if (!valid_phys_addr_range(p, count))
		return -EFAULT;

	while (count > 0) {
		int allowed;

		sz = (ssize_t)size_inside_page((unsigned long)p, count);
		allowed = devmem_is_allowed((unsigned long)(p >> PAGE_SHIFT));
		if (!allowed)
			return -EPERM;

		/* Skip actual writing when a page is marked as restricted. */
		if (allowed == 1) {
			ptr = xlate_dev_mem_ptr(p);
			if (!ptr) {
				if (written)
					break;
				return -EFAULT;
			}
			copied = copy_from_user(ptr, buf, (unsigned long)sz);
			unxlate_dev_mem_ptr(p, ptr);
			if (copied) {
				written += sz - (ssize_t)copied;
				if (written)
					break;
				return -EFAULT;
			}
		}
		buf = buf + sz;
		p += (phys_addr_t)sz;
		count -= (size_t)sz;
		written += sz;
		if (fatal_signal_pending(current))
			break;
		cond_resched();
	}
	*ppos += written;
	return written;
}

static ssize_t read_port(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	unsigned long i = (unsigned long)*ppos;
	user_ptr<char> tmp = buf;

	if (!access_ok(buf, count))
		return -EFAULT;
	while (count-- > 0 && i < 65536) {
		if (__put_user((char)inb((u16)i), tmp) < 0)
			return -EFAULT;
		i++;
		tmp = tmp + 1;
	}
	*ppos = (loff_t)i;
	return (ssize_t)(tmp.addr() - buf.addr());
}

static ssize_t write_port(struct file *file, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
	unsigned long i = (unsigned long)*ppos;
	user_ptr<const char> tmp = buf;

	if (!access_ok(buf, count))
		return -EFAULT;
	while (count-- > 0 && i < 65536) {
		char c;
		if (__get_user(c, tmp)) {
			if (tmp.addr() > buf.addr())
				break;
			return -EFAULT;
		}
		outb((u8)c, (u16)i);
		i++;
		tmp = tmp + 1;
	}
	*ppos = (loff_t)i;
	return (ssize_t)(tmp.addr() - buf.addr());
}

static ssize_t read_null(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	return 0;
}

static ssize_t write_null(struct file *file, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
	return (ssize_t)count;
}

static ssize_t read_iter_null(struct kiocb *iocb, struct iov_iter *to)
{
	return 0;
}

static ssize_t write_iter_null(struct kiocb *iocb, struct iov_iter *from)
{
	size_t count = iov_iter_count(from);
	iov_iter_advance(from, count);
	return (ssize_t)count;
}

static ssize_t read_iter_zero(struct kiocb *iocb, struct iov_iter *iter)
{
	size_t written = 0;

	while (iov_iter_count(iter)) {
		size_t chunk = iov_iter_count(iter), n;
		if (chunk > PAGE_SIZE)
			chunk = PAGE_SIZE;
		n = iov_iter_zero(chunk, iter);
		if (!n && iov_iter_count(iter))
			return written ? (ssize_t)written : -EFAULT;
		written += n;
		if (signal_pending(current))
			return written ? (ssize_t)written : -ERESTARTSYS;
		cond_resched();
	}
	return (ssize_t)written;
}

static int mmap_zero(struct file *file, struct vm_area_struct *vma)
{
	/* Shared zero memory is a shared-memory object of its own; private is plain anonymous. */
	if (vma->vm_flags & VM_SHARED)
		return shmem_zero_setup(vma);
	vma->vm_ops = &dummy_vm_ops;
	return 0;
}

/* Debuggers reach /dev/mem mappings of another process through the frames. */
static const struct vm_operations_struct mmap_mem_ops = {
	.access = generic_access_phys,
};

static int mmap_mem(struct file *file, struct vm_area_struct *vma)
{
	size_t size = vma->vm_end - vma->vm_start;
	phys_addr_t offset = (phys_addr_t)vma->vm_pgoff << PAGE_SHIFT;

	/* The byte offset must fit, and the range must not wrap. */
	if (vma->vm_pgoff >> (64 - PAGE_SHIFT))
		return -EINVAL;
	if (offset + (phys_addr_t)size - 1 < offset)
		return -EINVAL;
	if (!valid_mmap_phys_addr_range(vma->vm_pgoff, size))
		return -EINVAL;
	for (unsigned long pfn = vma->vm_pgoff, n = 0; n < (size >> PAGE_SHIFT); n++, pfn++)
		if (!devmem_is_allowed(pfn))
			return -EPERM;
	unsigned long prot = pgprot_val(vma->vm_page_prot);
	if (!phys_mem_access_prot_allowed(file, vma->vm_pgoff, size, &prot))
		return -EINVAL;
	vma->vm_page_prot = __pgprot(phys_mem_access_prot(file, vma->vm_pgoff, size, prot));
	vma->vm_ops = &mmap_mem_ops;
	if (remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, size, vma->vm_page_prot))
		return -EAGAIN;
	return 0;
}

static ssize_t write_full(struct file *file, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
	return -ENOSPC;
}

static loff_t null_lseek(struct file *file, loff_t offset, int orig)
{
	return file->f_pos = 0;
}

static loff_t memory_lseek(struct file *file, loff_t offset, int orig)
{
	loff_t ret;

	inode_lock(file_inode(file));
	switch (orig) {
	case SEEK_CUR:
		offset += file->f_pos;
		[[fallthrough]];
	case SEEK_SET:
		/* An offset that reads as an error number is refused. */
		if ((unsigned long long)offset >= -4096ULL + 1) {
			ret = -EOVERFLOW;
			break;
		}
		file->f_pos = offset;
		ret = file->f_pos;
		break;
	default:
		ret = -EINVAL;
	}
	inode_unlock(file_inode(file));
	return ret;
}

static int open_port(struct inode *inode, struct file *filp)
{
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	return security_locked_down(LOCKDOWN_DEV_MEM);
}

#define zero_lseek null_lseek
#define full_lseek null_lseek
#define open_mem open_port

static const struct file_operations mem_fops = {
	.llseek = memory_lseek,
	.read = read_mem,
	.write = write_mem,
	.mmap = mmap_mem,
	.open = open_mem,
};

static const struct file_operations null_fops = {
	.llseek = null_lseek,
	.read = read_null,
	.write = write_null,
	.read_iter = read_iter_null,
	.write_iter = write_iter_null,
};

static const struct file_operations port_fops = {
	.llseek = memory_lseek,
	.read = read_port,
	.write = write_port,
	.open = open_port,
};

static const struct file_operations zero_fops = {
	.llseek = zero_lseek,
	.write = write_null,
	.read_iter = read_iter_zero,
	.write_iter = write_iter_null,
	.mmap = mmap_zero,
};

static const struct file_operations full_fops = {
	.llseek = full_lseek,
	.write = write_full,
	.read_iter = read_iter_zero,
};

static const struct memdev {
	const char *name;
	umode_t mode;
	const struct file_operations *fops;
	fmode_t fmode;
} devlist[] = {
	{ nullptr, 0, nullptr, 0 },
	{ "mem", 0, &mem_fops, FM_UNSIGNED_OFFSET },
	{ nullptr, 0, nullptr, 0 },
	{ "null", 0666, &null_fops, 0 },
	{ "port", 0, &port_fops, 0 },
	{ "zero", 0666, &zero_fops, 0 },
	{ nullptr, 0, nullptr, 0 },
	{ "full", 0666, &full_fops, 0 },
	{ "random", 0666, &random_fops, 0 },
	{ "urandom", 0666, &urandom_fops, 0 },
	{ nullptr, 0, nullptr, 0 },
	{ "kmsg", 0644, &devkmsg_fops, 0 },
};

static int memory_open(struct inode *inode, struct file *filp)
{
	unsigned int minor = MINOR(inode->i_rdev);
	const struct memdev *dev;

	if (minor >= ARRAY_SIZE(devlist))
		return -ENXIO;
	dev = &devlist[minor];
	if (!dev->fops)
		return -ENXIO;

	filp->f_op = dev->fops;
	filp->f_mode |= dev->fmode;
	if (dev->fops->open)
		return dev->fops->open(inode, filp);
	return 0;
}

static const struct file_operations memory_fops = {
	.llseek = noop_llseek,
	.open = memory_open,
};

/* The "mem" class reports each node's mode from the table; names are the devices' own. */
static char *mem_devnode(struct device *dev, umode_t *mode)
{
	unsigned int minor = MINOR(dev->devt);
	if (mode && minor < ARRAY_SIZE(devlist) && devlist[minor].mode)
		*mode = devlist[minor].mode;
	return nullptr;
}

static struct class_ *mem_class;

static int __init chr_dev_init(void)
{
	if (__register_chrdev(MEM_MAJOR, 0, 256, "mem", &memory_fops) < 0)
		printk("unable to get major %d for memory devs\n", MEM_MAJOR);
	mem_class = class_create(nullptr, "mem");
	if (IS_ERR(mem_class))
		return (int)PTR_ERR(mem_class);
	mem_class->devnode = mem_devnode;
	for (unsigned int minor = 1; minor < ARRAY_SIZE(devlist); minor++) {
		if (!devlist[minor].name)
			continue;
		device_create(mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s", devlist[minor].name);
	}
	return tty_init();
}
fs_initcall(chr_dev_init);
