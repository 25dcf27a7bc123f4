/*
 * Path walks in RCU mode: a cached path, last component included, is looked up, stated and
 * opened without any lookup under the dcache lock; links kept in the inode are followed the
 * same way; the walk drops to references where it must (missing names, refused search
 * permission, mount points) and resolves the same; walks racing renames, removals and
 * recreations of the directories they cross find the right thing or nothing, never something
 * freed. The component hash of the walk and the one of lookups by length agree.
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

/*
 * Locked lookups a walk took, the fewest of a few tries: a sequence count bumped by some
 * unrelated writer on another CPU may send one walk back to the locked path, which is right.
 */
template <typename Walk> static unsigned long fewest_locked_lookups(Walk walk)
{
	unsigned long fewest = ~0ul;
	for (int i = 0; i < 5 && fewest; i++) {
		unsigned long before = dcache_locked_lookups;
		walk();
		unsigned long taken = dcache_locked_lookups - before;
		if (taken < fewest)
			fewest = taken;
	}
	return fewest;
}

static void cached_walk_takes_no_lock(struct ktest *t)
{
	static const char *const dirs[] = { "/rcuw", "/rcuw/a", "/rcuw/a/b", "/rcuw/a/b/c",
					    "/rcuw/a/b/c/d", "/rcuw/a/b/c/d/e", nullptr };
	mkdirs(t, dirs);
	struct path p;
	KASSERT_EQ(t, kern_path("/rcuw/a/b/c/d/e", 0, &p), 0);
	path_put(&p);
	/* Cached now: not one component goes through the locked lookup. */
	KEXPECT_EQ(t, fewest_locked_lookups([&] {
			   KEXPECT_EQ(t, kern_path("/rcuw/a/b/c/d/e", 0, &p), 0);
			   KEXPECT_TRUE(t, d_is_dir(p.dentry));
			   KEXPECT_STREQ(t, (const char *)p.dentry->d_name.name, "e");
			   path_put(&p);
		   }),
		   0ul);
	/* With doubled and trailing slashes, and with "." and "..". */
	static const struct { const char *path, *name; } walks[] = {
		{ "/rcuw//a///b/c/d/", "d" },
		{ "/rcuw/a/b/../b/./c", "c" },
		{ "/rcuw/a/b/c/d/e/../..", "c" },
	};
	for (const auto &w : walks) {
		KEXPECT_EQ(t, fewest_locked_lookups([&] {
				   KASSERT_EQ(t, kern_path(w.path, 0, &p), 0);
				   KEXPECT_STREQ(t, (const char *)p.dentry->d_name.name, w.name);
				   path_put(&p);
			   }),
			   0ul);
	}
	/* A stat and an open of a cached file. */
	struct file *f = filp_open("/rcuw/a/b/c/d/e/f", O_CREAT | O_RDWR, 0644);
	KASSERT_FALSE(t, IS_ERR(f));
	(void)filp_close(f, nullptr);
	struct kstat st;
	KEXPECT_EQ(t, fewest_locked_lookups([&] {
			   KEXPECT_EQ(t, vfs_statx(AT_FDCWD, "/rcuw/a/b/c/d/e/f", 0, &st, STATX_BASIC_STATS), 0);
			   f = filp_open("/rcuw/a/b/c/d/e/f", O_RDONLY, 0);
			   KEXPECT_TRUE(t, S_ISREG(st.mode));
			   if (KEXPECT_FALSE(t, IS_ERR(f)))
				   (void)filp_close(f, nullptr);
		   }),
		   0ul);
	/* A cached miss is still a miss; a file in the middle is not a directory. */
	KEXPECT_EQ(t, kern_path("/rcuw/a/b/c/d/e/nothere", 0, &p), -ENOENT);
	KEXPECT_EQ(t, kern_path("/rcuw/a/b/c/d/e/nothere", 0, &p), -ENOENT);
	KEXPECT_EQ(t, kern_path("/rcuw/a/b/c/d/e/f/g", 0, &p), -ENOTDIR);
	KEXPECT_EQ(t, kern_path("/rcuw/a/b/c/d/e/f/", 0, &p), -ENOTDIR);
	KEXPECT_EQ(t, do_unlinkat(AT_FDCWD, getname_kernel("/rcuw/a/b/c/d/e/f")), 0L);
	/* A missing middle component is still missing; a file in the middle is not a directory. */
	KEXPECT_EQ(t, kern_path("/rcuw/a/zz/c", 0, &p), -ENOENT);
	rmdirs(dirs, 6);
}

/*
 * Links: a body kept in the inode is followed without locks (relative, absolute, chained and
 * as an inner component), a link loop still ends in ELOOP, and without following the link
 * itself is found.
 */
static void links_in_rcu_mode(struct ktest *t)
{
	/* On a tmpfs of its own: bodies kept in the inode, and a mount point to cross. */
	KASSERT_EQ(t, do_mkdirat(AT_FDCWD, "/rcul", 0755), 0L);
	KASSERT_EQ(t, do_mount("none", "/rcul", "tmpfs", 0, nullptr), 0L);
	static const char *const dirs[] = { "/rcul/d", "/rcul/d/in", nullptr };
	mkdirs(t, dirs);
	static const struct { const char *target, *link; } links[] = {
		{ "d", "/rcul/rel" },
		{ "/rcul/d/in", "/rcul/abs" },
		{ "rel/in", "/rcul/chain" },
		{ "loop2", "/rcul/loop1" },
		{ "loop1", "/rcul/loop2" },
	};
	for (const auto &l : links)
		KEXPECT_EQ(t, do_symlinkat(l.target, AT_FDCWD, l.link), 0L);
	struct path p;
	static const struct { const char *path; const char *name; int err; } walks[] = {
		{ "/rcul/rel/in", "in", 0 },
		{ "/rcul/abs", "in", 0 },
		{ "/rcul/chain", "in", 0 },
		{ "/rcul/chain/", "in", 0 },
		{ "/rcul/loop1", nullptr, -ELOOP },
		{ "/rcul/loop1/x", nullptr, -ELOOP },
	};
	for (int pass = 0; pass < 2; pass++) {
		for (const auto &w : walks) {
			int err = kern_path(w.path, ND_FOLLOW, &p);
			KEXPECT_EQ(t, err, w.err);
			if (!err) {
				KEXPECT_STREQ(t, (const char *)p.dentry->d_name.name, w.name);
				path_put(&p);
			}
		}
	}
	/* Across the mount point and through two links, nothing is looked up under the lock. */
	KEXPECT_EQ(t, fewest_locked_lookups([&] {
			   KEXPECT_EQ(t, kern_path("/rcul/chain", ND_FOLLOW, &p), 0);
			   KEXPECT_STREQ(t, (const char *)p.dentry->d_name.name, "in");
			   path_put(&p);
		   }),
		   0ul);
	for (const auto &l : links)
		KEXPECT_EQ(t, do_unlinkat(AT_FDCWD, getname_kernel(l.link)), 0L);
	rmdirs(dirs, 2);
	KEXPECT_EQ(t, ksys_umount("/rcul", 0), 0L);
	KEXPECT_EQ(t, do_rmdir(AT_FDCWD, "/rcul"), 0L);
}

/*
 * The walk hashes components while it scans them, lookups by name and length hash them with
 * full_name_hash: names of every length around the word size, reached both ways, are the
 * same dentry.
 */
static void hashes_agree(struct ktest *t)
{
	KASSERT_EQ(t, do_mkdirat(AT_FDCWD, "/rcuh", 0755), 0L);
	struct path dir;
	KASSERT_EQ(t, kern_path("/rcuh", 0, &dir), 0);
	char name[40], path[64];
	for (int len = 1; len <= 25; len++) {
		for (int i = 0; i < len; i++)
			name[i] = (char)('a' + (i * 7 + len) % 26);
		name[len] = 0;
		snprintf(path, sizeof(path), "/rcuh/%s", name);
		if (!KEXPECT_EQ(t, do_mkdirat(AT_FDCWD, path, 0755), 0L))
			continue;
		struct path p;
		KASSERT_EQ(t, kern_path(path, 0, &p), 0);
		struct dentry *d = lookup_one_len_unlocked(name, dir.dentry, len);
		KEXPECT_TRUE(t, d == p.dentry);
		if (!IS_ERR(d))
			dput(d);
		u64 hl = hashlen_string(dir.dentry, name);
		KEXPECT_EQ(t, hl, p.dentry->d_name.hash_len);
		KEXPECT_EQ(t, (u32)hl, full_name_hash(dir.dentry, name, len));
		path_put(&p);
		/* With a slash after it, the walk's hash ends at the slash. */
		snprintf(path, sizeof(path), "/rcuh/%s/", name);
		KEXPECT_EQ(t, kern_path(path, 0, &p), 0);
		path_put(&p);
		snprintf(path, sizeof(path), "/rcuh/%s", name);
		KEXPECT_EQ(t, do_rmdir(AT_FDCWD, path), 0L);
	}
	path_put(&dir);
	KEXPECT_EQ(t, do_rmdir(AT_FDCWD, "/rcuh"), 0L);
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
	KTEST_CASE(links_in_rcu_mode),
	KTEST_CASE(hashes_agree),
	KTEST_CASE(search_permission_is_checked),
	KTEST_CASE(walks_race_renames));
