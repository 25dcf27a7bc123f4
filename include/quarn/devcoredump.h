/* Device core dumps: a failed device's state, shown as /sys/class/devcoredump/devcdN/data. */
#pragma once
#include <quarn/types.h>
#include <quarn/gfp.h>

struct device;
struct module;
struct scatterlist;

void dev_coredumpm(struct device *dev, struct module *owner, void *data, size_t datalen, gfp_t gfp,
		   ssize_t (*read)(char *buffer, loff_t offset, size_t count, void *data, size_t datalen),
		   void (*free)(void *data));
void dev_coredumpv(struct device *dev, void *data, size_t datalen, gfp_t gfp);
void dev_coredumpsg(struct device *dev, struct scatterlist *table, size_t datalen, gfp_t gfp);
