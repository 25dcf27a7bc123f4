/*
 * /dev/hpet: lends the comparators of the HPET blocks to processes. Each open takes a free
 * comparator; the process sets an interrupt rate, enables it one-shot (re-armed here after
 * every expiry) or periodic, and learns of expirations by read, poll or SIGIO. Blocks come from
 * the platform clock code at boot (hpet_alloc), which reserves the comparators it drives.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/spinlock.h>
#include <quarn/mutex.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/wait.h>
#include <quarn/fs.h>
#include <quarn/poll.h>
#include <quarn/mm.h>
#include <quarn/io.h>
#include <quarn/irqnr.h>
#include <quarn/interrupt.h>
#include <quarn/capability.h>
#include <quarn/miscdevice.h>
#include <quarn/sysctl.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <quarn/acpi.h>
#include <quarn/hpet.h>
#include <uapi/quarn/fcntl.h>
#include <uapi/quarn/signal-defs.h>
#include <asm/syscall.h>
#include <asm/pat.h>

#define HPET_USER_FREQ 64

/* The register block and one comparator, as the hardware lays them out. */
struct hpet_timer {
	u64 hpet_config;
	u64 hpet_compare;
	u64 hpet_fsb[2];
};

struct hpet {
	u64 hpet_cap;
	u64 res0;
	u64 hpet_config;
	u64 res1;
	u64 hpet_isr;
	u64 res2[25];
	u64 hpet_mc;
	u64 res3;
	struct hpet_timer hpet_timers[1];
};

#define Tn_INT_TYPE_CNF_MASK 0x0002ULL
#define Tn_INT_ENB_CNF_MASK  0x0004ULL
#define Tn_TYPE_CNF_MASK     0x0008ULL
#define Tn_PER_INT_CAP_MASK  0x0010ULL
#define Tn_VAL_SET_CNF_MASK  0x0040ULL
#define Tn_32MODE_CNF_MASK   0x0100ULL
#define Tn_INT_ROUTE_CNF_SHIFT 9
#define Tn_INT_ROUTE_CAP_SHIFT 32
#define HPET_ENABLE_CNF_MASK 0x0001ULL
#define HPET_NUM_TIM_CAP_MASK  0x1f00ULL
#define HPET_NUM_TIM_CAP_SHIFT 8
#define HPET_COUNTER_SIZE_CAP_MASK 0x2000ULL
#define HPET_COUNTER_CLK_PERIOD_SHIFT 32

struct hpet_dev {
	struct hpets *hd_hpets;
	struct hpet __iomem *hd_hpet;
	struct hpet_timer __iomem *hd_timer;
	unsigned long hd_ireqfreq;
	unsigned long hd_irqdata;
	wait_queue_head_t hd_waitqueue;
	struct fasync_struct *hd_async_queue;
	unsigned int hd_flags;
	unsigned int hd_irq;
	unsigned int hd_hdwirq;
	char hd_name[7];
};

struct hpets {
	struct hpets *hp_next;
	struct hpet __iomem *hp_hpet;
	unsigned long hp_hpet_phys;
	unsigned long long hp_tick_freq;
	unsigned long hp_delta;
	unsigned int hp_ntimer;
	unsigned int hp_which;
	struct hpet_dev hp_dev[];
};

static struct hpets *hpets;

#define HPET_OPEN     0x0001
#define HPET_IE       0x0002 /* interrupt enabled */
#define HPET_PERIODIC 0x0004
#define HPET_SHARED_IRQ 0x0008

static DEFINE_MUTEX(hpet_mutex); /* serialises opens and requests */
static u32 hpet_nhpet, hpet_max_freq = HPET_USER_FREQ;
static int hpet_mmap_enabled = 1;
static DEFINE_SPINLOCK(hpet_lock);

static inline u64 read_counter(const void __iomem *addr)
{
	return readq(addr);
}

static inline void write_counter(u64 v, void __iomem *addr)
{
	writeq(v, addr);
}

static inline u64 hpet_time_div(struct hpets *hpets, unsigned long dis)
{
	unsigned long long m;

	m = hpets->hp_tick_freq + (dis >> 1);
	return m / dis;
}

static irqreturn_t hpet_interrupt(int irq, void *data)
{
	struct hpet_dev *devp = (struct hpet_dev *)data;
	unsigned long isr;

	isr = 1UL << (devp - devp->hd_hpets->hp_dev);
	if ((devp->hd_flags & HPET_SHARED_IRQ) && !(isr & readl(&devp->hd_hpet->hpet_isr)))
		return IRQ_NONE;

	spin_lock(&hpet_lock);
	devp->hd_irqdata++;

	/* For non-periodic timers, increment the accumulator. This has the effect of treating
	 * non-periodic like periodic. */
	if ((devp->hd_flags & (HPET_IE | HPET_PERIODIC)) == HPET_IE) {
		unsigned long t, mc, base, k;
		struct hpet __iomem *hpet = devp->hd_hpet;
		struct hpets *hpetp = devp->hd_hpets;

		t = devp->hd_ireqfreq;
		read_counter(&devp->hd_timer->hpet_compare);
		mc = read_counter(&hpet->hpet_mc);
		/* The time for the next interrupt would logically be t + m, however, if we are
		 * very unlucky and the interrupt is delayed for longer than t then we will
		 * completely miss the next interrupt if we set t + m and an application will hang.
		 * Therefore we need to make a more complex computation assuming that there exists
		 * a "k" for which the following is true: k * t + base < mc + delta and
		 * (k + 1) * t + base > mc + delta where t is the interval in hpet ticks for the
		 * given freq, base is the theoretical start value 0 < base < t, mc is the main
		 * counter value at the time of the interrupt, delta is the time it takes to write
		 * the a value to the comparator. k may then be computed as (mc - base + delta) / t.
		 */
		base = mc % t;
		k = (mc - base + hpetp->hp_delta) / t;
		write_counter(t * (k + 1) + base, &devp->hd_timer->hpet_compare);
	}

	if (devp->hd_flags & HPET_SHARED_IRQ)
		writel((u32)isr, &devp->hd_hpet->hpet_isr);
	spin_unlock(&hpet_lock);

	wake_up_interruptible(&devp->hd_waitqueue);

	kill_fasync(&devp->hd_async_queue, SIGIO, POLL_IN);

	return IRQ_HANDLED;
}

static void hpet_timer_set_irq(struct hpet_dev *devp)
{
	unsigned long v;
	int irq, gsi = 0;
	struct hpet_timer __iomem *timer;

	spin_lock_irq(&hpet_lock);
	if (devp->hd_hdwirq) {
		spin_unlock_irq(&hpet_lock);
		return;
	}

	timer = devp->hd_timer;

	/* we prefer level triggered mode */
	v = readl(&timer->hpet_config);
	if (!(v & Tn_INT_TYPE_CNF_MASK)) {
		v |= Tn_INT_TYPE_CNF_MASK;
		writel((u32)v, &timer->hpet_config);
	}
	spin_unlock_irq(&hpet_lock);

	v = (readq(&timer->hpet_config) & 0xffffffff00000000ULL) >> Tn_INT_ROUTE_CAP_SHIFT;

	/* In PIC mode, skip IRQ0-4, IRQ6-9, IRQ12-15 which is always used by legacy device. In
	 * IO APIC mode, we skip all the legacy IRQS. */
	if (acpi_irq_model == ACPI_IRQ_MODEL_PIC)
		v &= ~0xf3dfUL;
	else
		v &= ~0xffffUL;

	/* The lowest usable input that registers; none leaves irq at 32. */
	for (irq = 0; irq < 32; irq++) {
		if (!(v & (1UL << irq)))
			continue;
		if (irq >= nr_irqs) {
			irq = 32;
			break;
		}
		gsi = acpi_register_gsi(nullptr, (u32)irq, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW);
		if (gsi > 0)
			break;
	}

	if (irq < 32) {
		spin_lock_irq(&hpet_lock);
		v = readl(&timer->hpet_config);
		v |= (unsigned long)irq << Tn_INT_ROUTE_CNF_SHIFT;
		writel((u32)v, &timer->hpet_config);
		devp->hd_hdwirq = (unsigned int)gsi;
		spin_unlock_irq(&hpet_lock);
	}
}

static int hpet_open(struct inode *inode, struct file *file)
{
	struct hpet_dev *devp;
	struct hpets *hpetp;
	int i;

	if (file->f_mode & FM_WRITE)
		return -EINVAL;

	mutex_lock(&hpet_mutex);
	spin_lock_irq(&hpet_lock);

	for (devp = nullptr, hpetp = hpets; hpetp && !devp; hpetp = hpetp->hp_next)
		for (i = 0; i < (int)hpetp->hp_ntimer; i++)
			if (hpetp->hp_dev[i].hd_flags & HPET_OPEN) {
				continue;
			} else {
				devp = &hpetp->hp_dev[i];
				break;
			}

	if (!devp) {
		spin_unlock_irq(&hpet_lock);
		mutex_unlock(&hpet_mutex);
		return -EBUSY;
	}

	file->private_data = devp;
	devp->hd_irqdata = 0;
	devp->hd_flags |= HPET_OPEN;
	spin_unlock_irq(&hpet_lock);
	mutex_unlock(&hpet_mutex);

	hpet_timer_set_irq(devp);

	return 0;
}

static ssize_t hpet_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	DECLARE_WAITQUEUE(wait, current);
	unsigned long data;
	ssize_t retval;
	struct hpet_dev *devp;

	devp = (struct hpet_dev *)file->private_data;
	if (!devp->hd_ireqfreq)
		return -EIO;

	if (count < sizeof(unsigned long))
		return -EINVAL;

	add_wait_queue(&devp->hd_waitqueue, &wait);

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);

		spin_lock_irq(&hpet_lock);
		data = devp->hd_irqdata;
		devp->hd_irqdata = 0;
		spin_unlock_irq(&hpet_lock);

		if (data) {
			break;
		} else if (file->f_flags & O_NONBLOCK) {
			retval = -EAGAIN;
			goto out;
		} else if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			goto out;
		}
		schedule();
	}

	retval = put_user(data, user_ptr<unsigned long>((unsigned long)buf.addr()));
	if (!retval)
		retval = sizeof(unsigned long);
out:
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&devp->hd_waitqueue, &wait);

	return retval;
}

static __poll_t hpet_poll(struct file *file, poll_table *wait)
{
	unsigned long v;
	struct hpet_dev *devp;

	devp = (struct hpet_dev *)file->private_data;

	if (!devp->hd_ireqfreq)
		return 0;

	poll_wait(file, &devp->hd_waitqueue, wait);

	spin_lock_irq(&hpet_lock);
	v = devp->hd_irqdata;
	spin_unlock_irq(&hpet_lock);

	if (v != 0)
		return EPOLLIN | EPOLLRDNORM;

	return 0;
}

static int __init hpet_mmap_enable(char *str)
{
	int v = 0;
	get_option(&str, &v);
	hpet_mmap_enabled = v;
	pr_info("HPET mmap %s\n", hpet_mmap_enabled ? "enabled" : "disabled");
	return 1;
}
__setup("hpet_mmap=", hpet_mmap_enable);

static int hpet_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct hpet_dev *devp;
	unsigned long addr;

	if (!hpet_mmap_enabled)
		return -EACCES;

	devp = (struct hpet_dev *)file->private_data;
	addr = devp->hd_hpets->hp_hpet_phys;

	if (addr & (PAGE_SIZE - 1))
		return -ENOSYS;

	vma->vm_page_prot = __pgprot(pgprot_val(vma->vm_page_prot) | cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS));
	return vm_iomap_memory(vma, addr, PAGE_SIZE);
}

static int hpet_fasync(int fd, struct file *file, int on)
{
	struct hpet_dev *devp;

	devp = (struct hpet_dev *)file->private_data;

	if (fasync_helper(fd, file, on, &devp->hd_async_queue) >= 0)
		return 0;
	else
		return -EIO;
}

static int hpet_release(struct inode *inode, struct file *file)
{
	struct hpet_dev *devp;
	struct hpet_timer __iomem *timer;
	unsigned int irq = 0;

	devp = (struct hpet_dev *)file->private_data;
	timer = devp->hd_timer;

	spin_lock_irq(&hpet_lock);

	writeq((readq(&timer->hpet_config) & ~Tn_INT_ENB_CNF_MASK), &timer->hpet_config);

	irq = devp->hd_irq;
	devp->hd_irq = 0;

	devp->hd_ireqfreq = 0;

	if (devp->hd_flags & HPET_PERIODIC && readq(&timer->hpet_config) & Tn_TYPE_CNF_MASK) {
		unsigned long v;

		v = readq(&timer->hpet_config);
		v ^= Tn_TYPE_CNF_MASK;
		writeq(v, &timer->hpet_config);
	}

	devp->hd_flags &= ~(HPET_OPEN | HPET_IE | HPET_PERIODIC);
	spin_unlock_irq(&hpet_lock);

	if (irq)
		free_irq(irq, devp);

	file->private_data = nullptr;
	return 0;
}

static int hpet_ioctl_ieon(struct hpet_dev *devp)
{
	struct hpet_timer __iomem *timer;
	struct hpet __iomem *hpet;
	struct hpets *hpetp;
	unsigned int irq;
	unsigned long g, v, t, m;
	unsigned long flags, isr;

	timer = devp->hd_timer;
	hpet = devp->hd_hpet;
	hpetp = devp->hd_hpets;

	if (!devp->hd_ireqfreq)
		return -EIO;

	spin_lock_irq(&hpet_lock);

	if (devp->hd_flags & HPET_IE) {
		spin_unlock_irq(&hpet_lock);
		return -EBUSY;
	}

	devp->hd_flags |= HPET_IE;

	if (readl(&timer->hpet_config) & Tn_INT_TYPE_CNF_MASK)
		devp->hd_flags |= HPET_SHARED_IRQ;
	spin_unlock_irq(&hpet_lock);

	irq = devp->hd_hdwirq;

	if (irq) {
		unsigned long irq_flags;

		if (devp->hd_flags & HPET_SHARED_IRQ) {
			/* To prevent the interrupt handler from seeing an unwanted interrupt status
			 * bit, program the timer so that it will not fire in the near future ... */
			writel(readl(&timer->hpet_config) & ~Tn_TYPE_CNF_MASK, &timer->hpet_config);
			write_counter(read_counter(&hpet->hpet_mc), &timer->hpet_compare);
			/* ... and clear any left-over status. */
			isr = 1UL << (devp - devp->hd_hpets->hp_dev);
			writel((u32)isr, &hpet->hpet_isr);
		}

		snprintf(devp->hd_name, sizeof(devp->hd_name), "hpet%d", (int)(devp - hpetp->hp_dev));
		irq_flags = devp->hd_flags & HPET_SHARED_IRQ ? IRQF_SHARED : 0;
		if (request_irq(irq, hpet_interrupt, irq_flags, devp->hd_name, (void *)devp)) {
			printk(KERN_ERR "hpet: IRQ %d is not free\n", irq);
			irq = 0;
		}
	}

	if (irq == 0) {
		spin_lock_irq(&hpet_lock);
		devp->hd_flags ^= HPET_IE;
		spin_unlock_irq(&hpet_lock);
		return -EIO;
	}

	devp->hd_irq = irq;
	t = devp->hd_ireqfreq;
	v = readq(&timer->hpet_config);

	/* 64-bit comparators are not yet supported through the ioctls, so force this into 32-bit
	 * mode if it supports both modes */
	g = v | Tn_32MODE_CNF_MASK | Tn_INT_ENB_CNF_MASK;

	if (devp->hd_flags & HPET_PERIODIC) {
		g |= Tn_TYPE_CNF_MASK;
		v |= Tn_TYPE_CNF_MASK | Tn_VAL_SET_CNF_MASK;
		writeq(v, &timer->hpet_config);
		local_irq_save(flags);

		/* NOTE: First we modify the hidden accumulator register supported by periodic-capable
		 * comparators. We never want to modify the (single) counter; that would affect all
		 * the comparators. The value written is the counter value when the first interrupt
		 * is due. */
		m = read_counter(&hpet->hpet_mc);
		write_counter(t + m + hpetp->hp_delta, &timer->hpet_compare);
		/* Then we modify the comparator, indicating the period for subsequent interrupt. */
		write_counter(t, &timer->hpet_compare);
	} else {
		local_irq_save(flags);
		m = read_counter(&hpet->hpet_mc);
		write_counter(t + m + hpetp->hp_delta, &timer->hpet_compare);
	}

	if (devp->hd_flags & HPET_SHARED_IRQ) {
		isr = 1UL << (devp - devp->hd_hpets->hp_dev);
		writel((u32)isr, &hpet->hpet_isr);
	}
	writeq(g, &timer->hpet_config);
	local_irq_restore(flags);

	return 0;
}

/* converts Hz to number of timer ticks */
static inline unsigned long hpet_time_div_hz(struct hpets *hpets, unsigned long dis)
{
	return (unsigned long)hpet_time_div(hpets, dis);
}

static int hpet_ioctl_common(struct hpet_dev *devp, unsigned int cmd, unsigned long arg,
			     struct hpet_info *info)
{
	struct hpet_timer __iomem *timer;
	struct hpets *hpetp;
	int err;
	unsigned long v;

	switch (cmd) {
	case HPET_IE_OFF:
	case HPET_INFO:
	case HPET_EPI:
	case HPET_DPI:
	case HPET_IRQFREQ:
		timer = devp->hd_timer;
		hpetp = devp->hd_hpets;
		break;
	case HPET_IE_ON:
		return hpet_ioctl_ieon(devp);
	default:
		return -EINVAL;
	}

	err = 0;

	switch (cmd) {
	case HPET_IE_OFF:
		if ((devp->hd_flags & HPET_IE) == 0)
			break;
		v = readq(&timer->hpet_config);
		v &= ~Tn_INT_ENB_CNF_MASK;
		writeq(v, &timer->hpet_config);
		if (devp->hd_irq) {
			free_irq(devp->hd_irq, devp);
			devp->hd_irq = 0;
		}
		devp->hd_flags ^= HPET_IE;
		break;
	case HPET_INFO:
		memset(info, 0, sizeof(*info));
		if (devp->hd_ireqfreq)
			info->hi_ireqfreq = hpet_time_div_hz(hpetp, devp->hd_ireqfreq);
		info->hi_flags = readq(&timer->hpet_config) & Tn_PER_INT_CAP_MASK;
		info->hi_hpet = (unsigned short)hpetp->hp_which;
		info->hi_timer = (unsigned short)(devp - hpetp->hp_dev);
		break;
	case HPET_EPI:
		v = readq(&timer->hpet_config);
		if ((v & Tn_PER_INT_CAP_MASK) == 0) {
			err = -ENXIO;
			break;
		}
		devp->hd_flags |= HPET_PERIODIC;
		break;
	case HPET_DPI:
		v = readq(&timer->hpet_config);
		if ((v & Tn_PER_INT_CAP_MASK) == 0) {
			err = -ENXIO;
			break;
		}
		if (devp->hd_flags & HPET_PERIODIC && readq(&timer->hpet_config) & Tn_TYPE_CNF_MASK) {
			v = readq(&timer->hpet_config);
			v ^= Tn_TYPE_CNF_MASK;
			writeq(v, &timer->hpet_config);
		}
		devp->hd_flags &= ~HPET_PERIODIC;
		break;
	case HPET_IRQFREQ:
		if ((arg > hpet_max_freq) && !capable(CAP_SYS_RESOURCE)) {
			err = -EACCES;
			break;
		}
		if (!arg) {
			err = -EINVAL;
			break;
		}
		devp->hd_ireqfreq = hpet_time_div_hz(hpetp, arg);
	}

	return err;
}

static long hpet_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct hpet_info info;
	int err;

	mutex_lock(&hpet_mutex);
	err = hpet_ioctl_common((struct hpet_dev *)file->private_data, cmd, arg, &info);
	mutex_unlock(&hpet_mutex);

	if ((cmd == HPET_INFO) && !err &&
	    (copy_to_user(user_ptr<void>(arg), &info, sizeof(info))))
		err = -EFAULT;

	return err;
}

/* The info record of 32-bit callers: 12 bytes. */
struct compat_hpet_info {
	u32 hi_ireqfreq; /* Hz */
	u32 hi_flags;    /* information */
	unsigned short hi_hpet;
	unsigned short hi_timer;
};

static long hpet_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct hpet_info info;
	int err;

	mutex_lock(&hpet_mutex);
	err = hpet_ioctl_common((struct hpet_dev *)file->private_data, cmd, arg, &info);
	mutex_unlock(&hpet_mutex);

	if ((cmd == HPET_INFO) && !err) {
		user_ptr<struct compat_hpet_info> u(arg);
		struct compat_hpet_info c;
		c.hi_ireqfreq = (u32)info.hi_ireqfreq;
		c.hi_flags = (u32)info.hi_flags;
		c.hi_hpet = info.hi_hpet;
		c.hi_timer = info.hi_timer;
		if (copy_to_user(u, &c, sizeof(c)))
			err = -EFAULT;
	}

	return err;
}

static const struct file_operations hpet_fops = {
	.llseek = no_llseek,
	.read = hpet_read,
	.poll = hpet_poll,
	.unlocked_ioctl = hpet_ioctl,
	.compat_ioctl = hpet_compat_ioctl,
	.mmap = hpet_mmap,
	.open = hpet_open,
	.release = hpet_release,
	.fasync = hpet_fasync,
};

static int hpet_is_known(struct hpet_data *hdp)
{
	struct hpets *hpetp;

	for (hpetp = hpets; hpetp; hpetp = hpetp->hp_next)
		if (hpetp->hp_hpet_phys == hdp->hd_phys_address)
			return 1;

	return 0;
}

static struct ctl_table hpet_table[] = {
	{
		.procname = "max-user-freq",
		.data = &hpet_max_freq,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{},
};

static struct ctl_table_header *sysctl_header;

/* Adjustment for when arming the timer with initial conditions. That is, main counter value
 * is read in, added to a value, and then written to comparator: how many ticks does that
 * take? */
static unsigned long __hpet_calibrate(struct hpets *hpetp)
{
	struct hpet_timer __iomem *timer = nullptr;
	unsigned long t, m, count, i, flags, start;
	struct hpet_dev *devp;
	int j;
	struct hpet __iomem *hpet;

	for (j = 0, devp = hpetp->hp_dev; j < (int)hpetp->hp_ntimer; j++, devp++)
		if ((devp->hd_flags & HPET_OPEN) == 0) {
			timer = devp->hd_timer;
			break;
		}

	if (!timer)
		return 0;

	hpet = hpetp->hp_hpet;
	t = read_counter(&timer->hpet_compare);

	i = 0;
	count = hpet_time_div(hpetp, 1000);

	local_irq_save(flags);

	start = read_counter(&hpet->hpet_mc);

	do {
		m = read_counter(&hpet->hpet_mc);
		write_counter(t + m + hpetp->hp_delta, &timer->hpet_compare);
	} while (i++, (m - start) < count);

	local_irq_restore(flags);

	return (m - start) / i;
}

static unsigned long hpet_calibrate(struct hpets *hpetp)
{
	unsigned long ret = ~0UL;
	unsigned long tmp;

	/* Try to calibrate until return value becomes stable small value. If SMI interruption
	 * occurs in calibration loop, the return value will be big. This avoids its impact. */
	for (;;) {
		tmp = __hpet_calibrate(hpetp);
		if (ret <= tmp)
			break;
		ret = tmp;
	}

	return ret;
}

int hpet_alloc(struct hpet_data *hdp)
{
	u64 cap, mcfg;
	struct hpet_dev *devp;
	u32 i, ntimer;
	struct hpets *hpetp;
	struct hpet __iomem *hpet;
	static struct hpets *last_hpet;
	unsigned long period;
	unsigned long long temp;
	u32 remainder;

	/* hpet_alloc can be called by platform dependent code. If platform dependent code has
	 * allocated the hpet that ACPI has also reported, then we catch it here. */
	if (hpet_is_known(hdp)) {
		printk(KERN_DEBUG "%s: duplicate HPET ignored\n", __func__);
		return 0;
	}

	hpetp = (struct hpets *)kzalloc(sizeof(struct hpets) + hdp->hd_nirqs * sizeof(struct hpet_dev),
					GFP_KERNEL);
	if (!hpetp)
		return -ENOMEM;

	hpetp->hp_which = hpet_nhpet++;
	hpetp->hp_hpet = (struct hpet __iomem *)hdp->hd_address;
	hpetp->hp_hpet_phys = hdp->hd_phys_address;

	hpetp->hp_ntimer = hdp->hd_nirqs;

	for (i = 0; i < hdp->hd_nirqs; i++)
		hpetp->hp_dev[i].hd_hdwirq = hdp->hd_irq[i];

	hpet = hpetp->hp_hpet;

	cap = readq(&hpet->hpet_cap);

	ntimer = (u32)(((cap & HPET_NUM_TIM_CAP_MASK) >> HPET_NUM_TIM_CAP_SHIFT) + 1);

	if (hpetp->hp_ntimer != ntimer) {
		printk(KERN_WARNING "hpet: number irqs doesn't agree with number of timers\n");
		kfree(hpetp);
		return -ENODEV;
	}

	if (last_hpet)
		last_hpet->hp_next = hpetp;
	else
		hpets = hpetp;

	last_hpet = hpetp;

	period = (unsigned long)((cap & 0xffffffff00000000ULL) >> HPET_COUNTER_CLK_PERIOD_SHIFT);
	temp = 1000000000000000ULL; /* 10^15 femtoseconds per second */
	temp += period >> 1;        /* round */
	temp /= period;
	hpetp->hp_tick_freq = temp; /* ticks per second */

	printk(KERN_INFO "hpet%u: at MMIO 0x%lx, IRQ%s", hpetp->hp_which, hdp->hd_phys_address,
	       hpetp->hp_ntimer > 1 ? "s" : "");
	for (i = 0; i < hpetp->hp_ntimer; i++)
		printk(KERN_CONT "%s %u", i > 0 ? "," : "", hdp->hd_irq[i]);
	printk(KERN_CONT "\n");

	temp = hpetp->hp_tick_freq;
	remainder = (u32)(temp % 1000000);
	temp /= 1000000;

	printk(KERN_INFO "hpet%u: %u comparators, %d-bit %u.%06u MHz counter\n", hpetp->hp_which,
	       hpetp->hp_ntimer, cap & HPET_COUNTER_SIZE_CAP_MASK ? 64 : 32, (unsigned)temp, remainder);

	mcfg = readq(&hpet->hpet_config);
	if ((mcfg & HPET_ENABLE_CNF_MASK) == 0) {
		write_counter(0L, &hpet->hpet_mc);
		mcfg |= HPET_ENABLE_CNF_MASK;
		writeq(mcfg, &hpet->hpet_config);
	}

	for (i = 0, devp = hpetp->hp_dev; i < hpetp->hp_ntimer; i++, devp++) {
		struct hpet_timer __iomem *timer;

		timer = &hpet->hpet_timers[devp - hpetp->hp_dev];

		devp->hd_hpets = hpetp;
		devp->hd_hpet = hpet;
		devp->hd_timer = timer;

		/* If the timer was reserved by platform code, then make timer unavailable for
		 * opens. */
		if (hdp->hd_state & (1u << i)) {
			devp->hd_flags = HPET_OPEN;
			continue;
		}

		init_waitqueue_head(&devp->hd_waitqueue);
	}

	hpetp->hp_delta = hpet_calibrate(hpetp);

	return 0;
}

static struct miscdevice hpet_misc = { HPET_MINOR, "hpet", &hpet_fops };

static int __init hpet_init(void)
{
	int result;

	result = misc_register(&hpet_misc);
	if (result < 0)
		return -ENODEV;

	sysctl_header = register_sysctl("dev/hpet", hpet_table);

	/* The ACPI path ("PNP0103" devices) needs the ACPI interpreter; the platform clock code
	 * hands over the boot block through hpet_alloc. */
	return 0;
}
device_initcall(hpet_init);
