/*
 * padata: jobs submitted in order run in parallel on the instance's parallel CPUs and are handed
 * back, in submission order, to their callback CPUs. Each shell owns a generation of per-CPU
 * queues (parallel_data) that mask changes and CPU hot-plug replace as a whole.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/padata.h>
#include <quarn/slab.h>
#include <quarn/bug.h>
#include <quarn/rcupdate.h>
#include <quarn/cpuhotplug.h>
#include <quarn/bottom_half.h>
#include <quarn/printk.h>

static enum cpuhp_state hp_online;

/* Move every entry of `from` onto the empty `to`. */
static void take_list(struct list_head *from, struct list_head *to)
{
	list_splice_init(from, to);
}

/* The k-th CPU of a mask: start at the first set bit and step k times. */
static int padata_index_to_cpu(const struct cpumask *mask, int cpu_index)
{
	int target_cpu = (int)cpumask_first(mask);

	for (int cpu = 0; cpu < cpu_index; cpu++)
		target_cpu = (int)cpumask_next(target_cpu, mask);
	return target_cpu;
}

static int padata_cpu_hash(struct parallel_data *pd, unsigned int seq_nr)
{
	int cpu_index = (int)(seq_nr % cpumask_weight(pd->cpumask.pcpu));

	return padata_index_to_cpu(pd->cpumask.pcpu, cpu_index);
}

static void padata_parallel_worker(struct work_struct *parallel_work)
{
	struct padata_parallel_queue *pqueue = container_of(parallel_work, struct padata_parallel_queue, work);
	LIST_HEAD(local_list);

	local_bh_disable();
	spin_lock(&pqueue->parallel.lock);
	take_list(&pqueue->parallel.list, &local_list);
	spin_unlock(&pqueue->parallel.lock);

	while (!list_empty(&local_list)) {
		struct padata_priv *padata = list_first_entry(&local_list, struct padata_priv, list);

		list_del_init(&padata->list);
		padata->parallel(padata);
	}
	local_bh_enable();
}

int padata_do_parallel(struct padata_shell *ps, struct padata_priv *padata, int *cb_cpu)
{
	struct padata_instance *pinst = ps->pinst;
	struct parallel_data *pd;
	struct padata_parallel_queue *queue;
	int target_cpu, err;

	local_bh_disable();
	rcu_read_lock_bh();
	pd = rcu_dereference(ps->pd);

	err = -EINVAL;
	if (!(pinst->flags & PADATA_INIT) || (pinst->flags & PADATA_INVALID))
		goto out;

	if (!cpumask_test_cpu((unsigned int)*cb_cpu, pd->cpumask.cbcpu)) {
		if (!cpumask_weight(pd->cpumask.cbcpu))
			goto out;
		/* Substitute a callback CPU the caller can see. */
		int cpu_index = *cb_cpu % (int)cpumask_weight(pd->cpumask.cbcpu);
		*cb_cpu = padata_index_to_cpu(pd->cpumask.cbcpu, cpu_index);
	}

	err = -EBUSY;
	if (pinst->flags & PADATA_RESET)
		goto out;
	if (atomic_read(&pd->refcnt) >= MAX_OBJ_NUM)
		goto out;

	err = 0;
	atomic_inc(&pd->refcnt);
	padata->pd = pd;
	padata->cb_cpu = *cb_cpu;
	padata->seq_nr = (unsigned int)atomic_inc_return(&pd->seq_nr);
	target_cpu = padata_cpu_hash(pd, padata->seq_nr);
	padata->cpu = target_cpu;
	queue = &pd->pqueue[target_cpu];

	spin_lock(&queue->parallel.lock);
	list_add_tail(&padata->list, &queue->parallel.list);
	spin_unlock(&queue->parallel.lock);

	queue_work(pinst->parallel_wq, &queue->work);
out:
	rcu_read_unlock_bh();
	local_bh_enable();
	return err;
}

/* The next job in order, if it is ready; removed from its reorder list when `remove`. */
static struct padata_priv *padata_find_next(struct parallel_data *pd, bool remove)
{
	struct padata_parallel_queue *next_queue = &pd->pqueue[pd->cpu];
	struct padata_list *reorder = &next_queue->reorder;
	struct padata_priv *padata;

	spin_lock(&reorder->lock);
	if (list_empty(&reorder->list)) {
		spin_unlock(&reorder->lock);
		return nullptr;
	}
	padata = list_first_entry(&reorder->list, struct padata_priv, list);
	/* The next job went elsewhere or still runs. */
	if (padata->seq_nr != pd->processed) {
		spin_unlock(&reorder->lock);
		return nullptr;
	}
	if (remove) {
		list_del_init(&padata->list);
		atomic_dec(&pd->reorder_objects);
		++pd->processed;
		pd->cpu = (int)cpumask_next(pd->cpu, pd->cpumask.pcpu);
		if ((unsigned int)pd->cpu >= nr_cpu_ids)
			pd->cpu = (int)cpumask_first(pd->cpumask.pcpu);
	}
	spin_unlock(&reorder->lock);
	return padata;
}

static void padata_reorder(struct parallel_data *pd)
{
	struct padata_instance *pinst = pd->ps->pinst;
	struct padata_priv *padata;

	/* Only one CPU serialises at a time; the holder handles what arrives meanwhile. */
	if (!spin_trylock(&pd->lock))
		return;

	while ((padata = padata_find_next(pd, true))) {
		struct padata_serial_queue *squeue = &pd->squeue[padata->cb_cpu];

		spin_lock(&squeue->serial.lock);
		list_add_tail(&padata->list, &squeue->serial.list);
		spin_unlock(&squeue->serial.lock);
		queue_work_on(padata->cb_cpu, pinst->serial_wq, &squeue->work);
	}
	spin_unlock(&pd->lock);

	/* A job that arrived after the last look but before the unlock is not left behind. */
	smp_mb();
	struct padata_parallel_queue *next_queue = &pd->pqueue[pd->cpu];
	if (!list_empty(&next_queue->reorder.list) && padata_find_next(pd, false))
		queue_work(pinst->serial_wq, &pd->reorder_work);
}

static void invoke_padata_reorder(struct work_struct *work)
{
	struct parallel_data *pd = container_of(work, struct parallel_data, reorder_work);

	local_bh_disable();
	padata_reorder(pd);
	local_bh_enable();
}

static void padata_free_pd(struct parallel_data *pd);

static void padata_serial_worker(struct work_struct *serial_work)
{
	struct padata_serial_queue *squeue = container_of(serial_work, struct padata_serial_queue, work);
	struct parallel_data *pd;
	LIST_HEAD(local_list);
	int cnt = 0;

	local_bh_disable();
	spin_lock(&squeue->serial.lock);
	take_list(&squeue->serial.list, &local_list);
	spin_unlock(&squeue->serial.lock);
	pd = squeue->pd;

	while (!list_empty(&local_list)) {
		struct padata_priv *padata = list_first_entry(&local_list, struct padata_priv, list);

		list_del_init(&padata->list);
		padata->serial(padata);
		cnt++;
	}
	local_bh_enable();

	if (atomic_sub_return(cnt, &pd->refcnt) == 0)
		padata_free_pd(pd);
}

void padata_do_serial(struct padata_priv *padata)
{
	struct parallel_data *pd = padata->pd;
	struct padata_parallel_queue *pqueue = &pd->pqueue[padata->cpu];
	struct padata_priv *cur;

	spin_lock(&pqueue->reorder.lock);
	/* Keep the reorder list ascending: scan from the tail for the last smaller number. */
	list_for_each_entry_reverse(cur, &pqueue->reorder.list, list)
		if ((int)(cur->seq_nr - padata->seq_nr) < 0)
			break;
	list_add(&padata->list, &cur->list);
	atomic_inc(&pd->reorder_objects);
	spin_unlock(&pqueue->reorder.lock);

	smp_mb();
	padata_reorder(pd);
}

/* --- parallel_data generations -------------------------------------------------------------- */

static void padata_free_pd(struct parallel_data *pd)
{
	free_cpumask_var(pd->cpumask.pcpu);
	free_cpumask_var(pd->cpumask.cbcpu);
	kfree(pd->pqueue);
	kfree(pd->squeue);
	kfree(pd);
}

static struct parallel_data *padata_alloc_pd(struct padata_shell *ps)
{
	struct padata_instance *pinst = ps->pinst;
	struct parallel_data *pd;
	int cpu;

	pd = (struct parallel_data *)kzalloc(sizeof(*pd), GFP_KERNEL);
	if (!pd)
		return nullptr;
	pd->pqueue = (struct padata_parallel_queue *)kcalloc(nr_cpu_ids, sizeof(pd->pqueue[0]), GFP_KERNEL);
	pd->squeue = (struct padata_serial_queue *)kcalloc(nr_cpu_ids, sizeof(pd->squeue[0]), GFP_KERNEL);
	if (!pd->pqueue || !pd->squeue || !alloc_cpumask_var(&pd->cpumask.pcpu, GFP_KERNEL))
		goto err;
	if (!alloc_cpumask_var(&pd->cpumask.cbcpu, GFP_KERNEL)) {
		free_cpumask_var(pd->cpumask.pcpu);
		goto err;
	}

	pd->ps = ps;
	cpumask_copy(pd->cpumask.pcpu, pinst->rcpumask.pcpu);
	cpumask_copy(pd->cpumask.cbcpu, pinst->rcpumask.cbcpu);

	for_each_cpu(cpu, pd->cpumask.pcpu) {
		struct padata_parallel_queue *q = &pd->pqueue[cpu];

		INIT_LIST_HEAD(&q->parallel.list);
		spin_lock_init(&q->parallel.lock);
		INIT_LIST_HEAD(&q->reorder.list);
		spin_lock_init(&q->reorder.lock);
		INIT_WORK(&q->work, padata_parallel_worker);
		atomic_set(&q->num_obj, 0);
	}
	for_each_cpu(cpu, pd->cpumask.cbcpu) {
		struct padata_serial_queue *q = &pd->squeue[cpu];

		q->pd = pd;
		INIT_LIST_HEAD(&q->serial.list);
		spin_lock_init(&q->serial.lock);
		INIT_WORK(&q->work, padata_serial_worker);
	}
	atomic_set(&pd->seq_nr, -1);
	atomic_set(&pd->reorder_objects, 0);
	atomic_set(&pd->refcnt, 1);
	spin_lock_init(&pd->lock);
	pd->cpu = (int)cpumask_first(pd->cpumask.pcpu);
	INIT_WORK(&pd->reorder_work, invoke_padata_reorder);
	return pd;
err:
	kfree(pd->pqueue);
	kfree(pd->squeue);
	kfree(pd);
	return nullptr;
}

static void __padata_start(struct padata_instance *pinst)
{
	pinst->flags |= PADATA_INIT;
}

static void __padata_stop(struct padata_instance *pinst)
{
	if (!(pinst->flags & PADATA_INIT))
		return;
	pinst->flags &= ~PADATA_INIT;
	synchronize_rcu();
}

/* pinst->lock held. */
static int padata_replace_one(struct padata_shell *ps)
{
	struct parallel_data *pd_new = padata_alloc_pd(ps);

	if (!pd_new)
		return -ENOMEM;
	ps->opd = rcu_dereference_protected(ps->pd, 1);
	rcu_assign_pointer(ps->pd, pd_new);
	return 0;
}

/* pinst->lock held. */
static int padata_replace(struct padata_instance *pinst)
{
	int notification_mask = 0;
	struct padata_shell *ps;
	int err = 0;

	pinst->flags |= PADATA_RESET;

	cpumask_copy(pinst->omask, pinst->rcpumask.pcpu);
	cpumask_and(pinst->rcpumask.pcpu, pinst->cpumask.pcpu, cpu_online_mask);
	if (!cpumask_equal(pinst->omask, pinst->rcpumask.pcpu))
		notification_mask |= PADATA_CPU_PARALLEL;

	cpumask_copy(pinst->omask, pinst->rcpumask.cbcpu);
	cpumask_and(pinst->rcpumask.cbcpu, pinst->cpumask.cbcpu, cpu_online_mask);
	if (!cpumask_equal(pinst->omask, pinst->rcpumask.cbcpu))
		notification_mask |= PADATA_CPU_SERIAL;

	struct padata_shell *failed = nullptr;

	list_for_each_entry(ps, &pinst->pslist, list) {
		err = padata_replace_one(ps);
		if (err) {
			failed = ps;
			break;
		}
	}

	synchronize_rcu();

	/* Drop the old generations of the shells that were switched; each goes with its last job. */
	list_for_each_entry(ps, &pinst->pslist, list) {
		if (ps == failed)
			break;
		if (atomic_dec_and_test(&ps->opd->refcnt))
			padata_free_pd(ps->opd);
	}

	if (notification_mask)
		blocking_notifier_call_chain(&pinst->cpumask_change_notifier, (unsigned long)notification_mask,
					     &pinst->cpumask);

	pinst->flags &= ~PADATA_RESET;
	return err;
}

int padata_register_cpumask_notifier(struct padata_instance *pinst, struct notifier_block *nblock)
{
	return blocking_notifier_chain_register(&pinst->cpumask_change_notifier, nblock);
}

int padata_unregister_cpumask_notifier(struct padata_instance *pinst, struct notifier_block *nblock)
{
	return blocking_notifier_chain_unregister(&pinst->cpumask_change_notifier, nblock);
}

static bool padata_validate_cpumask(struct padata_instance *pinst, const struct cpumask *cpumask)
{
	if (!cpumask_intersects(cpumask, cpu_online_mask)) {
		pinst->flags |= PADATA_INVALID;
		return false;
	}
	pinst->flags &= ~PADATA_INVALID;
	return true;
}

/* pinst->lock held, hot-plug excluded. */
static int __padata_set_cpumasks(struct padata_instance *pinst, cpumask_var_t pcpumask, cpumask_var_t cbcpumask)
{
	int valid;
	int err;

	valid = padata_validate_cpumask(pinst, pcpumask);
	if (!valid) {
		__padata_stop(pinst);
		goto out_replace;
	}
	valid = padata_validate_cpumask(pinst, cbcpumask);
	if (!valid)
		__padata_stop(pinst);

out_replace:
	cpumask_copy(pinst->cpumask.pcpu, pcpumask);
	cpumask_copy(pinst->cpumask.cbcpu, cbcpumask);

	{
		struct workqueue_attrs *attrs = alloc_workqueue_attrs();

		err = -ENOMEM;
		if (attrs) {
			cpumask_copy(attrs->cpumask, pinst->cpumask.pcpu);
			err = apply_workqueue_attrs(pinst->parallel_wq, attrs);
			free_workqueue_attrs(attrs);
		}
	}
	if (!err)
		err = padata_replace(pinst);
	if (valid)
		__padata_start(pinst);
	return err;
}

int padata_set_cpumask(struct padata_instance *pinst, int cpumask_type, cpumask_var_t cpumask)
{
	struct cpumask *serial_mask, *parallel_mask;
	int err = -EINVAL;

	cpus_read_lock();
	mutex_lock(&pinst->lock);
	switch (cpumask_type) {
	case PADATA_CPU_PARALLEL:
		serial_mask = pinst->cpumask.cbcpu;
		parallel_mask = cpumask;
		break;
	case PADATA_CPU_SERIAL:
		parallel_mask = pinst->cpumask.pcpu;
		serial_mask = cpumask;
		break;
	default:
		goto out;
	}
	err = __padata_set_cpumasks(pinst, parallel_mask, serial_mask);
out:
	mutex_unlock(&pinst->lock);
	cpus_read_unlock();
	return err;
}

int padata_start(struct padata_instance *pinst)
{
	int err = 0;

	mutex_lock(&pinst->lock);
	if (pinst->flags & PADATA_INVALID)
		err = -EINVAL;
	__padata_start(pinst);
	mutex_unlock(&pinst->lock);
	return err;
}

void padata_stop(struct padata_instance *pinst)
{
	mutex_lock(&pinst->lock);
	__padata_stop(pinst);
	mutex_unlock(&pinst->lock);
}

/* --- CPU hot-plug ---------------------------------------------------------------------------- */

static int __padata_remove_cpu(struct padata_instance *pinst, int cpu)
{
	int err = 0;

	if (!cpumask_test_cpu((unsigned int)cpu, cpu_online_mask)) {
		if (!padata_validate_cpumask(pinst, pinst->cpumask.pcpu) ||
		    !padata_validate_cpumask(pinst, pinst->cpumask.cbcpu))
			__padata_stop(pinst);
		err = padata_replace(pinst);
	}
	return err;
}

int padata_remove_cpu(struct padata_instance *pinst, int cpu, int mask)
{
	int err;

	if (!(mask & (PADATA_CPU_SERIAL | PADATA_CPU_PARALLEL)))
		return -EINVAL;

	mutex_lock(&pinst->lock);
	cpus_read_lock();
	if (mask & PADATA_CPU_SERIAL)
		cpumask_clear_cpu((unsigned int)cpu, pinst->cpumask.cbcpu);
	if (mask & PADATA_CPU_PARALLEL)
		cpumask_clear_cpu((unsigned int)cpu, pinst->cpumask.pcpu);
	err = __padata_remove_cpu(pinst, cpu);
	cpus_read_unlock();
	mutex_unlock(&pinst->lock);
	return err;
}

static bool pinst_has_cpu(struct padata_instance *pinst, int cpu)
{
	return cpumask_test_cpu((unsigned int)cpu, pinst->cpumask.pcpu) ||
	       cpumask_test_cpu((unsigned int)cpu, pinst->cpumask.cbcpu);
}

static int padata_cpu_online(unsigned int cpu, struct hlist_node *node)
{
	struct padata_instance *pinst = hlist_entry(node, struct padata_instance, cpu_online_node);
	int ret = 0;

	if (!pinst_has_cpu(pinst, (int)cpu))
		return 0;
	mutex_lock(&pinst->lock);
	if (cpumask_test_cpu(cpu, cpu_online_mask)) {
		ret = padata_replace(pinst);
		if (padata_validate_cpumask(pinst, pinst->cpumask.pcpu) &&
		    padata_validate_cpumask(pinst, pinst->cpumask.cbcpu))
			__padata_start(pinst);
	}
	mutex_unlock(&pinst->lock);
	return ret;
}

static int padata_cpu_dead(unsigned int cpu, struct hlist_node *node)
{
	struct padata_instance *pinst = hlist_entry(node, struct padata_instance, cpu_dead_node);
	int ret;

	if (!pinst_has_cpu(pinst, (int)cpu))
		return 0;
	mutex_lock(&pinst->lock);
	ret = __padata_remove_cpu(pinst, (int)cpu);
	mutex_unlock(&pinst->lock);
	return ret;
}

/* --- instances and shells ------------------------------------------------------------------- */

static void __padata_free(struct padata_instance *pinst)
{
	cpuhp_state_remove_instance_nocalls(CPUHP_PADATA_DEAD, &pinst->cpu_dead_node);
	cpuhp_state_remove_instance_nocalls(hp_online, &pinst->cpu_online_node);
	WARN_ON(!list_empty(&pinst->pslist));
	padata_stop(pinst);
	free_cpumask_var(pinst->omask);
	free_cpumask_var(pinst->rcpumask.cbcpu);
	free_cpumask_var(pinst->rcpumask.pcpu);
	free_cpumask_var(pinst->cpumask.pcpu);
	free_cpumask_var(pinst->cpumask.cbcpu);
	destroy_workqueue(pinst->serial_wq);
	destroy_workqueue(pinst->parallel_wq);
	kfree(pinst);
}

/* No sysfs object holds the instance: dropping the owner's reference releases it at once. */
void padata_free(struct padata_instance *pinst)
{
	__padata_free(pinst);
}

struct padata_instance *padata_alloc_possible(const char *name)
{
	struct padata_instance *pinst;
	struct workqueue_attrs *attrs;

	pinst = (struct padata_instance *)kzalloc(sizeof(*pinst), GFP_KERNEL);
	if (!pinst)
		goto err;

	pinst->parallel_wq = alloc_workqueue("%s_parallel", WQ_UNBOUND, 0, name);
	if (!pinst->parallel_wq)
		goto err_free_inst;

	cpus_read_lock();
	pinst->serial_wq = alloc_workqueue("%s_serial", WQ_MEM_RECLAIM | WQ_CPU_INTENSIVE, 1, name);
	if (!pinst->serial_wq)
		goto err_put_cpus;

	if (!alloc_cpumask_var(&pinst->omask, GFP_KERNEL))
		goto err_free_serial_wq;
	if (!alloc_cpumask_var(&pinst->cpumask.pcpu, GFP_KERNEL))
		goto err_free_omask;
	if (!alloc_cpumask_var(&pinst->cpumask.cbcpu, GFP_KERNEL))
		goto err_free_pcpu;
	cpumask_copy(pinst->cpumask.pcpu, cpu_possible_mask);
	cpumask_copy(pinst->cpumask.cbcpu, cpu_possible_mask);
	if (!padata_validate_cpumask(pinst, pinst->cpumask.pcpu) ||
	    !padata_validate_cpumask(pinst, pinst->cpumask.cbcpu))
		goto err_free_cbcpu;
	if (!alloc_cpumask_var(&pinst->rcpumask.pcpu, GFP_KERNEL))
		goto err_free_cbcpu;
	if (!alloc_cpumask_var(&pinst->rcpumask.cbcpu, GFP_KERNEL))
		goto err_free_rpcpu;

	INIT_LIST_HEAD(&pinst->pslist);
	cpumask_and(pinst->rcpumask.pcpu, pinst->cpumask.pcpu, cpu_online_mask);
	cpumask_and(pinst->rcpumask.cbcpu, pinst->cpumask.cbcpu, cpu_online_mask);

	attrs = alloc_workqueue_attrs();
	if (!attrs)
		goto err_free_rcbcpu;
	cpumask_copy(attrs->cpumask, pinst->cpumask.pcpu);
	if (apply_workqueue_attrs(pinst->parallel_wq, attrs)) {
		free_workqueue_attrs(attrs);
		goto err_free_rcbcpu;
	}
	free_workqueue_attrs(attrs);

	pinst->flags = 0;
	BLOCKING_INIT_NOTIFIER_HEAD(&pinst->cpumask_change_notifier);
	mutex_init(&pinst->lock);

	cpuhp_state_add_instance_nocalls_cpuslocked(hp_online, &pinst->cpu_online_node);
	cpuhp_state_add_instance_nocalls_cpuslocked(CPUHP_PADATA_DEAD, &pinst->cpu_dead_node);
	cpus_read_unlock();
	return pinst;

err_free_rcbcpu:
	free_cpumask_var(pinst->rcpumask.cbcpu);
err_free_rpcpu:
	free_cpumask_var(pinst->rcpumask.pcpu);
err_free_cbcpu:
	free_cpumask_var(pinst->cpumask.cbcpu);
err_free_pcpu:
	free_cpumask_var(pinst->cpumask.pcpu);
err_free_omask:
	free_cpumask_var(pinst->omask);
err_free_serial_wq:
	destroy_workqueue(pinst->serial_wq);
err_put_cpus:
	cpus_read_unlock();
	destroy_workqueue(pinst->parallel_wq);
err_free_inst:
	kfree(pinst);
err:
	return nullptr;
}

struct padata_shell *padata_alloc_shell(struct padata_instance *pinst)
{
	struct parallel_data *pd;
	struct padata_shell *ps;

	ps = (struct padata_shell *)kzalloc(sizeof(*ps), GFP_KERNEL);
	if (!ps)
		return nullptr;
	ps->pinst = pinst;

	cpus_read_lock();
	pd = padata_alloc_pd(ps);
	cpus_read_unlock();
	if (!pd) {
		kfree(ps);
		return nullptr;
	}

	mutex_lock(&pinst->lock);
	RCU_INIT_POINTER(ps->pd, pd);
	list_add(&ps->list, &pinst->pslist);
	mutex_unlock(&pinst->lock);
	return ps;
}

void padata_free_shell(struct padata_shell *ps)
{
	struct padata_instance *pinst = ps->pinst;

	mutex_lock(&pinst->lock);
	list_del(&ps->list);
	padata_free_pd(rcu_dereference_protected(ps->pd, 1));
	mutex_unlock(&pinst->lock);
	kfree(ps);
}

static int __init padata_driver_init(void)
{
	int ret;

	ret = cpuhp_setup_state_multi(CPUHP_AP_ONLINE_DYN, "padata:online", padata_cpu_online, nullptr);
	if (ret < 0)
		return ret;
	hp_online = (enum cpuhp_state)ret;

	ret = cpuhp_setup_state_multi(CPUHP_PADATA_DEAD, "padata:dead", nullptr, padata_cpu_dead);
	if (ret < 0) {
		cpuhp_remove_multi_state(hp_online);
		return ret;
	}
	return 0;
}
subsys_initcall(padata_driver_init);
