/* The contiguous memory allocator: areas reserved at boot, lent to movable pages meanwhile. */
#pragma once
#include <quarn/types.h>

struct page;
struct cma;

#define MAX_CMA_AREAS 7

extern unsigned long totalcma_pages;

phys_addr_t cma_get_base(const struct cma *cma);
unsigned long cma_get_size(const struct cma *cma);
const char *cma_get_name(const struct cma *cma);

int cma_declare_contiguous(phys_addr_t base, phys_addr_t size, phys_addr_t limit,
			   phys_addr_t alignment, unsigned int order_per_bit, bool fixed,
			   const char *name, struct cma **res_cma);
int cma_init_reserved_mem(phys_addr_t base, phys_addr_t size, unsigned int order_per_bit,
			  const char *name, struct cma **res_cma);
struct page *cma_alloc(struct cma *cma, size_t count, unsigned int align, bool no_warn);
bool cma_release(struct cma *cma, const struct page *pages, unsigned int count);
int cma_for_each_area(int (*it)(struct cma *cma, void *data), void *data);
