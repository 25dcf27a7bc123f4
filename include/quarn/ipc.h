/*
 * The core shared by System V semaphore sets, message queues and shared-memory segments: the
 * object header, the per-kind identifier table and the get-or-create protocol.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/spinlock.h>
#include <quarn/rwsem.h>
#include <quarn/idr.h>
#include <quarn/refcount.h>
#include <quarn/rcupdate.h>
#include <quarn/uidgid.h>
#include <quarn/user_ptr.h>
#include <uapi/quarn/ipc.h>

typedef int key_t;

struct ipc_namespace;
struct seq_file;
struct sembuf;

struct kern_ipc_perm {
	spinlock_t lock;
	bool deleted;
	int id;
	key_t key;
	kuid_t uid;
	kgid_t gid;
	kuid_t cuid;
	kgid_t cgid;
	umode_t mode;
	unsigned long seq;
	void *security;
	struct rcu_head rcu;
	refcount_t refcount;
};

struct ipc_ids {
	int in_use;
	unsigned short seq;
	struct rw_semaphore rwsem;
	struct idr ipcs_idr;
	int max_idx;
	int last_idx;
	int next_id;
};

struct ipc_params {
	key_t key;
	int flg;
	union {
		size_t size;
		int nsems;
	} u;
};

struct ipc_ops {
	int (*getnew)(struct ipc_namespace *ns, struct ipc_params *params);
	int (*associate)(struct kern_ipc_perm *perm, int flg);
	int (*more_checks)(struct kern_ipc_perm *perm, struct ipc_params *params);
};

#define IPCMNI 32768
#define IPCMNI_SHIFT 15
extern int ipc_mni;
extern int ipc_mni_shift;
extern int ipc_min_cycle;

static inline int ipcid_to_idx(int id) { return id & ((1 << ipc_mni_shift) - 1); }
static inline int ipcid_to_seqx(int id) { return id >> ipc_mni_shift; }

void ipc_init_ids(struct ipc_ids *ids);
void ipc_destroy_ids(struct ipc_ids *ids);
int ipc_addid(struct ipc_ids *ids, struct kern_ipc_perm *newp, int limit);
void ipc_rmid(struct ipc_ids *ids, struct kern_ipc_perm *ipcp);
void ipc_set_key_private(struct ipc_ids *ids, struct kern_ipc_perm *ipcp);
int ipcget(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops,
	   struct ipc_params *params);
int ipcperms(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp, short flag);
struct kern_ipc_perm *ipc_obtain_object_idr(struct ipc_ids *ids, int id);
struct kern_ipc_perm *ipc_obtain_object_check(struct ipc_ids *ids, int id);
struct kern_ipc_perm *ipcctl_obtain_check(struct ipc_namespace *ns, struct ipc_ids *ids, int id,
					  int cmd, struct ipc64_perm *perm, int extra_perm);
int ipc_update_perm(struct ipc64_perm *in, struct kern_ipc_perm *out);
/* The owner-checked object of a changing control command, locked and still
 * live; on error nothing is held. */
struct kern_ipc_perm *ipcctl_obtain_locked(struct ipc_namespace *ns, struct ipc_ids *ids, int id,
					   int cmd, struct ipc64_perm *perm, int extra_perm);
/* The object a status command reads, by index or by id, read permission checked
 * unless told otherwise, locked and still live; on error nothing is held. */
struct kern_ipc_perm *ipc_obtain_stat_locked(struct ipc_namespace *ns, struct ipc_ids *ids, int id,
					     bool by_index, bool check_read);
void kernel_to_ipc64_perm(struct kern_ipc_perm *in, struct ipc64_perm *out);
bool ipc_rcu_getref(struct kern_ipc_perm *ptr);
void ipc_rcu_putref(struct kern_ipc_perm *ptr, void (*func)(struct rcu_head *head));
void free_ipcs(struct ipc_namespace *ns, struct ipc_ids *ids,
	       void (*free)(struct ipc_namespace *, struct kern_ipc_perm *));
/* /proc/sysvipc/<kind>: the header line, then one line per object from `show`. */
void ipc_init_proc_interface(const char *path, const char *header, int ids,
			     int (*show)(struct seq_file *, void *));
/* The highest index in use, as the information commands report it. */
int ipc_get_maxidx(struct ipc_ids *ids);

/* 32-bit layouts of the permission header: 64-bit-ready and old. */
struct compat_ipc64_perm {
	int key;
	u32 uid, gid, cuid, cgid;
	u16 mode, __pad1;
	u16 seq, __pad2;
	u32 unused1, unused2;
};
struct compat_ipc_perm {
	int key;
	u16 uid, gid, cuid, cgid;
	u16 mode, seq;
};
void to_compat_ipc64_perm(struct compat_ipc64_perm *to, const struct ipc64_perm *from);
void to_compat_ipc_perm(struct compat_ipc_perm *to, const struct ipc64_perm *from);
int get_compat_ipc64_perm(struct ipc64_perm *to, user_ptr<const struct compat_ipc64_perm> from);
int get_compat_ipc_perm(struct ipc64_perm *to, user_ptr<const struct compat_ipc_perm> from);

/* The bodies the system calls and the 32-bit ipc multiplexer share. */
long ksys_semget(key_t key, int nsems, int semflg);
long ksys_semop(int semid, user_ptr<struct sembuf> tsops, unsigned int nsops);
long compat_ksys_semtimedop(int semid, user_ptr<struct sembuf> tsops, unsigned int nsops,
			    user_ptr<const void> timeout);
long compat_ksys_semctl(int semid, int semnum, int cmd, u32 arg, int version);
long compat_ksys_old_semctl(int semid, int semnum, int cmd, u32 arg);
long ksys_msgget(key_t key, int msgflg);
long compat_ksys_msgsnd(int msqid, u32 msgp, int msgsz, int msgflg);
long compat_ksys_msgrcv(int msqid, u32 msgp, int msgsz, int msgtyp, int msgflg);
long compat_ksys_msgctl(int msqid, int cmd, u32 uptr, int version);
long compat_ksys_old_msgctl(int msqid, int cmd, u32 uptr);
long ksys_shmget(key_t key, size_t size, int shmflg);
long compat_ksys_shmctl(int shmid, int cmd, u32 uptr, int version);
long compat_ksys_old_shmctl(int shmid, int cmd, u32 uptr);

static inline void ipc_lock_object(struct kern_ipc_perm *perm) { spin_lock(&perm->lock); }
static inline void ipc_unlock_object(struct kern_ipc_perm *perm) { spin_unlock(&perm->lock); }
static inline bool ipc_valid_object(struct kern_ipc_perm *perm) { return !perm->deleted; }
static inline void ipc_unlock(struct kern_ipc_perm *perm)
{
	ipc_unlock_object(perm);
	rcu_read_unlock();
}
