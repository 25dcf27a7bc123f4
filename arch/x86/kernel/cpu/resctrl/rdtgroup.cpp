/*
 * The resource-control file system "resctrl": groups of tasks and CPUs with their cache and
 * bandwidth controls ("schemata"), the "info" tree and the L3 monitoring counters. It is
 * registered only when discovery found a feature, and mounted at most once.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/err.h>
#include <quarn/fs.h>
#include <quarn/fs_context.h>
#include <quarn/fs_parser.h>
#include <quarn/kernfs.h>
#include <quarn/seq_file.h>
#include <quarn/seq_buf.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/ctype.h>
#include <quarn/mutex.h>
#include <quarn/cpu.h>
#include <quarn/smp.h>
#include <quarn/percpu.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/task.h>
#include <quarn/cred.h>
#include <quarn/pid.h>
#include <quarn/rcupdate.h>
#include <quarn/kstrtox.h>
#include <quarn/printk.h>
#include <quarn/bitops.h>
#include <quarn/cacheinfo.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include "internal.h"

#undef pr_fmt
#define pr_fmt(fmt) "resctrl: " fmt

#define RDTGROUP_SUPER_MAGIC 0x7655821
#define RDTGRP_DELETED 1

enum rdt_group_type { RDTCTRL_GROUP = 0, RDTMON_GROUP, RDT_NUM_GROUP };
enum rdtgrp_mode { RDT_MODE_SHAREABLE = 0, RDT_MODE_EXCLUSIVE, RDT_MODE_PSEUDO_LOCKSETUP, RDT_MODE_PSEUDO_LOCKED,
		   RDT_NUM_MODES };

struct rdtgroup;
struct mongroup {
	struct kernfs_node *mon_data_kn;
	struct rdtgroup *parent;
	struct list_head crdtgrp_list;
	u32 rmid;
};

struct rdtgroup {
	struct kernfs_node *kn;
	struct list_head rdtgroup_list;
	u32 closid;
	struct cpumask cpu_mask;
	int flags;
	atomic_t waitcount;
	enum rdt_group_type type;
	struct mongroup mon;
	enum rdtgrp_mode mode;
};

/* What PQR_ASSOC holds on a CPU, and the CPU's default group. */
struct pqr_state {
	u32 cur_rmid;
	u32 cur_closid;
	u32 default_rmid;
	u32 default_closid;
};
static DEFINE_PER_CPU(struct pqr_state, pqr_state);

bool rdt_enable_key, rdt_alloc_enable_key, rdt_mon_enable_key;

static void native_msr_write(u32 msr, u64 val) { __wrmsr(msr, (u32)val, (u32)(val >> 32)); }
static u64 native_msr_read(u32 msr) { return __rdmsr(msr); }
static const struct rdt_msr_ops native_msr_ops = { native_msr_write, native_msr_read };
const struct rdt_msr_ops *rdt_msr = &native_msr_ops;

static DEFINE_MUTEX(rdtgroup_mutex);
static struct rdtgroup rdtgroup_default;
static LIST_HEAD(rdt_all_groups);
static u32 closid_free_map;
static int closid_free_map_len;
static struct kernfs_root *rdt_root;
static struct kernfs_node *kn_info, *kn_mongrp, *kn_mondata;
static char last_cmd_status_buf[512];
static struct seq_buf last_cmd_status;
static unsigned long *rmid_free_map;
static int rmid_count;
static unsigned int resctrl_threshold; /* reuse threshold of a freed RMID, in counter units */
unsigned int rdt_l3_size_bytes;

static const char *const rdt_mode_str[] = { "shareable", "exclusive", "pseudo-locksetup", "pseudo-locked" };
static const struct { int id; const char *name; } mon_events[] = {
	{ QOS_EVENT_L3_OCCUP, "llc_occupancy" },
	{ QOS_EVENT_L3_MBM_TOTAL, "mbm_total_bytes" },
	{ QOS_EVENT_L3_MBM_LOCAL, "mbm_local_bytes" },
};

#define for_each_alloc_enabled_rdt_resource(r) \
	for (r = rdt_resources_all; r < rdt_resources_all + RDT_NUM_RESOURCES; r++) if (r->alloc_enabled)
#define for_each_domain(d, r) list_for_each_entry(d, &(r)->domains, list)

static void rdt_last_cmd_clear(void) { seq_buf_clear(&last_cmd_status); }
static void rdt_last_cmd_puts(const char *s) { seq_buf_puts(&last_cmd_status, s); }
#define rdt_last_cmd_printf(...) seq_buf_printf(&last_cmd_status, __VA_ARGS__)

static bool is_mbm_event(int evtid) { return evtid == QOS_EVENT_L3_MBM_TOTAL || evtid == QOS_EVENT_L3_MBM_LOCAL; }
static bool is_mbm_enabled(void)
{
	return rdt_mon_features & ((1UL << QOS_EVENT_L3_MBM_TOTAL) | (1UL << QOS_EVENT_L3_MBM_LOCAL));
}

/* ---- context switch ---------------------------------------------------------------------- */

/* Loads PQR_ASSOC for the task coming in: its own ids, or the CPU's default group's. */
void resctrl_sched_in(struct task_struct *next)
{
	if (!READ_ONCE(rdt_enable_key))
		return;
	struct pqr_state *state = this_cpu_ptr(&pqr_state);
	u32 closid = state->default_closid, rmid = state->default_rmid;
	if (rdt_alloc_enable_key && next->closid)
		closid = next->closid;
	if (rdt_mon_enable_key && next->rmid)
		rmid = next->rmid;
	if (closid != state->cur_closid || rmid != state->cur_rmid) {
		state->cur_closid = closid;
		state->cur_rmid = rmid;
		rdt_msr->write(MSR_IA32_PQR_ASSOC, ((u64)closid << 32) | rmid);
	}
}

static void update_cpu_closid_rmid(void *info)
{
	struct rdtgroup *r = (struct rdtgroup *)info;
	if (r) {
		this_cpu_write(pqr_state.default_closid, r->closid);
		this_cpu_write(pqr_state.default_rmid, r->mon.rmid);
	}
	resctrl_sched_in(current);
}

static void update_closid_rmid(const struct cpumask *cpu_mask, struct rdtgroup *r)
{
	on_each_cpu_mask(cpu_mask, update_cpu_closid_rmid, r, true);
}

static void update_task_closid_rmid_fn(void *info)
{
	if (current == (struct task_struct *)info)
		resctrl_sched_in(current);
}

/* ---- domains and control registers --------------------------------------------------------- */

static u32 mba_ctrl_val(struct rdt_resource *r, u32 v)
{
	/* Intel's registers hold a throttling delay; a non-linear map is not supported. */
	return r->membw.delay_linear ? 100 - v : r->default_ctrl;
}

struct msr_param {
	struct rdt_resource *res;
	u32 low, high;
};

static void rdt_ctrl_update(void *arg)
{
	struct msr_param *m = (struct msr_param *)arg;
	struct rdt_resource *r = m->res;
	int cpu = smp_processor_id();
	struct rdt_domain *d;
	for_each_domain(d, r) {
		if (!cpumask_test_cpu(cpu, &d->cpu_mask))
			continue;
		for (u32 i = m->low; i < m->high; i++) {
			if (r->rid == RDT_RESOURCE_MBA && rdt_vendor == X86_VENDOR_INTEL)
				rdt_msr->write(MSR_IA32_MBA_THRTL_BASE + i, mba_ctrl_val(r, d->ctrl_val[i]));
			else if (r->rid == RDT_RESOURCE_MBA)
				rdt_msr->write(MSR_IA32_MBA_BW_BASE_AMD + i, d->ctrl_val[i]);
			else
				rdt_msr->write(r->msr_base + r->cache.cbm_idx_mult * i + r->cache.cbm_idx_offset,
					       d->ctrl_val[i]);
		}
		return;
	}
	pr_warn_once("cpu %d not found in any domain for resource %s\n", cpu, r->name);
}

static void update_domains(struct rdt_resource *r, u32 closid)
{
	struct cpumask mask;
	cpumask_clear(&mask);
	struct rdt_domain *d;
	for_each_domain(d, r) {
		u32 *dc = r->membw.mba_sc ? d->mbps_val : d->ctrl_val;
		if (d->have_new_ctrl && d->new_ctrl != dc[closid]) {
			cpumask_set_cpu(cpumask_any(&d->cpu_mask), &mask);
			dc[closid] = d->new_ctrl;
		}
	}
	if (cpumask_empty(&mask) || r->membw.mba_sc)
		return;
	struct msr_param msr_param = { r, closid, closid + 1 };
	on_each_cpu_mask(&mask, rdt_ctrl_update, &msr_param, true);
}

static void setup_default_ctrlval(struct rdt_resource *r, struct rdt_domain *d)
{
	for (int i = 0; i < r->num_closid; i++) {
		d->ctrl_val[i] = r->default_ctrl;
		d->mbps_val[i] = 0xffffffffU;
	}
}

static void reset_all_ctrls(struct rdt_resource *r)
{
	struct cpumask mask;
	cpumask_clear(&mask);
	struct rdt_domain *d;
	for_each_domain(d, r) {
		cpumask_set_cpu(cpumask_any(&d->cpu_mask), &mask);
		for (int i = 0; i < r->num_closid; i++)
			d->ctrl_val[i] = r->default_ctrl;
	}
	struct msr_param msr_param = { r, 0, (u32)r->num_closid };
	on_each_cpu_mask(&mask, rdt_ctrl_update, &msr_param, true);
}

int rdt_domains_init(const struct cpumask *cpus)
{
	for (struct rdt_resource &r : rdt_resources_all) {
		if (!r.alloc_capable && !r.mon_capable)
			continue;
		struct rdt_domain *d = (struct rdt_domain *)kzalloc(sizeof(*d), GFP_KERNEL);
		if (!d)
			return -ENOMEM;
		d->id = 0;
		cpumask_copy(&d->cpu_mask, cpus);
		int n = max(r.num_closid, 1);
		d->ctrl_val = (u32 *)kcalloc((size_t)n, sizeof(u32), GFP_KERNEL);
		d->mbps_val = (u32 *)kcalloc((size_t)n, sizeof(u32), GFP_KERNEL);
		if (r.mon_capable) {
			for (int i = 0; i < 2; i++) {
				d->mbm_prev[i] = (u64 *)kcalloc((size_t)r.num_rmid, sizeof(u64), GFP_KERNEL);
				d->mbm_sum[i] = (u64 *)kcalloc((size_t)r.num_rmid, sizeof(u64), GFP_KERNEL);
			}
		}
		list_add_tail(&d->list, &r.domains);
		if (!d->ctrl_val || !d->mbps_val)
			return -ENOMEM;
		setup_default_ctrlval(&r, d);
	}
	return 0;
}

void rdt_domains_free(void)
{
	for (struct rdt_resource &r : rdt_resources_all) {
		struct rdt_domain *d, *tmp;
		list_for_each_entry_safe(d, tmp, &r.domains, list) {
			list_del(&d->list);
			kfree(d->ctrl_val);
			kfree(d->mbps_val);
			for (int i = 0; i < 2; i++) {
				kfree(d->mbm_prev[i]);
				kfree(d->mbm_sum[i]);
			}
			kfree(d);
		}
	}
}

static struct rdt_domain *rdt_find_domain(struct rdt_resource *r, int id)
{
	struct rdt_domain *d;
	for_each_domain(d, r)
		if (d->id == id)
			return d;
	return nullptr;
}

/* ---- CDP and the bandwidth software controller --------------------------------------------- */

static void set_qos_cfg_fn(void *arg)
{
	auto *p = (u64 *)arg;
	rdt_msr->write((u32)p[0], p[1]);
}

static int set_cache_qos_cfg(int level, bool enable)
{
	u32 msr = level == RDT_RESOURCE_L3 ? MSR_IA32_L3_QOS_CFG
		 : level == RDT_RESOURCE_L2 ? MSR_IA32_L2_QOS_CFG : 0;
	if (!msr)
		return -EINVAL;
	struct cpumask mask;
	cpumask_clear(&mask);
	struct rdt_domain *d;
	for_each_domain(d, &rdt_resources_all[level])
		cpumask_set_cpu(cpumask_any(&d->cpu_mask), &mask);
	u64 arg[2] = { msr, enable ? 1ULL : 0ULL };
	on_each_cpu_mask(&mask, set_qos_cfg_fn, arg, true);
	return 0;
}

static int cdp_enable(int level, int data_type, int code_type)
{
	struct rdt_resource *r_l = &rdt_resources_all[level];
	struct rdt_resource *r_ldata = &rdt_resources_all[data_type];
	struct rdt_resource *r_lcode = &rdt_resources_all[code_type];
	if (!r_l->alloc_capable || !r_ldata->alloc_capable || !r_lcode->alloc_capable)
		return -EINVAL;
	int ret = set_cache_qos_cfg(level, true);
	if (ret)
		return ret;
	r_l->alloc_enabled = false;
	r_ldata->alloc_enabled = true;
	r_lcode->alloc_enabled = true;
	return 0;
}

static void cdp_disable(int level, int data_type, int code_type)
{
	struct rdt_resource *r = &rdt_resources_all[level];
	r->alloc_enabled = r->alloc_capable;
	if (rdt_resources_all[data_type].alloc_enabled) {
		rdt_resources_all[data_type].alloc_enabled = false;
		rdt_resources_all[code_type].alloc_enabled = false;
		(void)set_cache_qos_cfg(level, false);
	}
}

static void cdp_disable_all(void)
{
	if (rdt_resources_all[RDT_RESOURCE_L3DATA].alloc_enabled)
		cdp_disable(RDT_RESOURCE_L3, RDT_RESOURCE_L3DATA, RDT_RESOURCE_L3CODE);
	if (rdt_resources_all[RDT_RESOURCE_L2DATA].alloc_enabled)
		cdp_disable(RDT_RESOURCE_L2, RDT_RESOURCE_L2DATA, RDT_RESOURCE_L2CODE);
}

static int set_mba_sc(bool on)
{
	struct rdt_resource *r = &rdt_resources_all[RDT_RESOURCE_MBA];
	if (!is_mbm_enabled() || !r->alloc_capable || !r->membw.delay_linear || on == r->membw.mba_sc)
		return -EINVAL;
	r->membw.mba_sc = on;
	struct rdt_domain *d;
	for_each_domain(d, r)
		setup_default_ctrlval(r, d);
	return 0;
}

/* ---- CLOSIDs and RMIDs ----------------------------------------------------------------------- */

static void closid_init(void)
{
	int n = RDT_MAX_CLOSID;
	struct rdt_resource *r;
	for_each_alloc_enabled_rdt_resource(r)
		n = min(n, r->num_closid);
	closid_free_map = n >= 32 ? 0xffffffffU : (1U << n) - 1;
	closid_free_map &= ~1U; /* CLOSID 0 is the default group's */
	closid_free_map_len = n;
}

static int closid_alloc(void)
{
	if (!closid_free_map)
		return -ENOSPC;
	int closid = __builtin_ctz(closid_free_map);
	closid_free_map &= ~(1U << closid);
	return closid;
}

static void closid_free(u32 closid) { closid_free_map |= 1U << closid; }

static bool closid_allocated(u32 closid) { return !(closid_free_map & (1U << closid)); }

static int alloc_rmid(void)
{
	for (int i = 1; i < rmid_count; i++) {
		if (!test_bit(i, rmid_free_map)) {
			__set_bit(i, rmid_free_map);
			return i;
		}
	}
	return -ENOSPC;
}

static void free_rmid(u32 rmid)
{
	if (rmid && (int)rmid < rmid_count)
		__clear_bit(rmid, rmid_free_map);
}

/* ---- groups: lookup and lock ------------------------------------------------------------------ */

static struct rdtgroup *kernfs_to_rdtgroup(struct kernfs_node *kn)
{
	if (kernfs_type(kn) == KERNFS_DIR) {
		if (kn == kn_info || kn->parent == kn_info)
			return nullptr;
		return (struct rdtgroup *)kn->priv;
	}
	return (struct rdtgroup *)kn->parent->priv;
}

static struct rdtgroup *rdtgroup_kn_lock_live(struct kernfs_node *kn)
{
	struct rdtgroup *rdtgrp = kernfs_to_rdtgroup(kn);
	if (!rdtgrp)
		return nullptr;
	atomic_inc(&rdtgrp->waitcount);
	kernfs_break_active_protection(kn);
	mutex_lock(&rdtgroup_mutex);
	if (rdtgrp->flags & RDTGRP_DELETED)
		return nullptr;
	return rdtgrp;
}

static void rdtgroup_kn_unlock(struct kernfs_node *kn)
{
	struct rdtgroup *rdtgrp = kernfs_to_rdtgroup(kn);
	if (!rdtgrp)
		return;
	mutex_unlock(&rdtgroup_mutex);
	if (atomic_dec_and_test(&rdtgrp->waitcount) && (rdtgrp->flags & RDTGRP_DELETED)) {
		kernfs_unbreak_active_protection(kn);
		kernfs_put(rdtgrp->kn);
		kfree(rdtgrp);
	} else {
		kernfs_unbreak_active_protection(kn);
	}
}

/* ---- files ------------------------------------------------------------------------------------ */

struct rftype {
	const char *name;
	umode_t mode;
	unsigned long fflags;
	unsigned long flags;
	int (*seq_show)(struct kernfs_open_file *of, struct seq_file *sf, void *v);
	ssize_t (*write)(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off);
};

static int rdtgroup_seqfile_show(struct seq_file *m, void *arg)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)m->private_;
	struct rftype *rft = (struct rftype *)of->kn->priv;
	return rft->seq_show ? rft->seq_show(of, m, arg) : 0;
}

static ssize_t rdtgroup_file_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct rftype *rft = (struct rftype *)of->kn->priv;
	return rft->write ? rft->write(of, buf, nbytes, off) : -EINVAL;
}

static const struct kernfs_ops rdtgroup_kf_single_ops = {
	.open = nullptr, .release = nullptr, .seq_show = rdtgroup_seqfile_show, .seq_start = nullptr,
	.seq_next = nullptr, .seq_stop = nullptr, .read = nullptr, .atomic_write_len = PAGE_SIZE,
	.prealloc = false, .write = rdtgroup_file_write, .poll = nullptr, .mmap = nullptr,
};

static struct rdt_resource *of_rdt_resource(struct kernfs_open_file *of)
{
	return (struct rdt_resource *)of->kn->parent->priv;
}

static void creator_ids(kuid_t *uid, kgid_t *gid)
{
	*uid = current_fsuid();
	*gid = current_fsgid();
	if (uid_eq(*uid, GLOBAL_ROOT_UID) && gid_eq(*gid, GLOBAL_ROOT_GID))
		return;
}

static int rdt_last_cmd_status_show(struct kernfs_open_file *of, struct seq_file *seq, void *v)
{
	mutex_lock(&rdtgroup_mutex);
	size_t len = seq_buf_used(&last_cmd_status);
	if (len)
		seq_printf(seq, "%.*s", (int)min(len, sizeof(last_cmd_status_buf)), last_cmd_status_buf);
	else
		seq_puts(seq, "ok\n");
	mutex_unlock(&rdtgroup_mutex);
	return 0;
}

static int rdt_num_closids_show(struct kernfs_open_file *of, struct seq_file *seq, void *v)
{
	seq_printf(seq, "%d\n", of_rdt_resource(of)->num_closid);
	return 0;
}

static int rdt_mon_features_show(struct kernfs_open_file *of, struct seq_file *seq, void *v)
{
	for (const auto &e : mon_events)
		if (rdt_mon_features & (1UL << e.id))
			seq_printf(seq, "%s\n", e.name);
	return 0;
}

static int rdt_num_rmids_show(struct kernfs_open_file *of, struct seq_file *seq, void *v)
{
	seq_printf(seq, "%d\n", of_rdt_resource(of)->num_rmid);
	return 0;
}

static int rdt_default_ctrl_show(struct kernfs_open_file *of, struct seq_file *seq, void *v)
{
	seq_printf(seq, "%x\n", of_rdt_resource(of)->default_ctrl);
	return 0;
}

static int rdt_min_cbm_bits_show(struct kernfs_open_file *of, struct seq_file *seq, void *v)
{
	seq_printf(seq, "%u\n", of_rdt_resource(of)->cache.min_cbm_bits);
	return 0;
}

static int rdt_shareable_bits_show(struct kernfs_open_file *of, struct seq_file *seq, void *v)
{
	seq_printf(seq, "%x\n", of_rdt_resource(of)->cache.shareable_bits);
	return 0;
}

static struct rdtgroup *group_of_closid(u32 closid)
{
	struct rdtgroup *g;
	list_for_each_entry(g, &rdt_all_groups, rdtgroup_list)
		if (g->closid == closid)
			return g;
	return nullptr;
}

static int rdt_bit_usage_show(struct kernfs_open_file *of, struct seq_file *seq, void *v)
{
	struct rdt_resource *r = of_rdt_resource(of);
	u32 hw_shareable = r->cache.shareable_bits;
	bool sep = false;
	mutex_lock(&rdtgroup_mutex);
	struct rdt_domain *dom;
	for_each_domain(dom, r) {
		if (sep)
			seq_putc(seq, ';');
		u32 sw_shareable = 0, exclusive = 0;
		seq_printf(seq, "%d=", dom->id);
		for (int i = 0; i < closid_free_map_len; i++) {
			if (!closid_allocated((u32)i))
				continue;
			struct rdtgroup *g = group_of_closid((u32)i);
			enum rdtgrp_mode mode = g ? g->mode : RDT_NUM_MODES;
			switch (mode) {
			case RDT_MODE_SHAREABLE:
				sw_shareable |= dom->ctrl_val[i];
				break;
			case RDT_MODE_EXCLUSIVE:
				exclusive |= dom->ctrl_val[i];
				break;
			case RDT_MODE_PSEUDO_LOCKSETUP:
				break;
			default:
				WARN(1, "invalid mode for closid %d\n", i);
				break;
			}
		}
		for (int i = (int)r->cache.cbm_len - 1; i >= 0; i--) {
			bool hwb = hw_shareable & (1U << i), swb = sw_shareable & (1U << i);
			char c = hwb && swb ? 'X' : hwb ? 'H' : swb ? 'S' : (exclusive & (1U << i)) ? 'E' : '0';
			seq_putc(seq, c);
		}
		sep = true;
	}
	seq_putc(seq, '\n');
	mutex_unlock(&rdtgroup_mutex);
	return 0;
}

static int rdt_min_bw_show(struct kernfs_open_file *of, struct seq_file *seq, void *v)
{
	seq_printf(seq, "%u\n", of_rdt_resource(of)->membw.min_bw);
	return 0;
}

static int rdt_bw_gran_show(struct kernfs_open_file *of, struct seq_file *seq, void *v)
{
	seq_printf(seq, "%u\n", of_rdt_resource(of)->membw.bw_gran);
	return 0;
}

static int rdt_delay_linear_show(struct kernfs_open_file *of, struct seq_file *seq, void *v)
{
	seq_printf(seq, "%u\n", of_rdt_resource(of)->membw.delay_linear);
	return 0;
}

static int max_threshold_occ_show(struct kernfs_open_file *of, struct seq_file *seq, void *v)
{
	seq_printf(seq, "%u\n", resctrl_threshold * of_rdt_resource(of)->mon_scale);
	return 0;
}

static ssize_t max_threshold_occ_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	unsigned int bytes;
	int ret = kstrtouint(buf, 0, &bytes);
	if (ret)
		return ret;
	if (bytes > rdt_l3_size_bytes)
		return -EINVAL;
	resctrl_threshold = bytes / of_rdt_resource(of)->mon_scale;
	return (ssize_t)nbytes;
}

/* Tasks ------------------------------------------------------------------------------------- */

static bool is_closid_match(struct task_struct *t, struct rdtgroup *r)
{
	return rdt_alloc_capable && r->type == RDTCTRL_GROUP && t->closid == r->closid;
}

static bool is_rmid_match(struct task_struct *t, struct rdtgroup *r)
{
	return rdt_mon_capable && r->type == RDTMON_GROUP && t->rmid == r->mon.rmid;
}

static int rdtgroup_tasks_show(struct kernfs_open_file *of, struct seq_file *s, void *v)
{
	struct rdtgroup *rdtgrp = rdtgroup_kn_lock_live(of->kn);
	int ret = 0;
	if (rdtgrp) {
		read_lock(&tasklist_lock);
		struct task_struct *p, *t;
		for_each_process(p) {
			list_for_each_entry(t, &p->signal->thread_head, thread_node)
				if (is_closid_match(t, rdtgrp) || is_rmid_match(t, rdtgrp))
					seq_printf(s, "%d\n", t->pid);
		}
		read_unlock(&tasklist_lock);
	} else {
		ret = -ENOENT;
	}
	rdtgroup_kn_unlock(of->kn);
	return ret;
}

static int __rdtgroup_move_task(struct task_struct *tsk, struct rdtgroup *rdtgrp)
{
	if (rdtgrp->type == RDTMON_GROUP && rdt_alloc_capable && tsk->closid != rdtgrp->mon.parent->closid) {
		rdt_last_cmd_puts("Can't move task to different control group\n");
		return -EINVAL;
	}
	if (tsk->closid == rdtgrp->closid && tsk->rmid == rdtgrp->mon.rmid)
		return 0;
	WRITE_ONCE(tsk->closid, rdtgrp->closid);
	WRITE_ONCE(tsk->rmid, rdtgrp->mon.rmid);
	smp_mb();
	if (task_curr(tsk))
		(void)smp_call_function_single((int)task_cpu(tsk), update_task_closid_rmid_fn, tsk, 1);
	else if (tsk == current && rdt_enable_key)
		resctrl_sched_in(current);
	return 0;
}

static ssize_t rdtgroup_tasks_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	int pid;
	if (kstrtoint(strstrip(buf), 0, &pid) || pid < 0)
		return -EINVAL;
	struct rdtgroup *rdtgrp = rdtgroup_kn_lock_live(of->kn);
	int ret = 0;
	if (!rdtgrp) {
		rdtgroup_kn_unlock(of->kn);
		return -ENOENT;
	}
	rdt_last_cmd_clear();
	rcu_read_lock();
	struct task_struct *tsk = current;
	if (pid) {
		tsk = find_task_by_vpid(pid);
		if (!tsk) {
			rcu_read_unlock();
			rdt_last_cmd_printf("No task %d\n", pid);
			rdtgroup_kn_unlock(of->kn);
			return -ESRCH;
		}
	}
	get_task_struct(tsk);
	rcu_read_unlock();
	const struct cred *tcred = get_task_cred(tsk);
	const struct cred *cred = current_cred();
	if (!uid_eq(cred->euid, GLOBAL_ROOT_UID) && !uid_eq(cred->euid, tcred->uid) &&
	    !uid_eq(cred->euid, tcred->suid)) {
		rdt_last_cmd_printf("No permission to move task %d\n", tsk->pid);
		ret = -EPERM;
	}
	put_cred(tcred);
	if (!ret)
		ret = __rdtgroup_move_task(tsk, rdtgrp);
	put_task_struct(tsk);
	rdtgroup_kn_unlock(of->kn);
	return ret ?: (ssize_t)nbytes;
}

/* Moves every thread of from (all threads when null) to to, collecting the CPUs they run on. */
static void rdt_move_group_tasks(struct rdtgroup *from, struct rdtgroup *to, struct cpumask *mask)
{
	read_lock(&tasklist_lock);
	struct task_struct *p, *t;
	for_each_process(p) {
		list_for_each_entry(t, &p->signal->thread_head, thread_node) {
			if (!from || is_closid_match(t, from) || is_rmid_match(t, from)) {
				WRITE_ONCE(t->closid, to->closid);
				WRITE_ONCE(t->rmid, to->mon.rmid);
				if (mask && task_curr(t))
					cpumask_set_cpu(task_cpu(t), mask);
			}
		}
	}
	read_unlock(&tasklist_lock);
}

/* CPUs ---------------------------------------------------------------------------------------- */

static int rdtgroup_cpus_show(struct kernfs_open_file *of, struct seq_file *s, void *v)
{
	struct rdtgroup *rdtgrp = rdtgroup_kn_lock_live(of->kn);
	int ret = 0;
	if (rdtgrp) {
		struct rftype *rft = (struct rftype *)of->kn->priv;
		seq_printf(s, (rft->flags & RF_FLAG_LIST_FORMAT) ? "%*pbl\n" : "%*pb\n",
			   cpumask_pr_args(&rdtgrp->cpu_mask));
	} else {
		ret = -ENOENT;
	}
	rdtgroup_kn_unlock(of->kn);
	return ret;
}

static void cpumask_rdtgrp_clear(struct rdtgroup *r, const struct cpumask *m)
{
	struct rdtgroup *crgrp;
	list_for_each_entry(crgrp, &r->mon.crdtgrp_list, mon.crdtgrp_list)
		cpumask_and(&crgrp->cpu_mask, &r->cpu_mask, &crgrp->cpu_mask);
	(void)m;
}

static int cpus_mon_write(struct rdtgroup *rdtgrp, const struct cpumask *newmask)
{
	struct rdtgroup *prgrp = rdtgrp->mon.parent, *crgrp;
	struct cpumask tmpmask;
	if (!cpumask_subset(newmask, &prgrp->cpu_mask)) {
		rdt_last_cmd_puts("Can only add CPUs to mongroup that belong to parent\n");
		return -EINVAL;
	}
	if (cpumask_andnot(&tmpmask, &rdtgrp->cpu_mask, newmask))
		update_closid_rmid(&tmpmask, prgrp);
	if (cpumask_andnot(&tmpmask, newmask, &rdtgrp->cpu_mask)) {
		list_for_each_entry(crgrp, &prgrp->mon.crdtgrp_list, mon.crdtgrp_list) {
			if (crgrp != rdtgrp)
				cpumask_andnot(&crgrp->cpu_mask, &crgrp->cpu_mask, &tmpmask);
		}
		update_closid_rmid(&tmpmask, rdtgrp);
	}
	cpumask_copy(&rdtgrp->cpu_mask, newmask);
	return 0;
}

static int cpus_ctrl_write(struct rdtgroup *rdtgrp, const struct cpumask *newmask)
{
	struct cpumask tmpmask, tmpmask1;
	if (cpumask_andnot(&tmpmask, &rdtgrp->cpu_mask, newmask)) {
		if (rdtgrp == &rdtgroup_default) {
			rdt_last_cmd_puts("Can't drop CPUs from default group\n");
			return -EINVAL;
		}
		cpumask_or(&rdtgroup_default.cpu_mask, &rdtgroup_default.cpu_mask, &tmpmask);
		update_closid_rmid(&tmpmask, &rdtgroup_default);
	}
	if (cpumask_andnot(&tmpmask, newmask, &rdtgrp->cpu_mask)) {
		struct rdtgroup *r;
		list_for_each_entry(r, &rdt_all_groups, rdtgroup_list) {
			if (r == rdtgrp)
				continue;
			cpumask_andnot(&r->cpu_mask, &r->cpu_mask, &tmpmask);
			cpumask_rdtgrp_clear(r, &tmpmask);
		}
		update_closid_rmid(&tmpmask, rdtgrp);
	}
	cpumask_copy(&rdtgrp->cpu_mask, newmask);
	struct rdtgroup *crgrp;
	list_for_each_entry(crgrp, &rdtgrp->mon.crdtgrp_list, mon.crdtgrp_list) {
		cpumask_and(&tmpmask1, &rdtgrp->cpu_mask, &crgrp->cpu_mask);
		update_closid_rmid(&tmpmask1, rdtgrp);
		cpumask_clear(&crgrp->cpu_mask);
	}
	return 0;
}

static ssize_t rdtgroup_cpus_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct rdtgroup *rdtgrp = rdtgroup_kn_lock_live(of->kn);
	if (!rdtgrp) {
		rdtgroup_kn_unlock(of->kn);
		return -ENOENT;
	}
	struct rftype *rft = (struct rftype *)of->kn->priv;
	struct cpumask newmask;
	cpumask_clear(&newmask);
	char *nl = strchr(buf, '\n');
	if (nl)
		*nl = '\0';
	int ret = (rft->flags & RF_FLAG_LIST_FORMAT) ? cpulist_parse(buf, &newmask) : cpumask_parse(buf, &newmask);
	if (ret) {
		rdt_last_cmd_puts("Bad CPU list/mask\n");
	} else {
		struct cpumask tmpmask;
		if (cpumask_andnot(&tmpmask, &newmask, cpu_online_mask)) {
			rdt_last_cmd_puts("Can only assign online CPUs\n");
			ret = -EINVAL;
		} else if (rdtgrp->type == RDTCTRL_GROUP) {
			ret = cpus_ctrl_write(rdtgrp, &newmask);
		} else if (rdtgrp->type == RDTMON_GROUP) {
			ret = cpus_mon_write(rdtgrp, &newmask);
		} else {
			ret = -EINVAL;
		}
	}
	rdtgroup_kn_unlock(of->kn);
	return ret ?: (ssize_t)nbytes;
}

/* Schemata ------------------------------------------------------------------------------------- */

static bool cbm_validate(const char *buf, u32 *data, struct rdt_resource *r)
{
	unsigned long val;
	if (kstrtoul(buf, 16, &val)) {
		rdt_last_cmd_printf("Non-hex character in the mask %s\n", buf);
		return false;
	}
	if (val == 0 || val > r->default_ctrl) {
		rdt_last_cmd_puts("Mask out of range\n");
		return false;
	}
	unsigned long first_bit = __ffs(val);
	unsigned long zero_bit = find_next_zero_bit(&val, r->cache.cbm_len, first_bit);
	if (find_next_bit(&val, r->cache.cbm_len, zero_bit) < r->cache.cbm_len) {
		rdt_last_cmd_printf("The mask %lx has non-consecutive 1-bits\n", val);
		return false;
	}
	if (zero_bit - first_bit < r->cache.min_cbm_bits) {
		rdt_last_cmd_printf("Need at least %d bits in the mask\n", r->cache.min_cbm_bits);
		return false;
	}
	*data = (u32)val;
	return true;
}

static struct rdt_resource *cdp_peer(struct rdt_resource *r)
{
	switch (r->rid) {
	case RDT_RESOURCE_L3DATA: return &rdt_resources_all[RDT_RESOURCE_L3CODE];
	case RDT_RESOURCE_L3CODE: return &rdt_resources_all[RDT_RESOURCE_L3DATA];
	case RDT_RESOURCE_L2DATA: return &rdt_resources_all[RDT_RESOURCE_L2CODE];
	case RDT_RESOURCE_L2CODE: return &rdt_resources_all[RDT_RESOURCE_L2DATA];
	default: return nullptr;
	}
}

static bool __rdtgroup_cbm_overlaps(struct rdt_resource *r, struct rdt_domain *d, u32 cbm, u32 closid,
				    bool exclusive)
{
	u32 mask = r->cache.cbm_len >= 32 ? 0xffffffffU : (1U << r->cache.cbm_len) - 1;
	if (!exclusive && (cbm & r->cache.shareable_bits & mask))
		return true;
	for (int i = 0; i < closid_free_map_len; i++) {
		if (!closid_allocated((u32)i) || (u32)i == closid)
			continue;
		if (!(d->ctrl_val[i] & cbm))
			continue;
		struct rdtgroup *g = group_of_closid((u32)i);
		enum rdtgrp_mode mode = g ? g->mode : RDT_NUM_MODES;
		if (mode == RDT_MODE_PSEUDO_LOCKSETUP)
			continue;
		if (!exclusive || mode == RDT_MODE_EXCLUSIVE)
			return true;
	}
	return false;
}

static bool rdtgroup_cbm_overlaps(struct rdt_resource *r, struct rdt_domain *d, u32 cbm, u32 closid,
				  bool exclusive)
{
	if (__rdtgroup_cbm_overlaps(r, d, cbm, closid, exclusive))
		return true;
	struct rdt_resource *peer = cdp_peer(r);
	struct rdt_domain *d_peer = peer ? rdt_find_domain(peer, d->id) : nullptr;
	return d_peer && __rdtgroup_cbm_overlaps(peer, d_peer, cbm, closid, exclusive);
}

static int parse_cbm(char *buf, struct rdtgroup *rdtgrp, struct rdt_resource *r, struct rdt_domain *d)
{
	if (d->have_new_ctrl) {
		rdt_last_cmd_printf("Duplicate domain %d\n", d->id);
		return -EINVAL;
	}
	u32 cbm_val;
	if (!cbm_validate(buf, &cbm_val, r))
		return -EINVAL;
	if (rdtgroup_cbm_overlaps(r, d, cbm_val, rdtgrp->closid, true)) {
		rdt_last_cmd_puts("Overlaps with exclusive group\n");
		return -EINVAL;
	}
	if (rdtgroup_cbm_overlaps(r, d, cbm_val, rdtgrp->closid, false) && rdtgrp->mode == RDT_MODE_EXCLUSIVE) {
		rdt_last_cmd_puts("Overlaps with other group\n");
		return -EINVAL;
	}
	d->new_ctrl = cbm_val;
	d->have_new_ctrl = true;
	return 0;
}

static int parse_bw(char *buf, struct rdtgroup *rdtgrp, struct rdt_resource *r, struct rdt_domain *d)
{
	if (d->have_new_ctrl) {
		rdt_last_cmd_printf("Duplicate domain %d\n", d->id);
		return -EINVAL;
	}
	if (!r->membw.delay_linear) {
		rdt_last_cmd_puts("No support for non-linear MB domains\n");
		return -EINVAL;
	}
	unsigned long bw;
	if (kstrtoul(buf, 10, &bw)) {
		rdt_last_cmd_printf("Non-decimal digit in MB value %s\n", buf);
		return -EINVAL;
	}
	if (!r->membw.mba_sc && (bw < r->membw.min_bw || bw > r->default_ctrl)) {
		rdt_last_cmd_printf("MB value %ld out of range [%d,%d]\n", (long)bw, r->membw.min_bw, r->default_ctrl);
		return -EINVAL;
	}
	if (bw > 0xffffffffUL)
		bw = 0xffffffffUL;
	d->new_ctrl = (u32)roundup(bw, (unsigned long)r->membw.bw_gran);
	d->have_new_ctrl = true;
	return 0;
}

static int parse_line(char *line, struct rdt_resource *r, struct rdtgroup *rdtgrp)
{
	char *dom;
	while ((dom = strsep(&line, ";")) != nullptr && *strim(dom)) {
		char *id = strsep(&dom, "=");
		unsigned long dom_id;
		if (!dom || kstrtoul(strim(id), 10, &dom_id)) {
			rdt_last_cmd_puts("Missing '=' or non-numeric domain\n");
			return -EINVAL;
		}
		dom = strim(dom);
		struct rdt_domain *d = rdt_find_domain(r, (int)dom_id);
		if (!d)
			return -EINVAL;
		int ret = r->rid == RDT_RESOURCE_MBA ? parse_bw(dom, rdtgrp, r, d) : parse_cbm(dom, rdtgrp, r, d);
		if (ret)
			return ret;
	}
	return 0;
}

static ssize_t rdtgroup_schemata_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	if (nbytes == 0 || buf[nbytes - 1] != '\n')
		return -EINVAL;
	buf[nbytes - 1] = '\0';
	cpus_read_lock();
	struct rdtgroup *rdtgrp = rdtgroup_kn_lock_live(of->kn);
	int ret = 0;
	if (!rdtgrp) {
		rdtgroup_kn_unlock(of->kn);
		cpus_read_unlock();
		return -ENOENT;
	}
	rdt_last_cmd_clear();
	struct rdt_resource *r;
	for_each_alloc_enabled_rdt_resource(r) {
		struct rdt_domain *d;
		for_each_domain(d, r)
			d->have_new_ctrl = false;
	}
	char *tok;
	while ((tok = strsep(&buf, "\n")) != nullptr) {
		char *resname = strim(strsep(&tok, ":"));
		if (!tok) {
			rdt_last_cmd_puts("Missing ':'\n");
			ret = -EINVAL;
			goto out;
		}
		if (tok[0] == '\0') {
			rdt_last_cmd_printf("Missing '%s' value\n", resname);
			ret = -EINVAL;
			goto out;
		}
		struct rdt_resource *found = nullptr;
		for_each_alloc_enabled_rdt_resource(r) {
			if (!strcmp(resname, r->name) && rdtgrp->closid < (u32)r->num_closid)
				found = r;
		}
		if (!found) {
			rdt_last_cmd_printf("Unknown or unsupported resource name '%s'\n", resname);
			ret = -EINVAL;
			goto out;
		}
		ret = parse_line(tok, found, rdtgrp);
		if (ret)
			goto out;
	}
	for_each_alloc_enabled_rdt_resource(r)
		update_domains(r, rdtgrp->closid);
out:
	rdtgroup_kn_unlock(of->kn);
	cpus_read_unlock();
	return ret ?: (ssize_t)nbytes;
}

static int rdtgroup_schemata_show(struct kernfs_open_file *of, struct seq_file *s, void *v)
{
	struct rdtgroup *rdtgrp = rdtgroup_kn_lock_live(of->kn);
	int ret = 0;
	if (rdtgrp) {
		struct rdt_resource *r;
		for_each_alloc_enabled_rdt_resource(r) {
			if (rdtgrp->closid >= (u32)r->num_closid)
				continue;
			seq_printf(s, "%*s:", max_name_width, r->name);
			bool sep = false;
			struct rdt_domain *d;
			for_each_domain(d, r) {
				if (sep)
					seq_puts(s, ";");
				u32 val = r->membw.mba_sc ? d->mbps_val[rdtgrp->closid] : d->ctrl_val[rdtgrp->closid];
				seq_printf(s, r->format_str, d->id, max_data_width, val);
				sep = true;
			}
			seq_puts(s, "\n");
		}
	} else {
		ret = -ENOENT;
	}
	rdtgroup_kn_unlock(of->kn);
	return ret;
}

/* Mode and size ---------------------------------------------------------------------------------- */

static int rdtgroup_mode_show(struct kernfs_open_file *of, struct seq_file *s, void *v)
{
	struct rdtgroup *rdtgrp = rdtgroup_kn_lock_live(of->kn);
	int ret = 0;
	if (rdtgrp)
		seq_printf(s, "%s\n", rdtgrp->mode < RDT_NUM_MODES ? rdt_mode_str[rdtgrp->mode] : "unknown");
	else
		ret = -ENOENT;
	rdtgroup_kn_unlock(of->kn);
	return ret;
}

static int rdtgroup_mode_test_exclusive(struct rdtgroup *rdtgrp)
{
	bool has_cache = false;
	struct rdt_resource *r;
	for_each_alloc_enabled_rdt_resource(r) {
		if (r->rid == RDT_RESOURCE_MBA)
			continue;
		has_cache = true;
		struct rdt_domain *d;
		for_each_domain(d, r) {
			if (rdtgroup_cbm_overlaps(r, d, d->ctrl_val[rdtgrp->closid], rdtgrp->closid, false)) {
				rdt_last_cmd_puts("Schemata overlaps\n");
				return -EINVAL;
			}
		}
	}
	if (!has_cache) {
		rdt_last_cmd_puts("Cannot be exclusive without CAT/CDP\n");
		return -EINVAL;
	}
	return 0;
}

static ssize_t rdtgroup_mode_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	if (nbytes == 0 || buf[nbytes - 1] != '\n')
		return -EINVAL;
	buf[nbytes - 1] = '\0';
	struct rdtgroup *rdtgrp = rdtgroup_kn_lock_live(of->kn);
	int ret = 0;
	if (!rdtgrp) {
		rdtgroup_kn_unlock(of->kn);
		return -ENOENT;
	}
	rdt_last_cmd_clear();
	buf = strstrip(buf);
	enum rdtgrp_mode mode = rdtgrp->mode;
	if (mode < RDT_NUM_MODES && !strcmp(buf, rdt_mode_str[mode])) {
		/* unchanged */
	} else if (mode == RDT_MODE_PSEUDO_LOCKED) {
		rdt_last_cmd_puts("Cannot change pseudo-locked group\n");
		ret = -EINVAL;
	} else if (!strcmp(buf, "shareable")) {
		rdtgrp->mode = RDT_MODE_SHAREABLE;
	} else if (!strcmp(buf, "exclusive")) {
		ret = rdtgroup_mode_test_exclusive(rdtgrp);
		if (!ret)
			rdtgrp->mode = RDT_MODE_EXCLUSIVE;
	} else {
		/* Cache pseudo-locking is not offered: no region can be set up. */
		rdt_last_cmd_puts("Unknown or unsupported mode\n");
		ret = -EINVAL;
	}
	rdtgroup_kn_unlock(of->kn);
	return ret ?: (ssize_t)nbytes;
}

static unsigned int rdtgroup_cbm_to_size(struct rdt_resource *r, struct rdt_domain *d, u32 cbm)
{
	unsigned int num_b = (unsigned int)hweight32(cbm & r->default_ctrl);
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo((unsigned int)cpumask_any(&d->cpu_mask));
	if (ci && ci->info_list) {
		for (unsigned int i = 0; i < ci->num_leaves; i++) {
			if ((int)ci->info_list[i].level == r->cache_level)
				return ci->info_list[i].size / r->cache.cbm_len * num_b;
		}
	}
	/* No cache description: the last-level size discovery was given. */
	if (r->cache_level == 3)
		return rdt_l3_size_bytes / r->cache.cbm_len * num_b;
	return 0;
}

static int rdtgroup_size_show(struct kernfs_open_file *of, struct seq_file *s, void *v)
{
	struct rdtgroup *rdtgrp = rdtgroup_kn_lock_live(of->kn);
	if (!rdtgrp) {
		rdtgroup_kn_unlock(of->kn);
		return -ENOENT;
	}
	struct rdt_resource *r;
	for_each_alloc_enabled_rdt_resource(r) {
		seq_printf(s, "%*s:", max_name_width, r->name);
		bool sep = false;
		struct rdt_domain *d;
		for_each_domain(d, r) {
			if (sep)
				seq_putc(s, ';');
			unsigned int size;
			if (rdtgrp->mode == RDT_MODE_PSEUDO_LOCKSETUP)
				size = 0;
			else if (r->rid == RDT_RESOURCE_MBA)
				size = r->membw.mba_sc ? d->mbps_val[rdtgrp->closid] : d->ctrl_val[rdtgrp->closid];
			else
				size = rdtgroup_cbm_to_size(r, d, d->ctrl_val[rdtgrp->closid]);
			seq_printf(s, "%d=%u", d->id, size);
			sep = true;
		}
		seq_putc(s, '\n');
	}
	rdtgroup_kn_unlock(of->kn);
	return 0;
}

/* Monitoring data ------------------------------------------------------------------------------------ */

#define MON_BITS(rid, evtid, domid) ((unsigned long)(rid) | ((unsigned long)(evtid) << 10) | ((unsigned long)(domid) << 18))

struct rmid_read {
	struct rdtgroup *rgrp;
	struct rdt_domain *d;
	int evtid;
	bool first;
	u64 val;
};

static u64 __mon_event_count(u32 rmid, struct rmid_read *rr)
{
	rdt_msr->write(MSR_IA32_QM_EVTSEL, ((u64)rmid << 32) | (u64)rr->evtid);
	u64 tval = rdt_msr->read(MSR_IA32_QM_CTR);
	if (tval & (RMID_READ_ERROR | RMID_READ_UNAVAILABLE))
		return tval;
	if (rr->evtid == QOS_EVENT_L3_OCCUP) {
		rr->val += tval;
		return 0;
	}
	if (!is_mbm_event(rr->evtid))
		return RMID_READ_ERROR;
	int i = rr->evtid - QOS_EVENT_L3_MBM_TOTAL;
	struct rdt_resource *r = &rdt_resources_all[RDT_RESOURCE_L3];
	if (!rr->d->mbm_prev[i] || (int)rmid >= r->num_rmid)
		return RMID_READ_ERROR;
	if (rr->first) {
		rr->d->mbm_prev[i][rmid] = tval;
		rr->d->mbm_sum[i][rmid] = 0;
		return 0;
	}
	unsigned int width = rdt_resources_all[RDT_RESOURCE_MBA].membw.mbm_width ?: 24;
	u64 shift = 64 - width;
	u64 chunks = ((tval << shift) - (rr->d->mbm_prev[i][rmid] << shift)) >> shift;
	rr->d->mbm_prev[i][rmid] = tval;
	rr->d->mbm_sum[i][rmid] += chunks;
	rr->val += rr->d->mbm_sum[i][rmid];
	return 0;
}

static void mon_event_count(void *info)
{
	struct rmid_read *rr = (struct rmid_read *)info;
	u64 ret = __mon_event_count(rr->rgrp->mon.rmid, rr);
	if (rr->rgrp->type == RDTCTRL_GROUP) {
		struct rdtgroup *entry;
		list_for_each_entry(entry, &rr->rgrp->mon.crdtgrp_list, mon.crdtgrp_list) {
			if (__mon_event_count(entry->mon.rmid, rr) == 0)
				ret = 0;
		}
	}
	if (ret)
		rr->val = ret;
}

static void mon_event_read(struct rmid_read *rr, struct rdt_domain *d, struct rdtgroup *rdtgrp, int evtid, bool first)
{
	rr->rgrp = rdtgrp;
	rr->d = d;
	rr->evtid = evtid;
	rr->first = first;
	rr->val = 0;
	(void)smp_call_function_any(&d->cpu_mask, mon_event_count, rr, 1);
}

static int rdtgroup_mondata_show(struct seq_file *m, void *arg)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)m->private_;
	struct rdtgroup *rdtgrp = rdtgroup_kn_lock_live(of->kn);
	int ret = 0;
	if (!rdtgrp) {
		ret = -ENOENT;
		goto out;
	}
	{
		unsigned long bits = (unsigned long)of->kn->priv;
		int rid = (int)(bits & 0x3ff), evtid = (int)((bits >> 10) & 0xff), domid = (int)(bits >> 18);
		struct rdt_resource *r = &rdt_resources_all[rid];
		struct rdt_domain *d = rdt_find_domain(r, domid);
		if (!d) {
			ret = -ENOENT;
			goto out;
		}
		struct rmid_read rr;
		mon_event_read(&rr, d, rdtgrp, evtid, false);
		if (rr.val & RMID_READ_ERROR)
			seq_puts(m, "Error\n");
		else if (rr.val & RMID_READ_UNAVAILABLE)
			seq_puts(m, "Unavailable\n");
		else
			seq_printf(m, "%llu\n", (unsigned long long)(rr.val * r->mon_scale));
	}
out:
	rdtgroup_kn_unlock(of->kn);
	return ret;
}

static const struct kernfs_ops kf_mondata_ops = {
	.open = nullptr, .release = nullptr, .seq_show = rdtgroup_mondata_show, .seq_start = nullptr,
	.seq_next = nullptr, .seq_stop = nullptr, .read = nullptr, .atomic_write_len = PAGE_SIZE,
	.prealloc = false, .write = nullptr, .poll = nullptr, .mmap = nullptr,
};

/* ---- the file table and directories ------------------------------------------------------------ */

static struct rftype res_common_files[] = {
	{ "last_cmd_status", 0444, RF_FILE_TOP | RF_FILE_INFO, 0, rdt_last_cmd_status_show, nullptr },
	{ "num_closids", 0444, RF_FILE_CTRL | RF_FILE_INFO, 0, rdt_num_closids_show, nullptr },
	{ "mon_features", 0444, RF_FILE_MON | RF_FILE_INFO, 0, rdt_mon_features_show, nullptr },
	{ "num_rmids", 0444, RF_FILE_MON | RF_FILE_INFO, 0, rdt_num_rmids_show, nullptr },
	{ "cbm_mask", 0444, RF_FILE_CTRL | RF_FILE_INFO | RF_FILE_RES_CACHE, 0, rdt_default_ctrl_show, nullptr },
	{ "min_cbm_bits", 0444, RF_FILE_CTRL | RF_FILE_INFO | RF_FILE_RES_CACHE, 0, rdt_min_cbm_bits_show, nullptr },
	{ "shareable_bits", 0444, RF_FILE_CTRL | RF_FILE_INFO | RF_FILE_RES_CACHE, 0, rdt_shareable_bits_show, nullptr },
	{ "bit_usage", 0444, RF_FILE_CTRL | RF_FILE_INFO | RF_FILE_RES_CACHE, 0, rdt_bit_usage_show, nullptr },
	{ "min_bandwidth", 0444, RF_FILE_CTRL | RF_FILE_INFO | RF_FILE_RES_MB, 0, rdt_min_bw_show, nullptr },
	{ "bandwidth_gran", 0444, RF_FILE_CTRL | RF_FILE_INFO | RF_FILE_RES_MB, 0, rdt_bw_gran_show, nullptr },
	{ "delay_linear", 0444, RF_FILE_CTRL | RF_FILE_INFO | RF_FILE_RES_MB, 0, rdt_delay_linear_show, nullptr },
	{ "max_threshold_occupancy", 0644, RF_FILE_MON | RF_FILE_INFO | RF_FILE_RES_CACHE, 0, max_threshold_occ_show,
	  max_threshold_occ_write },
	{ "cpus", 0644, RF_FILE_BASE, 0, rdtgroup_cpus_show, rdtgroup_cpus_write },
	{ "cpus_list", 0644, RF_FILE_BASE, RF_FLAG_LIST_FORMAT, rdtgroup_cpus_show, rdtgroup_cpus_write },
	{ "tasks", 0644, RF_FILE_BASE, 0, rdtgroup_tasks_show, rdtgroup_tasks_write },
	{ "schemata", 0644, RF_FILE_CTRL | RF_FILE_BASE, 0, rdtgroup_schemata_show, rdtgroup_schemata_write },
	{ "mode", 0644, RF_FILE_CTRL | RF_FILE_BASE, 0, rdtgroup_mode_show, rdtgroup_mode_write },
	{ "size", 0444, RF_FILE_CTRL | RF_FILE_BASE, 0, rdtgroup_size_show, nullptr },
};

static int rdtgroup_add_files(struct kernfs_node *kn, unsigned long fflags)
{
	kuid_t uid;
	kgid_t gid;
	creator_ids(&uid, &gid);
	for (size_t i = 0; i < ARRAY_SIZE(res_common_files); i++) {
		struct rftype *rft = &res_common_files[i];
		if ((rft->fflags & fflags) != rft->fflags)
			continue;
		struct kernfs_node *f = __kernfs_create_file(kn, rft->name, rft->mode, uid, gid, 0,
							     &rdtgroup_kf_single_ops, rft, nullptr, nullptr);
		if (IS_ERR(f)) {
			int ret = (int)PTR_ERR(f);
			pr_warn("Failed to add %s, err=%d\n", rft->name, ret);
			while (i-- > 0) {
				rft = &res_common_files[i];
				if ((rft->fflags & fflags) == rft->fflags)
					(void)kernfs_remove_by_name(kn, rft->name);
			}
			return ret;
		}
	}
	return 0;
}

static struct kernfs_node *create_dir(struct kernfs_node *parent, const char *name, umode_t mode, void *priv)
{
	kuid_t uid;
	kgid_t gid;
	creator_ids(&uid, &gid);
	return kernfs_create_dir_ns(parent, name, mode, uid, gid, priv, nullptr);
}

static int mongroup_create_dir(struct kernfs_node *parent_kn, struct rdtgroup *prgrp, const char *name,
			       struct kernfs_node **dest_kn)
{
	struct kernfs_node *kn = create_dir(parent_kn, name, parent_kn->mode, prgrp);
	if (IS_ERR(kn))
		return (int)PTR_ERR(kn);
	if (dest_kn)
		*dest_kn = kn;
	kernfs_activate(kn);
	return 0;
}

static int mkdir_mondata_subdir(struct kernfs_node *parent_kn, struct rdt_domain *d, struct rdt_resource *r,
				struct rdtgroup *prgrp)
{
	char name[32];
	snprintf(name, sizeof(name), "mon_%s_%02d", r->name, d->id);
	struct kernfs_node *kn = create_dir(parent_kn, name, parent_kn->mode, prgrp);
	if (IS_ERR(kn))
		return (int)PTR_ERR(kn);
	kuid_t uid;
	kgid_t gid;
	creator_ids(&uid, &gid);
	for (const auto &e : mon_events) {
		if (!(rdt_mon_features & (1UL << e.id)))
			continue;
		struct kernfs_node *f = __kernfs_create_file(kn, e.name, 0444, uid, gid, 0, &kf_mondata_ops,
							     (void *)MON_BITS(r->rid, e.id, d->id), nullptr, nullptr);
		if (IS_ERR(f)) {
			kernfs_remove(kn);
			return (int)PTR_ERR(f);
		}
		if (is_mbm_event(e.id)) {
			struct rmid_read rr;
			mon_event_read(&rr, d, prgrp, e.id, true);
		}
	}
	kernfs_activate(kn);
	return 0;
}

static int mkdir_mondata_all(struct kernfs_node *parent_kn, struct rdtgroup *prgrp, struct kernfs_node **dest_kn)
{
	struct kernfs_node *kn = nullptr;
	int ret = mongroup_create_dir(parent_kn, prgrp, "mon_data", &kn);
	if (ret)
		return ret;
	if (dest_kn)
		*dest_kn = kn;
	for (struct rdt_resource &r : rdt_resources_all) {
		if (!r.mon_enabled)
			continue;
		struct rdt_domain *d;
		for_each_domain(d, &r) {
			ret = mkdir_mondata_subdir(kn, d, &r, prgrp);
			if (ret) {
				kernfs_remove(kn);
				return ret;
			}
		}
	}
	return 0;
}

static int rdtgroup_create_info_dir(struct kernfs_node *parent_kn)
{
	struct kernfs_node *kn = create_dir(parent_kn, "info", parent_kn->mode, nullptr);
	if (IS_ERR(kn))
		return (int)PTR_ERR(kn);
	kn_info = kn;
	int ret = rdtgroup_add_files(kn, RF_FILE_TOP | RF_FILE_INFO);
	if (ret)
		goto out_destroy;
	for (struct rdt_resource &r : rdt_resources_all) {
		if (!r.alloc_enabled)
			continue;
		struct kernfs_node *kn_sub = create_dir(kn, r.name, kn->mode, &r);
		if (IS_ERR(kn_sub)) {
			ret = (int)PTR_ERR(kn_sub);
			goto out_destroy;
		}
		ret = rdtgroup_add_files(kn_sub, RF_FILE_CTRL | RF_FILE_INFO | r.fflags);
		if (ret)
			goto out_destroy;
	}
	for (struct rdt_resource &r : rdt_resources_all) {
		if (!r.mon_enabled)
			continue;
		char name[32];
		snprintf(name, sizeof(name), "%s_MON", r.name);
		struct kernfs_node *kn_sub = create_dir(kn, name, kn->mode, &r);
		if (IS_ERR(kn_sub)) {
			ret = (int)PTR_ERR(kn_sub);
			goto out_destroy;
		}
		ret = rdtgroup_add_files(kn_sub, RF_FILE_MON | RF_FILE_INFO | r.fflags);
		if (ret)
			goto out_destroy;
	}
	kernfs_activate(kn);
	return 0;
out_destroy:
	kernfs_remove(kn);
	kn_info = nullptr;
	return ret;
}

/* ---- mkdir and rmdir ---------------------------------------------------------------------------------- */

static int rdtgroup_init_alloc(struct rdtgroup *rdtgrp)
{
	struct rdt_resource *r;
	for_each_alloc_enabled_rdt_resource(r) {
		struct rdt_domain *d;
		for_each_domain(d, r) {
			if (r->rid == RDT_RESOURCE_MBA) {
				d->new_ctrl = r->membw.mba_sc ? 0xffffffffU : r->default_ctrl;
				d->have_new_ctrl = true;
				continue;
			}
			struct rdt_resource *peer = cdp_peer(r);
			struct rdt_domain *d_peer = peer ? rdt_find_domain(peer, d->id) : nullptr;
			u32 used_b = r->cache.shareable_bits, unused_b;
			d->new_ctrl = used_b;
			for (int i = 0; i < closid_free_map_len; i++) {
				if (!closid_allocated((u32)i) || (u32)i == rdtgrp->closid)
					continue;
				struct rdtgroup *g = group_of_closid((u32)i);
				enum rdtgrp_mode mode = g ? g->mode : RDT_NUM_MODES;
				if (mode == RDT_MODE_PSEUDO_LOCKSETUP)
					continue;
				u32 peer_ctl = d_peer ? d_peer->ctrl_val[i] : 0;
				used_b |= d->ctrl_val[i] | peer_ctl;
				if (mode == RDT_MODE_SHAREABLE)
					d->new_ctrl |= d->ctrl_val[i] | peer_ctl;
			}
			unused_b = used_b ^ r->default_ctrl;
			unused_b &= r->default_ctrl;
			d->new_ctrl |= unused_b;
			/* Keep the lowest run of set bits. */
			if (d->new_ctrl) {
				unsigned long val = d->new_ctrl;
				unsigned long first = __ffs(val);
				unsigned long zero = find_next_zero_bit(&val, r->cache.cbm_len, first);
				d->new_ctrl = (u32)(((1UL << zero) - 1) & ~((1UL << first) - 1));
			}
			if ((unsigned int)hweight32(d->new_ctrl) < r->cache.min_cbm_bits) {
				rdt_last_cmd_printf("No space on %s:%d\n", r->name, d->id);
				return -ENOSPC;
			}
			d->have_new_ctrl = true;
		}
	}
	for_each_alloc_enabled_rdt_resource(r)
		update_domains(r, rdtgrp->closid);
	rdtgrp->mode = RDT_MODE_SHAREABLE;
	return 0;
}

static int mkdir_rdt_prepare(struct kernfs_node *parent_kn, const char *name, umode_t mode,
			     enum rdt_group_type rtype, struct rdtgroup **r)
{
	struct rdtgroup *prdtgrp = rdtgroup_kn_lock_live(parent_kn);
	if (!prdtgrp)
		return -ENODEV;
	struct rdtgroup *rdtgrp = (struct rdtgroup *)kzalloc(sizeof(*rdtgrp), GFP_KERNEL);
	if (!rdtgrp) {
		rdt_last_cmd_puts("Kernel out of memory\n");
		return -ENOSPC;
	}
	*r = rdtgrp;
	rdtgrp->mon.parent = prdtgrp;
	rdtgrp->type = rtype;
	INIT_LIST_HEAD(&rdtgrp->mon.crdtgrp_list);
	struct kernfs_node *kn = create_dir(parent_kn, name, mode, rdtgrp);
	int ret;
	if (IS_ERR(kn)) {
		rdt_last_cmd_puts("kernfs create error\n");
		kfree(rdtgrp);
		return (int)PTR_ERR(kn);
	}
	rdtgrp->kn = kn;
	kernfs_get(kn);
	ret = rdtgroup_add_files(kn, RF_FILE_BASE | (rtype == RDTCTRL_GROUP ? RF_FILE_CTRL : RF_FILE_MON));
	if (ret) {
		rdt_last_cmd_puts("kernfs fill error\n");
		goto out_destroy;
	}
	if (rdt_mon_capable) {
		ret = alloc_rmid();
		if (ret < 0) {
			rdt_last_cmd_puts("Out of RMIDs\n");
			goto out_destroy;
		}
		rdtgrp->mon.rmid = (u32)ret;
		ret = mkdir_mondata_all(kn, rdtgrp, &rdtgrp->mon.mon_data_kn);
		if (ret) {
			rdt_last_cmd_puts("kernfs subdir error\n");
			free_rmid(rdtgrp->mon.rmid);
			goto out_destroy;
		}
	}
	kernfs_activate(kn);
	return 0;
out_destroy:
	kernfs_put(rdtgrp->kn);
	kernfs_remove(rdtgrp->kn);
	kfree(rdtgrp);
	*r = nullptr;
	return ret;
}

static void mkdir_rdt_prepare_clean(struct rdtgroup *rgrp)
{
	kernfs_remove(rgrp->kn);
	free_rmid(rgrp->mon.rmid);
	kernfs_put(rgrp->kn);
	kfree(rgrp);
}

static int rdtgroup_mkdir_mon(struct kernfs_node *parent_kn, const char *name, umode_t mode)
{
	struct rdtgroup *rdtgrp = nullptr;
	int ret = mkdir_rdt_prepare(parent_kn, name, mode, RDTMON_GROUP, &rdtgrp);
	if (!ret) {
		struct rdtgroup *prgrp = rdtgrp->mon.parent;
		rdtgrp->closid = prgrp->closid;
		list_add_tail(&rdtgrp->mon.crdtgrp_list, &prgrp->mon.crdtgrp_list);
	}
	rdtgroup_kn_unlock(parent_kn);
	return ret;
}

static int rdtgroup_mkdir_ctrl_mon(struct kernfs_node *parent_kn, const char *name, umode_t mode)
{
	struct rdtgroup *rdtgrp = nullptr;
	int ret = mkdir_rdt_prepare(parent_kn, name, mode, RDTCTRL_GROUP, &rdtgrp);
	if (ret)
		goto out_unlock;
	ret = closid_alloc();
	if (ret < 0) {
		rdt_last_cmd_puts("Out of CLOSIDs\n");
		mkdir_rdt_prepare_clean(rdtgrp);
		goto out_unlock;
	}
	rdtgrp->closid = (u32)ret;
	ret = rdtgroup_init_alloc(rdtgrp);
	if (ret) {
		closid_free(rdtgrp->closid);
		mkdir_rdt_prepare_clean(rdtgrp);
		goto out_unlock;
	}
	list_add(&rdtgrp->rdtgroup_list, &rdt_all_groups);
	if (rdt_mon_capable) {
		ret = mongroup_create_dir(rdtgrp->kn, rdtgrp, "mon_groups", nullptr);
		if (ret) {
			rdt_last_cmd_puts("kernfs subdir error\n");
			list_del(&rdtgrp->rdtgroup_list);
			closid_free(rdtgrp->closid);
			mkdir_rdt_prepare_clean(rdtgrp);
		}
	}
out_unlock:
	rdtgroup_kn_unlock(parent_kn);
	return ret;
}

static bool is_mon_groups(struct kernfs_node *kn, const char *name)
{
	return !strcmp(kn->name, "mon_groups") && strcmp(name, "mon_groups");
}

static int rdtgroup_mkdir(struct kernfs_node *parent_kn, const char *name, umode_t mode)
{
	if (strchr(name, '\n'))
		return -EINVAL;
	if (rdt_alloc_capable && parent_kn == rdtgroup_default.kn)
		return rdtgroup_mkdir_ctrl_mon(parent_kn, name, mode);
	if (rdt_mon_capable && is_mon_groups(parent_kn, name))
		return rdtgroup_mkdir_mon(parent_kn, name, mode);
	return -EPERM;
}

static void free_all_child_rdtgrp(struct rdtgroup *rdtgrp)
{
	struct rdtgroup *sentry, *stmp;
	list_for_each_entry_safe(sentry, stmp, &rdtgrp->mon.crdtgrp_list, mon.crdtgrp_list) {
		free_rmid(sentry->mon.rmid);
		list_del(&sentry->mon.crdtgrp_list);
		if (atomic_read(&sentry->waitcount) != 0) {
			sentry->flags = RDTGRP_DELETED;
		} else {
			kernfs_put(sentry->kn);
			kfree(sentry);
		}
	}
}

static int rdtgroup_rmdir_mon(struct kernfs_node *kn, struct rdtgroup *rdtgrp, struct cpumask *tmpmask)
{
	struct rdtgroup *prdtgrp = rdtgrp->mon.parent;
	rdt_move_group_tasks(rdtgrp, prdtgrp, tmpmask);
	int cpu;
	for_each_cpu(cpu, &rdtgrp->cpu_mask)
		per_cpu(pqr_state.default_rmid, cpu) = prdtgrp->mon.rmid;
	cpumask_or(tmpmask, tmpmask, &rdtgrp->cpu_mask);
	update_closid_rmid(tmpmask, nullptr);
	rdtgrp->flags = RDTGRP_DELETED;
	free_rmid(rdtgrp->mon.rmid);
	list_del(&rdtgrp->mon.crdtgrp_list);
	kernfs_remove(rdtgrp->kn);
	return 0;
}

static int rdtgroup_rmdir_ctrl(struct kernfs_node *kn, struct rdtgroup *rdtgrp, struct cpumask *tmpmask)
{
	rdt_move_group_tasks(rdtgrp, &rdtgroup_default, tmpmask);
	struct rdtgroup *child;
	list_for_each_entry(child, &rdtgrp->mon.crdtgrp_list, mon.crdtgrp_list)
		rdt_move_group_tasks(child, &rdtgroup_default, tmpmask);
	cpumask_or(&rdtgroup_default.cpu_mask, &rdtgroup_default.cpu_mask, &rdtgrp->cpu_mask);
	int cpu;
	for_each_cpu(cpu, &rdtgrp->cpu_mask) {
		per_cpu(pqr_state.default_closid, cpu) = rdtgroup_default.closid;
		per_cpu(pqr_state.default_rmid, cpu) = rdtgroup_default.mon.rmid;
	}
	cpumask_or(tmpmask, tmpmask, &rdtgrp->cpu_mask);
	update_closid_rmid(tmpmask, nullptr);
	rdtgrp->flags = RDTGRP_DELETED;
	closid_free(rdtgrp->closid);
	free_rmid(rdtgrp->mon.rmid);
	list_del(&rdtgrp->rdtgroup_list);
	kernfs_remove(rdtgrp->kn);
	free_all_child_rdtgrp(rdtgrp);
	return 0;
}

static int rdtgroup_rmdir(struct kernfs_node *kn)
{
	struct cpumask tmpmask;
	cpumask_clear(&tmpmask);
	struct kernfs_node *parent_kn = kn->parent;
	struct rdtgroup *rdtgrp = rdtgroup_kn_lock_live(kn);
	int ret = -EPERM;
	if (rdtgrp) {
		if (rdtgrp->type == RDTCTRL_GROUP && parent_kn == rdtgroup_default.kn && rdtgrp != &rdtgroup_default)
			ret = rdtgroup_rmdir_ctrl(kn, rdtgrp, &tmpmask);
		else if (rdtgrp->type == RDTMON_GROUP && is_mon_groups(parent_kn, kn->name))
			ret = rdtgroup_rmdir_mon(kn, rdtgrp, &tmpmask);
	}
	rdtgroup_kn_unlock(kn);
	return ret;
}

static int rdtgroup_show_options(struct seq_file *seq, struct kernfs_root *kf)
{
	if (rdt_resources_all[RDT_RESOURCE_L3DATA].alloc_enabled)
		seq_puts(seq, ",cdp");
	if (rdt_resources_all[RDT_RESOURCE_L2DATA].alloc_enabled)
		seq_puts(seq, ",cdpl2");
	if (rdt_resources_all[RDT_RESOURCE_MBA].membw.mba_sc)
		seq_puts(seq, ",mba_MBps");
	return 0;
}

static struct kernfs_syscall_ops rdtgroup_kf_syscall_ops = {
	.show_options = rdtgroup_show_options,
	.mkdir = rdtgroup_mkdir,
	.rmdir = rdtgroup_rmdir,
	.rename = nullptr,
	.show_path = nullptr,
};

/* ---- mount and unmount ------------------------------------------------------------------------------ */

struct rdt_fs_context {
	struct kernfs_fs_context kfc;
	bool enable_cdpl2;
	bool enable_cdpl3;
	bool enable_mba_mbps;
};

static void rmdir_all_sub(void)
{
	rdt_move_group_tasks(nullptr, &rdtgroup_default, nullptr);
	struct rdtgroup *rdtgrp, *tmp;
	list_for_each_entry_safe(rdtgrp, tmp, &rdt_all_groups, rdtgroup_list) {
		free_all_child_rdtgrp(rdtgrp);
		if (rdtgrp == &rdtgroup_default)
			continue;
		cpumask_or(&rdtgroup_default.cpu_mask, &rdtgroup_default.cpu_mask, &rdtgrp->cpu_mask);
		free_rmid(rdtgrp->mon.rmid);
		kernfs_remove(rdtgrp->kn);
		list_del(&rdtgrp->rdtgroup_list);
		if (atomic_read(&rdtgrp->waitcount) != 0) {
			rdtgrp->flags = RDTGRP_DELETED;
		} else {
			kernfs_put(rdtgrp->kn);
			kfree(rdtgrp);
		}
	}
	update_closid_rmid(cpu_online_mask, &rdtgroup_default);
	kernfs_remove(kn_info);
	kernfs_remove(kn_mongrp);
	kernfs_remove(kn_mondata);
	kn_info = kn_mongrp = kn_mondata = nullptr;
}

static int rdt_get_tree(struct fs_context *fc)
{
	struct rdt_fs_context *ctx = (struct rdt_fs_context *)fc->fs_private;
	int ret;
	cpus_read_lock();
	mutex_lock(&rdtgroup_mutex);
	if (rdt_enable_key) {
		ret = -EBUSY;
		goto out;
	}
	ret = 0;
	if (ctx->enable_cdpl2)
		ret = cdp_enable(RDT_RESOURCE_L2, RDT_RESOURCE_L2DATA, RDT_RESOURCE_L2CODE);
	if (!ret && ctx->enable_cdpl3)
		ret = cdp_enable(RDT_RESOURCE_L3, RDT_RESOURCE_L3DATA, RDT_RESOURCE_L3CODE);
	if (!ret && ctx->enable_mba_mbps)
		ret = set_mba_sc(true);
	if (ret) {
		cdp_disable_all();
		goto out;
	}
	closid_init();
	ret = rdtgroup_create_info_dir(rdtgroup_default.kn);
	if (ret)
		goto out_options;
	if (rdt_mon_capable) {
		ret = mongroup_create_dir(rdtgroup_default.kn, &rdtgroup_default, "mon_groups", &kn_mongrp);
		if (ret)
			goto out_info;
		ret = mkdir_mondata_all(rdtgroup_default.kn, &rdtgroup_default, &kn_mondata);
		if (ret)
			goto out_mongrp;
		rdtgroup_default.mon.mon_data_kn = kn_mondata;
	}
	ret = kernfs_get_tree(fc);
	if (ret < 0)
		goto out_mondata;
	rdt_alloc_enable_key = rdt_alloc_capable;
	rdt_mon_enable_key = rdt_mon_capable;
	WRITE_ONCE(rdt_enable_key, true);
	goto out;
out_mondata:
	if (rdt_mon_capable)
		kernfs_remove(kn_mondata);
out_mongrp:
	if (rdt_mon_capable)
		kernfs_remove(kn_mongrp);
out_info:
	kernfs_remove(kn_info);
	kn_info = kn_mongrp = kn_mondata = nullptr;
out_options:
	if (ctx->enable_mba_mbps)
		(void)set_mba_sc(false);
	cdp_disable_all();
out:
	rdt_last_cmd_clear();
	mutex_unlock(&rdtgroup_mutex);
	cpus_read_unlock();
	return ret;
}

enum rdt_param {
	Opt_cdp,
	Opt_cdpl2,
	Opt_mba_mbps,
};

static const struct fs_parameter_spec rdt_param_specs[] = {
	fsparam_flag("cdp", Opt_cdp),
	fsparam_flag("cdpl2", Opt_cdpl2),
	fsparam_flag("mba_MBps", Opt_mba_mbps),
	{},
};

static const struct fs_parameter_description rdt_fs_parameters = {
	.name = "rdt",
	.specs = rdt_param_specs,
	.enums = nullptr,
};

static int rdt_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct rdt_fs_context *ctx = (struct rdt_fs_context *)fc->fs_private;
	struct fs_parse_result result;
	int opt = fs_parse(fc, &rdt_fs_parameters, param, &result);
	if (opt < 0)
		return opt; /* "source" and the generic flags go back to the VFS */
	switch (opt) {
	case Opt_cdp:
		ctx->enable_cdpl3 = true;
		return 0;
	case Opt_cdpl2:
		ctx->enable_cdpl2 = true;
		return 0;
	case Opt_mba_mbps:
		if (rdt_vendor != X86_VENDOR_INTEL)
			return -EINVAL;
		ctx->enable_mba_mbps = true;
		return 0;
	}
	return -EINVAL;
}

static void rdt_fs_context_free(struct fs_context *fc)
{
	struct rdt_fs_context *ctx = (struct rdt_fs_context *)fc->fs_private;
	kernfs_free_fs_context(fc);
	kfree(ctx);
}

static const struct fs_context_operations rdt_fs_context_ops = {
	.free = rdt_fs_context_free,
	.dup = nullptr,
	.parse_param = rdt_parse_param,
	.parse_monolithic = nullptr,
	.get_tree = rdt_get_tree,
	.reconfigure = nullptr,
};

static int rdt_init_fs_context(struct fs_context *fc)
{
	struct rdt_fs_context *ctx = (struct rdt_fs_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	ctx->kfc.root = rdt_root;
	ctx->kfc.magic = RDTGROUP_SUPER_MAGIC;
	fc->fs_private = &ctx->kfc;
	fc->ops = &rdt_fs_context_ops;
	fc->global = true;
	return 0;
}

static void rdt_kill_sb(struct super_block *sb)
{
	cpus_read_lock();
	mutex_lock(&rdtgroup_mutex);
	(void)set_mba_sc(false);
	struct rdt_resource *r;
	for_each_alloc_enabled_rdt_resource(r)
		reset_all_ctrls(r);
	cdp_disable_all();
	rmdir_all_sub();
	rdtgroup_default.mode = RDT_MODE_SHAREABLE;
	rdt_alloc_enable_key = false;
	rdt_mon_enable_key = false;
	WRITE_ONCE(rdt_enable_key, false);
	kernfs_kill_sb(sb);
	mutex_unlock(&rdtgroup_mutex);
	cpus_read_unlock();
}

static struct file_system_type rdt_fs_type = {
	.name = "resctrl",
	.fs_flags = 0,
	.init_fs_context = rdt_init_fs_context,
	.parameters = &rdt_fs_parameters,
	.kill_sb = rdt_kill_sb,
};

int rdtgroup_init(void)
{
	seq_buf_init(&last_cmd_status, last_cmd_status_buf, sizeof(last_cmd_status_buf));
	struct rdt_resource *l3 = &rdt_resources_all[RDT_RESOURCE_L3];
	if (rdt_mon_capable && !rmid_free_map) {
		rmid_count = l3->num_rmid;
		rmid_free_map = (unsigned long *)kcalloc(BITS_TO_LONGS((unsigned int)rmid_count), sizeof(unsigned long), GFP_KERNEL);
		if (!rmid_free_map)
			return -ENOMEM;
		__set_bit(0, rmid_free_map); /* the default group's */
		resctrl_threshold = resctrl_cqm_threshold;
	}
	rdt_root = kernfs_create_root(&rdtgroup_kf_syscall_ops,
				      KERNFS_ROOT_CREATE_DEACTIVATED | KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK,
				      &rdtgroup_default);
	if (IS_ERR(rdt_root))
		return (int)PTR_ERR(rdt_root);
	mutex_lock(&rdtgroup_mutex);
	rdtgroup_default.closid = 0;
	rdtgroup_default.mon.rmid = 0;
	rdtgroup_default.type = RDTCTRL_GROUP;
	INIT_LIST_HEAD(&rdtgroup_default.mon.crdtgrp_list);
	cpumask_copy(&rdtgroup_default.cpu_mask, cpu_online_mask);
	list_add(&rdtgroup_default.rdtgroup_list, &rdt_all_groups);
	int ret = rdtgroup_add_files(rdt_root->kn, RF_FILE_CTRL | RF_FILE_BASE);
	if (ret) {
		kernfs_destroy_root(rdt_root);
		mutex_unlock(&rdtgroup_mutex);
		return ret;
	}
	rdtgroup_default.kn = rdt_root->kn;
	kernfs_activate(rdtgroup_default.kn);
	mutex_unlock(&rdtgroup_mutex);
	ret = register_filesystem(&rdt_fs_type);
	if (ret)
		kernfs_destroy_root(rdt_root);
	return ret;
}
