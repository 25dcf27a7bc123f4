/*
 * Stand-ins for what the file-system core calls in areas not built yet: the caller's
 * identities and per-user record (processes), capability checks against an inode (security),
 * signals to a task (signals) and the zapping of file pages from user mappings (virtual
 * memory). Each is weak; the owner's definition replaces it at link time.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/pagemap.h>
#include <quarn/capability.h>
#include <quarn/pending_vfs.h>

/* Every task runs as root until credentials exist. */
__weak kuid_t current_fsuid(void)
{
	return GLOBAL_ROOT_UID;
}

__weak kgid_t current_fsgid(void)
{
	return GLOBAL_ROOT_GID;
}

__weak bool in_group_p(kgid_t grp)
{
	return gid_eq(grp, GLOBAL_ROOT_GID);
}

__weak bool capable_wrt_inode_uidgid(const struct inode *inode, int cap)
{
	(void)inode;
	return capable(cap);
}

/* One user owns every pipe until per-user records exist. */
static atomic_long_t all_users_pipe_bufs;

__weak struct user_struct *get_current_user(void)
{
	return nullptr;
}

__weak void free_uid(struct user_struct *up)
{
	(void)up;
}

__weak atomic_long_t *user_pipe_bufs(struct user_struct *user)
{
	(void)user;
	return &all_users_pipe_bufs;
}

/* No signals can be delivered yet. */
__weak int send_sig(int sig, struct task_struct *p, int priv)
{
	(void)sig;
	(void)p;
	(void)priv;
	return 0;
}

/* No user mapping maps a file page yet. */
__weak void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen,
				int even_cows)
{
	(void)mapping;
	(void)holebegin;
	(void)holelen;
	(void)even_cows;
}
