/* x86 free-space rules for the resource trees: never hand out the firmware ROM or mapped ranges. */
#include <quarn/kernel.h>
#include <quarn/ioport.h>
#include <asm/e820.h>

static constexpr resource_size_t BIOS_ROM_BASE = 0xffe00000;
static constexpr resource_size_t BIOS_ROM_END = 0xffffffff;

/* Cuts [start, end] out of the candidate, keeping the larger side (the upper one on a tie). */
static void resource_clip(struct resource *res, resource_size_t start, resource_size_t end)
{
	resource_size_t low = 0, high = 0;

	if (res->end < start || res->start > end)
		return;
	if (res->start < start)
		low = start - res->start;
	if (res->end > end)
		high = res->end - end;
	if (low > high) {
		res->end = start - 1;
	} else if (end == ~(resource_size_t)0) {
		/* Nothing above the window: the candidate becomes empty. */
		res->start = 1;
		res->end = 0;
	} else {
		res->start = end + 1;
	}
}

void arch_remove_reservations(struct resource *avail)
{
	if (!(avail->flags & RES_TYPE_MEM))
		return;
	resource_clip(avail, BIOS_ROM_BASE, BIOS_ROM_END);
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table->entries[i];
		/* Entries cleared by a removal wait for the next sanitising: they cover nothing. */
		if (!entry->size)
			continue;
		resource_clip(avail, entry->addr, entry->addr + entry->size - 1);
	}
}
