/* File-system notification: dispatch of events to the groups whose marks want them. */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/fsnotify.h>

int fsnotify(struct inode *, u32, const void *, int, const struct qstr *, u32) { return 0; }
int __fsnotify_parent(const struct path *, struct dentry *, u32) { return 0; }
void __fsnotify_inode_delete(struct inode *) {}
void fsnotify_move(struct inode *, struct inode *, const struct qstr *, int, struct inode *,
		   struct dentry *)
{
}
void fsnotify_change(struct dentry *, unsigned int) {}
int fsnotify_perm(struct file *, int) { return 0; }
