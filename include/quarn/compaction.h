/* Memory compaction: moving movable pages together so that large free blocks form. */
#pragma once
#include <quarn/types.h>
#include <quarn/mmzone.h>

struct alloc_context;
struct page;

enum compact_priority {
	COMPACT_PRIO_SYNC_FULL,
	MIN_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_FULL,
	COMPACT_PRIO_SYNC_LIGHT,
	MIN_COMPACT_COSTLY_PRIORITY = COMPACT_PRIO_SYNC_LIGHT,
	DEF_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_LIGHT,
	COMPACT_PRIO_ASYNC,
	INIT_COMPACT_PRIORITY = COMPACT_PRIO_ASYNC
};

enum compact_result {
	COMPACT_NOT_SUITABLE_ZONE,
	COMPACT_SKIPPED,
	COMPACT_DEFERRED,
	COMPACT_NO_SUITABLE_PAGE,
	COMPACT_CONTINUE,
	COMPACT_COMPLETE,
	COMPACT_PARTIAL_SKIPPED,
	COMPACT_CONTENDED,
	COMPACT_SUCCESS,
};

extern int sysctl_compact_memory;
extern int sysctl_extfrag_threshold;
extern int sysctl_compact_unevictable_allowed;

enum compact_result try_to_compact_pages(gfp_t gfp_mask, unsigned int order,
					 unsigned int alloc_flags, const struct alloc_context *ac,
					 enum compact_priority prio, struct page **page);
enum compact_result compaction_suitable(struct zone *zone, int order, unsigned int alloc_flags,
					int classzone_idx);
bool compaction_zonelist_suitable(const struct alloc_context *ac, int order, int alloc_flags);
void compaction_defer_reset(struct zone *zone, int order, bool alloc_success);
bool compaction_deferred(struct zone *zone, int order);
void defer_compaction(struct zone *zone, int order);
/* Compacts every zone of every node fully (vm.compact_memory). */
void compact_nodes(void);
void compact_node(int nid);
/* Clears the skip hints of the zones of a node that a direct run scanned to the end. */
void reset_isolation_suitable(pg_data_t *pgdat);

void wakeup_kcompactd(pg_data_t *pgdat, int order, int classzone_idx);
int kcompactd_run(int nid);
void kcompactd_stop(int nid);

struct ctl_table;
/* vm.compact_memory: a write compacts every zone of every node. */
int sysctl_compaction_handler(struct ctl_table *table, int write, void *buffer, size_t *length,
			      loff_t *ppos);
/* Compacts one zone completely; the number of pages moved. */
unsigned long compact_zone_full(struct zone *zone);
