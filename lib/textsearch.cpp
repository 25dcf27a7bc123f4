/*
 * The text-search algorithm registry and the generic search driver. The algorithms live in
 * loadable modules; without a module loader a name that is not registered stays unknown.
 */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/spinlock.h>
#include <quarn/textsearch.h>

namespace {
/*
 * Registered algorithms, changed and looked up under ts_mod_lock. Lookups take the lock too:
 * a lookup that finishes before the removal is thereby safe without a grace period.
 */
LIST_HEAD(ts_ops_list);
DEFINE_SPINLOCK(ts_mod_lock);

using ts_list = intrusive_list<ts_ops, &ts_ops::list>;

struct ts_ops *lookup_ts_algo(const char *name)
{
	spin_guard guard(&ts_mod_lock);

	for (struct ts_ops *o : ts_list(&ts_ops_list))
		if (!strcmp(name, o->name))
			return o;
	return nullptr;
}
}

int textsearch_register(struct ts_ops *ops)
{
	if (!ops->name || !ops->find || !ops->init || !ops->get_pattern || !ops->get_pattern_len)
		return -EINVAL;

	spin_guard guard(&ts_mod_lock);
	for (struct ts_ops *o : ts_list(&ts_ops_list))
		if (!strcmp(ops->name, o->name))
			return -EEXIST;
	ts_list(&ts_ops_list).push_back(ops);
	return 0;
}

int textsearch_unregister(struct ts_ops *ops)
{
	spin_guard guard(&ts_mod_lock);

	for (struct ts_ops *o : ts_list(&ts_ops_list)) {
		if (o == ops) {
			list_del(&o->list);
			return 0;
		}
	}
	return -ENOENT;
}

unsigned int get_linear_data(unsigned int consumed, const u8 **dst, struct ts_config *conf,
			     struct ts_state *state)
{
	struct ts_linear_state *st = (struct ts_linear_state *)state->cb;

	if (consumed < st->len) {
		*dst = (const u8 *)st->data + consumed;
		return st->len - consumed;
	}
	return 0;
}

unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state,
					const void *data, unsigned int len)
{
	struct ts_linear_state *st = (struct ts_linear_state *)state->cb;

	conf->get_next_block = get_linear_data;
	st->data = data;
	st->len = len;
	return textsearch_find(conf, state);
}

struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len,
				     gfp_t gfp_mask, int flags)
{
	if (len == 0)
		return ERR_PTR<struct ts_config>(-EINVAL);

	/* TS_AUTOLOAD would request "ts_<algo>" here; there are no loadable modules yet. */
	struct ts_ops *ops = lookup_ts_algo(algo);
	if (!ops)
		return ERR_PTR<struct ts_config>(-ENOENT);

	struct ts_config *conf = ops->init(pattern, len, gfp_mask, flags);
	if (IS_ERR(conf))
		return conf;
	conf->ops = ops;
	return conf;
}
