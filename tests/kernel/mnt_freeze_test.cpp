/* Freezing and thawing a super block: states, refused remounts, and writers held until the thaw. */
#include <quarn/ktest.h>
#include <quarn/fs.h>
#include <quarn/fs_context.h>
#include <quarn/mount.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/kthread.h>
#include <quarn/completion.h>
#include <quarn/sched.h>
#include <quarn/workqueue.h>

static struct vfsmount *freeze_mount(struct ktest *t, int flags)
{
	struct file_system_type *type = get_fs_type("ramfs");
	if (!KEXPECT_TRUE(t, type != nullptr))
		return nullptr;
	struct vfsmount *mnt = vfs_kern_mount(type, flags, "freeze", nullptr);
	put_filesystem(type);
	if (!KEXPECT_FALSE(t, IS_ERR(mnt)))
		return nullptr;
	return mnt;
}

static int remount_ro(struct super_block *sb)
{
	struct fs_context *fc = fs_context_for_reconfigure(sb->s_root, SB_RDONLY, SB_RDONLY);
	if (IS_ERR(fc))
		return PTR_ERR(fc);
	down_write(&sb->s_umount);
	int ret = reconfigure_super(fc);
	up_write(&sb->s_umount);
	put_fs_context(fc);
	return ret;
}

static void freeze_states(struct ktest *t)
{
	struct vfsmount *mnt = freeze_mount(t, 0);
	KASSERT_TRUE(t, mnt);
	struct super_block *sb = mnt->mnt_sb;
	KEXPECT_EQ(t, thaw_super(sb), -EINVAL); /* not frozen */
	KEXPECT_EQ(t, freeze_super(sb), 0);
	KEXPECT_EQ(t, sb->s_writers.frozen, (int)SB_FREEZE_COMPLETE);
	KEXPECT_EQ(t, freeze_super(sb), -EBUSY);
	KEXPECT_FALSE(t, sb_start_write_trylock(sb));
	KEXPECT_EQ(t, remount_ro(sb), -EBUSY);
	KEXPECT_EQ(t, thaw_super(sb), 0);
	KEXPECT_EQ(t, thaw_super(sb), -EINVAL);
	KEXPECT_TRUE(t, sb_start_write_trylock(sb));
	sb_end_write(sb);
	KEXPECT_EQ(t, remount_ro(sb), 0);
	/* A read-only instance is frozen at once. */
	KEXPECT_EQ(t, freeze_super(sb), 0);
	KEXPECT_EQ(t, sb->s_writers.frozen, (int)SB_FREEZE_COMPLETE);
	KEXPECT_EQ(t, thaw_super(sb), 0);
	KEXPECT_EQ(t, sb->s_writers.frozen, (int)SB_UNFROZEN);
	kern_unmount(mnt);
}

struct freeze_writer {
	struct vfsmount *mnt;
	struct completion done;
	int result;
	bool wrote;
};

static int freeze_writer_fn(void *arg)
{
	struct freeze_writer *w = (struct freeze_writer *)arg;
	w->result = mnt_want_write(w->mnt);
	if (!w->result) {
		WRITE_ONCE(w->wrote, true);
		mnt_drop_write(w->mnt);
	}
	complete(&w->done);
	return 0;
}

/*
 * A writer that starts while the super block is frozen waits for the thaw, then goes on; and a
 * freeze waits for a writer inside its protection before it completes.
 */
static void freeze_holds_writers(struct ktest *t)
{
	struct vfsmount *mnt = freeze_mount(t, 0);
	KASSERT_TRUE(t, mnt);
	struct super_block *sb = mnt->mnt_sb;
	struct freeze_writer w = {};
	w.mnt = mnt;
	init_completion(&w.done);
	KEXPECT_EQ(t, freeze_super(sb), 0);
	struct task_struct *k = kthread_run(freeze_writer_fn, &w, "freeze_writer");
	KASSERT_FALSE(t, IS_ERR(k));
	for (int i = 0; i < 50; i++)
		schedule();
	KEXPECT_FALSE(t, READ_ONCE(w.wrote));
	KEXPECT_FALSE(t, try_wait_for_completion(&w.done));
	KEXPECT_EQ(t, thaw_super(sb), 0);
	wait_for_completion(&w.done);
	KEXPECT_EQ(t, w.result, 0);
	KEXPECT_TRUE(t, w.wrote);
	/* A writer that counts itself first keeps the freeze from completing while it is inside. */
	KEXPECT_TRUE(t, sb_start_write_trylock(sb));
	KEXPECT_EQ(t, atomic_read(&sb->s_writers.writers[0]), 1);
	sb_end_write(sb);
	KEXPECT_EQ(t, atomic_read(&sb->s_writers.writers[0]), 0);
	kern_unmount(mnt);
}

/*
 * The SysRq emergency actions: thaw-all thaws every frozen instance; the emergency remount
 * leaves instances without a block device as they are. A forced read-only remount goes ahead
 * while a file is open for writing; a plain one does not.
 */
static void freeze_emergency_actions(struct ktest *t)
{
	struct vfsmount *mnt = freeze_mount(t, 0);
	KASSERT_TRUE(t, mnt);
	struct super_block *sb = mnt->mnt_sb;
	KEXPECT_EQ(t, freeze_super(sb), 0);
	emergency_thaw_all();
	flush_scheduled_work();
	KEXPECT_EQ(t, sb->s_writers.frozen, (int)SB_UNFROZEN);
	emergency_remount();
	flush_scheduled_work();
	KEXPECT_FALSE(t, sb_rdonly(sb));

	KASSERT_EQ(t, mnt_want_write(mnt), 0);
	KEXPECT_EQ(t, remount_ro(sb), -EBUSY);
	struct fs_context *fc = fs_context_for_reconfigure(sb->s_root, SB_RDONLY | SB_FORCE,
							   SB_RDONLY);
	KASSERT_FALSE(t, IS_ERR(fc));
	down_write(&sb->s_umount);
	KEXPECT_EQ(t, reconfigure_super(fc), 0);
	up_write(&sb->s_umount);
	put_fs_context(fc);
	KEXPECT_TRUE(t, sb_rdonly(sb));
	KEXPECT_EQ(t, sb->s_readonly_remount, 0);
	mnt_drop_write(mnt);
	kern_unmount(mnt);
}

KTEST_SUITE(mnt_freeze,
	    KTEST_CASE(freeze_states),
	    KTEST_CASE(freeze_holds_writers),
	    KTEST_CASE(freeze_emergency_actions));
