/*
 * Components: devices probed independently that together make one aggregate device; the
 * aggregate's driver (the master) binds once every component it needs has registered.
 */
#pragma once
#include <quarn/types.h>

struct device;
struct component_match;

struct component_ops {
	int (*bind)(struct device *comp, struct device *master, void *master_data);
	void (*unbind)(struct device *comp, struct device *master, void *master_data);
};

struct component_master_ops {
	int (*bind)(struct device *master);
	void (*unbind)(struct device *master);
};

[[nodiscard]] int component_add(struct device *dev, const struct component_ops *ops);
[[nodiscard]] int component_add_typed(struct device *dev, const struct component_ops *ops, int subcomponent);
void component_del(struct device *dev, const struct component_ops *ops);
[[nodiscard]] int component_bind_all(struct device *master, void *master_data);
void component_unbind_all(struct device *master, void *master_data);
[[nodiscard]] int component_master_add_with_match(struct device *dev, const struct component_master_ops *ops,
						  struct component_match *match);
void component_master_del(struct device *dev, const struct component_master_ops *ops);
void component_match_add_release(struct device *master, struct component_match **matchptr,
				 void (*release)(struct device *master, void *data),
				 int (*compare)(struct device *dev, void *data), void *compare_data);
void component_match_add_typed(struct device *master, struct component_match **matchptr,
			       int (*compare_typed)(struct device *dev, int subcomponent, void *data),
			       void *compare_data);

static inline void component_match_add(struct device *master, struct component_match **matchptr,
				       int (*compare)(struct device *dev, void *data), void *compare_data)
{
	component_match_add_release(master, matchptr, nullptr, compare, compare_data);
}
