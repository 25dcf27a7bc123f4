/*
 * The security_* wrappers: each walks its hook's list in module order. Int wrappers stop at the
 * first non-zero answer (the first-failure rule, with the wrapper's default for an empty list);
 * void wrappers call every entry. The wrappers with rules of their own follow the generic ones.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/security.h>
#include <quarn/bug.h>
#include <quarn/sched.h>
#include <quarn/mm.h>
#include "security_internal.h"
#include "integrity_hooks.h"
#include <quarn/fs.h>
#include <quarn/dcache.h>
#include <quarn/path.h>
#include <quarn/fsnotify.h>
#include <uapi/quarn/fcntl.h>
#include <uapi/quarn/mman.h>

/* A file system's internal inodes are never shown to the modules. */
static inline bool inode_is_private(const struct inode *inode)
{
	return inode && (inode->i_flags & S_PRIVATE);
}

static inline bool dentry_is_private(const struct dentry *dentry)
{
	return dentry && inode_is_private(d_backing_inode(dentry));
}


/* ---- Binder IPC ---- */

int security_binder_set_context_mgr(const struct cred *cred)
{
	return call_int_hook(binder_set_context_mgr, 0, cred);
}

int security_binder_transaction(const struct cred *cred, const struct cred *cred2)
{
	return call_int_hook(binder_transaction, 0, cred, cred2);
}

int security_binder_transfer_binder(const struct cred *cred, const struct cred *cred2)
{
	return call_int_hook(binder_transfer_binder, 0, cred, cred2);
}

int security_binder_transfer_file(const struct cred *cred, const struct cred *cred2, struct file *file)
{
	return call_int_hook(binder_transfer_file, 0, cred, cred2, file);
}

/* ---- Process and system checks ---- */

int security_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	return call_int_hook(ptrace_access_check, 0, child, mode);
}

int security_ptrace_traceme(struct task_struct *parent)
{
	return call_int_hook(ptrace_traceme, 0, parent);
}

int security_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable, kernel_cap_t *permitted)
{
	return call_int_hook(capget, 0, target, effective, inheritable, permitted);
}

int security_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective, const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	return call_int_hook(capset, 0, new_cred, old, effective, inheritable, permitted);
}

int security_capable(const struct cred *cred, struct user_namespace *ns, int cap, unsigned int opts)
{
	return call_int_hook(capable, 0, cred, ns, cap, opts);
}

int security_quotactl(int arg, int arg2, int arg3, struct super_block *sb)
{
	return call_int_hook(quotactl, 0, arg, arg2, arg3, sb);
}

int security_quota_on(struct dentry *dentry)
{
	return call_int_hook(quota_on, 0, dentry);
}

int security_syslog(int type)
{
	return call_int_hook(syslog, 0, type);
}

int security_settime64(const struct timespec64 *ts, const struct timezone *tz)
{
	return call_int_hook(settime, 0, ts, tz);
}

/* ---- Program execution ---- */

int security_bprm_set_creds(struct quarn_binprm *bprm)
{
	return call_int_hook(bprm_set_creds, 0, bprm);
}

void security_bprm_committing_creds(struct quarn_binprm *bprm)
{
	call_void_hook(bprm_committing_creds, bprm);
}

void security_bprm_committed_creds(struct quarn_binprm *bprm)
{
	call_void_hook(bprm_committed_creds, bprm);
}

/* ---- File-system contexts, super blocks and mounts ---- */

int security_fs_context_dup(struct fs_context *fc, struct fs_context *fc2)
{
	return call_int_hook(fs_context_dup, 0, fc, fc2);
}

int security_fs_context_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	return call_int_hook(fs_context_parse_param, -ENOPARAM, fc, param);
}

int security_sb_alloc(struct super_block *sb)
{
	return call_int_hook(sb_alloc_security, 0, sb);
}

void security_sb_free(struct super_block *sb)
{
	call_void_hook(sb_free_security, sb);
}

int security_sb_eat_lsm_opts(char *str, void **data)
{
	return call_int_hook(sb_eat_lsm_opts, 0, str, data);
}

int security_sb_remount(struct super_block *sb, void *data)
{
	return call_int_hook(sb_remount, 0, sb, data);
}

int security_sb_kern_mount(struct super_block *sb)
{
	return call_int_hook(sb_kern_mount, 0, sb);
}

int security_sb_show_options(struct seq_file *m, struct super_block *sb)
{
	return call_int_hook(sb_show_options, 0, m, sb);
}

int security_sb_statfs(struct dentry *dentry)
{
	return call_int_hook(sb_statfs, 0, dentry);
}

int security_sb_mount(const char *dev_name, const struct path *path, const char *type, unsigned long flags, void *data)
{
	return call_int_hook(sb_mount, 0, dev_name, path, type, flags, data);
}

int security_sb_umount(struct vfsmount *vfsmount, int arg)
{
	return call_int_hook(sb_umount, 0, vfsmount, arg);
}

int security_sb_pivotroot(const struct path *path, const struct path *path2)
{
	return call_int_hook(sb_pivotroot, 0, path, path2);
}

int security_sb_clone_mnt_opts(struct super_block *sb, struct super_block *sb2, unsigned long arg, unsigned long *arg2)
{
	return call_int_hook(sb_clone_mnt_opts, 0, sb, sb2, arg, arg2);
}

int security_add_mnt_opt(const char *str, const char *str2, int arg, void **data)
{
	return call_int_hook(sb_add_mnt_opt, -EINVAL, str, str2, arg, data);
}

int security_move_mount(const struct path *path, const struct path *path2)
{
	return call_int_hook(move_mount, 0, path, path2);
}

int security_dentry_init_security(struct dentry *dentry, int arg, const struct qstr *qstr, void **data, u32 *arg2)
{
	return call_int_hook(dentry_init_security, -EOPNOTSUPP, dentry, arg, qstr, data, arg2);
}

int security_dentry_create_files_as(struct dentry *dentry, int arg, const struct qstr *qstr, const struct cred *cred, struct cred *cred2)
{
	return call_int_hook(dentry_create_files_as, 0, dentry, arg, qstr, cred, cred2);
}

/* ---- Path operations ---- */

int security_path_unlink(const struct path *path, struct dentry *dentry)
{
	if (unlikely(dentry_is_private(path->dentry)))
		return 0;
	return call_int_hook(path_unlink, 0, path, dentry);
}

int security_path_mkdir(const struct path *path, struct dentry *dentry, umode_t mode)
{
	if (unlikely(dentry_is_private(path->dentry)))
		return 0;
	return call_int_hook(path_mkdir, 0, path, dentry, mode);
}

int security_path_rmdir(const struct path *path, struct dentry *dentry)
{
	if (unlikely(dentry_is_private(path->dentry)))
		return 0;
	return call_int_hook(path_rmdir, 0, path, dentry);
}

int security_path_mknod(const struct path *path, struct dentry *dentry, umode_t mode, unsigned int arg)
{
	if (unlikely(dentry_is_private(path->dentry)))
		return 0;
	return call_int_hook(path_mknod, 0, path, dentry, mode, arg);
}

int security_path_truncate(const struct path *path)
{
	if (unlikely(dentry_is_private(path->dentry)))
		return 0;
	return call_int_hook(path_truncate, 0, path);
}

int security_path_symlink(const struct path *path, struct dentry *dentry, const char *str)
{
	if (unlikely(dentry_is_private(path->dentry)))
		return 0;
	return call_int_hook(path_symlink, 0, path, dentry, str);
}

int security_path_link(struct dentry *dentry, const struct path *path, struct dentry *dentry2)
{
	if (unlikely(dentry_is_private(dentry)))
		return 0;
	return call_int_hook(path_link, 0, dentry, path, dentry2);
}

int security_path_chmod(const struct path *path, umode_t mode)
{
	if (unlikely(dentry_is_private(path->dentry)))
		return 0;
	return call_int_hook(path_chmod, 0, path, mode);
}

int security_path_chown(const struct path *path, kuid_t uid, kgid_t gid)
{
	if (unlikely(dentry_is_private(path->dentry)))
		return 0;
	return call_int_hook(path_chown, 0, path, uid, gid);
}

int security_path_chroot(const struct path *path)
{
	return call_int_hook(path_chroot, 0, path);
}

int security_path_notify(const struct path *path, u64 arg, unsigned int arg2)
{
	return call_int_hook(path_notify, 0, path, arg, arg2);
}

/* ---- Inode operations ---- */

int security_inode_create(struct inode *inode, struct dentry *dentry, umode_t mode)
{
	if (unlikely(inode_is_private(inode)))
		return 0;
	return call_int_hook(inode_create, 0, inode, dentry, mode);
}

int security_inode_link(struct dentry *dentry, struct inode *inode, struct dentry *dentry2)
{
	if (unlikely(dentry_is_private(dentry)))
		return 0;
	return call_int_hook(inode_link, 0, dentry, inode, dentry2);
}

int security_inode_unlink(struct inode *inode, struct dentry *dentry)
{
	if (unlikely(dentry_is_private(dentry)))
		return 0;
	return call_int_hook(inode_unlink, 0, inode, dentry);
}

int security_inode_symlink(struct inode *inode, struct dentry *dentry, const char *str)
{
	if (unlikely(inode_is_private(inode)))
		return 0;
	return call_int_hook(inode_symlink, 0, inode, dentry, str);
}

int security_inode_mkdir(struct inode *inode, struct dentry *dentry, umode_t mode)
{
	if (unlikely(inode_is_private(inode)))
		return 0;
	return call_int_hook(inode_mkdir, 0, inode, dentry, mode);
}

int security_inode_rmdir(struct inode *inode, struct dentry *dentry)
{
	if (unlikely(dentry_is_private(dentry)))
		return 0;
	return call_int_hook(inode_rmdir, 0, inode, dentry);
}

int security_inode_mknod(struct inode *inode, struct dentry *dentry, umode_t mode, dev_t dev)
{
	if (unlikely(inode_is_private(inode)))
		return 0;
	return call_int_hook(inode_mknod, 0, inode, dentry, mode, dev);
}

int security_inode_readlink(struct dentry *dentry)
{
	if (unlikely(dentry_is_private(dentry)))
		return 0;
	return call_int_hook(inode_readlink, 0, dentry);
}

int security_inode_follow_link(struct dentry *dentry, struct inode *inode, bool flag)
{
	if (unlikely(inode_is_private(inode)))
		return 0;
	return call_int_hook(inode_follow_link, 0, dentry, inode, flag);
}

int security_inode_permission(struct inode *inode, int mask)
{
	if (unlikely(inode_is_private(inode)))
		return 0;
	return call_int_hook(inode_permission, 0, inode, mask);
}

int security_inode_getattr(const struct path *path)
{
	if (unlikely(dentry_is_private(path->dentry)))
		return 0;
	return call_int_hook(inode_getattr, 0, path);
}

int security_inode_getxattr(struct dentry *dentry, const char *str)
{
	if (unlikely(dentry_is_private(dentry)))
		return 0;
	return call_int_hook(inode_getxattr, 0, dentry, str);
}

int security_inode_listxattr(struct dentry *dentry)
{
	if (unlikely(dentry_is_private(dentry)))
		return 0;
	return call_int_hook(inode_listxattr, 0, dentry);
}

int security_inode_need_killpriv(struct dentry *dentry)
{
	return call_int_hook(inode_need_killpriv, 0, dentry);
}

int security_inode_killpriv(struct dentry *dentry)
{
	return call_int_hook(inode_killpriv, 0, dentry);
}

int security_inode_listsecurity(struct inode *inode, const char *str, size_t size)
{
	if (unlikely(inode_is_private(inode)))
		return 0;
	return call_int_hook(inode_listsecurity, 0, inode, str, size);
}

void security_inode_getsecid(struct inode *inode, u32 *arg)
{
	call_void_hook(inode_getsecid, inode, arg);
}

int security_inode_copy_up(struct dentry *dentry, struct cred ***cred)
{
	return call_int_hook(inode_copy_up, 0, dentry, cred);
}

int security_inode_copy_up_xattr(const char *str)
{
	return call_int_hook(inode_copy_up_xattr, -EOPNOTSUPP, str);
}

int security_kernfs_init_security(struct kernfs_node *kn, struct kernfs_node *kn2)
{
	return call_int_hook(kernfs_init_security, 0, kn, kn2);
}

/* ---- Open files ---- */

int security_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return call_int_hook(file_ioctl, 0, file, cmd, arg);
}

int security_mmap_addr(unsigned long addr)
{
	return call_int_hook(mmap_addr, 0, addr);
}

int security_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot)
{
	return call_int_hook(file_mprotect, 0, vma, reqprot, prot);
}

int security_file_lock(struct file *file, unsigned int arg)
{
	return call_int_hook(file_lock, 0, file, arg);
}

int security_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return call_int_hook(file_fcntl, 0, file, cmd, arg);
}

void security_file_set_fowner(struct file *file)
{
	call_void_hook(file_set_fowner, file);
}

int security_file_send_sigiotask(struct task_struct *p, struct fown_struct *fown, int arg)
{
	return call_int_hook(file_send_sigiotask, 0, p, fown, arg);
}

int security_file_receive(struct file *file)
{
	return call_int_hook(file_receive, 0, file);
}

/* ---- Tasks, credentials and kernel services ---- */

int security_kernel_act_as(struct cred *cred, u32 arg)
{
	return call_int_hook(kernel_act_as, 0, cred, arg);
}

int security_kernel_create_files_as(struct cred *cred, struct inode *inode)
{
	return call_int_hook(kernel_create_files_as, 0, cred, inode);
}

int security_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags)
{
	return call_int_hook(task_fix_setuid, 0, new_cred, old, flags);
}

int security_task_setpgid(struct task_struct *p, pid_t pgid)
{
	return call_int_hook(task_setpgid, 0, p, pgid);
}

int security_task_getpgid(struct task_struct *p)
{
	return call_int_hook(task_getpgid, 0, p);
}

int security_task_getsid(struct task_struct *p)
{
	return call_int_hook(task_getsid, 0, p);
}

int security_task_setnice(struct task_struct *p, int nice)
{
	return call_int_hook(task_setnice, 0, p, nice);
}

int security_task_setioprio(struct task_struct *p, int arg)
{
	return call_int_hook(task_setioprio, 0, p, arg);
}

int security_task_getioprio(struct task_struct *p)
{
	return call_int_hook(task_getioprio, 0, p);
}

int security_task_prlimit(const struct cred *cred, const struct cred *tcred, unsigned int flags)
{
	return call_int_hook(task_prlimit, 0, cred, tcred, flags);
}

int security_task_setrlimit(struct task_struct *p, unsigned int resource, struct rlimit *new_rlim)
{
	return call_int_hook(task_setrlimit, 0, p, resource, new_rlim);
}

int security_task_setscheduler(struct task_struct *p)
{
	return call_int_hook(task_setscheduler, 0, p);
}

int security_task_getscheduler(struct task_struct *p)
{
	return call_int_hook(task_getscheduler, 0, p);
}

int security_task_movememory(struct task_struct *p)
{
	return call_int_hook(task_movememory, 0, p);
}

int security_task_kill(struct task_struct *p, const struct kernel_siginfo *info, int sig, const struct cred *cred)
{
	return call_int_hook(task_kill, 0, p, info, sig, cred);
}

void security_task_to_inode(struct task_struct *p, struct inode *inode)
{
	call_void_hook(task_to_inode, p, inode);
}

/* ---- System V IPC ---- */

int security_ipc_permission(struct kern_ipc_perm *perm, short arg)
{
	return call_int_hook(ipc_permission, 0, perm, arg);
}

int security_msg_queue_associate(struct kern_ipc_perm *perm, int arg)
{
	return call_int_hook(msg_queue_associate, 0, perm, arg);
}

int security_msg_queue_msgctl(struct kern_ipc_perm *perm, int arg)
{
	return call_int_hook(msg_queue_msgctl, 0, perm, arg);
}

int security_msg_queue_msgsnd(struct kern_ipc_perm *perm, struct msg_msg *msg, int arg)
{
	return call_int_hook(msg_queue_msgsnd, 0, perm, msg, arg);
}

int security_msg_queue_msgrcv(struct kern_ipc_perm *perm, struct msg_msg *msg, struct task_struct *p, long arg, int arg2)
{
	return call_int_hook(msg_queue_msgrcv, 0, perm, msg, p, arg, arg2);
}

int security_shm_associate(struct kern_ipc_perm *perm, int arg)
{
	return call_int_hook(shm_associate, 0, perm, arg);
}

int security_shm_shmctl(struct kern_ipc_perm *perm, int arg)
{
	return call_int_hook(shm_shmctl, 0, perm, arg);
}

int security_shm_shmat(struct kern_ipc_perm *perm, const char *str, int arg)
{
	return call_int_hook(shm_shmat, 0, perm, str, arg);
}

int security_sem_associate(struct kern_ipc_perm *perm, int arg)
{
	return call_int_hook(sem_associate, 0, perm, arg);
}

int security_sem_semctl(struct kern_ipc_perm *perm, int arg)
{
	return call_int_hook(sem_semctl, 0, perm, arg);
}

int security_sem_semop(struct kern_ipc_perm *perm, const struct sembuf *sembuf, unsigned int arg, int arg2)
{
	return call_int_hook(sem_semop, 0, perm, sembuf, arg, arg2);
}

/* ---- Netlink, process attributes and security contexts ---- */

int security_netlink_send(struct sock *sock, struct sk_buff *skb)
{
	return call_int_hook(netlink_send, 0, sock, skb);
}

void security_d_instantiate(struct dentry *dentry, struct inode *inode)
{
	if (unlikely(inode && inode_is_private(inode)))
		return;
	call_void_hook(d_instantiate, dentry, inode);
}

int security_ismaclabel(const char *str)
{
	return call_int_hook(ismaclabel, 0, str);
}

void security_inode_invalidate_secctx(struct inode *inode)
{
	call_void_hook(inode_invalidate_secctx, inode);
}

int security_inode_notifysecctx(struct inode *inode, void *data, u32 arg)
{
	return call_int_hook(inode_notifysecctx, 0, inode, data, arg);
}

int security_inode_setsecctx(struct dentry *dentry, void *data, u32 arg)
{
	return call_int_hook(inode_setsecctx, 0, dentry, data, arg);
}

int security_inode_getsecctx(struct inode *inode, void **data, u32 *arg)
{
	return call_int_hook(inode_getsecctx, -EOPNOTSUPP, inode, data, arg);
}

/* ---- Sockets and packets ---- */

int security_unix_stream_connect(struct sock *sock, struct sock *sock2, struct sock *sock3)
{
	return call_int_hook(unix_stream_connect, 0, sock, sock2, sock3);
}

int security_unix_may_send(struct socket *socket, struct socket *socket2)
{
	return call_int_hook(unix_may_send, 0, socket, socket2);
}

int security_socket_create(int arg, int arg2, int arg3, int arg4)
{
	return call_int_hook(socket_create, 0, arg, arg2, arg3, arg4);
}

int security_socket_post_create(struct socket *socket, int arg, int arg2, int arg3, int arg4)
{
	return call_int_hook(socket_post_create, 0, socket, arg, arg2, arg3, arg4);
}

int security_socket_socketpair(struct socket *socket, struct socket *socket2)
{
	return call_int_hook(socket_socketpair, 0, socket, socket2);
}

int security_socket_bind(struct socket *socket, struct sockaddr *sockaddr, int arg)
{
	return call_int_hook(socket_bind, 0, socket, sockaddr, arg);
}

int security_socket_connect(struct socket *socket, struct sockaddr *sockaddr, int arg)
{
	return call_int_hook(socket_connect, 0, socket, sockaddr, arg);
}

int security_socket_listen(struct socket *socket, int arg)
{
	return call_int_hook(socket_listen, 0, socket, arg);
}

int security_socket_accept(struct socket *socket, struct socket *socket2)
{
	return call_int_hook(socket_accept, 0, socket, socket2);
}

int security_socket_sendmsg(struct socket *socket, struct msghdr *msghdr, int arg)
{
	return call_int_hook(socket_sendmsg, 0, socket, msghdr, arg);
}

int security_socket_recvmsg(struct socket *socket, struct msghdr *msghdr, int arg, int arg2)
{
	return call_int_hook(socket_recvmsg, 0, socket, msghdr, arg, arg2);
}

int security_socket_getsockname(struct socket *socket)
{
	return call_int_hook(socket_getsockname, 0, socket);
}

int security_socket_getpeername(struct socket *socket)
{
	return call_int_hook(socket_getpeername, 0, socket);
}

int security_socket_getsockopt(struct socket *socket, int arg, int arg2)
{
	return call_int_hook(socket_getsockopt, 0, socket, arg, arg2);
}

int security_socket_setsockopt(struct socket *socket, int arg, int arg2)
{
	return call_int_hook(socket_setsockopt, 0, socket, arg, arg2);
}

int security_socket_shutdown(struct socket *socket, int arg)
{
	return call_int_hook(socket_shutdown, 0, socket, arg);
}

int security_sock_rcv_skb(struct sock *sock, struct sk_buff *skb)
{
	return call_int_hook(socket_sock_rcv_skb, 0, sock, skb);
}

int security_socket_getpeersec_dgram(struct socket *socket, struct sk_buff *skb, u32 *arg)
{
	return call_int_hook(socket_getpeersec_dgram, -ENOPROTOOPT, socket, skb, arg);
}

void security_sk_clone(struct sock *sock, struct sock *sock2)
{
	call_void_hook(sk_clone_security, sock, sock2);
}

void security_sock_graft(struct sock *sock, struct socket *socket)
{
	call_void_hook(sock_graft, sock, socket);
}

int security_inet_conn_request(struct sock *sock, struct sk_buff *skb, struct request_sock *req)
{
	return call_int_hook(inet_conn_request, 0, sock, skb, req);
}

void security_inet_csk_clone(struct sock *sock, struct request_sock *req)
{
	call_void_hook(inet_csk_clone, sock, req);
}

void security_inet_conn_established(struct sock *sock, struct sk_buff *skb)
{
	call_void_hook(inet_conn_established, sock, skb);
}

int security_secmark_relabel_packet(u32 arg)
{
	return call_int_hook(secmark_relabel_packet, 0, arg);
}

void security_secmark_refcount_inc(void)
{
	call_void_hook(secmark_refcount_inc);
}

void security_secmark_refcount_dec(void)
{
	call_void_hook(secmark_refcount_dec);
}

/* ---- TUN devices ---- */

int security_tun_dev_alloc_security(void **data)
{
	return call_int_hook(tun_dev_alloc_security, 0, data);
}

void security_tun_dev_free_security(void *data)
{
	call_void_hook(tun_dev_free_security, data);
}

int security_tun_dev_create(void)
{
	return call_int_hook(tun_dev_create, 0);
}

int security_tun_dev_attach_queue(void *data)
{
	return call_int_hook(tun_dev_attach_queue, 0, data);
}

int security_tun_dev_attach(struct sock *sock, void *data)
{
	return call_int_hook(tun_dev_attach, 0, sock, data);
}

int security_tun_dev_open(void *data)
{
	return call_int_hook(tun_dev_open, 0, data);
}

/* ---- SCTP ---- */

int security_sctp_assoc_request(struct sctp_endpoint *ep, struct sk_buff *skb)
{
	return call_int_hook(sctp_assoc_request, 0, ep, skb);
}

int security_sctp_bind_connect(struct sock *sock, int arg, struct sockaddr *sockaddr, int arg2)
{
	return call_int_hook(sctp_bind_connect, 0, sock, arg, sockaddr, arg2);
}

void security_sctp_sk_clone(struct sctp_endpoint *ep, struct sock *sock, struct sock *sock2)
{
	call_void_hook(sctp_sk_clone, ep, sock, sock2);
}

/* ---- InfiniBand ---- */

int security_ib_pkey_access(void *data, u64 arg, u16 arg2)
{
	return call_int_hook(ib_pkey_access, 0, data, arg, arg2);
}

int security_ib_endport_manage_subnet(void *data, const char *str, u8 arg)
{
	return call_int_hook(ib_endport_manage_subnet, 0, data, str, arg);
}

int security_ib_alloc_security(void **data)
{
	return call_int_hook(ib_alloc_security, 0, data);
}

void security_ib_free_security(void *data)
{
	call_void_hook(ib_free_security, data);
}

/* ---- IPsec transforms ---- */

int security_xfrm_policy_alloc(struct xfrm_sec_ctx ***ctx, struct xfrm_user_sec_ctx *uctx, gfp_t gfp)
{
	return call_int_hook(xfrm_policy_alloc_security, 0, ctx, uctx, gfp);
}

int security_xfrm_policy_clone(struct xfrm_sec_ctx *ctx, struct xfrm_sec_ctx ***ctx2)
{
	return call_int_hook(xfrm_policy_clone_security, 0, ctx, ctx2);
}

void security_xfrm_policy_free(struct xfrm_sec_ctx *ctx)
{
	call_void_hook(xfrm_policy_free_security, ctx);
}

int security_xfrm_policy_delete(struct xfrm_sec_ctx *ctx)
{
	return call_int_hook(xfrm_policy_delete_security, 0, ctx);
}

int security_xfrm_state_alloc(struct xfrm_state *xfrm_state, struct xfrm_user_sec_ctx *uctx)
{
	return call_int_hook(xfrm_state_alloc, 0, xfrm_state, uctx);
}

int security_xfrm_state_alloc_acquire(struct xfrm_state *xfrm_state, struct xfrm_sec_ctx *ctx, u32 arg)
{
	return call_int_hook(xfrm_state_alloc_acquire, 0, xfrm_state, ctx, arg);
}

void security_xfrm_state_free(struct xfrm_state *xfrm_state)
{
	call_void_hook(xfrm_state_free_security, xfrm_state);
}

int security_xfrm_state_delete(struct xfrm_state *xfrm_state)
{
	return call_int_hook(xfrm_state_delete_security, 0, xfrm_state);
}

int security_xfrm_policy_lookup(struct xfrm_sec_ctx *ctx, u32 arg, u8 arg2)
{
	return call_int_hook(xfrm_policy_lookup, 0, ctx, arg, arg2);
}

/* ---- Keys ---- */

int security_key_alloc(struct key *key, struct cred *cred, unsigned long arg)
{
	return call_int_hook(key_alloc, 0, key, cred, arg);
}

void security_key_free(struct key *key)
{
	call_void_hook(key_free, key);
}

int security_key_permission(key_ref_t key_ref, const struct cred *cred, unsigned int perm)
{
	return call_int_hook(key_permission, 0, key_ref, cred, perm);
}

/* ---- Audit rules ---- */

int security_audit_rule_init(u32 arg, u32 arg2, const char *str, void **data)
{
	return call_int_hook(audit_rule_init, 0, arg, arg2, str, data);
}

int security_audit_rule_known(struct audit_krule *krule)
{
	return call_int_hook(audit_rule_known, 0, krule);
}

int security_audit_rule_match(u32 arg, u32 arg2, u32 arg3, void *data)
{
	return call_int_hook(audit_rule_match, 0, arg, arg2, arg3, data);
}

void security_audit_rule_free(void *data)
{
	call_void_hook(audit_rule_free, data);
}

/* ---- BPF ---- */

int security_bpf(int arg, struct bpf_attr *bpf_attr, unsigned int arg2)
{
	return call_int_hook(bpf, 0, arg, bpf_attr, arg2);
}

int security_bpf_map(struct bpf_map *bpf_map, fmode_t fmode)
{
	return call_int_hook(bpf_map, 0, bpf_map, fmode);
}

int security_bpf_prog(struct bpf_prog *bpf_prog)
{
	return call_int_hook(bpf_prog, 0, bpf_prog);
}

int security_bpf_map_alloc(struct bpf_map *bpf_map)
{
	return call_int_hook(bpf_map_alloc_security, 0, bpf_map);
}

void security_bpf_map_free(struct bpf_map *bpf_map)
{
	call_void_hook(bpf_map_free_security, bpf_map);
}

int security_bpf_prog_alloc(struct bpf_prog_aux *aux)
{
	return call_int_hook(bpf_prog_alloc_security, 0, aux);
}

void security_bpf_prog_free(struct bpf_prog_aux *aux)
{
	call_void_hook(bpf_prog_free_security, aux);
}

/* ---- Lockdown ---- */

int security_locked_down(enum lockdown_reason what)
{
	return call_int_hook(locked_down, 0, what);
}

int security_lock_kernel_down(const char *where, enum lockdown_reason level)
{
	return call_int_hook(lock_kernel_down, 0, where, level);
}

/* ---- Wrappers with rules of their own ---- */

int security_sb_set_mnt_opts(struct super_block *sb, void *mnt_opts, unsigned long kern_flags,
			     unsigned long *set_kern_flags)
{
	return call_int_hook(sb_set_mnt_opts, mnt_opts ? -EOPNOTSUPP : 0, sb, mnt_opts, kern_flags,
			     set_kern_flags);
}

void security_free_mnt_opts(void **mnt_opts)
{
	if (!*mnt_opts)
		return;
	call_void_hook(sb_free_mnt_opts, *mnt_opts);
	*mnt_opts = nullptr;
}

/* Lets the overcommit test use the administrator reserve only while every module answers > 0. */
int security_vm_enough_memory_mm(struct mm_struct *mm, long pages)
{
	int cap_sys_admin = 1;
	struct security_hook_list *hp;

	hlist_for_each_entry(hp, &security_hook_heads.vm_enough_memory, list) {
		int rc = hp->hook.vm_enough_memory(mm, pages);
		if (rc <= 0) {
			cap_sys_admin = 0;
			break;
		}
	}
	return __vm_enough_memory(mm, pages, cap_sys_admin);
}

/* -ENOSYS only when no module handled the option; 0 lets the next module run. */
int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			unsigned long arg5)
{
	int rc = -ENOSYS;
	struct security_hook_list *hp;

	hlist_for_each_entry(hp, &security_hook_heads.task_prctl, list) {
		int thisrc = hp->hook.task_prctl(option, arg2, arg3, arg4, arg5);
		if (thisrc != -ENOSYS) {
			rc = thisrc;
			if (thisrc != 0)
				break;
		}
	}
	return rc;
}

int security_inode_getsecurity(struct inode *inode, const char *name, void **buffer, bool alloc)
{
	if (unlikely(inode_is_private(inode)))
		return -EOPNOTSUPP;
	struct security_hook_list *hp;

	hlist_for_each_entry(hp, &security_hook_heads.inode_getsecurity, list) {
		int rc = hp->hook.inode_getsecurity(inode, name, buffer, alloc);
		if (rc != -EOPNOTSUPP)
			return rc;
	}
	return -EOPNOTSUPP;
}

int security_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size,
			       int flags)
{
	if (unlikely(inode_is_private(inode)))
		return -EOPNOTSUPP;
	struct security_hook_list *hp;

	hlist_for_each_entry(hp, &security_hook_heads.inode_setsecurity, list) {
		int rc = hp->hook.inode_setsecurity(inode, name, value, size, flags);
		if (rc != -EOPNOTSUPP)
			return rc;
	}
	return -EOPNOTSUPP;
}

/* 1 from the walk: no module took charge, so the capability module's own check decides. */
int security_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
			    int flags)
{
	if (unlikely(dentry_is_private(dentry)))
		return 0;
	int ret = call_int_hook(inode_setxattr, 1, dentry, name, value, size, flags);
	if (ret == 1)
		ret = cap_inode_setxattr(dentry, name, value, size, flags);
	if (ret)
		return ret;
	ret = ima_inode_setxattr(dentry, name, value, size);
	if (ret)
		return ret;
	return evm_inode_setxattr(dentry, name, value, size);
}

int security_inode_removexattr(struct dentry *dentry, const char *name)
{
	if (unlikely(dentry_is_private(dentry)))
		return 0;
	int ret = call_int_hook(inode_removexattr, 1, dentry, name);
	if (ret == 1)
		ret = cap_inode_removexattr(dentry, name);
	if (ret)
		return ret;
	ret = ima_inode_removexattr(dentry, name);
	if (ret)
		return ret;
	return evm_inode_removexattr(dentry, name);
}

void security_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value,
				  size_t size, int flags)
{
	if (unlikely(dentry_is_private(dentry)))
		return;
	call_void_hook(inode_post_setxattr, dentry, name, value, size, flags);
	evm_inode_post_setxattr(dentry, name, value, size);
}

int security_inode_setattr(struct dentry *dentry, struct iattr *attr)
{
	if (unlikely(dentry_is_private(dentry)))
		return 0;
	int ret = call_int_hook(inode_setattr, 0, dentry, attr);
	if (ret)
		return ret;
	return evm_inode_setattr(dentry, attr);
}

int security_bprm_check(struct quarn_binprm *bprm)
{
	int ret = call_int_hook(bprm_check_security, 0, bprm);
	if (ret)
		return ret;
	return ima_bprm_check(bprm);
}

#ifndef READ_IMPLIES_EXEC
#define READ_IMPLIES_EXEC 0x0400000U /* personality flag */
#endif

/* The protection the modules judge: read implies execute under that personality flag. */
static unsigned long mmap_prot(struct file *file, unsigned long prot)
{
	if ((prot & (PROT_READ | PROT_EXEC)) != PROT_READ)
		return prot;
	if (!(current->personality & READ_IMPLIES_EXEC))
		return prot;
	/* Anonymous mappings, and files on mounts that allow execution. */
	if (!file || !path_noexec(&file->f_path))
		return prot | PROT_EXEC;
	return prot;
}

int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags)
{
	int ret = call_int_hook(mmap_file, 0, file, prot, mmap_prot(file, prot), flags);
	if (ret)
		return ret;
	return ima_file_mmap(file, prot);
}

int security_kernel_read_file(struct file *file, enum kernel_read_file_id id)
{
	int ret = call_int_hook(kernel_read_file, 0, file, id);
	if (ret)
		return ret;
	return ima_read_file(file, id);
}

int security_kernel_post_read_file(struct file *file, char *buf, loff_t size, enum kernel_read_file_id id)
{
	int ret = call_int_hook(kernel_post_read_file, 0, file, buf, size, id);
	if (ret)
		return ret;
	return ima_post_read_file(file, buf, size, id);
}

int security_kernel_load_data(enum kernel_load_data_id id)
{
	int ret = call_int_hook(kernel_load_data, 0, id);
	if (ret)
		return ret;
	return ima_load_data(id);
}

int security_kernel_module_request(const char *kmod_name)
{
	int ret = call_int_hook(kernel_module_request, 0, kmod_name);
	if (ret)
		return ret;
	return integrity_kernel_module_request(kmod_name);
}

#define MAX_LSM_EVM_XATTR 2

int security_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
				 initxattrs initxattrs, void *fs_data)
{
	if (unlikely(inode_is_private(inode)))
		return 0;
	struct xattr new_xattrs[MAX_LSM_EVM_XATTR + 1];
	struct xattr *lsm_xattr, *evm_xattr, *xattr;
	int ret;

	if (!initxattrs)
		return call_int_hook(inode_init_security, -EOPNOTSUPP, inode, dir, qstr, nullptr,
				     nullptr, nullptr);
	memset(new_xattrs, 0, sizeof(new_xattrs));
	lsm_xattr = new_xattrs;
	ret = call_int_hook(inode_init_security, -EOPNOTSUPP, inode, dir, qstr, &lsm_xattr->name,
			    &lsm_xattr->value, &lsm_xattr->value_len);
	if (ret)
		goto out;

	evm_xattr = lsm_xattr + 1;
	ret = evm_inode_init_security(inode, lsm_xattr, evm_xattr);
	if (ret)
		goto out;
	ret = initxattrs(inode, new_xattrs, fs_data);
out:
	for (xattr = new_xattrs; xattr->value != nullptr; xattr++)
		kfree(xattr->value);
	return (ret == -EOPNOTSUPP) ? 0 : ret;
}

int security_old_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
				     const char **name, void **value, size_t *len)
{
	if (unlikely(inode_is_private(inode)))
		return -EOPNOTSUPP;
	return call_int_hook(inode_init_security, -EOPNOTSUPP, inode, dir, qstr, name, value, len);
}

int security_file_permission(struct file *file, int mask)
{
	int ret = call_int_hook(file_permission, 0, file, mask);
	if (ret)
		return ret;
	return fsnotify_perm(file, mask);
}

int security_file_open(struct file *file)
{
	int ret = call_int_hook(file_open, 0, file);
	if (ret)
		return ret;
	return fsnotify_perm(file, MAY_OPEN);
}

void security_release_secctx(char *secdata, u32 seclen)
{
	struct security_hook_list *hp;

	hlist_for_each_entry(hp, &security_hook_heads.release_secctx, list) {
		hp->hook.release_secctx(secdata, seclen);
		break;
	}
}

int security_xfrm_state_pol_flow_match(struct xfrm_state *x, struct xfrm_policy *xp,
				       struct flowi *fl)
{
	struct security_hook_list *hp;

	hlist_for_each_entry(hp, &security_hook_heads.xfrm_state_pol_flow_match, list)
		return hp->hook.xfrm_state_pol_flow_match(x, xp, fl);
	return 1;
}

int security_xfrm_decode_session(struct sk_buff *skb, u32 *secid)
{
	return call_int_hook(xfrm_decode_session, 0, skb, secid, 1);
}

void security_skb_classify_flow(struct sk_buff *skb, struct flowi *fl)
{
	int rc = call_int_hook(xfrm_decode_session, 0, skb, flowi_secid(fl), 0);
	BUG_ON(rc);
}

void security_sk_classify_flow(struct sock *sk, struct flowi *fl)
{
	call_void_hook(sk_getsecid, sk, flowi_secid(fl));
}

void security_req_classify_flow(struct request_sock *req, struct flowi *fl)
{
	call_void_hook(req_classify_flow, req, fl);
}

/* With the exchange flag (RENAME_EXCHANGE), each module is asked first for the swapped direction. */

int security_path_rename(const struct path *old_dir, struct dentry *old_dentry,
			 const struct path *new_dir, struct dentry *new_dentry, unsigned int flags)
{
	if (unlikely(dentry_is_private(old_dentry) ||
		     (d_backing_inode(new_dentry) && dentry_is_private(new_dentry))))
		return 0;
	if (flags & RENAME_EXCHANGE) {
		int err = call_int_hook(path_rename, 0, new_dir, new_dentry, old_dir, old_dentry);
		if (err)
			return err;
	}
	return call_int_hook(path_rename, 0, old_dir, old_dentry, new_dir, new_dentry);
}

int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry, unsigned int flags)
{
	if (unlikely(dentry_is_private(old_dentry) ||
		     (d_backing_inode(new_dentry) && dentry_is_private(new_dentry))))
		return 0;
	if (flags & RENAME_EXCHANGE) {
		int err = call_int_hook(inode_rename, 0, new_dir, new_dentry, old_dir, old_dentry);
		if (err)
			return err;
	}
	return call_int_hook(inode_rename, 0, old_dir, old_dentry, new_dir, new_dentry);
}

void security_cred_getsecid(const struct cred *c, u32 *secid)
{
	*secid = 0;
	call_void_hook(cred_getsecid, c, secid);
}

void security_task_getsecid(struct task_struct *p, u32 *secid)
{
	*secid = 0;
	call_void_hook(task_getsecid, p, secid);
}

void security_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid)
{
	*secid = 0;
	call_void_hook(ipc_getsecid, ipcp, secid);
}

int security_key_getsecurity(struct key *key, char **buffer)
{
	*buffer = nullptr;
	return call_int_hook(key_getsecurity, 0, key, buffer);
}

/* ---- Process attributes (no module in this image routes them) ---- */

int security_getprocattr(struct task_struct *p, const char *lsm, const char *name, char **value)
{
	struct security_hook_list *hp;

	hlist_for_each_entry(hp, &security_hook_heads.getprocattr, list) {
		if (lsm && strcmp(lsm, hp->lsm))
			continue;
		return hp->hook.getprocattr(p, name, value);
	}
	return -EINVAL;
}

int security_setprocattr(const char *lsm, const char *name, void *value, size_t size)
{
	struct security_hook_list *hp;

	hlist_for_each_entry(hp, &security_hook_heads.setprocattr, list) {
		if (lsm && strcmp(lsm, hp->lsm))
			continue;
		return hp->hook.setprocattr(name, value, size);
	}
	return -EINVAL;
}

int security_secid_to_secctx(u32 secid, char **secdata, u32 *seclen)
{
	struct security_hook_list *hp;

	hlist_for_each_entry(hp, &security_hook_heads.secid_to_secctx, list)
		return hp->hook.secid_to_secctx(secid, secdata, seclen);
	return -EOPNOTSUPP;
}

int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid)
{
	struct security_hook_list *hp;

	*secid = 0;
	hlist_for_each_entry(hp, &security_hook_heads.secctx_to_secid, list)
		return hp->hook.secctx_to_secid(secdata, seclen, secid);
	return 0;
}

int security_socket_getpeersec_stream(struct socket *sock, char *optval, int *optlen, unsigned len)
{
	struct security_hook_list *hp;

	hlist_for_each_entry(hp, &security_hook_heads.socket_getpeersec_stream, list)
		return hp->hook.socket_getpeersec_stream(sock, optval, optlen, len);
	return -ENOPROTOOPT;
}

/*
 * ---- Blob wrappers ----
 * The allocating wrapper gives the object its blob, then asks the modules; a refusal frees the
 * blob through the matching freeing wrapper. No module built into this image keeps file, inode,
 * socket, IPC, message or task state (those totals are 0), so those objects carry no blob and
 * their wrappers only walk the lists; the credential blob always exists (its head is the
 * display record).
 */

static int lsm_cred_alloc(struct cred *cred, gfp_t gfp)
{
	cred->security = kzalloc(blob_sizes.lbs_cred, gfp);
	return cred->security ? 0 : -ENOMEM;
}

int security_cred_alloc_blank(struct cred *cred, gfp_t gfp)
{
	int rc = lsm_cred_alloc(cred, gfp);
	if (rc)
		return rc;
	rc = call_int_hook(cred_alloc_blank, 0, cred, gfp);
	if (rc)
		security_cred_free(cred);
	return rc;
}

void security_cred_free(struct cred *cred)
{
	/* A record whose preparation failed before its blob existed. */
	if (!cred->security)
		return;
	call_void_hook(cred_free, cred);
	struct lsm_one_hooks *one = (struct lsm_one_hooks *)cred->security;
	if (one->lsm)
		kfree(one->lsm);
	kfree(cred->security);
	cred->security = nullptr;
}

int security_prepare_creds(struct cred *new_cred, const struct cred *old, gfp_t gfp)
{
	int rc = lsm_cred_alloc(new_cred, gfp);
	if (rc)
		return rc;
	rc = call_int_hook(cred_prepare, 0, new_cred, old, gfp);
	if (rc) {
		security_cred_free(new_cred);
		return rc;
	}
	/* The display choice travels with the credentials. */
	const struct lsm_one_hooks *oone = (const struct lsm_one_hooks *)old->security;
	struct lsm_one_hooks *none = (struct lsm_one_hooks *)new_cred->security;
	if (oone && oone->lsm) {
		*none = *oone;
		none->lsm = kstrdup(oone->lsm, gfp);
		if (!none->lsm) {
			security_cred_free(new_cred);
			return -ENOMEM;
		}
	}
	return 0;
}

void security_transfer_creds(struct cred *new_cred, const struct cred *old)
{
	call_void_hook(cred_transfer, new_cred, old);
}

int security_task_alloc(struct task_struct *task, unsigned long clone_flags)
{
	int rc = call_int_hook(task_alloc, 0, task, clone_flags);
	if (rc)
		security_task_free(task);
	return rc;
}

void security_task_free(struct task_struct *task)
{
	call_void_hook(task_free, task);
}

int security_file_alloc(struct file *file)
{
	int rc = call_int_hook(file_alloc_security, 0, file);
	if (rc)
		security_file_free(file);
	return rc;
}

void security_file_free(struct file *file)
{
	call_void_hook(file_free_security, file);
}

int security_inode_alloc(struct inode *inode)
{
	int rc = call_int_hook(inode_alloc_security, 0, inode);
	if (rc)
		security_inode_free(inode);
	return rc;
}

void security_inode_free(struct inode *inode)
{
	integrity_inode_free(inode);
	call_void_hook(inode_free_security, inode);
}

int security_msg_msg_alloc(struct msg_msg *msg)
{
	int rc = call_int_hook(msg_msg_alloc_security, 0, msg);
	if (rc)
		security_msg_msg_free(msg);
	return rc;
}

void security_msg_msg_free(struct msg_msg *msg)
{
	call_void_hook(msg_msg_free_security, msg);
}

int security_msg_queue_alloc(struct kern_ipc_perm *msq)
{
	int rc = call_int_hook(msg_queue_alloc_security, 0, msq);
	if (rc)
		security_msg_queue_free(msq);
	return rc;
}

void security_msg_queue_free(struct kern_ipc_perm *msq)
{
	call_void_hook(msg_queue_free_security, msq);
}

int security_shm_alloc(struct kern_ipc_perm *shp)
{
	int rc = call_int_hook(shm_alloc_security, 0, shp);
	if (rc)
		security_shm_free(shp);
	return rc;
}

void security_shm_free(struct kern_ipc_perm *shp)
{
	call_void_hook(shm_free_security, shp);
}

int security_sem_alloc(struct kern_ipc_perm *sma)
{
	int rc = call_int_hook(sem_alloc_security, 0, sma);
	if (rc)
		security_sem_free(sma);
	return rc;
}

void security_sem_free(struct kern_ipc_perm *sma)
{
	call_void_hook(sem_free_security, sma);
}

int security_sk_alloc(struct sock *sk, int family, gfp_t priority)
{
	int rc = call_int_hook(sk_alloc_security, 0, sk, family, priority);
	if (rc)
		security_sk_free(sk);
	return rc;
}

void security_sk_free(struct sock *sk)
{
	call_void_hook(sk_free_security, sk);
}
