/* Path names copied into the kernel and the walk that turns them into places. */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <quarn/path.h>
#include <quarn/dcache.h>

#define PATH_MAX 4096
#define NAME_MAX 255
#define MAXSYMLINKS 40

/* Lookup flags. */
#define ND_FOLLOW        0x0001
#define ND_DIRECTORY     0x0002
#define ND_AUTOMOUNT     0x0004
#define ND_ROOT_GRABBED  0x0008
#define ND_PARENT        0x0010
#define ND_REVAL         0x0020
#define ND_RCU           0x0040
#define ND_NO_REVAL      0x0080
#define ND_OPEN          0x0100
#define ND_CREATE        0x0200
#define ND_EXCL          0x0400
#define ND_RENAME_TARGET 0x0800
#define ND_JUMPED        0x1000
#define ND_ROOT          0x2000
#define ND_EMPTY         0x4000
#define ND_DOWN          0x8000

/* Kinds of the last component. */
enum { LAST_NORM, LAST_ROOT, LAST_DOT, LAST_DOTDOT, LAST_BIND };

/* One path name copied into the kernel; reference-counted. */
struct filename {
	const char *name;
	user_ptr<const char> uptr;
	int refcnt;
	struct audit_names *aname;
	const char iname[];
};
#define EMBEDDED_NAME_MAX (PATH_MAX - sizeof(struct filename))

struct filename *getname(user_ptr<const char> filename);
struct filename *getname_flags(user_ptr<const char> filename, int flags, int *empty);
struct filename *getname_kernel(const char *filename);
void putname(struct filename *name);

[[nodiscard]] int kern_path(const char *name, unsigned int flags, struct path *path);
[[nodiscard]] int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name,
				  unsigned int flags, struct path *path);
[[nodiscard]] int user_path_at_empty(int dfd, user_ptr<const char> name, unsigned int flags,
				     struct path *path, int *empty);
static inline int user_path_at(int dfd, user_ptr<const char> name, unsigned int flags,
			       struct path *path)
{
	return user_path_at_empty(dfd, name, flags, path, nullptr);
}
[[nodiscard]] int filename_lookup(int dfd, struct filename *name, unsigned int flags,
				  struct path *path, struct path *root);
struct dentry *kern_path_locked(const char *name, struct path *path);
/* From a get_link method: continue the walk at `path` (references taken over); 0 or -EINVAL. */
int nd_jump_link(const struct path *path);
struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path,
				unsigned int lookup_flags);
struct dentry *user_path_create(int dfd, user_ptr<const char> pathname, struct path *path,
				unsigned int lookup_flags);
struct dentry *filename_create(int dfd, struct filename *name, struct path *path,
			       unsigned int lookup_flags);
void done_path_create(struct path *path, struct dentry *dentry);
struct dentry *lookup_one_len(const char *name, struct dentry *base, int len);
struct dentry *lookup_one_len_unlocked(const char *name, struct dentry *base, int len);
struct dentry *try_lookup_one_len(const char *name, struct dentry *base, int len);
struct dentry *lookup_one_len_locked(const char *name, struct dentry *base, int len);
