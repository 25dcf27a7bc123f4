/* Machine-check record pool: a lock-less fixed pool of records and the decoder chain that drains it. */
#include <asm/mce.h>
#include <quarn/atomic.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/ratelimit.h>
#include <quarn/string.h>
#include <quarn/bug.h>

#undef pr_fmt
#define pr_fmt(fmt) "mce: " fmt

/*
 * The pool holds exactly MCE_POOLSZ nodes (8192 bytes in 128-byte units), so one 64-bit word
 * tracks which are in use: allocation and release are a compare-and-exchange on it and never
 * wait, which lets the exception handler and NMI context add records.
 */
static_assert(MCE_POOLSZ == 64);
static struct mce_evt_llist gen_pool_buf[MCE_POOLSZ] __aligned(128);
static u64 gen_pool_used;    /* bit n: gen_pool_buf[n] is taken */
static bool gen_pool_ready;

static LLIST_HEAD(mce_event_llist);

BLOCKING_NOTIFIER_HEAD(x86_mce_decoder_chain);
int num_notifiers;

static struct mce_evt_llist *gen_pool_alloc_node(void)
{
	u64 used = __atomic_load_n(&gen_pool_used, __ATOMIC_ACQUIRE);

	while (used != ~0ULL) {
		int bit = __builtin_ctzll(~used);
		if (__atomic_compare_exchange_n(&gen_pool_used, &used, used | BIT_ULL(bit), false,
						__ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
			return &gen_pool_buf[bit];
	}
	return nullptr;
}

void mce_gen_pool_free_node(struct mce_evt_llist *node)
{
	unsigned long idx = (unsigned long)(node - gen_pool_buf);

	if (WARN_ON(idx >= MCE_POOLSZ))
		return;
	__atomic_fetch_and(&gen_pool_used, ~BIT_ULL(idx), __ATOMIC_RELEASE);
}

int mce_gen_pool_init(void)
{
	/* The buffer is static: creating the pool cannot fail and happens once. */
	__atomic_store_n(&gen_pool_ready, true, __ATOMIC_RELEASE);
	return 0;
}

int mce_gen_pool_add(struct mce *m)
{
	static DEFINE_RATELIMIT_STATE(pool_full_rs, 5 * 250, 10);
	struct mce_evt_llist *node;

	if (filter_mce(m))
		return -EINVAL;
	if (!__atomic_load_n(&gen_pool_ready, __ATOMIC_ACQUIRE))
		return -EINVAL;

	node = gen_pool_alloc_node();
	if (!node) {
		if (__ratelimit(&pool_full_rs))
			pr_warn("MCE records pool full!\n");
		return -ENOMEM;
	}
	memcpy(&node->mce, m, sizeof(*m));
	llist_add(&node->llnode, &mce_event_llist);
	return 0;
}

bool mce_gen_pool_empty(void)
{
	return llist_empty(&mce_event_llist);
}

/* Drains the pool in arrival order through the decoder chain; process context. */
void mce_gen_pool_process(void)
{
	struct llist_node *head = llist_del_all(&mce_event_llist);
	struct mce_evt_llist *node, *tmp;

	if (!head)
		return;
	head = llist_reverse_order(head);
	llist_for_each_entry_safe(node, tmp, head, llnode) {
		blocking_notifier_call_chain(&x86_mce_decoder_chain, 0, &node->mce);
		mce_gen_pool_free_node(node);
	}
}

static bool same_record(const struct mce *a, const struct mce *b)
{
	return a->bank == b->bank && a->status == b->status && a->misc == b->misc && a->addr == b->addr;
}

/*
 * For the panic path: takes every waiting record and returns the list oldest first, with later
 * duplicates (same bank, status, misc and address) left out. Nodes are not freed.
 */
struct llist_node *mce_gen_pool_prepare_records(void)
{
	struct llist_node *head = llist_del_all(&mce_event_llist);
	struct llist_node *out = nullptr, **tail = &out;
	struct mce_evt_llist *node, *tmp, *seen;

	if (!head)
		return nullptr;
	head = llist_reverse_order(head);
	llist_for_each_entry_safe(node, tmp, head, llnode) {
		bool dup = false;
		for (struct llist_node *p = out; p && !dup; p = p->next) {
			seen = llist_entry(p, struct mce_evt_llist, llnode);
			dup = same_record(&seen->mce, &node->mce);
		}
		if (dup)
			continue;
		node->llnode.next = nullptr;
		*tail = &node->llnode;
		tail = &node->llnode.next;
	}
	return out;
}

int mce_register_decode_chain(struct notifier_block *nb)
{
	if (WARN_ON(nb->priority > MCE_PRIO_MCELOG && nb->priority < MCE_PRIO_EDAC))
		return -EINVAL;
	int ret = blocking_notifier_chain_register(&x86_mce_decoder_chain, nb);
	if (!ret)
		__atomic_add_fetch(&num_notifiers, 1, __ATOMIC_RELAXED);
	return ret;
}

void mce_unregister_decode_chain(struct notifier_block *nb)
{
	if (!blocking_notifier_chain_unregister(&x86_mce_decoder_chain, nb))
		__atomic_sub_fetch(&num_notifiers, 1, __ATOMIC_RELAXED);
}

/* Test support: forget every waiting record and return all nodes. */
void mce_gen_pool_reset_for_test(void)
{
	llist_del_all(&mce_event_llist);
	__atomic_store_n(&gen_pool_used, 0, __ATOMIC_RELEASE);
}
