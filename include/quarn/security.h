/*
 * The security modules' decision points: one security_* wrapper per hook (security/security.cpp
 * and security/hooks.cpp), the capability module's functions that other code calls directly
 * (security/commoncap.cpp) and the minimum mapping address (security/min_addr.cpp).
 * Wrappers return 0 to allow or a negative error to refuse unless noted.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/capability.h>
#include <quarn/pending_security.h>

struct audit_krule;
struct bpf_attr;
struct bpf_map;
struct bpf_prog;
struct bpf_prog_aux;
struct cred;
struct dentry;
struct file;
struct flowi;
struct fown_struct;
struct fs_context;
struct fs_parameter;
struct iattr;
struct inode;
struct kern_ipc_perm;
struct kernel_siginfo;
struct kernfs_node;
struct key;
struct mm_struct;
struct msg_msg;
struct msghdr;
struct path;
struct qstr;
struct quarn_binprm;
struct request_sock;
struct rlimit;
struct sctp_endpoint;
struct sembuf;
struct seq_file;
struct sk_buff;
struct sock;
struct sockaddr;
struct socket;
struct super_block;
struct task_struct;
struct timespec64;
struct timezone;
struct user_namespace;
struct vfsmount;
struct vm_area_struct;
struct xattr;
struct xfrm_policy;
struct xfrm_sec_ctx;
struct xfrm_state;
struct xfrm_user_sec_ctx;
struct xattr;

typedef struct __key_reference_with_attributes *key_ref_t;

enum kernel_read_file_id : int {
	READING_UNKNOWN = 0,
	READING_FIRMWARE = 1,
	READING_FIRMWARE_PREALLOC_BUFFER = 2,
	READING_MODULE = 3,
	READING_KEXEC_IMAGE = 4,
	READING_KEXEC_INITRAMFS = 5,
	READING_POLICY = 6,
	READING_X509_CERTIFICATE = 7,
	READING_MAX_ID = 8,
};

enum kernel_load_data_id {
	LOADING_UNKNOWN = 0,
	LOADING_FIRMWARE = 1,
	LOADING_FIRMWARE_PREALLOC_BUFFER = 2,
	LOADING_MODULE = 3,
	LOADING_KEXEC_IMAGE = 4,
	LOADING_KEXEC_INITRAMFS = 5,
	LOADING_POLICY = 6,
	LOADING_X509_CERTIFICATE = 7,
	LOADING_MAX_ID = 8,
};

/* Reasons for lockdown, in rising order of what they protect. */
enum lockdown_reason {
	LOCKDOWN_NONE,
	LOCKDOWN_MODULE_SIGNATURE,
	LOCKDOWN_DEV_MEM,
	LOCKDOWN_EFI_TEST,
	LOCKDOWN_KEXEC,
	LOCKDOWN_HIBERNATION,
	LOCKDOWN_PCI_ACCESS,
	LOCKDOWN_IOPORT,
	LOCKDOWN_MSR,
	LOCKDOWN_ACPI_TABLES,
	LOCKDOWN_PCMCIA_CIS,
	LOCKDOWN_TIOCSSERIAL,
	LOCKDOWN_MODULE_PARAMETERS,
	LOCKDOWN_MMIOTRACE,
	LOCKDOWN_DEBUGFS,
	LOCKDOWN_XMON_WR,
	LOCKDOWN_INTEGRITY_MAX,
	LOCKDOWN_KCORE,
	LOCKDOWN_KPROBES,
	LOCKDOWN_BPF_READ,
	LOCKDOWN_PERF,
	LOCKDOWN_TRACEFS,
	LOCKDOWN_XMON_RW,
	LOCKDOWN_CONFIDENTIALITY_MAX,
};
static_assert(LOCKDOWN_INTEGRITY_MAX == 16 && LOCKDOWN_CONFIDENTIALITY_MAX == 23, "lockdown levels");

/* The framework's notifier chain. */
enum lsm_event {
	LSM_POLICY_CHANGE = 0,
};
struct notifier_block;
int call_blocking_lsm_notifier(enum lsm_event event, void *data);
int register_blocking_lsm_notifier(struct notifier_block *nb);
int unregister_blocking_lsm_notifier(struct notifier_block *nb);
int lsm_inode_alloc(struct inode *inode);

/* Flags of security_task_fix_setuid: which identity call changes the IDs. */
#define LSM_SETID_ID  1
#define LSM_SETID_RE  2
#define LSM_SETID_RES 4
#define LSM_SETID_FS  8

/* Flags of security_task_prlimit. */
#define LSM_PRLIMIT_READ  1
#define LSM_PRLIMIT_WRITE 2

/* An extended attribute made for a new inode (security_inode_init_security's callback). */
struct xattr {
	const char *name;
	void *value;
	size_t value_len;
};
typedef int (*initxattrs)(struct inode *inode, const struct xattr *xattr_array, void *fs_data);

/* The minimum address of a user mapping (read by the mapping code) and its setting. */
extern unsigned long mmap_min_addr;
extern unsigned long dac_mmap_min_addr;
/* Sets the setting from a write of its sysctl: -EPERM without CAP_SYS_RAWIO. */
[[nodiscard]] int mmap_min_addr_write(unsigned long value);

/* File capabilities in memory. */
struct cpu_vfs_cap_data {
	u32 magic_etc;
	kernel_cap_t permitted;
	kernel_cap_t inheritable;
	kuid_t rootid;
};

/* Whether the current task's securebit X is set. */
#define issecure(X) ((current_cred()->securebits & issecure_mask(X)) != 0)

/* The capability module's functions (security/commoncap.cpp). */
int cap_capable(const struct cred *cred, struct user_namespace *ns, int cap, unsigned int opts);
int cap_settime(const struct timespec64 *ts, const struct timezone *tz);
int cap_ptrace_access_check(struct task_struct *child, unsigned int mode);
int cap_ptrace_traceme(struct task_struct *parent);
int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
	       kernel_cap_t *permitted);
int cap_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
	       const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int cap_bprm_set_creds(struct quarn_binprm *bprm);
int cap_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
int cap_inode_removexattr(struct dentry *dentry, const char *name);
int cap_inode_need_killpriv(struct dentry *dentry);
int cap_inode_killpriv(struct dentry *dentry);
int cap_inode_getsecurity(struct inode *inode, const char *name, void **buffer, bool alloc);
int cap_convert_nscap(struct dentry *dentry, void **ivalue, size_t size);
int get_vfs_caps_from_disk(const struct dentry *dentry, struct cpu_vfs_cap_data *cpu_caps);
int cap_mmap_addr(unsigned long addr);
int cap_mmap_file(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags);
int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags);
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
		   unsigned long arg5);
int cap_task_setscheduler(struct task_struct *p);
int cap_task_setioprio(struct task_struct *p, int ioprio);
int cap_task_setnice(struct task_struct *p, int nice);
int cap_vm_enough_memory(struct mm_struct *mm, long pages);

/* Start-up: the wrappers' tables and the modules. */
bool security_module_enable(const char *module);

/* The wrappers, by group, in the order of the hook lists. */
int security_capable(const struct cred *cred, struct user_namespace *ns, int cap, unsigned int opts);

/* Binder IPC */
int security_binder_set_context_mgr(const struct cred *cred);
int security_binder_transaction(const struct cred *cred, const struct cred *cred2);
int security_binder_transfer_binder(const struct cred *cred, const struct cred *cred2);
int security_binder_transfer_file(const struct cred *cred, const struct cred *cred2, struct file *file);

/* Process and system checks */
int security_ptrace_access_check(struct task_struct *child, unsigned int mode);
int security_ptrace_traceme(struct task_struct *parent);
int security_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable, kernel_cap_t *permitted);
int security_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective, const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int security_quotactl(int arg, int arg2, int arg3, struct super_block *sb);
int security_quota_on(struct dentry *dentry);
int security_syslog(int type);
int security_settime64(const struct timespec64 *ts, const struct timezone *tz);
int security_vm_enough_memory_mm(struct mm_struct *mm, long pages);

/* Program execution */
int security_bprm_set_creds(struct quarn_binprm *bprm);
int security_bprm_check(struct quarn_binprm *bprm);
void security_bprm_committing_creds(struct quarn_binprm *bprm);
void security_bprm_committed_creds(struct quarn_binprm *bprm);

/* File-system contexts, super blocks and mounts */
int security_fs_context_dup(struct fs_context *fc, struct fs_context *fc2);
int security_fs_context_parse_param(struct fs_context *fc, struct fs_parameter *param);
int security_sb_alloc(struct super_block *sb);
void security_sb_free(struct super_block *sb);
void security_free_mnt_opts(void **mnt_opts);
int security_sb_eat_lsm_opts(char *str, void **data);
int security_sb_remount(struct super_block *sb, void *data);
int security_sb_kern_mount(struct super_block *sb);
int security_sb_show_options(struct seq_file *m, struct super_block *sb);
int security_sb_statfs(struct dentry *dentry);
int security_sb_mount(const char *dev_name, const struct path *path, const char *type, unsigned long flags, void *data);
int security_sb_umount(struct vfsmount *vfsmount, int arg);
int security_sb_pivotroot(const struct path *path, const struct path *path2);
int security_sb_set_mnt_opts(struct super_block *sb, void *data, unsigned long arg, unsigned long *arg2);
int security_sb_clone_mnt_opts(struct super_block *sb, struct super_block *sb2, unsigned long arg, unsigned long *arg2);
int security_add_mnt_opt(const char *str, const char *str2, int arg, void **data);
int security_move_mount(const struct path *path, const struct path *path2);
int security_dentry_init_security(struct dentry *dentry, int arg, const struct qstr *qstr, void **data, u32 *arg2);
int security_dentry_create_files_as(struct dentry *dentry, int arg, const struct qstr *qstr, const struct cred *cred, struct cred *cred2);

/* Path operations */
int security_path_unlink(const struct path *path, struct dentry *dentry);
int security_path_mkdir(const struct path *path, struct dentry *dentry, umode_t mode);
int security_path_rmdir(const struct path *path, struct dentry *dentry);
int security_path_mknod(const struct path *path, struct dentry *dentry, umode_t mode, unsigned int arg);
int security_path_truncate(const struct path *path);
int security_path_symlink(const struct path *path, struct dentry *dentry, const char *str);
int security_path_link(struct dentry *dentry, const struct path *path, struct dentry *dentry2);
int security_path_rename(const struct path *old_dir, struct dentry *old_dentry, const struct path *new_dir, struct dentry *new_dentry, unsigned int flags);
int security_path_chmod(const struct path *path, umode_t mode);
int security_path_chown(const struct path *path, kuid_t uid, kgid_t gid);
int security_path_chroot(const struct path *path);
int security_path_notify(const struct path *path, u64 arg, unsigned int arg2);

/* Inode operations */
int security_inode_alloc(struct inode *inode);
void security_inode_free(struct inode *inode);
int security_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
				 initxattrs initxattrs, void *fs_data);
int security_old_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
				     const char **name, void **value, size_t *len);
int security_inode_create(struct inode *inode, struct dentry *dentry, umode_t mode);
int security_inode_link(struct dentry *dentry, struct inode *inode, struct dentry *dentry2);
int security_inode_unlink(struct inode *inode, struct dentry *dentry);
int security_inode_symlink(struct inode *inode, struct dentry *dentry, const char *str);
int security_inode_mkdir(struct inode *inode, struct dentry *dentry, umode_t mode);
int security_inode_rmdir(struct inode *inode, struct dentry *dentry);
int security_inode_mknod(struct inode *inode, struct dentry *dentry, umode_t mode, dev_t dev);
int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry, unsigned int flags);
int security_inode_readlink(struct dentry *dentry);
int security_inode_follow_link(struct dentry *dentry, struct inode *inode, bool flag);
int security_inode_permission(struct inode *inode, int mask);
int security_inode_setattr(struct dentry *dentry, struct iattr *attr);
int security_inode_getattr(const struct path *path);
int security_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
void security_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
int security_inode_getxattr(struct dentry *dentry, const char *str);
int security_inode_listxattr(struct dentry *dentry);
int security_inode_removexattr(struct dentry *dentry, const char *str);
int security_inode_need_killpriv(struct dentry *dentry);
int security_inode_killpriv(struct dentry *dentry);
int security_inode_getsecurity(struct inode *inode, const char *name, void **buffer, bool alloc);
int security_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size, int flags);
int security_inode_listsecurity(struct inode *inode, const char *str, size_t size);
void security_inode_getsecid(struct inode *inode, u32 *arg);
int security_inode_copy_up(struct dentry *dentry, struct cred ***cred);
int security_inode_copy_up_xattr(const char *str);
int security_kernfs_init_security(struct kernfs_node *kn, struct kernfs_node *kn2);

/* Open files */
int security_file_permission(struct file *file, int mask);
int security_file_alloc(struct file *file);
void security_file_free(struct file *file);
int security_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int security_mmap_addr(unsigned long addr);
int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags);
int security_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot);
int security_file_lock(struct file *file, unsigned int arg);
int security_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
void security_file_set_fowner(struct file *file);
int security_file_send_sigiotask(struct task_struct *p, struct fown_struct *fown, int arg);
int security_file_receive(struct file *file);
int security_file_open(struct file *file);

/* Tasks, credentials and kernel services */
int security_task_alloc(struct task_struct *task, unsigned long clone_flags);
void security_task_free(struct task_struct *p);
int security_cred_alloc_blank(struct cred *cred, gfp_t gfp);
void security_cred_free(struct cred *cred);
int security_prepare_creds(struct cred *new_cred, const struct cred *old, gfp_t gfp);
void security_transfer_creds(struct cred *new_cred, const struct cred *old);
void security_cred_getsecid(const struct cred *cred, u32 *arg);
int security_kernel_act_as(struct cred *cred, u32 arg);
int security_kernel_create_files_as(struct cred *cred, struct inode *inode);
int security_kernel_load_data(enum kernel_load_data_id id);
int security_kernel_read_file(struct file *file, enum kernel_read_file_id id);
int security_kernel_post_read_file(struct file *file, char *buf, loff_t size, enum kernel_read_file_id id);
int security_kernel_module_request(const char *str);
int security_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags);
int security_task_setpgid(struct task_struct *p, pid_t pgid);
int security_task_getpgid(struct task_struct *p);
int security_task_getsid(struct task_struct *p);
void security_task_getsecid(struct task_struct *p, u32 *arg);
int security_task_setnice(struct task_struct *p, int nice);
int security_task_setioprio(struct task_struct *p, int arg);
int security_task_getioprio(struct task_struct *p);
int security_task_prlimit(const struct cred *cred, const struct cred *tcred, unsigned int flags);
int security_task_setrlimit(struct task_struct *p, unsigned int resource, struct rlimit *new_rlim);
int security_task_setscheduler(struct task_struct *p);
int security_task_getscheduler(struct task_struct *p);
int security_task_movememory(struct task_struct *p);
int security_task_kill(struct task_struct *p, const struct kernel_siginfo *info, int sig, const struct cred *cred);
int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
void security_task_to_inode(struct task_struct *p, struct inode *inode);

/* System V IPC */
int security_ipc_permission(struct kern_ipc_perm *perm, short arg);
void security_ipc_getsecid(struct kern_ipc_perm *perm, u32 *arg);
int security_msg_msg_alloc(struct msg_msg *msg);
void security_msg_msg_free(struct msg_msg *msg);
int security_msg_queue_alloc(struct kern_ipc_perm *perm);
void security_msg_queue_free(struct kern_ipc_perm *perm);
int security_msg_queue_associate(struct kern_ipc_perm *perm, int arg);
int security_msg_queue_msgctl(struct kern_ipc_perm *perm, int arg);
int security_msg_queue_msgsnd(struct kern_ipc_perm *perm, struct msg_msg *msg, int arg);
int security_msg_queue_msgrcv(struct kern_ipc_perm *perm, struct msg_msg *msg, struct task_struct *p, long arg, int arg2);
int security_shm_alloc(struct kern_ipc_perm *perm);
void security_shm_free(struct kern_ipc_perm *perm);
int security_shm_associate(struct kern_ipc_perm *perm, int arg);
int security_shm_shmctl(struct kern_ipc_perm *perm, int arg);
int security_shm_shmat(struct kern_ipc_perm *perm, const char *str, int arg);
int security_sem_alloc(struct kern_ipc_perm *perm);
void security_sem_free(struct kern_ipc_perm *perm);
int security_sem_associate(struct kern_ipc_perm *perm, int arg);
int security_sem_semctl(struct kern_ipc_perm *perm, int arg);
int security_sem_semop(struct kern_ipc_perm *perm, const struct sembuf *sembuf, unsigned int arg, int arg2);

/* Netlink, process attributes and security contexts */
int security_netlink_send(struct sock *sock, struct sk_buff *skb);
void security_d_instantiate(struct dentry *dentry, struct inode *inode);
int security_ismaclabel(const char *str);
void security_release_secctx(char *str, u32 arg);
void security_inode_invalidate_secctx(struct inode *inode);
int security_inode_notifysecctx(struct inode *inode, void *data, u32 arg);
int security_inode_setsecctx(struct dentry *dentry, void *data, u32 arg);
int security_inode_getsecctx(struct inode *inode, void **data, u32 *arg);

/* Sockets and packets */
int security_unix_stream_connect(struct sock *sock, struct sock *sock2, struct sock *sock3);
int security_unix_may_send(struct socket *socket, struct socket *socket2);
int security_socket_create(int arg, int arg2, int arg3, int arg4);
int security_socket_post_create(struct socket *socket, int arg, int arg2, int arg3, int arg4);
int security_socket_socketpair(struct socket *socket, struct socket *socket2);
int security_socket_bind(struct socket *socket, struct sockaddr *sockaddr, int arg);
int security_socket_connect(struct socket *socket, struct sockaddr *sockaddr, int arg);
int security_socket_listen(struct socket *socket, int arg);
int security_socket_accept(struct socket *socket, struct socket *socket2);
int security_socket_sendmsg(struct socket *socket, struct msghdr *msghdr, int arg);
int security_socket_recvmsg(struct socket *socket, struct msghdr *msghdr, int arg, int arg2);
int security_socket_getsockname(struct socket *socket);
int security_socket_getpeername(struct socket *socket);
int security_socket_getsockopt(struct socket *socket, int arg, int arg2);
int security_socket_setsockopt(struct socket *socket, int arg, int arg2);
int security_socket_shutdown(struct socket *socket, int arg);
int security_sock_rcv_skb(struct sock *sock, struct sk_buff *skb);
int security_socket_getpeersec_dgram(struct socket *socket, struct sk_buff *skb, u32 *arg);
int security_sk_alloc(struct sock *sock, int arg, gfp_t gfp);
void security_sk_free(struct sock *sock);
void security_sk_clone(struct sock *sock, struct sock *sock2);
void security_sk_classify_flow(struct sock *sk, struct flowi *fl);
void security_sock_graft(struct sock *sock, struct socket *socket);
int security_inet_conn_request(struct sock *sock, struct sk_buff *skb, struct request_sock *req);
void security_inet_csk_clone(struct sock *sock, struct request_sock *req);
void security_inet_conn_established(struct sock *sock, struct sk_buff *skb);
int security_secmark_relabel_packet(u32 arg);
void security_secmark_refcount_inc(void);
void security_secmark_refcount_dec(void);
void security_req_classify_flow(struct request_sock *req, struct flowi *flowi);

/* TUN devices */
int security_tun_dev_alloc_security(void **data);
void security_tun_dev_free_security(void *data);
int security_tun_dev_create(void);
int security_tun_dev_attach_queue(void *data);
int security_tun_dev_attach(struct sock *sock, void *data);
int security_tun_dev_open(void *data);

/* SCTP */
int security_sctp_assoc_request(struct sctp_endpoint *ep, struct sk_buff *skb);
int security_sctp_bind_connect(struct sock *sock, int arg, struct sockaddr *sockaddr, int arg2);
void security_sctp_sk_clone(struct sctp_endpoint *ep, struct sock *sock, struct sock *sock2);

/* InfiniBand */
int security_ib_pkey_access(void *data, u64 arg, u16 arg2);
int security_ib_endport_manage_subnet(void *data, const char *str, u8 arg);
int security_ib_alloc_security(void **data);
void security_ib_free_security(void *data);

/* IPsec transforms */
int security_xfrm_policy_alloc(struct xfrm_sec_ctx ***ctx, struct xfrm_user_sec_ctx *uctx, gfp_t gfp);
int security_xfrm_policy_clone(struct xfrm_sec_ctx *ctx, struct xfrm_sec_ctx ***ctx2);
void security_xfrm_policy_free(struct xfrm_sec_ctx *ctx);
int security_xfrm_policy_delete(struct xfrm_sec_ctx *ctx);
int security_xfrm_state_alloc(struct xfrm_state *xfrm_state, struct xfrm_user_sec_ctx *uctx);
int security_xfrm_state_alloc_acquire(struct xfrm_state *xfrm_state, struct xfrm_sec_ctx *ctx, u32 arg);
void security_xfrm_state_free(struct xfrm_state *xfrm_state);
int security_xfrm_state_delete(struct xfrm_state *xfrm_state);
int security_xfrm_policy_lookup(struct xfrm_sec_ctx *ctx, u32 arg, u8 arg2);
int security_xfrm_state_pol_flow_match(struct xfrm_state *xfrm_state, struct xfrm_policy *xfrm_policy, struct flowi *flowi);
int security_xfrm_decode_session(struct sk_buff *skb, u32 *secid);
void security_skb_classify_flow(struct sk_buff *skb, struct flowi *fl);

/* Keys */
int security_key_alloc(struct key *key, struct cred *cred, unsigned long arg);
void security_key_free(struct key *key);
int security_key_permission(key_ref_t key_ref, const struct cred *cred, unsigned int perm);
int security_key_getsecurity(struct key *key, char **str);

/* Audit rules */
int security_audit_rule_init(u32 arg, u32 arg2, const char *str, void **data);
int security_audit_rule_known(struct audit_krule *krule);
int security_audit_rule_match(u32 arg, u32 arg2, u32 arg3, void *data);
void security_audit_rule_free(void *data);

/* BPF */
int security_bpf(int arg, struct bpf_attr *bpf_attr, unsigned int arg2);
int security_bpf_map(struct bpf_map *bpf_map, fmode_t fmode);
int security_bpf_prog(struct bpf_prog *bpf_prog);
int security_bpf_map_alloc(struct bpf_map *bpf_map);
void security_bpf_map_free(struct bpf_map *bpf_map);
int security_bpf_prog_alloc(struct bpf_prog_aux *aux);
void security_bpf_prog_free(struct bpf_prog_aux *aux);

/* Lockdown */
int security_locked_down(enum lockdown_reason what);
int security_lock_kernel_down(const char *where, enum lockdown_reason level);

/* Process attributes and security contexts, routed to one module. */
int security_getprocattr(struct task_struct *p, const char *lsm, const char *name, char **value);
int security_setprocattr(const char *lsm, const char *name, void *value, size_t size);
int security_secid_to_secctx(u32 secid, char **secdata, u32 *seclen);
int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid);
int security_socket_getpeersec_stream(struct socket *sock, char *optval, int *optlen, unsigned len);
