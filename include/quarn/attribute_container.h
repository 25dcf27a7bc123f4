/*
 * Attribute containers: a class, the attributes its members get and a match function; each
 * matching device gets a class device of that class carrying the attributes.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/klist.h>

struct device;
struct class_;
struct attribute_group;
struct device_attribute;

struct attribute_container {
	struct list_head node;
	struct klist containers;
	struct class_ *class_;
	const struct attribute_group *grp;
	struct device_attribute **attrs;
	int (*match)(struct attribute_container *cont, struct device *dev);
#define ATTRIBUTE_CONTAINER_NO_CLASSDEVS 0x01
	unsigned long flags;
};

static inline int attribute_container_no_classdevs(struct attribute_container *atc)
{
	return atc->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

static inline void attribute_container_set_no_classdevs(struct attribute_container *atc)
{
	atc->flags |= ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

int attribute_container_register(struct attribute_container *cont);
[[nodiscard]] int attribute_container_unregister(struct attribute_container *cont);
void attribute_container_add_device(struct device *dev,
				    int (*fn)(struct attribute_container *, struct device *, struct device *));
void attribute_container_remove_device(struct device *dev,
				       void (*fn)(struct attribute_container *, struct device *, struct device *));
void attribute_container_device_trigger(struct device *dev,
					int (*fn)(struct attribute_container *, struct device *, struct device *));
void attribute_container_trigger(struct device *dev, int (*fn)(struct attribute_container *, struct device *));
int attribute_container_add_attrs(struct device *classdev);
int attribute_container_add_class_device(struct device *classdev);
int attribute_container_add_class_device_adapter(struct attribute_container *cont, struct device *dev,
						 struct device *classdev);
void attribute_container_remove_attrs(struct device *classdev);
void attribute_container_class_device_del(struct device *classdev);
struct attribute_container *attribute_container_classdev_to_container(struct device *classdev);
struct device *attribute_container_find_class_device(struct attribute_container *cont, struct device *dev);
