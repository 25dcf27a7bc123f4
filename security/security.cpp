/*
 * Security-module framework: the module records, their ordering by the boot options, the blob
 * sizes the modules share, hook registration and the list of active module names.
 *
 * Everything here runs single-threaded during start-up; afterwards the hook lists and the blob
 * totals are only read, without locks.
 */
#define pr_fmt(fmt) "LSM: " fmt
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/errno.h>
#include <quarn/notifier.h>
#include <quarn/atomic.h>
#include <quarn/sched.h>
#include "security_internal.h"

struct security_hook_heads security_hook_heads;
char *lsm_names;
struct lsm_blob_sizes blob_sizes;
static BLOCKING_NOTIFIER_HEAD(blocking_lsm_notifier_chain);

int lsm_enabled_true = 1;
int lsm_enabled_false = 0;

/* The display record every credential blob starts with (no module routes attributes yet). */
static struct lsm_one_hooks lsm_base_one;

/* The modules built into this image, in table order (the "first" pass and "security=" search). */
static struct lsm_info lsm_table[] = {
	{ .name = "capability", .order = LSM_ORDER_FIRST, .flags = 0, .enabled = nullptr,
	  .init = capability_init, .blobs = nullptr },
	{ .name = "yama", .order = LSM_ORDER_MUTABLE, .flags = 0, .enabled = nullptr,
	  .init = yama_init, .blobs = nullptr },
};

static const char builtin_lsm_order[] = "lockdown,yama,integrity,apparmor";

/* Boot options, recorded as the command line is parsed. */
static char *chosen_lsm_order;
static char *chosen_major_lsm;
static bool lsm_debug;

static int __init choose_major_lsm(char *str)
{
	chosen_major_lsm = str;
	return 1;
}
__setup("security=", choose_major_lsm);

static int __init choose_lsm_order(char *str)
{
	chosen_lsm_order = str;
	return 1;
}
__setup("lsm=", choose_lsm_order);

static int __init enable_debug(char *str)
{
	lsm_debug = true;
	return 1;
}
__setup("lsm.debug", enable_debug);

#define init_debug(st, ...)                                                                        \
	do {                                                                                       \
		if ((st)->debug)                                                                   \
			pr_info(__VA_ARGS__);                                                      \
	} while (0)

/* ---- Ordering ---- */

bool lsm_is_enabled(const struct lsm_info *lsm)
{
	return lsm->enabled ? *lsm->enabled : false;
}

static void set_enabled(struct lsm_info *lsm, bool enabled)
{
	if (!lsm->enabled) {
		lsm->enabled = enabled ? &lsm_enabled_true : &lsm_enabled_false;
	} else if (lsm->enabled == &lsm_enabled_true) {
		if (!enabled)
			lsm->enabled = &lsm_enabled_false;
	} else if (lsm->enabled == &lsm_enabled_false) {
		if (enabled)
			lsm->enabled = &lsm_enabled_true;
	} else {
		*lsm->enabled = enabled;
	}
}

static bool exists_ordered_lsm(const struct lsm_ordering *st, const struct lsm_info *lsm)
{
	for (unsigned int i = 0; i < st->last; i++)
		if (st->ordered[i] == lsm)
			return true;
	return false;
}

static void append_ordered_lsm(struct lsm_ordering *st, struct lsm_info *lsm, const char *from)
{
	if (exists_ordered_lsm(st, lsm))
		return;
	if (st->last >= st->count) {
		pr_warn("%s: out of LSM slots!?\n", from);
		return;
	}
	if (!lsm->enabled)
		lsm->enabled = &lsm_enabled_true;
	st->ordered[st->last++] = lsm;
	init_debug(st, "%s ordering: %s (%sabled)\n", from, lsm->name,
		   lsm_is_enabled(lsm) ? "en" : "dis");
}

void lsm_order_modules(struct lsm_ordering *st)
{
	const char *origin = "builtin";
	const char *order = builtin_lsm_order;

	st->last = 0;
	st->exclusive = nullptr;
	if (st->chosen_lsm_order) {
		if (st->chosen_major_lsm) {
			pr_info("security= is ignored because it is superseded by lsm=\n");
			st->chosen_major_lsm = nullptr;
		}
		order = st->chosen_lsm_order;
		origin = "cmdline";
	}

	for (unsigned int i = 0; i < st->count; i++)
		if (st->table[i].order == LSM_ORDER_FIRST)
			append_ordered_lsm(st, &st->table[i], "first");

	if (st->chosen_major_lsm) {
		for (unsigned int i = 0; i < st->count; i++) {
			struct lsm_info *lsm = &st->table[i];
			if ((lsm->flags & LSM_FLAG_LEGACY_MAJOR) && strcmp(lsm->name, st->chosen_major_lsm)) {
				set_enabled(lsm, false);
				init_debug(st, "security=%s disabled: %s\n", st->chosen_major_lsm, lsm->name);
			}
		}
	}

	char *sep = kstrdup(order, GFP_KERNEL);
	if (sep) {
		char *next = sep, *name;
		while ((name = strsep(&next, ",")) != nullptr) {
			bool found = false;
			for (unsigned int i = 0; i < st->count; i++) {
				struct lsm_info *lsm = &st->table[i];
				if (lsm->order == LSM_ORDER_MUTABLE && !strcmp(lsm->name, name)) {
					append_ordered_lsm(st, lsm, origin);
					found = true;
				}
			}
			if (!found)
				init_debug(st, "%s ignored: %s\n", origin, name);
		}
		kfree(sep);
	}

	if (st->chosen_major_lsm) {
		for (unsigned int i = 0; i < st->count; i++) {
			struct lsm_info *lsm = &st->table[i];
			if (exists_ordered_lsm(st, lsm))
				continue;
			if (!strcmp(lsm->name, st->chosen_major_lsm))
				append_ordered_lsm(st, lsm, "security=");
		}
	}

	for (unsigned int i = 0; i < st->count; i++) {
		struct lsm_info *lsm = &st->table[i];
		if (exists_ordered_lsm(st, lsm))
			continue;
		set_enabled(lsm, false);
		init_debug(st, "%s disabled: %s\n", origin, lsm->name);
	}
}

static void lsm_set_blob_size(int *need, int *lbs)
{
	if (*need > 0) {
		int offset = *lbs;
		*lbs += *need;
		*need = offset;
	}
}

void lsm_prepare(struct lsm_ordering *st, struct lsm_info *lsm, struct lsm_blob_sizes *sizes)
{
	bool enabled = lsm_is_enabled(lsm);

	if (enabled && (lsm->flags & LSM_FLAG_EXCLUSIVE) && st->exclusive) {
		init_debug(st, "exclusive disabled: %s\n", lsm->name);
		enabled = false;
	}
	set_enabled(lsm, enabled);
	if (!enabled)
		return;

	if ((lsm->flags & LSM_FLAG_EXCLUSIVE) && !st->exclusive) {
		init_debug(st, "exclusive chosen: %s\n", lsm->name);
		st->exclusive = lsm;
	}
	struct lsm_blob_sizes *needed = lsm->blobs;
	if (!needed)
		return;
	lsm_set_blob_size(&needed->lbs_cred, &sizes->lbs_cred);
	lsm_set_blob_size(&needed->lbs_file, &sizes->lbs_file);
	/* The inode blob starts with room for the RCU head that frees it. */
	if (needed->lbs_inode && sizes->lbs_inode == 0)
		sizes->lbs_inode = sizeof(struct rcu_head);
	lsm_set_blob_size(&needed->lbs_inode, &sizes->lbs_inode);
	lsm_set_blob_size(&needed->lbs_ipc, &sizes->lbs_ipc);
	lsm_set_blob_size(&needed->lbs_msg_msg, &sizes->lbs_msg_msg);
	lsm_set_blob_size(&needed->lbs_sock, &sizes->lbs_sock);
	lsm_set_blob_size(&needed->lbs_task, &sizes->lbs_task);
}

static void initialize_lsm(struct lsm_ordering *st, struct lsm_info *lsm)
{
	if (!lsm_is_enabled(lsm))
		return;
	init_debug(st, "initializing %s\n", lsm->name);
	int ret = lsm->init();
	if (ret)
		pr_warn("%s failed to initialize: %d\n", lsm->name, ret);
}

/* ---- Registration ---- */

int lsm_append_name(char **list, const char *name)
{
	char *result;

	if (!*list) {
		result = kstrdup(name, GFP_KERNEL);
		if (!result)
			return -ENOMEM;
		*list = result;
		return 0;
	}
	/* The last element already names it: a module that registers twice. */
	const char *last = strrchr(*list, ',');
	last = last ? last + 1 : *list;
	if (!strcmp(last, name))
		return 0;
	size_t a = strlen(*list), b = strlen(name);
	result = (char *)kmalloc(a + 1 + b + 1, GFP_KERNEL);
	if (!result)
		return -ENOMEM;
	memcpy(result, *list, a);
	result[a] = ',';
	memcpy(result + a + 1, name, b + 1);
	kfree(*list);
	*list = result;
	return 0;
}

static bool slab_ready;

void security_add_hooks(struct security_hook_list *hooks, int count, const char *lsm)
{
	for (int i = 0; i < count; i++) {
		struct security_hook_list *h = &hooks[i];
		h->lsm = lsm;
		/* Tail insertion, published so that a lock-free walker sees the old or the new list. */
		h->list.next = nullptr;
		struct hlist_node **pprev = &h->head->first;
		while (*pprev)
			pprev = &(*pprev)->next;
		h->list.pprev = pprev;
		smp_store_release(pprev, &h->list);

		if (!lsm_base_one.lsm || !strcmp(lsm_base_one.lsm, lsm)) {
			if (h->head == &security_hook_heads.secid_to_secctx)
				lsm_base_one.secid_to_secctx = h->hook;
			else if (h->head == &security_hook_heads.secctx_to_secid)
				lsm_base_one.secctx_to_secid = h->hook;
			else if (h->head == &security_hook_heads.socket_getpeersec_stream)
				lsm_base_one.socket_getpeersec_stream = h->hook;
			else
				continue;
			if (!lsm_base_one.lsm)
				lsm_base_one.lsm = kstrdup(lsm, GFP_KERNEL);
		}
	}
	if (slab_ready && lsm_append_name(&lsm_names, lsm) < 0)
		panic("%s - Cannot get early memory.\n", __func__);
}

int call_blocking_lsm_notifier(enum lsm_event event, void *data)
{
	return blocking_notifier_call_chain(&blocking_lsm_notifier_chain, event, data);
}

int register_blocking_lsm_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&blocking_lsm_notifier_chain, nb);
}

int unregister_blocking_lsm_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&blocking_lsm_notifier_chain, nb);
}

/* No module keeps inode state in this image: the inode blob is always empty. */
int lsm_inode_alloc(struct inode *inode)
{
	return 0;
}

/* ---- Start-up ---- */

void early_security_init(void)
{
	memset(&security_hook_heads, 0, sizeof(security_hook_heads));
}

static void lsm_early_cred(struct cred *cred)
{
	cred->security = kzalloc(blob_sizes.lbs_cred, GFP_KERNEL);
	if (!cred->security)
		panic("%s: Early cred alloc failed.\n", "lsm_early_cred");
}

void security_init(void)
{
	struct lsm_ordering st = {};
	const unsigned int n = ARRAY_SIZE(lsm_table);

	pr_info("Security Framework initializing\n");
	slab_ready = true;

	st.table = lsm_table;
	st.count = n;
	st.chosen_lsm_order = chosen_lsm_order;
	st.chosen_major_lsm = chosen_major_lsm;
	st.debug = lsm_debug;
	st.ordered = (struct lsm_info **)kcalloc(n + 1, sizeof(struct lsm_info *), GFP_KERNEL);
	if (!st.ordered)
		panic("%s: Early LSM order alloc failed.\n", __func__);

	lsm_order_modules(&st);

	blob_sizes = {};
	blob_sizes.lbs_cred = sizeof(struct lsm_one_hooks);
	for (unsigned int i = 0; i < st.last; i++)
		lsm_prepare(&st, st.ordered[i], &blob_sizes);

	init_debug(&st, "cred blob size     = %d\n", blob_sizes.lbs_cred);
	init_debug(&st, "file blob size     = %d\n", blob_sizes.lbs_file);
	init_debug(&st, "inode blob size    = %d\n", blob_sizes.lbs_inode);
	init_debug(&st, "ipc blob size      = %d\n", blob_sizes.lbs_ipc);
	init_debug(&st, "msg_msg blob size  = %d\n", blob_sizes.lbs_msg_msg);
	init_debug(&st, "sock blob size       = %d\n", blob_sizes.lbs_sock);
	init_debug(&st, "task blob size     = %d\n", blob_sizes.lbs_task);

	/* The boot task's credentials (init_cred until the task records point at them). */
	lsm_early_cred(const_cast<struct cred *>(current->cred ? current->cred : &init_cred));

	for (unsigned int i = 0; i < st.last; i++)
		initialize_lsm(&st, st.ordered[i]);
	kfree(st.ordered);
}
