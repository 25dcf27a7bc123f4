/*
 * Services root mounting needs from the block layer, which has no owner
 * yet. The weak stand-ins live in init/do_mounts_shims.cpp.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/kdev_t.h>

/* The device number of a disk (partno 0) or one of its partitions; 0 when unknown. */
dev_t blk_lookup_devt(const char *name, int partno);
/* The device's block name into buf (at least 32 bytes); returns buf. */
const char *__bdevname(dev_t dev, char *buf);
/* Lists every disk and partition on the console. */
void printk_all_partitions(void);

/* The device model's probe waits and the devtmpfs mount come from its own header. */
#include <quarn/device.h>
