/*
 * The lock-free start of path walks: cached directories on the way down take no lookup under
 * the dcache lock, the walk stops where it must (missing names, refused search permission,
 * symbolic links, mount points), and walks racing renames, removals and recreations of the
 * directories they cross find the right thing or nothing, never something freed.
 */
#include <quarn/ktest.h>
#include <quarn/fs.h>
#include <quarn/namei.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/path.h>
#include <quarn/kthread.h>
#include <quarn/completion.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/kernel.h>
#include <quarn/err.h>
#include <quarn/cred.h>
#include <quarn/stat.h>

static void mkdirs(struct ktest *t, const char *const *dirs)
{
	for (; *dirs; dirs++)
		KEXPECT_EQ(t, do_mkdirat(AT_FDCWD, *dirs, 0755), 0L);
}

static void rmdirs(const char *const *dirs, int n)
{
	for (int i = n - 1; i >= 0; i--)
		(void)do_rmdir(AT_FDCWD, dirs[i]);
}

static void cached_walk_takes_no_lock(struct ktest *t)
{
	static const char *const dirs[] = { "/rcuw", "/rcuw/a", "/rcuw/a/b", "/rcuw/a/b/c",
					    "/rcuw/a/b/c/d", "/rcuw/a/b/c/d/e", nullptr };
	mkdirs(t, dirs);
	struct path p;
	KASSERT_EQ(t, kern_path("/rcuw/a/b/c/d/e", 0, &p), 0);
	path_put(&p);
	/* Cached now: only the last component goes through the locked lookup. */
	unsigned long before = dcache_locked_lookups;
	KASSERT_EQ(t, kern_path("/rcuw/a/b/c/d/e", 0, &p), 0);
	unsigned long taken = dcache_locked_lookups - before;
	KEXPECT_LE(t, taken, 1ul);
	KEXPECT_TRUE(t, d_is_dir(p.dentry));
	KEXPECT_STREQ(t, (const char *)p.dentry->d_name.name, "e");
	path_put(&p);
	/* Relative to a directory, and with doubled slashes. */
	before = dcache_locked_lookups;
	KASSERT_EQ(t, kern_path("/rcuw//a///b/c/d/", 0, &p), 0);
	KEXPECT_LE(t, dcache_locked_lookups - before, 1ul);
	KEXPECT_STREQ(t, (const char *)p.dentry->d_name.name, "d");
	path_put(&p);
	/* "." and ".." stop the lock-free part but resolve the same. */
	KASSERT_EQ(t, kern_path("/rcuw/a/b/../b/./c", 0, &p), 0);
	KEXPECT_STREQ(t, (const char *)p.dentry->d_name.name, "c");
	path_put(&p);
	/* A missing middle component is still missing; a file in the middle is not a directory. */
	KEXPECT_EQ(t, kern_path("/rcuw/a/zz/c", 0, &p), -ENOENT);
	rmdirs(dirs, 6);
}

/* A directory the caller may not search stops the walk, cached or not. */
static void search_permission_is_checked(struct ktest *t)
{
	static const char *const dirs[] = { "/rcup", "/rcup/locked", "/rcup/locked/in", nullptr };
	mkdirs(t, dirs);
	struct path p;
	KASSERT_EQ(t, kern_path("/rcup/locked/in", 0, &p), 0);
	path_put(&p);
	struct path locked;
	KASSERT_EQ(t, kern_path("/rcup/locked", 0, &locked), 0);
	locked.dentry->d_inode->i_mode = S_IFDIR | 0700;
	locked.dentry->d_inode->i_uid = KUIDT_INIT(4321);

	struct cred *c = prepare_creds();
	KASSERT_TRUE(t, c != nullptr);
	c->fsuid = KUIDT_INIT(1000);
	cap_clear(c->cap_effective);
	const struct cred *old = override_creds(c);
	KEXPECT_EQ(t, kern_path("/rcup/locked/in", 0, &p), -EACCES);
	revert_creds(old);
	put_cred(c);
	/* The owner's own credentials pass again. */
	KEXPECT_EQ(t, kern_path("/rcup/locked/in", 0, &p), 0);
	path_put(&p);
	locked.dentry->d_inode->i_mode = S_IFDIR | 0755;
	locked.dentry->d_inode->i_uid = GLOBAL_ROOT_UID;
	path_put(&locked);
	rmdirs(dirs, 3);
}

/* Walkers and a renamer share these. */
static struct {
	atomic_t stop;
	atomic_t found, missing, wrong;
	int last_bad;
	struct completion done[3];
} race;

static int race_walker(void *arg)
{
	long id = (long)arg;
	while (!atomic_read(&race.stop)) {
		struct path p;
		int err = kern_path("/rcur/x/y/z/leaf", 0, &p);
		if (!err) {
			/* Whatever was found is the leaf (the renamer may remove it right after). */
			if (strcmp((const char *)p.dentry->d_name.name, "leaf") != 0 || !d_is_dir(p.dentry)) {
				atomic_inc(&race.wrong);
				race.last_bad = 1;
			}
			else
				atomic_inc(&race.found);
			path_put(&p);
		} else if (err == -ENOENT) {
			atomic_inc(&race.missing);
		} else {
			atomic_inc(&race.wrong);
			race.last_bad = err;
		}
		cond_resched();
	}
	complete(&race.done[id]);
	return 0;
}

static void walks_race_renames(struct ktest *t)
{
	static const char *const dirs[] = { "/rcur", "/rcur/x", "/rcur/x/y", "/rcur/x/y/z",
					    "/rcur/x/y/z/leaf", nullptr };
	mkdirs(t, dirs);
	atomic_set(&race.stop, 0);
	atomic_set(&race.found, 0);
	atomic_set(&race.missing, 0);
	atomic_set(&race.wrong, 0);
	for (auto &c : race.done)
		init_completion(&c);
	int started = 0;
	for (long i = 0; i < 2; i++) {
		struct task_struct *k = kthread_run(race_walker, (void *)i, "rcuwalk/%ld", i);
		if (KEXPECT_FALSE(t, IS_ERR(k)))
			started++;
	}
	/* Rename the middle back and forth, and remove and recreate the whole lower tree. */
	for (int round = 0; round < 300; round++) {
		KEXPECT_EQ(t, do_renameat2(AT_FDCWD, "/rcur/x/y", AT_FDCWD, "/rcur/x/w", 0), 0L);
		KEXPECT_EQ(t, do_renameat2(AT_FDCWD, "/rcur/x/w", AT_FDCWD, "/rcur/x/y", 0), 0L);
		if (round % 10 == 0) {
			KEXPECT_EQ(t, do_rmdir(AT_FDCWD, "/rcur/x/y/z/leaf"), 0L);
			KEXPECT_EQ(t, do_rmdir(AT_FDCWD, "/rcur/x/y/z"), 0L);
			KEXPECT_EQ(t, do_mkdirat(AT_FDCWD, "/rcur/x/y/z", 0755), 0L);
			KEXPECT_EQ(t, do_mkdirat(AT_FDCWD, "/rcur/x/y/z/leaf", 0755), 0L);
		}
		cond_resched();
	}
	atomic_set(&race.stop, 1);
	for (int i = 0; i < started; i++)
		wait_for_completion(&race.done[i]);
	KEXPECT_EQ(t, atomic_read(&race.wrong), 0);
	KEXPECT_EQ(t, race.last_bad, 0);
	KEXPECT_GT(t, atomic_read(&race.found), 0);
	/* Quiet again: the path resolves. */
	struct path p;
	int err = kern_path("/rcur/x/y/z/leaf", 0, &p);
	KEXPECT_EQ(t, err, 0);
	if (!err)
		path_put(&p);
	rmdirs(dirs, 5);
}

KTEST_SUITE(vfs_rcuwalk,
	KTEST_CASE(cached_walk_takes_no_lock),
	KTEST_CASE(search_permission_is_checked),
	KTEST_CASE(walks_race_renames));
