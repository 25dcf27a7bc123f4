/*
 * Static keys: the table of jump-label sites, the per-key counts and the decision which sites
 * change when a key flips. The instruction rewriting is the architecture's
 * (arch/x86/kernel/jump_label.cpp).
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/bug.h>
#include <quarn/jump_label.h>
#include <quarn/sort.h>
#include <quarn/spinlock.h>
#include <quarn/extable.h>
#include <asm/sections.h>
#include <quarn/cpuhotplug.h>

/*
 * The jump-label lock: a spin lock, as no holder sleeps;
 * lock order: jump_label_mutex, then text_mutex.
 */
static DEFINE_SPINLOCK(jump_label_mutex);

bool static_key_initialized;

void jump_label_lock(void)
{
	spin_lock(&jump_label_mutex);
}

void jump_label_unlock(void)
{
	spin_unlock(&jump_label_mutex);
}

#define STATIC_KEY_CHECK_USE(key)                                                          \
	WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()", \
	     __func__, (key))

/* --- the table ------------------------------------------------------------------------ */

static int jump_label_cmp(const void *a, const void *b)
{
	const struct jump_entry *jea = (const struct jump_entry *)a;
	const struct jump_entry *jeb = (const struct jump_entry *)b;
	unsigned long ka = (unsigned long)jump_entry_key(jea), kb = (unsigned long)jump_entry_key(jeb);

	if (ka != kb)
		return ka < kb ? -1 : 1;
	unsigned long ca = jump_entry_code(jea), cb = jump_entry_code(jeb);
	if (ca != cb)
		return ca < cb ? -1 : 1;
	return 0;
}

/* Entries are self-relative: moving one by delta bytes shifts what its fields see by delta. */
static void jump_label_swap(void *a, void *b, int size)
{
	long delta = (unsigned long)a - (unsigned long)b;
	struct jump_entry *jea = (struct jump_entry *)a;
	struct jump_entry *jeb = (struct jump_entry *)b;
	struct jump_entry tmp = *jea;

	jea->code = jeb->code - (s32)delta;
	jea->target = jeb->target - (s32)delta;
	jea->key = jeb->key - delta;

	jeb->code = tmp.code + (s32)delta;
	jeb->target = tmp.target + (s32)delta;
	jeb->key = tmp.key + delta;
}

static void jump_label_sort_entries(struct jump_entry *start, struct jump_entry *stop)
{
	size_t n = stop - start;
	sort(start, n, sizeof(struct jump_entry), jump_label_cmp, jump_label_swap);
}

static enum jump_label_type jump_label_type(struct jump_entry *entry)
{
	struct static_key *key = jump_entry_key(entry);
	bool enabled = static_key_count(key) != 0 || atomic_read(&key->enabled) == -1;
	return (enum jump_label_type)(enabled ^ jump_entry_is_branch(entry));
}

static void static_key_set_entries(struct static_key *key, struct jump_entry *entries)
{
	WARN_ON_ONCE((unsigned long)entries & JUMP_TYPE_MASK);
	unsigned long type = key->type & JUMP_TYPE_MASK;
	key->entries = entries;
	key->type |= type;
}

static bool init_section_contains(unsigned long addr)
{
	return addr >= (unsigned long)__init_begin && addr < (unsigned long)__init_end;
}

void __init jump_label_init(void)
{
	struct jump_entry *iter_start = __start___jump_table;
	struct jump_entry *iter_stop = __stop___jump_table;
	struct static_key *key = nullptr;

	if (static_key_initialized)
		return;

	cpus_read_lock();
	jump_label_lock();
	jump_label_sort_entries(iter_start, iter_stop);

	for (struct jump_entry *iter = iter_start; iter < iter_stop; iter++) {
		if (jump_label_type(iter) == JUMP_LABEL_NOP)
			arch_jump_label_transform_static(iter, JUMP_LABEL_NOP);

		if (init_section_contains(jump_entry_code(iter)))
			jump_entry_set_init(iter);

		struct static_key *iterk = jump_entry_key(iter);
		if (iterk == key)
			continue;
		key = iterk;
		static_key_set_entries(key, iter);
	}
	static_key_initialized = true;
	jump_label_unlock();
	cpus_read_unlock();
}

/* Module text is not loaded by this kernel: sites outside the image are never patched. */
void jump_label_apply_nops(struct module *mod)
{
}

/* --- updating the sites of one key ----------------------------------------------------- */

static bool jump_label_can_update(struct jump_entry *entry, bool init)
{
	/* Sites in start-up text are not touched once that text may be gone. */
	if (!init && jump_entry_is_init(entry))
		return false;

	if (!kernel_text_address(jump_entry_code(entry))) {
		WARN_ONCE(!jump_entry_is_init(entry), "can't patch jump_label at %pS",
			  (void *)jump_entry_code(entry));
		return false;
	}
	return true;
}

static void __jump_label_update(struct static_key *key, struct jump_entry *entry,
				struct jump_entry *stop, bool init)
{
	for (; entry < stop && jump_entry_key(entry) == key; entry++) {
		if (!jump_label_can_update(entry, init))
			continue;
		if (!arch_jump_label_transform_queue(entry, jump_label_type(entry))) {
			/* The batch is full (or out of order): apply it and queue into the empty one. */
			arch_jump_label_transform_apply();
			BUG_ON(!arch_jump_label_transform_queue(entry, jump_label_type(entry)));
		}
	}
	arch_jump_label_transform_apply();
}

/* Caller holds jump_label_mutex. */
static void jump_label_update(struct static_key *key)
{
	lockdep_assert_held(&jump_label_mutex);
	struct jump_entry *stop = __stop___jump_table;
	bool init = system_state < SYSTEM_RUNNING;

	WARN_ON_ONCE(static_key_linked(key));
	struct jump_entry *entry = static_key_entries(key);
	if (entry)
		__jump_label_update(key, entry, stop, init);
}

/* --- counting ------------------------------------------------------------------------- */

int static_key_count(struct static_key *key)
{
	/* -1 means the first enabler is still rewriting: the key already counts as true. */
	int n = atomic_read(&key->enabled);
	return n >= 0 ? n : 1;
}

void static_key_slow_inc_cpuslocked(struct static_key *key)
{
	STATIC_KEY_CHECK_USE(key);

	/* Lock-free while the key is already true. */
	for (int v = atomic_read(&key->enabled); v > 0;)
		if (atomic_try_cmpxchg(&key->enabled, &v, v + 1))
			return;

	spin_guard g(&jump_label_mutex);
	if (atomic_read(&key->enabled) == 0) {
		atomic_set(&key->enabled, -1);
		jump_label_update(key);
		/* A reader that sees the positive count also sees the rewritten sites. */
		__atomic_store_n(&key->enabled.counter, 1, __ATOMIC_RELEASE);
	} else {
		atomic_inc(&key->enabled);
	}
}

void static_key_slow_inc(struct static_key *key)
{
	cpus_read_lock();
	static_key_slow_inc_cpuslocked(key);
	cpus_read_unlock();
}

void static_key_enable_cpuslocked(struct static_key *key)
{
	STATIC_KEY_CHECK_USE(key);

	if (atomic_read(&key->enabled) > 0) {
		WARN_ON_ONCE(atomic_read(&key->enabled) != 1);
		return;
	}

	spin_guard g(&jump_label_mutex);
	if (atomic_read(&key->enabled) == 0) {
		atomic_set(&key->enabled, -1);
		jump_label_update(key);
		__atomic_store_n(&key->enabled.counter, 1, __ATOMIC_RELEASE);
	}
}

void static_key_enable(struct static_key *key)
{
	cpus_read_lock();
	static_key_enable_cpuslocked(key);
	cpus_read_unlock();
}

void static_key_disable_cpuslocked(struct static_key *key)
{
	STATIC_KEY_CHECK_USE(key);

	if (atomic_read(&key->enabled) != 1) {
		WARN_ON_ONCE(atomic_read(&key->enabled) != 0);
		return;
	}

	spin_guard g(&jump_label_mutex);
	if (atomic_cmpxchg(&key->enabled, 1, 0) == 1)
		jump_label_update(key);
}

void static_key_disable(struct static_key *key)
{
	cpus_read_lock();
	static_key_disable_cpuslocked(key);
	cpus_read_unlock();
}

/* Decrement unless this is the last reference; false means the caller must do that one. */
static bool static_key_slow_try_dec(struct static_key *key)
{
	int val = atomic_read(&key->enabled);
	do {
		if (val == 1)
			return false;
	} while (!atomic_try_cmpxchg(&key->enabled, &val, val - 1));
	WARN(val < 0, "jump label: negative count!\n");
	return true;
}

static void __static_key_slow_dec_cpuslocked(struct static_key *key)
{
	if (static_key_slow_try_dec(key))
		return;

	spin_guard g(&jump_label_mutex);
	if (atomic_dec_and_test(&key->enabled))
		jump_label_update(key);
}

void static_key_slow_dec_cpuslocked(struct static_key *key)
{
	STATIC_KEY_CHECK_USE(key);
	__static_key_slow_dec_cpuslocked(key);
}

void static_key_slow_dec(struct static_key *key)
{
	STATIC_KEY_CHECK_USE(key);
	cpus_read_lock();
	__static_key_slow_dec_cpuslocked(key);
	cpus_read_unlock();
}

/* --- queries ---------------------------------------------------------------------------- */

static bool addr_conflict(struct jump_entry *entry, void *start, void *end)
{
	return jump_entry_code(entry) <= (unsigned long)end &&
	       jump_entry_code(entry) + JUMP_LABEL_NOP_SIZE > (unsigned long)start;
}

int jump_label_text_reserved(void *start, void *end)
{
	for (struct jump_entry *iter = __start___jump_table; iter < __stop___jump_table; iter++)
		if (addr_conflict(iter, start, end))
			return 1;
	return 0;
}
