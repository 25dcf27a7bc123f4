/*
 * Static keys: booleans (with a reference count) whose tests compile to 5-byte jump-label
 * sites. A test costs a NOP or a JMP; flipping the key rewrites every site of that key.
 *
 *   DEFINE_STATIC_KEY_FALSE(key);
 *   if (static_branch_unlikely(&key)) ...
 *   static_branch_enable(&key);
 */
#pragma once
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/compiler.h>

struct module;

/* One site, 16 bytes; every field counts from its own address. */
struct jump_entry {
	s32 code;
	s32 target;
	long key; /* the key's address with the branch bit (0) and the init bit (1) */
};
static_assert(sizeof(struct jump_entry) == 16, "jump_entry is 16 bytes");

struct static_key_mod;

struct static_key {
	/* 0 false; n > 0 true with n users; -1 the first enabler is rewriting the sites. */
	atomic_t enabled;
	/*
	 * Bit 0: the initial value; bit 1: linked. The rest points to the key's first site (not
	 * linked) or to its list of per-table records (linked).
	 */
	union {
		unsigned long type;
		struct jump_entry *entries;
		struct static_key_mod *next;
	};
};

#define JUMP_TYPE_FALSE  0UL
#define JUMP_TYPE_TRUE   1UL
#define JUMP_TYPE_LINKED 2UL
#define JUMP_TYPE_MASK   3UL

enum jump_label_type {
	JUMP_LABEL_NOP = 0,
	JUMP_LABEL_JMP,
};

#include <asm/jump_label.h>

static inline unsigned long jump_entry_code(const struct jump_entry *e)
{
	return (unsigned long)&e->code + e->code;
}
static inline unsigned long jump_entry_target(const struct jump_entry *e)
{
	return (unsigned long)&e->target + e->target;
}
static inline struct static_key *jump_entry_key(const struct jump_entry *e)
{
	long offset = e->key & ~3L;
	return (struct static_key *)((unsigned long)&e->key + offset);
}
static inline bool jump_entry_is_branch(const struct jump_entry *e) { return e->key & 1UL; }
static inline bool jump_entry_is_init(const struct jump_entry *e) { return e->key & 2UL; }
static inline void jump_entry_set_init(struct jump_entry *e) { e->key |= 2; }

extern bool static_key_initialized;
extern "C" {
extern struct jump_entry __start___jump_table[] __weak, __stop___jump_table[] __weak;
}

#define STATIC_KEY_INIT_TRUE  { ATOMIC_INIT(1), { JUMP_TYPE_TRUE } }
#define STATIC_KEY_INIT_FALSE { ATOMIC_INIT(0), { JUMP_TYPE_FALSE } }
#define STATIC_KEY_INIT STATIC_KEY_INIT_FALSE

void jump_label_init(void);
void jump_label_lock(void);
void jump_label_unlock(void);
void arch_jump_label_transform(struct jump_entry *entry, enum jump_label_type type);
void arch_jump_label_transform_static(struct jump_entry *entry, enum jump_label_type type);
bool arch_jump_label_transform_queue(struct jump_entry *entry, enum jump_label_type type);
void arch_jump_label_transform_apply(void);
int jump_label_text_reserved(void *start, void *end);
void jump_label_apply_nops(struct module *mod);

int static_key_count(struct static_key *key);
void static_key_slow_inc(struct static_key *key);
void static_key_slow_dec(struct static_key *key);
void static_key_slow_inc_cpuslocked(struct static_key *key);
void static_key_slow_dec_cpuslocked(struct static_key *key);
void static_key_enable(struct static_key *key);
void static_key_disable(struct static_key *key);
void static_key_enable_cpuslocked(struct static_key *key);
void static_key_disable_cpuslocked(struct static_key *key);

/* The key's first site in its table (null when it has none or is linked). */
static inline struct jump_entry *static_key_entries(struct static_key *key)
{
	return (key->type & JUMP_TYPE_LINKED) ? nullptr
					      : (struct jump_entry *)(key->type & ~JUMP_TYPE_MASK);
}
static inline bool static_key_type(struct static_key *key) { return key->type & JUMP_TYPE_TRUE; }
static inline bool static_key_linked(struct static_key *key) { return key->type & JUMP_TYPE_LINKED; }

/* Old-style tests on a bare key. */
static __always_inline bool static_key_false(struct static_key *key)
{
	return arch_static_branch(key, false);
}
static __always_inline bool static_key_true(struct static_key *key)
{
	return !arch_static_branch(key, true);
}
static inline bool static_key_enabled_raw(struct static_key *key) { return static_key_count(key) > 0; }

/* Typed keys: the type carries the initial value, the test names the likely direction. */
struct static_key_true {
	struct static_key key;
};
struct static_key_false {
	struct static_key key;
};

#define STATIC_KEY_TRUE_INIT  { STATIC_KEY_INIT_TRUE }
#define STATIC_KEY_FALSE_INIT { STATIC_KEY_INIT_FALSE }

#define DEFINE_STATIC_KEY_TRUE(name)      struct static_key_true name = STATIC_KEY_TRUE_INIT
#define DEFINE_STATIC_KEY_TRUE_RO(name)   DEFINE_STATIC_KEY_TRUE(name)
#define DECLARE_STATIC_KEY_TRUE(name)     extern struct static_key_true name
#define DEFINE_STATIC_KEY_FALSE(name)     struct static_key_false name = STATIC_KEY_FALSE_INIT
#define DEFINE_STATIC_KEY_FALSE_RO(name)  DEFINE_STATIC_KEY_FALSE(name)
#define DECLARE_STATIC_KEY_FALSE(name)    extern struct static_key_false name

template <typename T, typename U> struct static_key_same { static constexpr bool value = false; };
template <typename T> struct static_key_same<T, T> { static constexpr bool value = true; };
#define __static_key_is(x, T) static_key_same<__typeof__(*(x)), struct T>::value

/*
 * A likely test is compiled with the branch bit set; the site's form is
 * (key value) XOR (branch bit): NOP for the expected value, JMP away from it otherwise.
 */
#define static_branch_likely(x)                                                           \
	({                                                                                \
		static_assert(__static_key_is(x, static_key_true) ||                     \
				      __static_key_is(x, static_key_false),               \
			      "static_branch_likely needs a typed key");                  \
		bool branch;                                                              \
		if constexpr (__static_key_is(x, static_key_true))                        \
			branch = !arch_static_branch(&(x)->key, true);                    \
		else                                                                      \
			branch = !arch_static_branch_jump(&(x)->key, true);               \
		likely(branch);                                                           \
	})

#define static_branch_unlikely(x)                                                         \
	({                                                                                \
		static_assert(__static_key_is(x, static_key_true) ||                     \
				      __static_key_is(x, static_key_false),               \
			      "static_branch_unlikely needs a typed key");                \
		bool branch;                                                              \
		if constexpr (__static_key_is(x, static_key_true))                        \
			branch = arch_static_branch_jump(&(x)->key, false);               \
		else                                                                      \
			branch = arch_static_branch(&(x)->key, false);                    \
		unlikely(branch);                                                         \
	})

#define static_key_enabled(x) (static_key_count(&(x)->key) > 0)
#define static_branch_inc(x)  static_key_slow_inc(&(x)->key)
#define static_branch_dec(x)  static_key_slow_dec(&(x)->key)
#define static_branch_inc_cpuslocked(x) static_key_slow_inc_cpuslocked(&(x)->key)
#define static_branch_dec_cpuslocked(x) static_key_slow_dec_cpuslocked(&(x)->key)
#define static_branch_enable(x)  static_key_enable(&(x)->key)
#define static_branch_disable(x) static_key_disable(&(x)->key)
#define static_branch_enable_cpuslocked(x)  static_key_enable_cpuslocked(&(x)->key)
#define static_branch_disable_cpuslocked(x) static_key_disable_cpuslocked(&(x)->key)
