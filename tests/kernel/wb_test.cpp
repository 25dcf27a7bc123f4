/*
 * Writeback on a test-only file system with a backing device of its own: "wbtestfs" keeps its
 * pages in memory like ramfs, but its writepage counts calls and finishes each page's writeback
 * a few ticks later from a work item, so that a caller that does not wait is caught. Each case
 * mounts a fresh instance (a fresh backing device and counters).
 */
#include <quarn/ktest.h>
#include <quarn/fs.h>
#include <quarn/fs_context.h>
#include <quarn/file.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/pagemap.h>
#include <quarn/writeback.h>
#include <quarn/backing-dev.h>
#include <quarn/workqueue.h>
#include <quarn/jiffies.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/kernel.h>
#include <quarn/delay.h>
#include <quarn/stat.h>
#include <quarn/namei.h>
#include <quarn/vmstat.h>
#include <quarn/mman.h>
#include <quarn/uaccess.h>
#include "../../fs/internal.h"
#include "test_mm.h"

#define WBT_MAGIC 0x77627473
#define WBT_MAX_INFLIGHT 64

/* Counters of the mounted instance; one instance at a time (the cases run one after another). */
static struct {
	atomic_t writepages;
	atomic_t write_inodes;
	unsigned long first_write; /* jiffies of the first writepage */
	spinlock_t lock;
	struct page *inflight[WBT_MAX_INFLIGHT]; /* guarded by lock */
	unsigned int nr_inflight;
	wait_queue_head_t waitq; /* woken at every writepage */
} wbt;

static void wbt_end_io(struct work_struct *work)
{
	(void)work;
	spin_lock(&wbt.lock);
	unsigned int n = wbt.nr_inflight;
	struct page *pages[WBT_MAX_INFLIGHT];
	memcpy(pages, wbt.inflight, n * sizeof(pages[0]));
	wbt.nr_inflight = 0;
	spin_unlock(&wbt.lock);
	for (unsigned int i = 0; i < n; i++) {
		end_page_writeback(pages[i]);
		put_page(pages[i]);
	}
}
static DECLARE_DELAYED_WORK(wbt_end_io_work, wbt_end_io);

static int wbt_writepage(struct page *page, struct writeback_control *wbc)
{
	(void)wbc;
	spin_lock(&wbt.lock);
	if (wbt.nr_inflight == WBT_MAX_INFLIGHT) {
		spin_unlock(&wbt.lock);
		/* Too many at once: written, synchronously. */
		(void)test_set_page_writeback(page);
		unlock_page(page);
		end_page_writeback(page);
	} else {
		(void)test_set_page_writeback(page);
		get_page(page);
		wbt.inflight[wbt.nr_inflight++] = page;
		spin_unlock(&wbt.lock);
		unlock_page(page);
		/* The "device" completes a few ticks later. */
		queue_delayed_work(system_wq, &wbt_end_io_work, 3);
	}
	if (atomic_inc_return(&wbt.writepages) == 1)
		WRITE_ONCE(wbt.first_write, jiffies);
	wake_up_all(&wbt.waitq);
	return 0;
}

static int wbt_write_inode(struct inode *inode, struct writeback_control *wbc)
{
	(void)inode;
	(void)wbc;
	atomic_inc(&wbt.write_inodes);
	return 0;
}

static int wbt_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct inode *inode = file_inode(file);
	int err = filemap_write_and_wait_range(file->f_mapping, start, end);
	if (err)
		return err;
	if (!datasync || (inode->i_state & I_DIRTY_DATASYNC))
		return sync_inode_metadata(inode, 1);
	return 0;
}

static const struct address_space_operations wbt_aops = {
	.writepage = wbt_writepage,
	.readpage = simple_readpage,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

static const struct file_operations wbt_file_operations = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = generic_file_mmap,
	.fsync = wbt_fsync,
};

static const struct inode_operations wbt_file_inode_operations = {
	.setattr = simple_setattr,
	.getattr = simple_getattr,
};

static struct inode *wbt_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode);

static int wbt_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
	struct inode *inode = wbt_get_inode(dir->i_sb, dir, mode | S_IFREG);
	if (!inode)
		return -ENOSPC;
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;
}

static const struct inode_operations wbt_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = wbt_create,
	.unlink = simple_unlink,
};

static const struct super_operations wbt_ops = {
	.write_inode = wbt_write_inode,
	/* Unused inodes stay cached, dirty data and all, as on a disk file system. */
	.statfs = simple_statfs,
};

static struct inode *wbt_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	inode_init_owner(inode, dir, mode);
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	if (S_ISDIR(mode)) {
		inode->i_op = &wbt_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		inc_nlink(inode);
	} else {
		inode->i_op = &wbt_file_inode_operations;
		inode->i_fop = &wbt_file_operations;
		inode->i_mapping->a_ops = &wbt_aops;
		/* Hashed, as a disk file system's inodes are: only those are queued for writeback. */
		insert_inode_hash(inode);
	}
	return inode;
}

static int wbt_fill_super(struct super_block *sb, struct fs_context *fc)
{
	(void)fc;
	sb->s_maxbytes = MAX_LFS_FILESIZE;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = WBT_MAGIC;
	sb->s_op = &wbt_ops;
	sb->s_time_gran = 1;
	int err = super_setup_bdi(sb);
	if (err)
		return err;
	sb->s_root = d_make_root(wbt_get_inode(sb, nullptr, S_IFDIR | 0755));
	return sb->s_root ? 0 : -ENOMEM;
}

static int wbt_get_tree(struct fs_context *fc)
{
	return get_tree_nodev(fc, wbt_fill_super);
}

static const struct fs_context_operations wbt_context_ops = {
	.get_tree = wbt_get_tree,
};

static int wbt_init_fs_context(struct fs_context *fc)
{
	fc->ops = &wbt_context_ops;
	return 0;
}

static struct file_system_type wbt_fs_type = {
	.name = "wbtestfs",
	.init_fs_context = wbt_init_fs_context,
	.kill_sb = kill_litter_super,
};

/* A fresh instance mounted at a directory of its own; counters reset. */
static bool wbt_mount(char *dir, size_t len, const char *tag)
{
	static bool registered;
	static int seq;
	if (!registered) {
		spin_lock_init(&wbt.lock);
		init_waitqueue_head(&wbt.waitq);
		if (register_filesystem(&wbt_fs_type))
			return false;
		registered = true;
	}
	flush_delayed_work(&wbt_end_io_work);
	atomic_set(&wbt.writepages, 0);
	atomic_set(&wbt.write_inodes, 0);
	snprintf(dir, len, "/wbt_%s_%d", tag, ++seq);
	if (ksys_mkdir(dir, 0755))
		return false;
	return ksys_mount("none", dir, "wbtestfs", 0, nullptr) == 0;
}

static struct file *wbt_open_write(const char *dir, const char *name, unsigned int pages)
{
	char path[96];
	snprintf(path, sizeof(path), "%s/%s", dir, name);
	struct file *f = filp_open(path, O_CREAT | O_RDWR, 0644);
	if (IS_ERR(f))
		return f;
	static char buf[PAGE_SIZE];
	memset(buf, 'w', sizeof(buf));
	loff_t pos = 0;
	for (unsigned int i = 0; i < pages; i++) {
		if (kernel_write(f, buf, sizeof(buf), &pos) != (ssize_t)sizeof(buf)) {
			(void)filp_close(f, nullptr);
			return (struct file *)ERR_PTR(-EIO);
		}
	}
	return f;
}

/*
 * Periodic writeback off for one case, so that only the calls under test write: the counts
 * then do not depend on how long the case takes.
 */
struct quiet_flusher {
	unsigned int saved = dirty_writeback_interval;
	quiet_flusher() { dirty_writeback_interval = 0; }
	~quiet_flusher() { dirty_writeback_interval = saved; }
	quiet_flusher(const quiet_flusher &) = delete;
	quiet_flusher &operator=(const quiet_flusher &) = delete;
};

static bool inode_on_dirty_list(struct inode *inode)
{
	struct bdi_writeback *wb = inode_to_wb(inode);
	spin_lock(&wb->list_lock);
	bool on = !list_empty(&inode->i_io_list);
	spin_unlock(&wb->list_lock);
	return on;
}

/* The defaults: 30 s until dirty data expires, a flusher wake-up every 5 s. */
static void defaults(struct ktest *t)
{
	KEXPECT_EQ(t, dirty_expire_interval, 3000u);
	KEXPECT_EQ(t, dirty_writeback_interval, 500u);
	KEXPECT_EQ(t, noop_backing_dev_info.capabilities & BDI_CAP_NO_WRITEBACK,
		   (unsigned int)BDI_CAP_NO_WRITEBACK);
}

/* fsync writes every dirty page at once and returns only after the device finished them. */
static void fsync_writes_at_once(struct ktest *t)
{
	quiet_flusher quiet;
	char dir[64];
	KASSERT_TRUE(t, wbt_mount(dir, sizeof(dir), "fsync"));
	struct file *f = wbt_open_write(dir, "f", 3);
	KASSERT_FALSE(t, IS_ERR(f));
	struct inode *inode = file_inode(f);
	KEXPECT_TRUE(t, mapping_tagged(f->f_mapping, PAGECACHE_TAG_DIRTY));
	KEXPECT_TRUE(t, inode_on_dirty_list(inode));
	KEXPECT_TRUE(t, inode->i_sb->s_bdi != &noop_backing_dev_info);

	KEXPECT_EQ(t, vfs_fsync(f, 0), 0);
	KEXPECT_EQ(t, atomic_read(&wbt.writepages), 3);
	KEXPECT_FALSE(t, mapping_tagged(f->f_mapping, PAGECACHE_TAG_DIRTY));
	KEXPECT_FALSE(t, mapping_tagged(f->f_mapping, PAGECACHE_TAG_WRITEBACK));
	/* Clean again, so the flusher has nothing left of it. */
	KEXPECT_FALSE(t, inode->i_state & I_DIRTY_PAGES);
	/* A second fsync writes nothing. */
	KEXPECT_EQ(t, vfs_fsync(f, 1), 0);
	KEXPECT_EQ(t, atomic_read(&wbt.writepages), 3);
	(void)filp_close(f, nullptr);
}

/*
 * The flusher writes dirty data once it is older than the expiry time, not before: with the
 * intervals lowered, the first write happens at least the expiry time after the data was
 * dirtied (the dirtying happened after t0).
 */
static void flusher_writes_after_expiry(struct ktest *t)
{
	unsigned int saved_expire = dirty_expire_interval;
	unsigned int saved_wb = dirty_writeback_interval;
	dirty_expire_interval = 40;  /* 0.4 s */
	dirty_writeback_interval = 10; /* 0.1 s */

	char dir[64];
	KASSERT_TRUE(t, wbt_mount(dir, sizeof(dir), "expire"));
	unsigned long t0 = jiffies;
	struct file *f = wbt_open_write(dir, "f", 2);
	KASSERT_FALSE(t, IS_ERR(f));
	wait_event(wbt.waitq, atomic_read(&wbt.writepages) >= 2);
	unsigned long written = READ_ONCE(wbt.first_write);
	KEXPECT_TRUE(t, time_after_eq(written, t0 + msecs_to_jiffies(400)));
	/* Written back and cleaned without anyone asking. */
	flush_delayed_work(&wbt_end_io_work);
	filemap_fdatawait(f->f_mapping);
	KEXPECT_FALSE(t, mapping_tagged(f->f_mapping, PAGECACHE_TAG_DIRTY));
	(void)filp_close(f, nullptr);

	dirty_expire_interval = saved_expire;
	dirty_writeback_interval = saved_wb;
}

/* sync of the super block writes every file and waits for the device. */
static void sync_waits_for_the_device(struct ktest *t)
{
	quiet_flusher quiet;
	char dir[64];
	KASSERT_TRUE(t, wbt_mount(dir, sizeof(dir), "sync"));
	struct file *a = wbt_open_write(dir, "a", 2);
	KASSERT_FALSE(t, IS_ERR(a));
	struct file *b = wbt_open_write(dir, "b", 3);
	KASSERT_FALSE(t, IS_ERR(b));
	KEXPECT_EQ(t, atomic_read(&wbt.writepages), 0);

	struct super_block *sb = file_inode(a)->i_sb;
	down_read(&sb->s_umount);
	KEXPECT_EQ(t, sync_filesystem(sb), 0);
	up_read(&sb->s_umount);
	KEXPECT_EQ(t, atomic_read(&wbt.writepages), 5);
	KEXPECT_FALSE(t, mapping_tagged(a->f_mapping, PAGECACHE_TAG_WRITEBACK));
	KEXPECT_FALSE(t, mapping_tagged(b->f_mapping, PAGECACHE_TAG_WRITEBACK));
	KEXPECT_FALSE(t, inode_on_dirty_list(file_inode(a)));
	KEXPECT_FALSE(t, inode_on_dirty_list(file_inode(b)));

	/* sync(2) the same way, for new dirt. */
	loff_t pos = 0;
	KEXPECT_EQ(t, kernel_write(a, "x", 1, &pos), 1);
	ksys_sync();
	KEXPECT_EQ(t, atomic_read(&wbt.writepages), 6);
	KEXPECT_FALSE(t, mapping_tagged(a->f_mapping, PAGECACHE_TAG_WRITEBACK));
	(void)filp_close(a, nullptr);
	(void)filp_close(b, nullptr);
}

/* sync_file_range: its argument checks, then write without waiting and wait afterwards. */
static void sync_file_range_steps(struct ktest *t)
{
	quiet_flusher quiet;
	char dir[64];
	KASSERT_TRUE(t, wbt_mount(dir, sizeof(dir), "sfr"));
	struct file *f = wbt_open_write(dir, "f", 4);
	KASSERT_FALSE(t, IS_ERR(f));

	static const struct {
		loff_t off, nbytes;
		unsigned int flags;
		int want;
	} bad[] = {
		{ 0, 0, 8, -EINVAL },
		{ -1, 4096, SFR_WRITE, -EINVAL },
		{ 4096, -8192, SFR_WRITE, -EINVAL },
		{ LLONG_MAX, 2, SFR_WRITE, -EINVAL },
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(bad); i++)
		KEXPECT_EQ(t, sync_file_range(f, bad[i].off, bad[i].nbytes, bad[i].flags), bad[i].want);
	KEXPECT_EQ(t, atomic_read(&wbt.writepages), 0);

	/* Only the second page of the range. */
	KEXPECT_EQ(t, sync_file_range(f, 4096, 4096, SFR_WRITE), 0);
	KEXPECT_EQ(t, atomic_read(&wbt.writepages), 1);
	KEXPECT_EQ(t, sync_file_range(f, 0, 0, SFR_WAIT_AFTER), 0);
	KEXPECT_FALSE(t, mapping_tagged(f->f_mapping, PAGECACHE_TAG_WRITEBACK));
	/* The whole file, all three steps: the three pages still dirty. */
	KEXPECT_EQ(t, sync_file_range(f, 0, 0, SFR_WAIT_BEFORE | SFR_WRITE | SFR_WAIT_AFTER), 0);
	KEXPECT_EQ(t, atomic_read(&wbt.writepages), 4);
	KEXPECT_FALSE(t, mapping_tagged(f->f_mapping, PAGECACHE_TAG_DIRTY));
	KEXPECT_FALSE(t, mapping_tagged(f->f_mapping, PAGECACHE_TAG_WRITEBACK));
	(void)filp_close(f, nullptr);
}

/* Metadata-only dirt is written by write_inode on fsync, not by fdatasync. */
static void fsync_writes_the_inode(struct ktest *t)
{
	quiet_flusher quiet;
	char dir[64];
	KASSERT_TRUE(t, wbt_mount(dir, sizeof(dir), "inode"));
	struct file *f = wbt_open_write(dir, "f", 1);
	KASSERT_FALSE(t, IS_ERR(f));
	KEXPECT_EQ(t, vfs_fsync(f, 0), 0);
	int before = atomic_read(&wbt.write_inodes);
	mark_inode_dirty_sync(file_inode(f));
	KEXPECT_TRUE(t, inode_on_dirty_list(file_inode(f)));
	KEXPECT_EQ(t, vfs_fsync(f, 1), 0);
	KEXPECT_EQ(t, atomic_read(&wbt.write_inodes), before);
	KEXPECT_EQ(t, vfs_fsync(f, 0), 0);
	KEXPECT_EQ(t, atomic_read(&wbt.write_inodes), before + 1);
	KEXPECT_FALSE(t, file_inode(f)->i_state & I_DIRTY_SYNC);
	(void)filp_close(f, nullptr);
}

/* Unmounting writes what is still dirty before the inodes go, and the device with it. */
static void umount_writes_dirty_data(struct ktest *t)
{
	quiet_flusher quiet;
	char dir[64];
	KASSERT_TRUE(t, wbt_mount(dir, sizeof(dir), "umount"));
	struct file *f = wbt_open_write(dir, "f", 2);
	KASSERT_FALSE(t, IS_ERR(f));
	struct backing_dev_info *bdi = file_inode(f)->i_sb->s_bdi;
	KEXPECT_TRUE(t, bdi->registered);
	(void)filp_close(f, nullptr);
	flush_delayed_fput(); /* the last reference of a kernel thread's file goes later */
	KEXPECT_EQ(t, atomic_read(&wbt.writepages), 0);
	KEXPECT_EQ(t, ksys_umount(dir, 0), 0);
	/* A kernel thread's last mount reference may be dropped from a work item: wait for it. */
	wait_event(wbt.waitq, atomic_read(&wbt.writepages) >= 2);
	KEXPECT_EQ(t, atomic_read(&wbt.writepages), 2);
	/* No page of the gone super block is left waiting for the device. */
	flush_delayed_work(&wbt_end_io_work);
}

/* The shapes of the throttling controller and the limits it works from. */
static void throttle_controller_shapes(struct ktest *t)
{
	static const struct { unsigned long setpoint, dirty, limit; long long ratio; } polys[] = {
		{ 1000, 1000, 2000, 1024 }, /* at the set point: 1.0 */
		{ 1000, 2000, 2000, 5 },    /* at the limit: all but 0 (writers stop there anyway) */
		{ 1000, 1500, 2000, 896 },  /* between: below 1.0 */
		{ 1000, 0, 1500, 2048 },    /* far below: at most 2.0 */
	};
	for (const auto &p : polys)
		KEXPECT_EQ(t, pos_ratio_polynom(p.setpoint, p.dirty, p.limit), p.ratio);
	KEXPECT_EQ(t, dirty_poll_interval(0, 1024), 32ul);
	KEXPECT_EQ(t, dirty_poll_interval(1000, 1000), 1ul);
	KEXPECT_EQ(t, dirty_poll_interval(1000, 900), 1ul);

	/* Bytes settings win over ratios; a background limit not below the hard one is halved. */
	unsigned long saved_bytes = vm_dirty_bytes, saved_bg_bytes = dirty_background_bytes;
	int saved_ratio = vm_dirty_ratio, saved_bg_ratio = dirty_background_ratio;
	vm_dirty_bytes = 1 << 20;
	dirty_background_bytes = 2 << 20;
	unsigned long bg, dirty;
	global_dirty_limits(&bg, &dirty);
	KEXPECT_EQ(t, dirty, (1ul << 20) / PAGE_SIZE);
	KEXPECT_EQ(t, bg, dirty / 2);
	vm_dirty_bytes = saved_bytes;
	dirty_background_bytes = saved_bg_bytes;
	vm_dirty_ratio = saved_ratio;
	dirty_background_ratio = saved_bg_ratio;

	/* Minimum shares of all devices stay below 100 %, and a maximum not below the minimum. */
	char dir[64];
	KASSERT_TRUE(t, wbt_mount(dir, sizeof(dir), "ratio"));
	struct path p;
	KASSERT_EQ(t, kern_path(dir, 0, &p), 0);
	struct backing_dev_info *bdi = p.dentry->d_sb->s_bdi;
	unsigned int sum = bdi_min_ratio;
	KEXPECT_EQ(t, bdi_set_min_ratio(bdi, 50), 0);
	KEXPECT_EQ(t, bdi_min_ratio, sum + 50);
	KEXPECT_EQ(t, bdi_set_min_ratio(bdi, 100 - sum), -EINVAL);
	KEXPECT_EQ(t, bdi_set_max_ratio(bdi, 40), -EINVAL);
	KEXPECT_EQ(t, bdi_set_max_ratio(bdi, 101), -EINVAL);
	KEXPECT_EQ(t, bdi_set_min_ratio(bdi, 0), 0);
	KEXPECT_EQ(t, bdi_min_ratio, sum);
	path_put(&p);
	KEXPECT_EQ(t, ksys_umount(dir, 0), 0);
}

/*
 * Over a small dirty limit a writer is held back while the device catches up: the dirty and
 * under-writeback pages never run far past the limit, and every write completes.
 */
static void writer_is_paused_never_failed(struct ktest *t)
{
	unsigned long saved_bytes = vm_dirty_bytes, saved_bg_bytes = dirty_background_bytes;
	int saved_ratio = vm_dirty_ratio, saved_bg_ratio = dirty_background_ratio;
	char dir[64];
	KASSERT_TRUE(t, wbt_mount(dir, sizeof(dir), "throttle"));
	const unsigned long limit = 64;
	vm_dirty_bytes = limit * PAGE_SIZE;
	dirty_background_bytes = 16 * PAGE_SIZE;
	writeback_set_ratelimit();
	char path[96];
	snprintf(path, sizeof(path), "%s/big", dir);
	struct file *f = filp_open(path, O_CREAT | O_RDWR, 0644);
	KASSERT_FALSE(t, IS_ERR(f));
	static char buf[PAGE_SIZE];
	memset(buf, 't', sizeof(buf));
	loff_t pos = 0;
	unsigned long most = 0;
	bool all = true;
	for (int i = 0; i < 1024; i++) {
		if (kernel_write(f, buf, sizeof(buf), &pos) != (ssize_t)sizeof(buf))
			all = false;
		unsigned long now = global_node_page_state(NR_FILE_DIRTY) +
				    global_node_page_state(NR_WRITEBACK);
		most = max(most, now);
	}
	KEXPECT_TRUE(t, all);
	KEXPECT_EQ(t, i_size_read(file_inode(f)), (loff_t)(1024 * PAGE_SIZE));
	/* The ration between checks and the per-CPU counters' slack on top of the limit. */
	KEXPECT_LE(t, most, limit + 64 + 32ul * nr_cpu_ids);
	KEXPECT_GT(t, atomic_read(&wbt.writepages), 0);
	KEXPECT_EQ(t, vfs_fsync(f, 0), 0);
	(void)filp_close(f, nullptr);
	vm_dirty_bytes = saved_bytes;
	dirty_background_bytes = saved_bg_bytes;
	vm_dirty_ratio = saved_ratio;
	dirty_background_ratio = saved_bg_ratio;
	writeback_set_ratelimit();
	flush_delayed_fput();
	KEXPECT_EQ(t, ksys_umount(dir, 0), 0);
	flush_delayed_work(&wbt_end_io_work);
}

/* The byte at offset 0 of the file as the page cache holds it. */
static char file_byte(struct file *f)
{
	char c = 0;
	loff_t pos = 0;
	return kernel_read(f, &c, 1, &pos) == 1 ? c : 0;
}

/*
 * Writes through a shared mapping reach fsync: the entry a read fault installs is read-only,
 * so the first write is seen; writeback write-protects the mapped page again, so a write after
 * fsync is seen by the next one.
 */
static void mapped_writes_reach_fsync(struct ktest *t)
{
	quiet_flusher quiet;
	char dir[64];
	KASSERT_TRUE(t, wbt_mount(dir, sizeof(dir), "mmap"));
	struct file *f = wbt_open_write(dir, "m", 1);
	KASSERT_FALSE(t, IS_ERR(f));
	KEXPECT_EQ(t, vfs_fsync(f, 0), 0);
	KEXPECT_EQ(t, atomic_read(&wbt.writepages), 1);

	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	enter_mm(mm);
	const unsigned long base = 0x30000000UL;
	KEXPECT_EQ(t, vm_mmap(f, base, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, 0), base);
	char c = 0;
	KEXPECT_EQ(t, copy_from_user(&c, user_ptr<const void>(base), 1), 0UL);
	KEXPECT_EQ(t, c, 'w');
	c = 'x';
	KEXPECT_EQ(t, copy_to_user(user_ptr<void>(base), &c, 1), 0UL);
	KEXPECT_TRUE(t, mapping_tagged(f->f_mapping, PAGECACHE_TAG_DIRTY));
	KEXPECT_EQ(t, vfs_fsync(f, 0), 0);
	KEXPECT_EQ(t, atomic_read(&wbt.writepages), 2);
	KEXPECT_EQ(t, file_byte(f), 'x');
	c = 'y';
	KEXPECT_EQ(t, copy_to_user(user_ptr<void>(base), &c, 1), 0UL);
	KEXPECT_TRUE(t, mapping_tagged(f->f_mapping, PAGECACHE_TAG_DIRTY));
	KEXPECT_EQ(t, vfs_fsync(f, 0), 0);
	KEXPECT_EQ(t, atomic_read(&wbt.writepages), 3);
	KEXPECT_EQ(t, file_byte(f), 'y');
	/* Nothing written since: nothing to write. */
	KEXPECT_EQ(t, vfs_fsync(f, 0), 0);
	KEXPECT_EQ(t, atomic_read(&wbt.writepages), 3);
	KEXPECT_EQ(t, vm_munmap(base, PAGE_SIZE), 0);
	leave_mm_space(mm);
	mmput(mm);
	(void)filp_close(f, nullptr);
	flush_delayed_fput();
	KEXPECT_EQ(t, ksys_umount(dir, 0), 0);
	flush_delayed_work(&wbt_end_io_work);
}

KTEST_SUITE(wb,
	KTEST_CASE(defaults),
	KTEST_CASE(fsync_writes_at_once),
	KTEST_CASE(flusher_writes_after_expiry),
	KTEST_CASE(sync_waits_for_the_device),
	KTEST_CASE(sync_file_range_steps),
	KTEST_CASE(fsync_writes_the_inode),
	KTEST_CASE(umount_writes_dirty_data),
	KTEST_CASE(throttle_controller_shapes),
	KTEST_CASE(writer_is_paused_never_failed),
	KTEST_CASE(mapped_writes_reach_fsync));
