/*
 * Freezing a super block so that a consistent image of it can be taken: writers of three levels
 * count themselves while their level is not frozen; a freeze raises the level step by step and
 * waits for each level's writers to drain; a thaw lowers it and wakes the waiting writers.
 *
 * Lock order: a writer's level protection before s_umount. The freeze therefore waits for
 * level-1 writers without s_umount and for the deeper levels with it.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/fs_context.h>
#include <quarn/slab.h>
#include <quarn/err.h>
#include <quarn/workqueue.h>
#include <quarn/wait.h>
#include <quarn/writeback.h>
#include <quarn/printk.h>

void sb_writers_init(struct super_block *sb)
{
	struct sb_writers *w = &sb->s_writers;
	w->frozen = SB_UNFROZEN;
	init_waitqueue_head(&w->wait_unfrozen);
	init_waitqueue_head(&w->wait_drained);
	for (int i = 0; i < SB_FREEZE_LEVELS; i++)
		atomic_set(&w->writers[i], 0);
}

/* Counts a writer of `level` unless the level is frozen; then false. */
static bool sb_try_enter(struct super_block *sb, int level)
{
	struct sb_writers *w = &sb->s_writers;
	if (READ_ONCE(w->frozen) >= level)
		return false;
	atomic_inc(&w->writers[level - 1]);
	/* Pairs with the barrier of sb_freeze_level: one of the two sees the other. */
	smp_mb();
	if (READ_ONCE(w->frozen) >= level) {
		if (atomic_dec_and_test(&w->writers[level - 1]))
			wake_up_all(&w->wait_drained);
		return false;
	}
	return true;
}

void __sb_start_write(struct super_block *sb, int level)
{
	while (!sb_try_enter(sb, level))
		wait_event(sb->s_writers.wait_unfrozen, READ_ONCE(sb->s_writers.frozen) < level);
}

bool __sb_start_write_trylock(struct super_block *sb, int level)
{
	return sb_try_enter(sb, level);
}

void __sb_end_write(struct super_block *sb, int level)
{
	struct sb_writers *w = &sb->s_writers;
	if (atomic_dec_and_test(&w->writers[level - 1]) && READ_ONCE(w->frozen) >= level)
		wake_up_all(&w->wait_drained);
}

/* Raises the freeze to `level` and waits until its writers are gone. */
static void sb_freeze_level(struct super_block *sb, int level)
{
	struct sb_writers *w = &sb->s_writers;
	WRITE_ONCE(w->frozen, level);
	smp_mb();
	wait_event(w->wait_drained, atomic_read(&w->writers[level - 1]) == 0);
}

static void sb_thaw(struct super_block *sb)
{
	WRITE_ONCE(sb->s_writers.frozen, SB_UNFROZEN);
	smp_mb();
	wake_up_all(&sb->s_writers.wait_unfrozen);
}

int freeze_super(struct super_block *sb)
{
	atomic_inc(&sb->s_active);
	down_write(&sb->s_umount);
	if (sb->s_writers.frozen != SB_UNFROZEN) {
		deactivate_locked_super(sb);
		return -EBUSY;
	}
	if (!(sb->s_flags & SB_BORN)) {
		up_write(&sb->s_umount);
		return 0; /* nothing to freeze yet */
	}
	if (sb->s_flags & SB_RDONLY) {
		/* Nothing writes: frozen at once. The active reference stays until the thaw. */
		sb->s_writers.frozen = SB_FREEZE_COMPLETE;
		up_write(&sb->s_umount);
		return 0;
	}
	/* Level-1 writers may take s_umount: wait for them without it. */
	up_write(&sb->s_umount);
	sb_freeze_level(sb, SB_FREEZE_WRITE);
	down_write(&sb->s_umount);
	sb_freeze_level(sb, SB_FREEZE_PAGEFAULT);
	int ret = sync_filesystem(sb);
	(void)ret; /* a failed write-back leaves the data dirty; the freeze still holds it */
	sb_freeze_level(sb, SB_FREEZE_FS);
	if (sb->s_op->freeze_fs) {
		ret = sb->s_op->freeze_fs(sb);
		if (ret) {
			pr_err("VFS:Filesystem freeze failed\n");
			sb_thaw(sb);
			deactivate_locked_super(sb);
			return ret;
		}
	}
	sb->s_writers.frozen = SB_FREEZE_COMPLETE;
	up_write(&sb->s_umount);
	return 0;
}

int thaw_super_locked(struct super_block *sb)
{
	if (sb->s_writers.frozen != SB_FREEZE_COMPLETE) {
		up_write(&sb->s_umount);
		return -EINVAL;
	}
	if (!(sb->s_flags & SB_RDONLY) && sb->s_op->unfreeze_fs) {
		int error = sb->s_op->unfreeze_fs(sb);
		if (error) {
			pr_err("VFS:Filesystem thaw failed\n");
			up_write(&sb->s_umount);
			return error;
		}
	}
	sb_thaw(sb);
	deactivate_locked_super(sb);
	return 0;
}

int thaw_super(struct super_block *sb)
{
	down_write(&sb->s_umount);
	return thaw_super_locked(sb);
}

/*
 * The SysRq emergency actions. Both may be started from any context, so the work item is
 * allocated without sleeping; without memory nothing happens.
 */
static void do_emergency_remount_callback(struct super_block *sb)
{
	down_write(&sb->s_umount);
	/* Only instances on a block device: tmpfs, proc and the like have nothing to protect. */
	if (sb->s_root && (sb->s_type->fs_flags & FS_REQUIRES_DEV) && (sb->s_flags & SB_BORN) &&
	    !sb_rdonly(sb)) {
		struct fs_context *fc = fs_context_for_reconfigure(sb->s_root, SB_RDONLY | SB_FORCE,
								   SB_RDONLY);
		if (!IS_ERR(fc)) {
			if (parse_monolithic_mount_data(fc, nullptr) == 0)
				(void)reconfigure_super(fc);
			put_fs_context(fc);
		}
	}
	up_write(&sb->s_umount);
}

static void do_emergency_remount(struct work_struct *work)
{
	__iterate_supers(do_emergency_remount_callback);
	kfree(work);
	pr_emerg("Emergency Remount complete\n");
}

void emergency_remount(void)
{
	struct work_struct *work = (struct work_struct *)kmalloc(sizeof(*work), GFP_ATOMIC);
	if (work) {
		INIT_WORK(work, do_emergency_remount);
		schedule_work(work);
	}
}

static void do_thaw_all_callback(struct super_block *sb)
{
	down_write(&sb->s_umount);
	if (sb->s_root && (sb->s_flags & SB_BORN)) {
		/* Block devices keep no freeze count of their own yet: the super block is all. */
		(void)thaw_super_locked(sb);
	} else {
		up_write(&sb->s_umount);
	}
}

static void do_thaw_all(struct work_struct *work)
{
	__iterate_supers(do_thaw_all_callback);
	kfree(work);
	pr_warn("Emergency Thaw complete\n");
}

void emergency_thaw_all(void)
{
	struct work_struct *work = (struct work_struct *)kmalloc(sizeof(*work), GFP_ATOMIC);
	if (work) {
		INIT_WORK(work, do_thaw_all);
		schedule_work(work);
	}
}
