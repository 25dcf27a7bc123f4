/* Utilisation clamp values as a task carries them: the clamp indexes and one clamp record. */
#pragma once
#include <quarn/types.h>

#define CAPACITY_FULL_SCALE 1024U
#define CLAMP_BUCKET_COUNT 5
#define CLAMP_BUCKET_WIDTH 205U /* CAPACITY_FULL_SCALE / CLAMP_BUCKET_COUNT, rounded */

enum uclamp_id {
	UCLAMP_MIN = 0,
	UCLAMP_MAX = 1,
	UCLAMP_CNT = 2,
};

/* One clamp value with its bucket. */
struct uclamp_se {
	unsigned int value : 11;
	unsigned int bucket_id : 3;
	unsigned int active : 1;       /* counted in a run-queue bucket */
	unsigned int user_defined : 1; /* set explicitly by sched_setattr */
};
