/* Page vectors: small batches of page references that are released or moved together. */
#pragma once
#include <quarn/types.h>

#define PAGEVEC_SIZE 15

struct page;

struct pagevec {
	unsigned char nr;
	bool percpu_pvec_drained; /* the caller already drained this CPU's vectors */
	struct page *pages[PAGEVEC_SIZE];
};

void __pagevec_release(struct pagevec *pvec);
void lru_add_drain(void);
void lru_add_drain_cpu(int cpu);

static inline void pagevec_init(struct pagevec *pvec)
{
	pvec->nr = 0;
	pvec->percpu_pvec_drained = false;
}
static inline void pagevec_reinit(struct pagevec *pvec)
{
	pvec->nr = 0;
}
static inline unsigned pagevec_count(struct pagevec *pvec)
{
	return pvec->nr;
}
static inline unsigned pagevec_space(struct pagevec *pvec)
{
	return PAGEVEC_SIZE - pvec->nr;
}
/* Adds a page; returns the slots left (0: full). */
static inline unsigned pagevec_add(struct pagevec *pvec, struct page *page)
{
	pvec->pages[pvec->nr++] = page;
	return pagevec_space(pvec);
}
static inline void pagevec_release(struct pagevec *pvec)
{
	if (pagevec_count(pvec))
		__pagevec_release(pvec);
}
