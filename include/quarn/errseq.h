/*
 * Error sequences: a 32-bit word recording write-back errors so that every opener that sampled
 * it learns of a later error exactly once, even when the same error value repeats.
 * Bits 0-11: last error (positive); bit 12: seen; bits 13-31: change counter.
 */
#pragma once
#include <quarn/types.h>

typedef u32 errseq_t;

#define ERRSEQ_SHIFT   12
#define ERRSEQ_SEEN    (1U << ERRSEQ_SHIFT)
#define ERRSEQ_CTR_INC (1U << (ERRSEQ_SHIFT + 1))

/* Records a negative error number (-4095..-1; anything else warns and changes nothing). */
errseq_t errseq_set(errseq_t *eseq, int err);
/* The current value if somebody has seen it, else 0 (so an unreported error is still found). */
errseq_t errseq_sample(errseq_t *eseq);
/* 0 when nothing changed since `since`, else the recorded negative error number. */
int errseq_check(errseq_t *eseq, errseq_t since);
/* errseq_check, and marks the value seen and moves *since to it. */
int errseq_check_and_advance(errseq_t *eseq, errseq_t *since);
