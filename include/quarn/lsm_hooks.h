/*
 * Security-module hook lists: one list per hook in security_hook_heads, each module's entry a
 * security_hook_list, and the start-up records through which modules register
 * (security/security.cpp). The lists are filled during start-up and never change afterwards.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/security.h>

union security_list_options {
	/* Binder IPC */
	int (*binder_set_context_mgr)(const struct cred *cred);
	int (*binder_transaction)(const struct cred *cred, const struct cred *cred2);
	int (*binder_transfer_binder)(const struct cred *cred, const struct cred *cred2);
	int (*binder_transfer_file)(const struct cred *cred, const struct cred *cred2, struct file *file);
	/* Process and system checks */
	int (*ptrace_access_check)(struct task_struct *child, unsigned int mode);
	int (*ptrace_traceme)(struct task_struct *parent);
	int (*capget)(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable, kernel_cap_t *permitted);
	int (*capset)(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective, const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
	int (*capable)(const struct cred *cred, struct user_namespace *ns, int cap, unsigned int opts);
	int (*quotactl)(int arg, int arg2, int arg3, struct super_block *sb);
	int (*quota_on)(struct dentry *dentry);
	int (*syslog)(int type);
	int (*settime)(const struct timespec64 *ts, const struct timezone *tz);
	int (*vm_enough_memory)(struct mm_struct *mm, long pages);
	/* Program execution */
	int (*bprm_set_creds)(struct quarn_binprm *bprm);
	int (*bprm_check_security)(struct quarn_binprm *bprm);
	void (*bprm_committing_creds)(struct quarn_binprm *bprm);
	void (*bprm_committed_creds)(struct quarn_binprm *bprm);
	/* File-system contexts, super blocks and mounts */
	int (*fs_context_dup)(struct fs_context *fc, struct fs_context *fc2);
	int (*fs_context_parse_param)(struct fs_context *fc, struct fs_parameter *param);
	int (*sb_alloc_security)(struct super_block *sb);
	void (*sb_free_security)(struct super_block *sb);
	void (*sb_free_mnt_opts)(void *data);
	int (*sb_eat_lsm_opts)(char *str, void **data);
	int (*sb_remount)(struct super_block *sb, void *data);
	int (*sb_kern_mount)(struct super_block *sb);
	int (*sb_show_options)(struct seq_file *m, struct super_block *sb);
	int (*sb_statfs)(struct dentry *dentry);
	int (*sb_mount)(const char *dev_name, const struct path *path, const char *type, unsigned long flags, void *data);
	int (*sb_umount)(struct vfsmount *vfsmount, int arg);
	int (*sb_pivotroot)(const struct path *path, const struct path *path2);
	int (*sb_set_mnt_opts)(struct super_block *sb, void *data, unsigned long arg, unsigned long *arg2);
	int (*sb_clone_mnt_opts)(struct super_block *sb, struct super_block *sb2, unsigned long arg, unsigned long *arg2);
	int (*sb_add_mnt_opt)(const char *str, const char *str2, int arg, void **data);
	int (*move_mount)(const struct path *path, const struct path *path2);
	int (*dentry_init_security)(struct dentry *dentry, int arg, const struct qstr *qstr, void **data, u32 *arg2);
	int (*dentry_create_files_as)(struct dentry *dentry, int arg, const struct qstr *qstr, const struct cred *cred, struct cred *cred2);
	/* Path operations */
	int (*path_unlink)(const struct path *path, struct dentry *dentry);
	int (*path_mkdir)(const struct path *path, struct dentry *dentry, umode_t mode);
	int (*path_rmdir)(const struct path *path, struct dentry *dentry);
	int (*path_mknod)(const struct path *path, struct dentry *dentry, umode_t mode, unsigned int arg);
	int (*path_truncate)(const struct path *path);
	int (*path_symlink)(const struct path *path, struct dentry *dentry, const char *str);
	int (*path_link)(struct dentry *dentry, const struct path *path, struct dentry *dentry2);
	int (*path_rename)(const struct path *old_dir, struct dentry *old_dentry, const struct path *new_dir, struct dentry *new_dentry);
	int (*path_chmod)(const struct path *path, umode_t mode);
	int (*path_chown)(const struct path *path, kuid_t uid, kgid_t gid);
	int (*path_chroot)(const struct path *path);
	int (*path_notify)(const struct path *path, u64 arg, unsigned int arg2);
	/* Inode operations */
	int (*inode_alloc_security)(struct inode *inode);
	void (*inode_free_security)(struct inode *inode);
	int (*inode_init_security)(struct inode *inode, struct inode *dir, const struct qstr *qstr, const char **name, void **value, size_t *len);
	int (*inode_create)(struct inode *inode, struct dentry *dentry, umode_t mode);
	int (*inode_link)(struct dentry *dentry, struct inode *inode, struct dentry *dentry2);
	int (*inode_unlink)(struct inode *inode, struct dentry *dentry);
	int (*inode_symlink)(struct inode *inode, struct dentry *dentry, const char *str);
	int (*inode_mkdir)(struct inode *inode, struct dentry *dentry, umode_t mode);
	int (*inode_rmdir)(struct inode *inode, struct dentry *dentry);
	int (*inode_mknod)(struct inode *inode, struct dentry *dentry, umode_t mode, dev_t dev);
	int (*inode_rename)(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry);
	int (*inode_readlink)(struct dentry *dentry);
	int (*inode_follow_link)(struct dentry *dentry, struct inode *inode, bool flag);
	int (*inode_permission)(struct inode *inode, int mask);
	int (*inode_setattr)(struct dentry *dentry, struct iattr *attr);
	int (*inode_getattr)(const struct path *path);
	int (*inode_setxattr)(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
	void (*inode_post_setxattr)(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
	int (*inode_getxattr)(struct dentry *dentry, const char *str);
	int (*inode_listxattr)(struct dentry *dentry);
	int (*inode_removexattr)(struct dentry *dentry, const char *str);
	int (*inode_need_killpriv)(struct dentry *dentry);
	int (*inode_killpriv)(struct dentry *dentry);
	int (*inode_getsecurity)(struct inode *inode, const char *name, void **buffer, bool alloc);
	int (*inode_setsecurity)(struct inode *inode, const char *name, const void *value, size_t size, int flags);
	int (*inode_listsecurity)(struct inode *inode, const char *str, size_t size);
	void (*inode_getsecid)(struct inode *inode, u32 *arg);
	int (*inode_copy_up)(struct dentry *dentry, struct cred ***cred);
	int (*inode_copy_up_xattr)(const char *str);
	int (*kernfs_init_security)(struct kernfs_node *kn, struct kernfs_node *kn2);
	/* Open files */
	int (*file_permission)(struct file *file, int mask);
	int (*file_alloc_security)(struct file *file);
	void (*file_free_security)(struct file *file);
	int (*file_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
	int (*mmap_addr)(unsigned long addr);
	int (*mmap_file)(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags);
	int (*file_mprotect)(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot);
	int (*file_lock)(struct file *file, unsigned int arg);
	int (*file_fcntl)(struct file *file, unsigned int cmd, unsigned long arg);
	void (*file_set_fowner)(struct file *file);
	int (*file_send_sigiotask)(struct task_struct *p, struct fown_struct *fown, int arg);
	int (*file_receive)(struct file *file);
	int (*file_open)(struct file *file);
	/* Tasks, credentials and kernel services */
	int (*task_alloc)(struct task_struct *task, unsigned long clone_flags);
	void (*task_free)(struct task_struct *p);
	int (*cred_alloc_blank)(struct cred *cred, gfp_t gfp);
	void (*cred_free)(struct cred *cred);
	int (*cred_prepare)(struct cred *new_cred, const struct cred *old, gfp_t gfp);
	void (*cred_transfer)(struct cred *new_cred, const struct cred *old);
	void (*cred_getsecid)(const struct cred *cred, u32 *arg);
	int (*kernel_act_as)(struct cred *cred, u32 arg);
	int (*kernel_create_files_as)(struct cred *cred, struct inode *inode);
	int (*kernel_load_data)(enum kernel_load_data_id id);
	int (*kernel_read_file)(struct file *file, enum kernel_read_file_id id);
	int (*kernel_post_read_file)(struct file *file, char *buf, loff_t size, enum kernel_read_file_id id);
	int (*kernel_module_request)(const char *str);
	int (*task_fix_setuid)(struct cred *new_cred, const struct cred *old, int flags);
	int (*task_setpgid)(struct task_struct *p, pid_t pgid);
	int (*task_getpgid)(struct task_struct *p);
	int (*task_getsid)(struct task_struct *p);
	void (*task_getsecid)(struct task_struct *p, u32 *arg);
	int (*task_setnice)(struct task_struct *p, int nice);
	int (*task_setioprio)(struct task_struct *p, int arg);
	int (*task_getioprio)(struct task_struct *p);
	int (*task_prlimit)(const struct cred *cred, const struct cred *tcred, unsigned int flags);
	int (*task_setrlimit)(struct task_struct *p, unsigned int resource, const struct rlimit *new_rlim);
	int (*task_setscheduler)(struct task_struct *p);
	int (*task_getscheduler)(struct task_struct *p);
	int (*task_movememory)(struct task_struct *p);
	int (*task_kill)(struct task_struct *p, const struct kernel_siginfo *info, int sig, const struct cred *cred);
	int (*task_prctl)(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
	void (*task_to_inode)(struct task_struct *p, struct inode *inode);
	/* System V IPC */
	int (*ipc_permission)(struct kern_ipc_perm *perm, short arg);
	void (*ipc_getsecid)(struct kern_ipc_perm *perm, u32 *arg);
	int (*msg_msg_alloc_security)(struct msg_msg *msg);
	void (*msg_msg_free_security)(struct msg_msg *msg);
	int (*msg_queue_alloc_security)(struct kern_ipc_perm *perm);
	void (*msg_queue_free_security)(struct kern_ipc_perm *perm);
	int (*msg_queue_associate)(struct kern_ipc_perm *perm, int arg);
	int (*msg_queue_msgctl)(struct kern_ipc_perm *perm, int arg);
	int (*msg_queue_msgsnd)(struct kern_ipc_perm *perm, struct msg_msg *msg, int arg);
	int (*msg_queue_msgrcv)(struct kern_ipc_perm *perm, struct msg_msg *msg, struct task_struct *p, long arg, int arg2);
	int (*shm_alloc_security)(struct kern_ipc_perm *perm);
	void (*shm_free_security)(struct kern_ipc_perm *perm);
	int (*shm_associate)(struct kern_ipc_perm *perm, int arg);
	int (*shm_shmctl)(struct kern_ipc_perm *perm, int arg);
	int (*shm_shmat)(struct kern_ipc_perm *perm, const char *str, int arg);
	int (*sem_alloc_security)(struct kern_ipc_perm *perm);
	void (*sem_free_security)(struct kern_ipc_perm *perm);
	int (*sem_associate)(struct kern_ipc_perm *perm, int arg);
	int (*sem_semctl)(struct kern_ipc_perm *perm, int arg);
	int (*sem_semop)(struct kern_ipc_perm *perm, const struct sembuf *sembuf, unsigned int arg, int arg2);
	/* Netlink, process attributes and security contexts */
	int (*netlink_send)(struct sock *sock, struct sk_buff *skb);
	void (*d_instantiate)(struct dentry *dentry, struct inode *inode);
	int (*getprocattr)(struct task_struct *p, const char *str, char **str2);
	int (*setprocattr)(const char *str, void *data, size_t size);
	int (*ismaclabel)(const char *str);
	int (*secid_to_secctx)(u32 arg, char **str, u32 *arg2);
	int (*secctx_to_secid)(const char *str, u32 arg, u32 *arg2);
	void (*release_secctx)(char *str, u32 arg);
	void (*inode_invalidate_secctx)(struct inode *inode);
	int (*inode_notifysecctx)(struct inode *inode, void *data, u32 arg);
	int (*inode_setsecctx)(struct dentry *dentry, void *data, u32 arg);
	int (*inode_getsecctx)(struct inode *inode, void **data, u32 *arg);
	/* Sockets and packets */
	int (*unix_stream_connect)(struct sock *sock, struct sock *sock2, struct sock *sock3);
	int (*unix_may_send)(struct socket *socket, struct socket *socket2);
	int (*socket_create)(int arg, int arg2, int arg3, int arg4);
	int (*socket_post_create)(struct socket *socket, int arg, int arg2, int arg3, int arg4);
	int (*socket_socketpair)(struct socket *socket, struct socket *socket2);
	int (*socket_bind)(struct socket *socket, struct sockaddr *sockaddr, int arg);
	int (*socket_connect)(struct socket *socket, struct sockaddr *sockaddr, int arg);
	int (*socket_listen)(struct socket *socket, int arg);
	int (*socket_accept)(struct socket *socket, struct socket *socket2);
	int (*socket_sendmsg)(struct socket *socket, struct msghdr *msghdr, int arg);
	int (*socket_recvmsg)(struct socket *socket, struct msghdr *msghdr, int arg, int arg2);
	int (*socket_getsockname)(struct socket *socket);
	int (*socket_getpeername)(struct socket *socket);
	int (*socket_getsockopt)(struct socket *socket, int arg, int arg2);
	int (*socket_setsockopt)(struct socket *socket, int arg, int arg2);
	int (*socket_shutdown)(struct socket *socket, int arg);
	int (*socket_sock_rcv_skb)(struct sock *sock, struct sk_buff *skb);
	int (*socket_getpeersec_stream)(struct socket *socket, char *str, int *arg, unsigned int arg2);
	int (*socket_getpeersec_dgram)(struct socket *socket, struct sk_buff *skb, u32 *arg);
	int (*sk_alloc_security)(struct sock *sock, int arg, gfp_t gfp);
	void (*sk_free_security)(struct sock *sock);
	void (*sk_clone_security)(struct sock *sock, struct sock *sock2);
	void (*sk_getsecid)(struct sock *sock, u32 *arg);
	void (*sock_graft)(struct sock *sock, struct socket *socket);
	int (*inet_conn_request)(struct sock *sock, struct sk_buff *skb, struct request_sock *req);
	void (*inet_csk_clone)(struct sock *sock, struct request_sock *req);
	void (*inet_conn_established)(struct sock *sock, struct sk_buff *skb);
	int (*secmark_relabel_packet)(u32 arg);
	void (*secmark_refcount_inc)(void);
	void (*secmark_refcount_dec)(void);
	void (*req_classify_flow)(struct request_sock *req, struct flowi *flowi);
	/* TUN devices */
	int (*tun_dev_alloc_security)(void **data);
	void (*tun_dev_free_security)(void *data);
	int (*tun_dev_create)(void);
	int (*tun_dev_attach_queue)(void *data);
	int (*tun_dev_attach)(struct sock *sock, void *data);
	int (*tun_dev_open)(void *data);
	/* SCTP */
	int (*sctp_assoc_request)(struct sctp_endpoint *ep, struct sk_buff *skb);
	int (*sctp_bind_connect)(struct sock *sock, int arg, struct sockaddr *sockaddr, int arg2);
	void (*sctp_sk_clone)(struct sctp_endpoint *ep, struct sock *sock, struct sock *sock2);
	/* InfiniBand */
	int (*ib_pkey_access)(void *data, u64 arg, u16 arg2);
	int (*ib_endport_manage_subnet)(void *data, const char *str, u8 arg);
	int (*ib_alloc_security)(void **data);
	void (*ib_free_security)(void *data);
	/* IPsec transforms */
	int (*xfrm_policy_alloc_security)(struct xfrm_sec_ctx ***ctx, struct xfrm_user_sec_ctx *uctx, gfp_t gfp);
	int (*xfrm_policy_clone_security)(struct xfrm_sec_ctx *ctx, struct xfrm_sec_ctx ***ctx2);
	void (*xfrm_policy_free_security)(struct xfrm_sec_ctx *ctx);
	int (*xfrm_policy_delete_security)(struct xfrm_sec_ctx *ctx);
	int (*xfrm_state_alloc)(struct xfrm_state *xfrm_state, struct xfrm_user_sec_ctx *uctx);
	int (*xfrm_state_alloc_acquire)(struct xfrm_state *xfrm_state, struct xfrm_sec_ctx *ctx, u32 arg);
	void (*xfrm_state_free_security)(struct xfrm_state *xfrm_state);
	int (*xfrm_state_delete_security)(struct xfrm_state *xfrm_state);
	int (*xfrm_policy_lookup)(struct xfrm_sec_ctx *ctx, u32 arg, u8 arg2);
	int (*xfrm_state_pol_flow_match)(struct xfrm_state *xfrm_state, struct xfrm_policy *xfrm_policy, struct flowi *flowi);
	int (*xfrm_decode_session)(struct sk_buff *skb, u32 *arg, int arg2);
	/* Keys */
	int (*key_alloc)(struct key *key, struct cred *cred, unsigned long arg);
	void (*key_free)(struct key *key);
	int (*key_permission)(key_ref_t key_ref, const struct cred *cred, unsigned int perm);
	int (*key_getsecurity)(struct key *key, char **str);
	/* Audit rules */
	int (*audit_rule_init)(u32 arg, u32 arg2, const char *str, void **data);
	int (*audit_rule_known)(struct audit_krule *krule);
	int (*audit_rule_match)(u32 arg, u32 arg2, u32 arg3, void *data);
	void (*audit_rule_free)(void *data);
	/* BPF */
	int (*bpf)(int arg, struct bpf_attr *bpf_attr, unsigned int arg2);
	int (*bpf_map)(struct bpf_map *bpf_map, fmode_t fmode);
	int (*bpf_prog)(struct bpf_prog *bpf_prog);
	int (*bpf_map_alloc_security)(struct bpf_map *bpf_map);
	void (*bpf_map_free_security)(struct bpf_map *bpf_map);
	int (*bpf_prog_alloc_security)(struct bpf_prog_aux *aux);
	void (*bpf_prog_free_security)(struct bpf_prog_aux *aux);
	/* Lockdown */
	int (*locked_down)(enum lockdown_reason what);
	int (*lock_kernel_down)(const char *where, enum lockdown_reason level);
};

struct security_hook_heads {
	/* Binder IPC */
	struct hlist_head binder_set_context_mgr;
	struct hlist_head binder_transaction;
	struct hlist_head binder_transfer_binder;
	struct hlist_head binder_transfer_file;
	/* Process and system checks */
	struct hlist_head ptrace_access_check;
	struct hlist_head ptrace_traceme;
	struct hlist_head capget;
	struct hlist_head capset;
	struct hlist_head capable;
	struct hlist_head quotactl;
	struct hlist_head quota_on;
	struct hlist_head syslog;
	struct hlist_head settime;
	struct hlist_head vm_enough_memory;
	/* Program execution */
	struct hlist_head bprm_set_creds;
	struct hlist_head bprm_check_security;
	struct hlist_head bprm_committing_creds;
	struct hlist_head bprm_committed_creds;
	/* File-system contexts, super blocks and mounts */
	struct hlist_head fs_context_dup;
	struct hlist_head fs_context_parse_param;
	struct hlist_head sb_alloc_security;
	struct hlist_head sb_free_security;
	struct hlist_head sb_free_mnt_opts;
	struct hlist_head sb_eat_lsm_opts;
	struct hlist_head sb_remount;
	struct hlist_head sb_kern_mount;
	struct hlist_head sb_show_options;
	struct hlist_head sb_statfs;
	struct hlist_head sb_mount;
	struct hlist_head sb_umount;
	struct hlist_head sb_pivotroot;
	struct hlist_head sb_set_mnt_opts;
	struct hlist_head sb_clone_mnt_opts;
	struct hlist_head sb_add_mnt_opt;
	struct hlist_head move_mount;
	struct hlist_head dentry_init_security;
	struct hlist_head dentry_create_files_as;
	/* Path operations */
	struct hlist_head path_unlink;
	struct hlist_head path_mkdir;
	struct hlist_head path_rmdir;
	struct hlist_head path_mknod;
	struct hlist_head path_truncate;
	struct hlist_head path_symlink;
	struct hlist_head path_link;
	struct hlist_head path_rename;
	struct hlist_head path_chmod;
	struct hlist_head path_chown;
	struct hlist_head path_chroot;
	struct hlist_head path_notify;
	/* Inode operations */
	struct hlist_head inode_alloc_security;
	struct hlist_head inode_free_security;
	struct hlist_head inode_init_security;
	struct hlist_head inode_create;
	struct hlist_head inode_link;
	struct hlist_head inode_unlink;
	struct hlist_head inode_symlink;
	struct hlist_head inode_mkdir;
	struct hlist_head inode_rmdir;
	struct hlist_head inode_mknod;
	struct hlist_head inode_rename;
	struct hlist_head inode_readlink;
	struct hlist_head inode_follow_link;
	struct hlist_head inode_permission;
	struct hlist_head inode_setattr;
	struct hlist_head inode_getattr;
	struct hlist_head inode_setxattr;
	struct hlist_head inode_post_setxattr;
	struct hlist_head inode_getxattr;
	struct hlist_head inode_listxattr;
	struct hlist_head inode_removexattr;
	struct hlist_head inode_need_killpriv;
	struct hlist_head inode_killpriv;
	struct hlist_head inode_getsecurity;
	struct hlist_head inode_setsecurity;
	struct hlist_head inode_listsecurity;
	struct hlist_head inode_getsecid;
	struct hlist_head inode_copy_up;
	struct hlist_head inode_copy_up_xattr;
	struct hlist_head kernfs_init_security;
	/* Open files */
	struct hlist_head file_permission;
	struct hlist_head file_alloc_security;
	struct hlist_head file_free_security;
	struct hlist_head file_ioctl;
	struct hlist_head mmap_addr;
	struct hlist_head mmap_file;
	struct hlist_head file_mprotect;
	struct hlist_head file_lock;
	struct hlist_head file_fcntl;
	struct hlist_head file_set_fowner;
	struct hlist_head file_send_sigiotask;
	struct hlist_head file_receive;
	struct hlist_head file_open;
	/* Tasks, credentials and kernel services */
	struct hlist_head task_alloc;
	struct hlist_head task_free;
	struct hlist_head cred_alloc_blank;
	struct hlist_head cred_free;
	struct hlist_head cred_prepare;
	struct hlist_head cred_transfer;
	struct hlist_head cred_getsecid;
	struct hlist_head kernel_act_as;
	struct hlist_head kernel_create_files_as;
	struct hlist_head kernel_load_data;
	struct hlist_head kernel_read_file;
	struct hlist_head kernel_post_read_file;
	struct hlist_head kernel_module_request;
	struct hlist_head task_fix_setuid;
	struct hlist_head task_setpgid;
	struct hlist_head task_getpgid;
	struct hlist_head task_getsid;
	struct hlist_head task_getsecid;
	struct hlist_head task_setnice;
	struct hlist_head task_setioprio;
	struct hlist_head task_getioprio;
	struct hlist_head task_prlimit;
	struct hlist_head task_setrlimit;
	struct hlist_head task_setscheduler;
	struct hlist_head task_getscheduler;
	struct hlist_head task_movememory;
	struct hlist_head task_kill;
	struct hlist_head task_prctl;
	struct hlist_head task_to_inode;
	/* System V IPC */
	struct hlist_head ipc_permission;
	struct hlist_head ipc_getsecid;
	struct hlist_head msg_msg_alloc_security;
	struct hlist_head msg_msg_free_security;
	struct hlist_head msg_queue_alloc_security;
	struct hlist_head msg_queue_free_security;
	struct hlist_head msg_queue_associate;
	struct hlist_head msg_queue_msgctl;
	struct hlist_head msg_queue_msgsnd;
	struct hlist_head msg_queue_msgrcv;
	struct hlist_head shm_alloc_security;
	struct hlist_head shm_free_security;
	struct hlist_head shm_associate;
	struct hlist_head shm_shmctl;
	struct hlist_head shm_shmat;
	struct hlist_head sem_alloc_security;
	struct hlist_head sem_free_security;
	struct hlist_head sem_associate;
	struct hlist_head sem_semctl;
	struct hlist_head sem_semop;
	/* Netlink, process attributes and security contexts */
	struct hlist_head netlink_send;
	struct hlist_head d_instantiate;
	struct hlist_head getprocattr;
	struct hlist_head setprocattr;
	struct hlist_head ismaclabel;
	struct hlist_head secid_to_secctx;
	struct hlist_head secctx_to_secid;
	struct hlist_head release_secctx;
	struct hlist_head inode_invalidate_secctx;
	struct hlist_head inode_notifysecctx;
	struct hlist_head inode_setsecctx;
	struct hlist_head inode_getsecctx;
	/* Sockets and packets */
	struct hlist_head unix_stream_connect;
	struct hlist_head unix_may_send;
	struct hlist_head socket_create;
	struct hlist_head socket_post_create;
	struct hlist_head socket_socketpair;
	struct hlist_head socket_bind;
	struct hlist_head socket_connect;
	struct hlist_head socket_listen;
	struct hlist_head socket_accept;
	struct hlist_head socket_sendmsg;
	struct hlist_head socket_recvmsg;
	struct hlist_head socket_getsockname;
	struct hlist_head socket_getpeername;
	struct hlist_head socket_getsockopt;
	struct hlist_head socket_setsockopt;
	struct hlist_head socket_shutdown;
	struct hlist_head socket_sock_rcv_skb;
	struct hlist_head socket_getpeersec_stream;
	struct hlist_head socket_getpeersec_dgram;
	struct hlist_head sk_alloc_security;
	struct hlist_head sk_free_security;
	struct hlist_head sk_clone_security;
	struct hlist_head sk_getsecid;
	struct hlist_head sock_graft;
	struct hlist_head inet_conn_request;
	struct hlist_head inet_csk_clone;
	struct hlist_head inet_conn_established;
	struct hlist_head secmark_relabel_packet;
	struct hlist_head secmark_refcount_inc;
	struct hlist_head secmark_refcount_dec;
	struct hlist_head req_classify_flow;
	/* TUN devices */
	struct hlist_head tun_dev_alloc_security;
	struct hlist_head tun_dev_free_security;
	struct hlist_head tun_dev_create;
	struct hlist_head tun_dev_attach_queue;
	struct hlist_head tun_dev_attach;
	struct hlist_head tun_dev_open;
	/* SCTP */
	struct hlist_head sctp_assoc_request;
	struct hlist_head sctp_bind_connect;
	struct hlist_head sctp_sk_clone;
	/* InfiniBand */
	struct hlist_head ib_pkey_access;
	struct hlist_head ib_endport_manage_subnet;
	struct hlist_head ib_alloc_security;
	struct hlist_head ib_free_security;
	/* IPsec transforms */
	struct hlist_head xfrm_policy_alloc_security;
	struct hlist_head xfrm_policy_clone_security;
	struct hlist_head xfrm_policy_free_security;
	struct hlist_head xfrm_policy_delete_security;
	struct hlist_head xfrm_state_alloc;
	struct hlist_head xfrm_state_alloc_acquire;
	struct hlist_head xfrm_state_free_security;
	struct hlist_head xfrm_state_delete_security;
	struct hlist_head xfrm_policy_lookup;
	struct hlist_head xfrm_state_pol_flow_match;
	struct hlist_head xfrm_decode_session;
	/* Keys */
	struct hlist_head key_alloc;
	struct hlist_head key_free;
	struct hlist_head key_permission;
	struct hlist_head key_getsecurity;
	/* Audit rules */
	struct hlist_head audit_rule_init;
	struct hlist_head audit_rule_known;
	struct hlist_head audit_rule_match;
	struct hlist_head audit_rule_free;
	/* BPF */
	struct hlist_head bpf;
	struct hlist_head bpf_map;
	struct hlist_head bpf_prog;
	struct hlist_head bpf_map_alloc_security;
	struct hlist_head bpf_map_free_security;
	struct hlist_head bpf_prog_alloc_security;
	struct hlist_head bpf_prog_free_security;
	/* Lockdown */
	struct hlist_head locked_down;
	struct hlist_head lock_kernel_down;
};

/* One module's entry on one hook list. */
struct security_hook_list {
	struct hlist_node list;
	struct hlist_head *head;
	union security_list_options hook;
	const char *lsm;
};

/* Bytes a module asks for in each object's blob; offsets once the module is prepared. */
struct lsm_blob_sizes {
	int lbs_cred;
	int lbs_file;
	int lbs_inode;
	int lbs_sock;
	int lbs_ipc;
	int lbs_msg_msg;
	int lbs_task;
};

/* An entry of a module's hook array: LSM_HOOK_INIT(capable, cap_capable). */
#define LSM_HOOK_INIT(HEAD, HOOK)                                                              \
	{ .list = {}, .head = &security_hook_heads.HEAD, .hook = { .HEAD = HOOK }, .lsm = nullptr }

extern struct security_hook_heads security_hook_heads;
extern char *lsm_names;

void security_add_hooks(struct security_hook_list *hooks, int count, const char *lsm);

enum lsm_order {
	LSM_ORDER_FIRST = -1,
	LSM_ORDER_MUTABLE = 0,
};

#define LSM_FLAG_LEGACY_MAJOR 1U
#define LSM_FLAG_EXCLUSIVE    2U

/* A module's start-up record. */
struct lsm_info {
	const char *name;
	enum lsm_order order;
	unsigned long flags;
	int *enabled;
	int (*init)(void);
	struct lsm_blob_sizes *blobs;
};

extern struct lsm_blob_sizes blob_sizes;

/* The modules' init functions, called in module order by security_init. */
int capability_init(void);
int yama_init(void);
