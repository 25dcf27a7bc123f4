/* Notifier chains: registration, removal and the call walk of the four kinds; the die chain. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/notifier.h>
#include <quarn/panic_notifier.h>
#include <quarn/atomic.h>
#include <asm/irqflags.h>
#include <quarn/rcupdate.h>
#include <quarn/vmalloc.h>

/* --- the list itself -------------------------------------------------------------------- */

/*
 * Insert `n` before the first block of lower priority (equal priorities keep registration
 * order). Walkers may run concurrently without a lock, so the link is published with release
 * ordering after the new block's `next` is set.
 */
static int notifier_chain_register(struct notifier_block **nl, struct notifier_block *n)
{
	while (*nl) {
		if (unlikely(*nl == n)) {
			WARN(1, "double register detected");
			return 0;
		}
		if (n->priority > (*nl)->priority)
			break;
		nl = &(*nl)->next;
	}
	n->next = *nl;
	smp_store_release(nl, n);
	return 0;
}

static int notifier_chain_cond_register(struct notifier_block **nl, struct notifier_block *n)
{
	for (struct notifier_block *p = *nl; p; p = p->next)
		if (p == n)
			return 0;
	return notifier_chain_register(nl, n);
}

static int notifier_chain_unregister(struct notifier_block **nl, struct notifier_block *n)
{
	while (*nl) {
		if (*nl == n) {
			smp_store_release(nl, n->next);
			return 0;
		}
		nl = &(*nl)->next;
	}
	return -ENOENT;
}

/*
 * Call the blocks in order. The next pointer is read before each call so that a callback may
 * unregister its own block. Returns the last callback's value (NOTIFY_DONE if none ran).
 */
static int notifier_call_chain(struct notifier_block **nl, unsigned long val, void *v,
			       int nr_to_call, int *nr_calls)
{
	int ret = NOTIFY_DONE;
	struct notifier_block *nb = smp_load_acquire(nl);

	while (nb && nr_to_call) {
		struct notifier_block *next_nb = smp_load_acquire(&nb->next);
		ret = nb->notifier_call(nb, val, v);
		if (nr_calls)
			(*nr_calls)++;
		if (ret & NOTIFY_STOP_MASK)
			break;
		nb = next_nb;
		nr_to_call--;
	}
	return ret;
}

/* --- atomic chains ----------------------------------------------------------------------- */

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	spin_irqsave_guard g(&nh->lock);
	return notifier_chain_register(&nh->head, n);
}

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	spin_irqsave_guard g(&nh->lock);
	int ret = notifier_chain_unregister(&nh->head, n);
	g.unlock();
	/* No walker may still be inside the block once the caller gets it back. */
	synchronize_rcu();
	return ret;
}

int __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v,
				 int nr_to_call, int *nr_calls)
{
	/* Walkers hold only the read side of RCU: nothing to take here. */
	return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
}

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
	return __atomic_notifier_call_chain(nh, val, v, -1, nullptr);
}

/* --- blocking chains --------------------------------------------------------------------- */

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	/* While booting there is a single thread and the lock may not be usable yet. */
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_register(&nh->head, n);
	down_write(&nh->rwsem);
	int ret = notifier_chain_register(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

int blocking_notifier_chain_cond_register(struct blocking_notifier_head *nh,
					  struct notifier_block *n)
{
	down_write(&nh->rwsem);
	int ret = notifier_chain_cond_register(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_unregister(&nh->head, n);
	down_write(&nh->rwsem);
	int ret = notifier_chain_unregister(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v,
				   int nr_to_call, int *nr_calls)
{
	/* An empty chain never touches the lock, so it may be called before the lock works. */
	if (!READ_ONCE(nh->head))
		return NOTIFY_DONE;
	down_read(&nh->rwsem);
	int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
	up_read(&nh->rwsem);
	return ret;
}

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v)
{
	return __blocking_notifier_call_chain(nh, val, v, -1, nullptr);
}

/* --- raw chains: the caller provides all exclusion -------------------------------------- */

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return notifier_chain_register(&nh->head, n);
}

int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return notifier_chain_unregister(&nh->head, n);
}

int __raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v,
			      int nr_to_call, int *nr_calls)
{
	return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
}

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v)
{
	return __raw_notifier_call_chain(nh, val, v, -1, nullptr);
}

/* --- SRCU chains ------------------------------------------------------------------------- */

void srcu_init_notifier_head(struct srcu_notifier_head *nh)
{
	mutex_init(&nh->mutex);
	if (init_srcu_struct(&nh->srcu) < 0)
		BUG();
	nh->head = nullptr;
}

int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_register(&nh->head, n);
	mutex_guard g(&nh->mutex);
	return notifier_chain_register(&nh->head, n);
}

int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	int ret;
	if (unlikely(system_state == SYSTEM_BOOTING)) {
		ret = notifier_chain_unregister(&nh->head, n);
	} else {
		mutex_guard g(&nh->mutex);
		ret = notifier_chain_unregister(&nh->head, n);
	}
	/* Always wait, so that the block can be freed once this returns. */
	synchronize_srcu(&nh->srcu);
	return ret;
}

int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v,
			       int nr_to_call, int *nr_calls)
{
	int idx = srcu_read_lock(&nh->srcu);
	int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
	srcu_read_unlock(&nh->srcu, idx);
	return ret;
}

int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v)
{
	return __srcu_notifier_call_chain(nh, val, v, -1, nullptr);
}

/* --- the die chain ----------------------------------------------------------------------- */

static ATOMIC_NOTIFIER_HEAD(die_chain);

int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap, int sig)
{
	struct die_args args = { regs, str, err, trap, sig };
	return atomic_notifier_call_chain(&die_chain, val, &args);
}

int register_die_notifier(struct notifier_block *nb)
{
	/* A callback in module memory must be reachable from any trap, in any page table. */
	vmalloc_sync_mappings();
	return atomic_notifier_chain_register(&die_chain, nb);
}

int unregister_die_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&die_chain, nb);
}
