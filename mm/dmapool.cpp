/*
 * DMA pools. Without the device model and the DMA mapping layer, a pool's buffers are plain
 * zeroed pages from the DMA32 zone and a block's bus address is its physical address.
 */
#include <quarn/kernel.h>
#include <quarn/dmapool.h>
#include <quarn/slab.h>
#include <quarn/mm.h>
#include <quarn/list.h>
#include <quarn/string.h>
#include <quarn/printk.h>
#include <quarn/log2.h>
#include <quarn/mutex.h>
#include <quarn/device.h>
#include <asm/io.h>

extern bool init_on_alloc, init_on_free;

struct dma_pool {
	struct list_head page_list;
	spinlock_t lock;
	size_t size;
	struct device *dev;
	size_t allocation;
	size_t boundary;
	char name[32];
	struct list_head pools; /* in the device's dma_pools, under pools_lock */
};

struct dma_page {
	struct list_head page_list;
	void *vaddr;
	dma_addr_t dma;
	unsigned int in_use;
	unsigned int offset; /* first free block; >= allocation when none */
};

/* Every device's list of pools. */
static DEFINE_MUTEX(pools_lock);

/* The "pools" attribute of a device that owns pools: blocks in use and capacity of each. */
static ssize_t pools_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	size_t size = PAGE_SIZE;
	char *next = buf;
	int temp = scnprintf(next, size, "poolinfo - 0.1\n");
	size -= (size_t)temp;
	next += temp;
	mutex_lock(&pools_lock);
	struct dma_pool *pool;
	list_for_each_entry(pool, &dev->dma_pools, pools) {
		unsigned int pages = 0, blocks = 0;
		unsigned long flags;
		struct dma_page *page;
		spin_lock_irqsave(&pool->lock, flags);
		list_for_each_entry(page, &pool->page_list, page_list) {
			pages++;
			blocks += page->in_use;
		}
		spin_unlock_irqrestore(&pool->lock, flags);
		temp = scnprintf(next, size, "%-16s %4u %4zu %4zu %2u\n", pool->name, blocks,
				 (size_t)pages * (pool->allocation / pool->size), pool->size, pages);
		size -= (size_t)temp;
		next += temp;
	}
	mutex_unlock(&pools_lock);
	return (ssize_t)(PAGE_SIZE - size);
}
static DEVICE_ATTR_RO(pools);

struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align, size_t boundary)
{
	if (align == 0)
		align = 1;
	else if (align & (align - 1))
		return nullptr;
	if (size == 0)
		return nullptr;
	if (size < 4)
		size = 4;
	size = ALIGN(size, align);
	size_t allocation = max(size, (size_t)PAGE_SIZE);
	if (!boundary)
		boundary = allocation;
	else if (boundary < size || (boundary & (boundary - 1)))
		return nullptr;

	struct dma_pool *retval = (struct dma_pool *)kmalloc(sizeof(*retval), GFP_KERNEL);
	if (!retval)
		return nullptr;
	strscpy(retval->name, name, sizeof(retval->name));
	retval->dev = dev;
	INIT_LIST_HEAD(&retval->page_list);
	spin_lock_init(&retval->lock);
	retval->size = size;
	retval->boundary = boundary;
	retval->allocation = allocation;
	INIT_LIST_HEAD(&retval->pools);
	if (dev) {
		/* The device's first pool brings its "pools" attribute. */
		mutex_lock(&pools_lock);
		bool empty = list_empty(&dev->dma_pools);
		list_add(&retval->pools, &dev->dma_pools);
		mutex_unlock(&pools_lock);
		if (empty && device_create_file(dev, &dev_attr_pools)) {
			mutex_lock(&pools_lock);
			list_del(&retval->pools);
			mutex_unlock(&pools_lock);
			kfree(retval);
			return nullptr;
		}
	}
	return retval;
}

static void pool_initialise_page(struct dma_pool *pool, struct dma_page *page)
{
	unsigned int offset = 0;
	unsigned int next_boundary = (unsigned int)pool->boundary;
	do {
		unsigned int next = offset + (unsigned int)pool->size;
		if (unlikely((next + pool->size) >= next_boundary)) {
			next = next_boundary;
			next_boundary += (unsigned int)pool->boundary;
		}
		*(int *)((char *)page->vaddr + offset) = (int)next;
		offset = next;
	} while (offset < pool->allocation);
}

static struct dma_page *pool_alloc_page(struct dma_pool *pool, gfp_t mem_flags)
{
	struct dma_page *page = (struct dma_page *)kmalloc(sizeof(*page), mem_flags);
	if (!page)
		return nullptr;
	struct page *pages = alloc_pages(mem_flags | GFP_DMA32 | __GFP_ZERO, (unsigned int)get_order(pool->allocation));
	if (!pages) {
		kfree(page);
		return nullptr;
	}
	page->vaddr = page_address(pages);
	page->dma = (dma_addr_t)page_to_phys(pages);
	pool_initialise_page(pool, page);
	page->in_use = 0;
	page->offset = 0;
	return page;
}

static void pool_free_page(struct dma_pool *pool, struct dma_page *page)
{
	__free_pages(virt_to_page(page->vaddr), (unsigned int)get_order(pool->allocation));
	list_del(&page->page_list);
	kfree(page);
}

void dma_pool_destroy(struct dma_pool *pool)
{
	if (unlikely(!pool))
		return;
	if (pool->dev) {
		mutex_lock(&pools_lock);
		list_del(&pool->pools);
		bool empty = list_empty(&pool->dev->dma_pools);
		mutex_unlock(&pools_lock);
		if (empty)
			device_remove_file(pool->dev, &dev_attr_pools);
	}
	struct dma_page *page, *tmp;
	list_for_each_entry_safe(page, tmp, &pool->page_list, page_list) {
		if (page->in_use) {
			pr_err("dma_pool_destroy %s, %p busy\n", pool->name, page->vaddr);
			/* Leak the buffer a device may still use; drop only the descriptor. */
			list_del(&page->page_list);
			kfree(page);
		} else {
			pool_free_page(pool, page);
		}
	}
	kfree(pool);
}

void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
	unsigned long flags;
	struct dma_page *page;
	spin_lock_irqsave(&pool->lock, flags);
	list_for_each_entry(page, &pool->page_list, page_list) {
		if (page->offset < pool->allocation)
			goto ready;
	}
	spin_unlock_irqrestore(&pool->lock, flags);
	page = pool_alloc_page(pool, mem_flags & ~__GFP_ZERO);
	if (!page)
		return nullptr;
	spin_lock_irqsave(&pool->lock, flags);
	list_add(&page->page_list, &pool->page_list);
ready: {
	page->in_use++;
	unsigned int offset = page->offset;
	page->offset = (unsigned int)*(int *)((char *)page->vaddr + offset);
	void *retval = (char *)page->vaddr + offset;
	*handle = offset + page->dma;
	spin_unlock_irqrestore(&pool->lock, flags);
	if ((mem_flags & __GFP_ZERO) || init_on_alloc)
		memset(retval, 0, pool->size);
	return retval;
}
}

void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma)
{
	unsigned long flags;
	struct dma_page *page;
	spin_lock_irqsave(&pool->lock, flags);
	list_for_each_entry(page, &pool->page_list, page_list) {
		if (dma >= page->dma && dma < page->dma + pool->allocation)
			goto found;
	}
	spin_unlock_irqrestore(&pool->lock, flags);
	pr_err("dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr, (unsigned long)dma);
	return;
found: {
	if (init_on_free)
		memset(vaddr, 0, pool->size);
	page->in_use--;
	unsigned int offset = (unsigned int)((char *)vaddr - (char *)page->vaddr);
	*(int *)vaddr = (int)page->offset;
	page->offset = offset;
	spin_unlock_irqrestore(&pool->lock, flags);
}
}
