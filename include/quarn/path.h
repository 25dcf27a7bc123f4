/* A place in the name space: a mount and a dentry on it. */
#pragma once

struct dentry;
struct vfsmount;

struct path {
	struct vfsmount *mnt;
	struct dentry *dentry;
};

void path_get(const struct path *path);
void path_put(const struct path *path);
static inline bool path_equal(const struct path *a, const struct path *b)
{
	return a->dentry == b->dentry && a->mnt == b->mnt;
}
static inline void path_put_init(struct path *path)
{
	path_put(path);
	path->mnt = nullptr;
	path->dentry = nullptr;
}
