/*
 * The out-of-memory killer: when reclaim cannot free memory, one process is chosen by its
 * badness (resident memory plus its oom_score_adj share), killed, and given access to the
 * reserves so that it can exit; the OOM reaper thread tears down its anonymous memory from
 * outside in case the victim is stuck.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/oom.h>
#include <quarn/swap.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/mm.h>
#include <quarn/cred.h>
#include <quarn/uidgid.h>
#include <quarn/user_namespace.h>
#include <quarn/mutex.h>
#include <quarn/notifier.h>
#include <quarn/ratelimit.h>
#include <quarn/rcupdate.h>
#include <quarn/kthread.h>
#include <quarn/wait.h>
#include <quarn/panic.h>
#include <quarn/gfp.h>
#include <quarn/init.h>
#include <quarn/freezer.h>
#include <quarn/vmstat.h>
#include "internal.h"

int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;

static DEFINE_MUTEX(oom_lock);
static BLOCKING_NOTIFIER_HEAD(oom_notify_list);
static const char *const oom_constraint_text[] = {
	"CONSTRAINT_NONE", "CONSTRAINT_CPUSET", "CONSTRAINT_MEMORY_POLICY", "CONSTRAINT_MEMCG"
};

static atomic_t oom_victims = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(oom_victims_wait);
static bool oom_killer_disabled;

static struct task_struct *oom_reaper_th;
static DECLARE_WAIT_QUEUE_HEAD(oom_reaper_wait);
static DEFINE_SPINLOCK(oom_reaper_lock);
/* Tasks queued for the reaper, last in first out; each holds a task reference. */
static constexpr int OOM_REAPER_QUEUE = 64;
static struct task_struct *oom_reaper_list[OOM_REAPER_QUEUE];
static int oom_reaper_count;

#define OOM_ABORT ((struct task_struct *)-1L)

void oom_lock_lock(void)
{
	mutex_lock(&oom_lock);
}

bool oom_lock_trylock(void)
{
	return mutex_trylock(&oom_lock);
}

void oom_lock_unlock(void)
{
	mutex_unlock(&oom_lock);
}

int oom_score_adj_valid(long value)
{
	return value < OOM_SCORE_ADJ_MIN || value > OOM_SCORE_ADJ_MAX ? -EINVAL : 0;
}

bool tsk_is_oom_victim(struct task_struct *tsk)
{
	return tsk->signal->oom_mm != nullptr;
}

bool task_is_oom_victim(struct task_struct *tsk)
{
	return test_tsk_thread_flag(tsk, TIF_MEMDIE);
}

static bool is_sysrq_oom(struct oom_control *oc)
{
	return oc->order == -1;
}

static bool is_memcg_oom(struct oom_control *oc)
{
	return oc->memcg != nullptr;
}

static bool oom_unkillable_task(struct task_struct *p)
{
	if (p->tgid == 1)
		return true;
	if (p->flags & PF_KTHREAD)
		return true;
	return false;
}

struct task_struct *find_lock_task_mm(struct task_struct *p)
{
	struct task_struct *t = p;
	rcu_read_lock();
	do {
		task_lock(t);
		if (likely(t->mm)) {
			rcu_read_unlock();
			return t;
		}
		task_unlock(t);
	} while ((t = next_thread(t)) != p);
	rcu_read_unlock();
	return nullptr;
}

bool process_shares_mm(struct task_struct *p, struct mm_struct *mm)
{
	struct task_struct *t = p;
	do {
		struct mm_struct *t_mm = READ_ONCE(t->mm);
		if (t_mm)
			return t_mm == mm;
	} while ((t = next_thread(t)) != p);
	return false;
}

static unsigned long mm_counter_pos(struct mm_struct *mm, int member)
{
	long v = get_mm_counter(mm, member);
	return v > 0 ? (unsigned long)v : 0;
}

long oom_badness(struct task_struct *p, unsigned long totalpages)
{
	if (oom_unkillable_task(p))
		return OOM_SCORE_NEVER;
	p = find_lock_task_mm(p);
	if (!p)
		return OOM_SCORE_NEVER;
	long adj = p->signal->oom_score_adj;
	if (adj == OOM_SCORE_ADJ_MIN || test_bit(MM_OOM_HIDDEN, &p->mm->flags) ||
	    (p->vfork_done && p->real_parent && p->real_parent->mm == p->mm)) {
		task_unlock(p);
		return OOM_SCORE_NEVER;
	}
	long points = (long)(mm_counter_pos(p->mm, MM_FILEPAGES) +
			     mm_counter_pos(p->mm, MM_ANONPAGES) +
			     mm_counter_pos(p->mm, MM_SHMEMPAGES) +
			     mm_counter_pos(p->mm, MM_SWAPENTS) +
			     mm_pgtables_bytes(p->mm) / PAGE_SIZE);
	task_unlock(p);
	return points + adj * (long)(totalpages / 1000);
}

/* --- victims ------------------------------------------------------------------------------- */

static bool __task_will_free_mem(struct task_struct *task)
{
	struct signal_struct *sig = task->signal;
	if (sig->flags & SIGNAL_GROUP_COREDUMP)
		return false;
	if (sig->flags & SIGNAL_GROUP_EXIT)
		return true;
	if (thread_group_empty(task) && (task->flags & PF_EXITING))
		return true;
	return false;
}

bool task_will_free_mem(struct task_struct *task)
{
	struct mm_struct *mm = task->mm;
	if (!mm)
		return false;
	if (!__task_will_free_mem(task))
		return false;
	if (test_bit(MM_OOM_HIDDEN, &mm->flags))
		return false;
	if (atomic_read(&mm->mm_users) <= 1)
		return true;

	bool ret = true;
	struct task_struct *p;
	rcu_read_lock();
	for_each_process(p) {
		if (!process_shares_mm(p, mm))
			continue;
		if (same_thread_group(task, p))
			continue;
		ret = __task_will_free_mem(p);
		if (!ret)
			break;
	}
	rcu_read_unlock();
	return ret;
}

void mark_oom_victim(struct task_struct *tsk)
{
	struct mm_struct *mm = tsk->mm;

	WARN_ON(oom_killer_disabled);
	if (test_and_set_bit(TIF_MEMDIE, &tsk->thread_info.flags))
		return;
	struct mm_struct *expected = nullptr;
	if (__atomic_compare_exchange_n(&tsk->signal->oom_mm, &expected, mm, false,
					__ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
		mmgrab(mm);
		set_bit(MM_OOM_MARKED, &mm->flags);
	}
	__thaw_task(tsk);
	atomic_inc(&oom_victims);
}

void exit_oom_victim(void)
{
	clear_tsk_thread_flag(current, TIF_MEMDIE);
	if (!atomic_dec_return(&oom_victims))
		wake_up_all(&oom_victims_wait);
}

/* Tears down the private and anonymous mappings of a victim; true when none was left out. */
bool __oom_reap_task_mm(struct mm_struct *mm)
{
	set_bit(MM_CONTENT_UNSTABLE, &mm->flags);
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (vma->vm_flags & (VM_LOCKED | VM_HUGETLB | VM_PFNMAP))
			continue;
		if (vma_is_anonymous(vma) || !(vma->vm_flags & VM_SHARED))
			zap_page_range(vma, vma->vm_start, vma->vm_end - vma->vm_start);
	}
	return true;
}

static bool oom_reap_task_mm(struct task_struct *tsk, struct mm_struct *mm)
{
	if (!down_read_trylock(&mm->mmap_sem))
		return false;
	/* The address space's own tear-down got here first. */
	if (test_bit(MM_OOM_HIDDEN, &mm->flags)) {
		up_read(&mm->mmap_sem);
		return true;
	}
	bool ret = __oom_reap_task_mm(mm);
	if (ret)
		pr_info("oom_reaper: reaped process %d (%s), now anon-rss:%lukB, file-rss:%lukB, "
			"shmem-rss:%lukB\n",
			task_pid_nr(tsk), tsk->comm, mm_counter_pos(mm, MM_ANONPAGES) << 2,
			mm_counter_pos(mm, MM_FILEPAGES) << 2, mm_counter_pos(mm, MM_SHMEMPAGES) << 2);
	up_read(&mm->mmap_sem);
	return ret;
}

static void oom_reap_task(struct task_struct *tsk)
{
	int attempts = 0;
	struct mm_struct *mm = tsk->signal->oom_mm;

	while (attempts++ < 10 && !oom_reap_task_mm(tsk, mm))
		schedule_timeout_idle(HZ / 10);
	if (attempts > 10 && !test_bit(MM_OOM_HIDDEN, &mm->flags))
		pr_info("oom_reaper: unable to reap pid:%d (%s)\n", task_pid_nr(tsk), tsk->comm);
	/* Reaped or given up: the killer may choose another task now. */
	set_bit(MM_OOM_HIDDEN, &mm->flags);
	put_task_struct(tsk);
}

static int oom_reaper(void *)
{
	set_freezable();
	for (;;) {
		struct task_struct *tsk = nullptr;
		/* A freezing request wakes the sleep too, so that the reaper parks at once. */
		wait_event_interruptible(oom_reaper_wait,
					 READ_ONCE(oom_reaper_count) != 0 || freezing(current));
		try_to_freeze();
		spin_lock(&oom_reaper_lock);
		if (oom_reaper_count)
			tsk = oom_reaper_list[--oom_reaper_count];
		spin_unlock(&oom_reaper_lock);
		if (tsk)
			oom_reap_task(tsk);
	}
	return 0;
}

void wake_oom_reaper(struct task_struct *tsk)
{
	if (test_and_set_bit(MM_REAP_QUEUED, &tsk->signal->oom_mm->flags))
		return;
	spin_lock(&oom_reaper_lock);
	if (oom_reaper_count == OOM_REAPER_QUEUE) {
		/* Never with this few victims at once; the exit path frees the memory anyway. */
		spin_unlock(&oom_reaper_lock);
		set_bit(MM_OOM_HIDDEN, &tsk->signal->oom_mm->flags);
		return;
	}
	oom_reaper_list[oom_reaper_count++] = get_task_struct(tsk);
	spin_unlock(&oom_reaper_lock);
	wake_up(&oom_reaper_wait);
}

static int __init oom_init(void)
{
	oom_reaper_th = kthread_run(oom_reaper, nullptr, "oom_reaper");
	return 0;
}
subsys_initcall(oom_init);

/* --- selection ------------------------------------------------------------------------------ */

static enum oom_constraint constrained_alloc(struct oom_control *oc)
{
	oc->totalpages = totalram_pages() + total_swap_pages;
	if (!oc->zonelist)
		return CONSTRAINT_NONE;
	if (oc->gfp_mask & __GFP_THISNODE)
		return CONSTRAINT_NONE;
	if (oc->nodemask && !nodes_subset(node_states[N_MEMORY], *oc->nodemask)) {
		oc->totalpages = total_swap_pages;
		int nid;
		for_each_node_mask(nid, *oc->nodemask)
			oc->totalpages += NODE_DATA(nid) ? NODE_DATA(nid)->node_present_pages : 0;
		return CONSTRAINT_MEMORY_POLICY;
	}
	return CONSTRAINT_NONE;
}

static int oom_evaluate_task(struct task_struct *task, struct oom_control *oc)
{
	long points;

	if (oom_unkillable_task(task))
		return 0;
	if (!is_sysrq_oom(oc) && tsk_is_oom_victim(task)) {
		if (test_bit(MM_OOM_HIDDEN, &task->signal->oom_mm->flags))
			return 0;
		goto abort;
	}
	if (task->signal->oom_flag_origin) {
		points = OOM_SCORE_FIRST;
		goto select;
	}
	points = oom_badness(task, oc->totalpages);
	if (points == OOM_SCORE_NEVER || points < oc->chosen_points)
		return 0;
select:
	if (oc->chosen)
		put_task_struct(oc->chosen);
	get_task_struct(task);
	oc->chosen = task;
	oc->chosen_points = points;
	return 0;
abort:
	if (oc->chosen)
		put_task_struct(oc->chosen);
	oc->chosen = OOM_ABORT;
	return 1;
}

static void select_bad_process(struct oom_control *oc)
{
	oc->chosen_points = OOM_SCORE_NEVER;
	struct task_struct *p;
	rcu_read_lock();
	for_each_process(p)
		if (oom_evaluate_task(p, oc))
			break;
	rcu_read_unlock();
}

/* --- the report ------------------------------------------------------------------------------ */

static uid_t task_uid_init_ns(struct task_struct *p)
{
	return from_kuid(&init_user_ns, task_uid(p));
}

static void dump_task(struct task_struct *p)
{
	if (oom_unkillable_task(p))
		return;
	struct task_struct *t = find_lock_task_mm(p);
	if (!t)
		return;
	pr_info("[%7d] %5d %5d %8lu %8lu %8ld %8lu         %5hd %s\n", task_pid_nr(t),
		task_uid_init_ns(t), t->tgid, t->mm->total_vm,
		mm_counter_pos(t->mm, MM_FILEPAGES) + mm_counter_pos(t->mm, MM_ANONPAGES) +
			mm_counter_pos(t->mm, MM_SHMEMPAGES),
		(long)mm_pgtables_bytes(t->mm), mm_counter_pos(t->mm, MM_SWAPENTS),
		t->signal->oom_score_adj, t->comm);
	task_unlock(t);
}

static void dump_tasks(struct oom_control *)
{
	pr_info("Tasks state (memory values in pages):\n");
	pr_info("[  pid  ]   uid  tgid total_vm      rss pgtables_bytes swapents oom_score_adj name\n");
	struct task_struct *p;
	rcu_read_lock();
	for_each_process(p)
		dump_task(p);
	rcu_read_unlock();
}

static void dump_oom_summary(struct oom_control *oc, struct task_struct *victim)
{
	pr_info("oom-kill:constraint=%s,nodemask=%*pbl,task=%s,pid=%d,uid=%d\n",
		oom_constraint_text[oc->constraint], oc->nodemask ? (int)nr_node_ids : 0,
		oc->nodemask ? oc->nodemask->bits : nullptr, victim->comm, task_pid_nr(victim),
		task_uid_init_ns(victim));
}

static void dump_header(struct oom_control *oc, struct task_struct *p)
{
	pr_warn("%s invoked oom-killer: gfp_mask=%#x(%pGg), order=%d, oom_score_adj=%hd\n",
		current->comm, oc->gfp_mask, &oc->gfp_mask, oc->order,
		current->signal->oom_score_adj);
	dump_stack();
	show_mem(0, oc->nodemask);
	if (sysctl_oom_dump_tasks)
		dump_tasks(oc);
	if (p)
		dump_oom_summary(oc, p);
}

/* --- killing --------------------------------------------------------------------------------- */

static void __oom_kill_process(struct task_struct *victim, const char *message)
{
	struct task_struct *p = find_lock_task_mm(victim);
	if (!p) {
		put_task_struct(victim);
		return;
	}
	if (victim != p) {
		get_task_struct(p);
		put_task_struct(victim);
		victim = p;
	}
	struct mm_struct *mm = victim->mm;
	mmgrab(mm);
	count_vm_event(OOM_KILL);

	/* The kill goes before the reserves open, so the victim cannot use them to run on. */
	do_send_sig_info(SIGKILL, SEND_SIG_PRIV, victim, PIDTYPE_TGID);
	mark_oom_victim(victim);
	pr_err("%s: Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB, "
	       "shmem-rss:%lukB, UID:%u pgtables:%lukB oom_score_adj:%hd\n",
	       message, task_pid_nr(victim), victim->comm, mm->total_vm << 2,
	       mm_counter_pos(mm, MM_ANONPAGES) << 2, mm_counter_pos(mm, MM_FILEPAGES) << 2,
	       mm_counter_pos(mm, MM_SHMEMPAGES) << 2, task_uid_init_ns(victim),
	       mm_pgtables_bytes(mm) >> 10, victim->signal->oom_score_adj);
	task_unlock(victim);

	bool can_oom_reap = true;
	rcu_read_lock();
	for_each_process(p) {
		if (!process_shares_mm(p, mm))
			continue;
		if (same_thread_group(p, victim))
			continue;
		if (p->tgid == 1) {
			can_oom_reap = false;
			set_bit(MM_OOM_HIDDEN, &mm->flags);
			pr_info("oom killer %d (%s) has mm pinned by %d (%s)\n", task_pid_nr(victim),
				victim->comm, task_pid_nr(p), p->comm);
			continue;
		}
		if (unlikely(p->flags & PF_KTHREAD))
			continue;
		do_send_sig_info(SIGKILL, SEND_SIG_PRIV, p, PIDTYPE_TGID);
	}
	rcu_read_unlock();
	if (can_oom_reap)
		wake_oom_reaper(victim);
	mmdrop(mm);
	put_task_struct(victim);
}

static void oom_kill_process(struct oom_control *oc, const char *message)
{
	static DEFINE_RATELIMIT_STATE(oom_rs, 5 * HZ, 10);
	struct task_struct *victim = oc->chosen;

	task_lock(victim);
	if (task_will_free_mem(victim)) {
		mark_oom_victim(victim);
		wake_oom_reaper(victim);
		task_unlock(victim);
		put_task_struct(victim);
		return;
	}
	task_unlock(victim);
	if (__ratelimit(&oom_rs))
		dump_header(oc, victim);
	__oom_kill_process(victim, message);
}

static void check_panic_on_oom(struct oom_control *oc)
{
	if (likely(!sysctl_panic_on_oom))
		return;
	if (sysctl_panic_on_oom != 2 && oc->constraint != CONSTRAINT_NONE)
		return;
	if (is_sysrq_oom(oc))
		return;
	dump_header(oc, nullptr);
	panic("Out of memory: %s panic_on_oom is enabled\n",
	      sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
}

int register_oom_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&oom_notify_list, nb);
}

int unregister_oom_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&oom_notify_list, nb);
}

bool out_of_memory(struct oom_control *oc)
{
	unsigned long freed = 0;

	if (oom_killer_disabled)
		return false;
	if (!is_memcg_oom(oc)) {
		blocking_notifier_call_chain(&oom_notify_list, 0, &freed);
		if (freed > 0)
			return true;
	}
	/* A task already on its way out frees its memory soon: let it have the reserves. */
	if (task_will_free_mem(current)) {
		mark_oom_victim(current);
		wake_oom_reaper(current);
		return true;
	}
	/* Allocations that may not enter the file system never kill; they retry. */
	if (oc->gfp_mask && !(oc->gfp_mask & __GFP_FS) && !is_memcg_oom(oc))
		return true;

	oc->constraint = constrained_alloc(oc);
	if (oc->constraint != CONSTRAINT_MEMORY_POLICY)
		oc->nodemask = nullptr;
	check_panic_on_oom(oc);

	if (!is_memcg_oom(oc) && sysctl_oom_kill_allocating_task && current->mm &&
	    !oom_unkillable_task(current) &&
	    current->signal->oom_score_adj != OOM_SCORE_ADJ_MIN) {
		get_task_struct(current);
		oc->chosen = current;
		oom_kill_process(oc, "Out of memory (oom_kill_allocating_task)");
		return true;
	}

	select_bad_process(oc);
	if (!oc->chosen) {
		dump_header(oc, nullptr);
		pr_warn("Out of memory and no killable processes...\n");
		if (!is_sysrq_oom(oc) && !is_memcg_oom(oc))
			panic("System is deadlocked on memory\n");
	}
	if (oc->chosen && oc->chosen != OOM_ABORT)
		oom_kill_process(oc, !is_memcg_oom(oc) ? "Out of memory" : "Memory cgroup out of memory");
	return !!oc->chosen;
}

void pagefault_out_of_memory(void)
{
	static DEFINE_RATELIMIT_STATE(pfoom_rs, 5 * HZ, 10);
	if (fatal_signal_pending(current))
		return;
	if (__ratelimit(&pfoom_rs))
		pr_warn("Huh VM_FAULT_OOM leaked out to the #PF handler. Retrying PF\n");
}

/* --- suspend ---------------------------------------------------------------------------------- */

bool oom_killer_disable(signed long timeout)
{
	if (mutex_lock_killable(&oom_lock))
		return false;
	oom_killer_disabled = true;
	mutex_unlock(&oom_lock);
	long ret = wait_event_interruptible_timeout(oom_victims_wait, !atomic_read(&oom_victims),
						    timeout);
	if (ret <= 0) {
		oom_killer_enable();
		return false;
	}
	pr_info("OOM killer disabled.\n");
	return true;
}

void oom_killer_enable(void)
{
	oom_killer_disabled = false;
	pr_info("OOM killer enabled.\n");
}
