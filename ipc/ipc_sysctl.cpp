/*
 * /proc/sys/kernel limits of System V IPC. Every file shows the field of the reader's or
 * writer's own IPC namespace: the table names the field of the initial namespace and each
 * handler moves the pointer to the same field of the caller's.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/sysctl.h>
#include <quarn/ipc_namespace.h>

static void *get_ipc(const struct ctl_table *table)
{
	char *which = (char *)table->data;
	return which - (char *)&init_ipc_ns + (char *)current_ipc_ns();
}

static int proc_ipc_dointvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp,
				    loff_t *ppos)
{
	struct ctl_table ipc_table = *table;
	ipc_table.data = get_ipc(table);
	return proc_dointvec_minmax(&ipc_table, write, buffer, lenp, ppos);
}

static int proc_ipc_doulongvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp,
				      loff_t *ppos)
{
	struct ctl_table ipc_table = *table;
	ipc_table.data = get_ipc(table);
	return proc_doulongvec_minmax(&ipc_table, write, buffer, lenp, ppos);
}

/* shm_rmid_forced: turning it on destroys the orphans at once. */
static int proc_ipc_dointvec_minmax_orphans(struct ctl_table *table, int write, void *buffer,
					    size_t *lenp, loff_t *ppos)
{
	struct ipc_namespace *ns = current_ipc_ns();
	int err = proc_ipc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (err < 0)
		return err;
	if (ns->shm_rmid_forced)
		shm_destroy_orphaned(ns);
	return err;
}

static int proc_ipc_auto_msgmni(struct ctl_table *table, int write, void *buffer, size_t *lenp,
				loff_t *ppos)
{
	static bool warned;
	int dummy = 0;
	struct ctl_table ipc_table = *table;
	ipc_table.data = &dummy;
	if (write && !warned) {
		warned = true;
		pr_info("writing to auto_msgmni has no effect\n");
	}
	return proc_dointvec_minmax(&ipc_table, write, buffer, lenp, ppos);
}

/* sem: four numbers; semmni must stay within the index capacity. */
static int proc_ipc_sem_dointvec(struct ctl_table *table, int write, void *buffer, size_t *lenp,
				 loff_t *ppos)
{
	struct ipc_namespace *ns = current_ipc_ns();
	int semmni = ns->sem_ctls[3];
	struct ctl_table ipc_table = *table;
	ipc_table.data = get_ipc(table);
	int ret = proc_dointvec(&ipc_table, write, buffer, lenp, ppos);
	if (!ret && (ns->sem_ctls[3] < 0 || ns->sem_ctls[3] > ipc_mni))
		ret = -ERANGE;
	if (ret)
		ns->sem_ctls[3] = semmni;
	return ret;
}

static int int_max = 0x7fffffff;

static struct ctl_table ipc_kern_table[] = {
	{ .procname = "shmmax", .data = &init_ipc_ns.shm_ctlmax, .maxlen = sizeof(init_ipc_ns.shm_ctlmax),
	  .mode = 0644, .proc_handler = proc_ipc_doulongvec_minmax },
	{ .procname = "shmall", .data = &init_ipc_ns.shm_ctlall, .maxlen = sizeof(init_ipc_ns.shm_ctlall),
	  .mode = 0644, .proc_handler = proc_ipc_doulongvec_minmax },
	{ .procname = "shmmni", .data = &init_ipc_ns.shm_ctlmni, .maxlen = sizeof(init_ipc_ns.shm_ctlmni),
	  .mode = 0644, .proc_handler = proc_ipc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = &ipc_mni },
	{ .procname = "shm_rmid_forced", .data = &init_ipc_ns.shm_rmid_forced,
	  .maxlen = sizeof(init_ipc_ns.shm_rmid_forced), .mode = 0644,
	  .proc_handler = proc_ipc_dointvec_minmax_orphans, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE },
	{ .procname = "msgmax", .data = &init_ipc_ns.msg_ctlmax, .maxlen = sizeof(init_ipc_ns.msg_ctlmax),
	  .mode = 0644, .proc_handler = proc_ipc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = &int_max },
	{ .procname = "msgmni", .data = &init_ipc_ns.msg_ctlmni, .maxlen = sizeof(init_ipc_ns.msg_ctlmni),
	  .mode = 0644, .proc_handler = proc_ipc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = &ipc_mni },
	{ .procname = "auto_msgmni", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_ipc_auto_msgmni, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE },
	{ .procname = "msgmnb", .data = &init_ipc_ns.msg_ctlmnb, .maxlen = sizeof(init_ipc_ns.msg_ctlmnb),
	  .mode = 0644, .proc_handler = proc_ipc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = &int_max },
	{ .procname = "sem", .data = &init_ipc_ns.sem_ctls, .maxlen = 4 * sizeof(int), .mode = 0644,
	  .proc_handler = proc_ipc_sem_dointvec },
	{ .procname = "sem_next_id", .data = &init_ipc_ns.ids[IPC_SEM_IDS].next_id,
	  .maxlen = sizeof(init_ipc_ns.ids[IPC_SEM_IDS].next_id), .mode = 0644,
	  .proc_handler = proc_ipc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = &int_max },
	{ .procname = "msg_next_id", .data = &init_ipc_ns.ids[IPC_MSG_IDS].next_id,
	  .maxlen = sizeof(init_ipc_ns.ids[IPC_MSG_IDS].next_id), .mode = 0644,
	  .proc_handler = proc_ipc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = &int_max },
	{ .procname = "shm_next_id", .data = &init_ipc_ns.ids[IPC_SHM_IDS].next_id,
	  .maxlen = sizeof(init_ipc_ns.ids[IPC_SHM_IDS].next_id), .mode = 0644,
	  .proc_handler = proc_ipc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = &int_max },
	{},
};

static int __init ipc_sysctl_init(void)
{
	register_sysctl("kernel", ipc_kern_table);
	return 0;
}
device_initcall(ipc_sysctl_init);
