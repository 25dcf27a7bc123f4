/* /proc/mtrr: list the variable ranges, add and remove them by text command or ioctl. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/capability.h>
#include <quarn/uaccess.h>
#include <quarn/string.h>
#include <quarn/ctype.h>
#include <quarn/slab.h>
#include <quarn/kstrtox.h>
#include <quarn/fs.h>
#include <asm/cpufeature.h>
#include <asm/mtrr.h>
#include <uapi/quarn/mtrr.h>

static unsigned int *file_counts(struct file *file)
{
	return (unsigned int *)((struct seq_file *)file->private_data)->private_;
}

static int mtrr_file_add(unsigned long base, unsigned long size, unsigned int type,
			 struct file *file, int page)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	unsigned int *fcount = (unsigned int *)seq->private_;
	if (!fcount) {
		fcount = (unsigned int *)kcalloc(num_var_ranges, sizeof(*fcount), GFP_KERNEL);
		if (!fcount)
			return -ENOMEM;
		seq->private_ = fcount;
	}
	if (!page) {
		if ((base & (PAGE_SIZE - 1)) || (size & (PAGE_SIZE - 1)))
			return -EINVAL;
		base >>= PAGE_SHIFT;
		size >>= PAGE_SHIFT;
	}
	int reg = mtrr_add_page(base, size, type, true);
	if (reg >= 0)
		++fcount[reg];
	return reg;
}

static int mtrr_file_del(unsigned long base, unsigned long size, struct file *file, int page)
{
	unsigned int *fcount = file_counts(file);
	if (!page) {
		if ((base & (PAGE_SIZE - 1)) || (size & (PAGE_SIZE - 1)))
			return -EINVAL;
		base >>= PAGE_SHIFT;
		size >>= PAGE_SHIFT;
	}
	int reg = mtrr_del_page(-1, base, size);
	if (reg < 0)
		return reg;
	if (!fcount)
		return reg;
	if (fcount[reg] < 1)
		return -EINVAL;
	--fcount[reg];
	return reg;
}

/* Leading number in any base prefix; trailing text is ignored, as the command syntax allows. */
static unsigned long long parse_number(const char **pp)
{
	const char *s = *pp;
	unsigned int base = 10;
	unsigned long long v = 0;
	s = _parse_integer_fixup_radix(s, &base);
	unsigned int rv = _parse_integer(s, base, &v);
	*pp = s + (rv & ~KSTRTOX_OVERFLOW);
	return v;
}

static ssize_t mtrr_write(struct file *file, user_ptr<const char> buf, size_t len, loff_t *ppos)
{
	char line[80];
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	memset(line, 0, sizeof(line));
	len = min_t(size_t, len, sizeof(line) - 1);
	if (copy_from_user(line, buf, len))
		return -EFAULT;
	size_t linelen = strlen(line);
	char *ptr = line + linelen - 1;
	if (linelen && *ptr == '\n')
		*ptr = '\0';
	if (!strncmp(line, "disable=", 8)) {
		const char *p = line + 8;
		unsigned long reg = (unsigned long)parse_number(&p);
		int err = mtrr_del_page((int)reg, 0, 0);
		if (err < 0)
			return err;
		return (ssize_t)len;
	}
	if (strncmp(line, "base=", 5))
		return -EINVAL;
	const char *p = line + 5;
	unsigned long long base = parse_number(&p);
	while (isspace(*p))
		p++;
	if (strncmp(p, "size=", 5))
		return -EINVAL;
	p += 5;
	unsigned long long size = parse_number(&p);
	if ((base & 0xfff) || (size & 0xfff))
		return -EINVAL;
	while (isspace(*p))
		p++;
	if (strncmp(p, "type=", 5))
		return -EINVAL;
	p += 5;
	while (isspace(*p))
		p++;
	int i;
	for (i = 0; i < MTRR_NUM_TYPES; ++i) {
		if (strcmp(p, mtrr_attrib_to_str(i)))
			continue;
		base >>= PAGE_SHIFT;
		size >>= PAGE_SHIFT;
		int err = mtrr_add_page((unsigned long)base, (unsigned long)size, (unsigned int)i, true);
		if (err < 0)
			return err;
		return (ssize_t)len;
	}
	return -EINVAL;
}

static long mtrr_ioctl(struct file *file, unsigned int cmd, unsigned long __arg)
{
	long err = 0;
	struct mtrr_sentry sentry = {};
	struct mtrr_gentry gentry = {};
	user_ptr<void> arg = user_ptr<void>(__arg);
	unsigned long base = 0, size = 0;
	mtrr_type type;

	switch (cmd) {
	case MTRRIOC_ADD_ENTRY:
	case MTRRIOC_SET_ENTRY:
	case MTRRIOC_DEL_ENTRY:
	case MTRRIOC_KILL_ENTRY:
	case MTRRIOC_ADD_PAGE_ENTRY:
	case MTRRIOC_SET_PAGE_ENTRY:
	case MTRRIOC_DEL_PAGE_ENTRY:
	case MTRRIOC_KILL_PAGE_ENTRY:
		if (copy_from_user(&sentry, arg, sizeof(sentry)))
			return -EFAULT;
		break;
	case MTRRIOC_GET_ENTRY:
	case MTRRIOC_GET_PAGE_ENTRY:
		if (copy_from_user(&gentry, arg, sizeof(gentry)))
			return -EFAULT;
		break;
	case MTRRIOC32_ADD_ENTRY:
	case MTRRIOC32_SET_ENTRY:
	case MTRRIOC32_DEL_ENTRY:
	case MTRRIOC32_KILL_ENTRY:
	case MTRRIOC32_ADD_PAGE_ENTRY:
	case MTRRIOC32_SET_PAGE_ENTRY:
	case MTRRIOC32_DEL_PAGE_ENTRY:
	case MTRRIOC32_KILL_PAGE_ENTRY: {
		struct mtrr_sentry32 s32;
		if (copy_from_user(&s32, arg, sizeof(s32)))
			return -EFAULT;
		sentry.base = s32.base;
		sentry.size = s32.size;
		sentry.type = s32.type;
		break;
	}
	case MTRRIOC32_GET_ENTRY:
	case MTRRIOC32_GET_PAGE_ENTRY: {
		struct mtrr_gentry32 g32;
		if (copy_from_user(&g32, arg, sizeof(g32)))
			return -EFAULT;
		gentry.regnum = g32.regnum;
		gentry.base = g32.base;
		gentry.size = g32.size;
		gentry.type = g32.type;
		break;
	}
	default:
		return -ENOTTY;
	}

	switch (cmd) {
	case MTRRIOC_GET_ENTRY:
	case MTRRIOC_GET_PAGE_ENTRY:
	case MTRRIOC32_GET_ENTRY:
	case MTRRIOC32_GET_PAGE_ENTRY:
		break;
	default:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
	}

	switch (cmd) {
	case MTRRIOC_ADD_ENTRY:
	case MTRRIOC32_ADD_ENTRY:
		err = mtrr_file_add(sentry.base, sentry.size, sentry.type, file, 0);
		break;
	case MTRRIOC_SET_ENTRY:
	case MTRRIOC32_SET_ENTRY:
		err = mtrr_add(sentry.base, sentry.size, sentry.type, false);
		break;
	case MTRRIOC_DEL_ENTRY:
	case MTRRIOC32_DEL_ENTRY:
		err = mtrr_file_del(sentry.base, sentry.size, file, 0);
		break;
	case MTRRIOC_KILL_ENTRY:
	case MTRRIOC32_KILL_ENTRY:
		err = mtrr_del(-1, sentry.base, sentry.size);
		break;
	case MTRRIOC_ADD_PAGE_ENTRY:
	case MTRRIOC32_ADD_PAGE_ENTRY:
		err = mtrr_file_add(sentry.base, sentry.size, sentry.type, file, 1);
		break;
	case MTRRIOC_SET_PAGE_ENTRY:
	case MTRRIOC32_SET_PAGE_ENTRY:
		err = mtrr_add_page(sentry.base, sentry.size, sentry.type, false);
		break;
	case MTRRIOC_DEL_PAGE_ENTRY:
	case MTRRIOC32_DEL_PAGE_ENTRY:
		err = mtrr_file_del(sentry.base, sentry.size, file, 1);
		break;
	case MTRRIOC_KILL_PAGE_ENTRY:
	case MTRRIOC32_KILL_PAGE_ENTRY:
		err = mtrr_del_page(-1, sentry.base, sentry.size);
		break;
	case MTRRIOC_GET_ENTRY:
	case MTRRIOC32_GET_ENTRY:
		if (gentry.regnum >= num_var_ranges)
			return -EINVAL;
		mtrr_if->get(gentry.regnum, &base, &size, &type);
		/* Ranges reaching 4 GiB do not fit the byte form. */
		if (base + size - 1 >= (1UL << (8 * sizeof(gentry.size) - PAGE_SHIFT)) ||
		    size >= (1UL << (8 * sizeof(gentry.size) - PAGE_SHIFT))) {
			gentry.base = gentry.size = gentry.type = 0;
		} else {
			gentry.base = (u64)base << PAGE_SHIFT;
			gentry.size = (u32)(size << PAGE_SHIFT);
			gentry.type = type;
		}
		break;
	case MTRRIOC_GET_PAGE_ENTRY:
	case MTRRIOC32_GET_PAGE_ENTRY:
		if (gentry.regnum >= num_var_ranges)
			return -EINVAL;
		mtrr_if->get(gentry.regnum, &base, &size, &type);
		if (size != (u32)size) {
			gentry.base = gentry.size = gentry.type = 0;
		} else {
			gentry.base = base;
			gentry.size = (u32)size;
			gentry.type = type;
		}
		break;
	}
	if (err)
		return err;

	switch (cmd) {
	case MTRRIOC_GET_ENTRY:
	case MTRRIOC_GET_PAGE_ENTRY:
		if (copy_to_user(arg, &gentry, sizeof(gentry)))
			err = -EFAULT;
		break;
	case MTRRIOC32_GET_ENTRY:
	case MTRRIOC32_GET_PAGE_ENTRY: {
		struct mtrr_gentry32 g32;
		g32.base = (u32)gentry.base;
		g32.size = gentry.size;
		g32.regnum = gentry.regnum;
		g32.type = gentry.type;
		if (copy_to_user(arg, &g32, sizeof(g32)))
			err = -EFAULT;
		break;
	}
	}
	return err;
}

static int mtrr_close(struct inode *ino, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	unsigned int *fcount = (unsigned int *)seq->private_;
	if (fcount) {
		for (unsigned int i = 0; i < num_var_ranges; ++i) {
			while (fcount[i] > 0) {
				mtrr_del((int)i, 0, 0);
				--fcount[i];
			}
		}
		kfree(fcount);
		seq->private_ = nullptr;
	}
	return single_release(ino, file);
}

static int mtrr_seq_show(struct seq_file *seq, void *offset)
{
	unsigned long base, size;
	mtrr_type type;
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		mtrr_if->get(i, &base, &size, &type);
		if (size == 0) {
			mtrr_usage_table[i] = 0;
			continue;
		}
		char factor;
		if (size < (0x100000 >> PAGE_SHIFT)) {
			factor = 'K';
			size <<= PAGE_SHIFT - 10;
		} else {
			factor = 'M';
			size >>= 20 - PAGE_SHIFT;
		}
		seq_printf(seq, "reg%02i: base=0x%06lx000 (%5luMB), size=%5lu%cB, count=%d: %s\n",
			   (int)i, base, base >> (20 - PAGE_SHIFT), size, factor,
			   (int)mtrr_usage_table[i], mtrr_attrib_to_str(type));
	}
	return 0;
}

static int mtrr_open(struct inode *inode, struct file *file)
{
	if (!mtrr_if)
		return -EIO;
	if (!mtrr_if->get)
		return -ENXIO;
	/* The per-file counts live in the sequential file's private pointer, null at first. */
	return single_open(file, mtrr_seq_show, nullptr);
}

static const struct proc_ops mtrr_proc_ops = {
	.proc_open = mtrr_open,
	.proc_read = seq_read,
	.proc_write = mtrr_write,
	.proc_lseek = seq_lseek,
	.proc_release = mtrr_close,
	.proc_ioctl = mtrr_ioctl,
};

static int __init mtrr_if_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_MTRR) && !boot_cpu_has(X86_FEATURE_K6_MTRR) &&
	    !boot_cpu_has(X86_FEATURE_CYRIX_ARR) && !boot_cpu_has(X86_FEATURE_CENTAUR_MCR))
		return -ENODEV;
	proc_create("mtrr", 0644, nullptr, &mtrr_proc_ops);
	return 0;
}
arch_initcall(mtrr_if_init);
