/*
 * What the page allocator asks of reclaim, compaction, the OOM killer and writeback.
 */
#pragma once
#include <quarn/coredump.h>
#include <quarn/types.h>
#include <quarn/mmzone.h>
#include <quarn/mm.h>
#include <quarn/oom.h>
#include <quarn/compaction.h>
#include <quarn/swap.h>

struct alloc_context;
struct task_struct;

#define BLK_RW_ASYNC 0

long congestion_wait(int sync, long timeout);
long schedule_timeout_uninterruptible(long timeout);
