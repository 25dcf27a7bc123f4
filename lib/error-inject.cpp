/*
 * Registry of functions whose return value may be overridden for fault-injection testing.
 * Entries are only appended while the image or a module registers and removed only for a
 * departing module; lookups walk the list under the same lock, so a removal never frees an
 * entry a lookup is reading. There is no allocator for small objects yet, so entries come
 * from a fixed pool: running out ends the registration pass, like an allocation failure.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/list.h>
#include <quarn/printk.h>
#include <quarn/spinlock.h>
#include <quarn/error-injection.h>
#include <quarn/extable.h>

struct ei_entry {
	struct list_head list;
	unsigned long start_addr;
	unsigned long end_addr; /* exclusive */
	int etype;
	void *priv; /* owning module, NULL for the image */
};

static LIST_HEAD(error_injection_list);
static DEFINE_SPINLOCK(ei_lock); /* guards error_injection_list and ei_pool */

static constexpr unsigned int EI_POOL_SIZE = 512;
static struct ei_entry ei_pool[EI_POOL_SIZE];
static bool ei_pool_used[EI_POOL_SIZE];

static struct ei_entry *ei_alloc_locked(void)
{
	lockdep_assert_held(&ei_lock);
	for (unsigned int i = 0; i < EI_POOL_SIZE; i++)
		if (!ei_pool_used[i]) {
			ei_pool_used[i] = true;
			return &ei_pool[i];
		}
	return nullptr;
}

static void ei_free_locked(struct ei_entry *ent)
{
	lockdep_assert_held(&ei_lock);
	ei_pool_used[ent - ei_pool] = false;
}

extern const struct error_injection_entry __start_error_injection_whitelist[] __attribute__((weak));
extern const struct error_injection_entry __stop_error_injection_whitelist[] __attribute__((weak));

bool within_error_injection_list(unsigned long addr)
{
	spin_irqsave_guard guard(&ei_lock);
	struct ei_entry *ent;
	list_for_each_entry(ent, &error_injection_list, list)
		if (addr >= ent->start_addr && addr < ent->end_addr)
			return true;
	return false;
}

int get_injectable_error_type(unsigned long addr)
{
	spin_irqsave_guard guard(&ei_lock);
	struct ei_entry *ent;
	list_for_each_entry(ent, &error_injection_list, list)
		if (addr >= ent->start_addr && addr < ent->end_addr)
			return ent->etype;
	return EI_ETYPE_NONE;
}

void populate_error_injection_list(const struct error_injection_entry *start,
				   const struct error_injection_entry *end, void *priv)
{
	for (const struct error_injection_entry *iter = start; iter < end; iter++) {
		unsigned long entry = iter->addr, size, offset;
		if (!kernel_text_address(entry) || !kallsyms_lookup_size_offset(entry, &size, &offset)) {
			pr_err("Failed to find error inject entry at %p\n", (void *)entry);
			continue;
		}
		spin_irqsave_guard guard(&ei_lock);
		struct ei_entry *ent = ei_alloc_locked();
		if (!ent)
			break;
		ent->start_addr = entry - offset;
		ent->end_addr = entry - offset + size;
		ent->etype = iter->etype;
		ent->priv = priv;
		list_add_tail(&ent->list, &error_injection_list);
	}
}

void remove_error_injection_entries(void *priv)
{
	spin_irqsave_guard guard(&ei_lock);
	struct ei_entry *ent, *tmp;
	list_for_each_entry_safe(ent, tmp, &error_injection_list, list) {
		if (ent->priv == priv) {
			list_del_init(&ent->list);
			ei_free_locked(ent);
		}
	}
}

const char *error_type_string(int etype)
{
	switch (etype) {
	case EI_ETYPE_NULL: return "NULL";
	case EI_ETYPE_ERRNO: return "ERRNO";
	case EI_ETYPE_ERRNO_NULL: return "ERRNO_NULL";
	default: return "(unknown)";
	}
}

/* The module notifier and the debugfs listing join once modules and debugfs exist. */
static int __init init_error_injection(void)
{
	populate_error_injection_list(__start_error_injection_whitelist,
				      __stop_error_injection_whitelist, nullptr);
	return 0;
}
late_initcall(init_error_injection);
