/*
 * Static keys: flipping a key rewrites its jump-label sites (the code bytes change and the
 * branch goes the other way); counts, enable/disable semantics and the reserved-text query.
 */
#include <quarn/ktest.h>
#include <quarn/string.h>
#include <quarn/jump_label.h>
#include <asm/nops.h>
#include <asm/text-patching.h>

#define noipa __attribute__((noipa))

static DEFINE_STATIC_KEY_FALSE(sk_false);
static DEFINE_STATIC_KEY_TRUE(sk_true);

static noipa bool sk_false_unlikely(void) { return static_branch_unlikely(&sk_false); }
static noipa bool sk_false_likely(void) { return static_branch_likely(&sk_false); }
static noipa bool sk_true_likely(void) { return static_branch_likely(&sk_true); }
static noipa bool sk_true_unlikely(void) { return static_branch_unlikely(&sk_true); }

/* Every site of the key holds the form that (key value) XOR (branch bit) asks for. */
static int check_sites(struct ktest *t, struct static_key *key)
{
	struct jump_entry *e = static_key_entries(key);
	int n = 0;
	bool enabled = static_key_count(key) > 0;
	for (; e && e < __stop___jump_table && jump_entry_key(e) == key; e++, n++) {
		const u8 *site = (const u8 *)jump_entry_code(e);
		if (enabled ^ jump_entry_is_branch(e)) {
			KEXPECT_EQ(t, site[0], (u8)JMP32_INSN_OPCODE);
			s32 disp;
			memcpy(&disp, site + 1, 4);
			KEXPECT_EQ(t, (unsigned long)site + 5 + disp, jump_entry_target(e));
		} else {
			KEXPECT_MEMEQ(t, site, ideal_nops[NOP_ATOMIC5], 5);
		}
	}
	return n;
}

static void static_key_flip_patches_sites(struct ktest *t)
{
	KASSERT_TRUE(t, static_key_initialized);
	KEXPECT_FALSE(t, sk_false_unlikely());
	KEXPECT_FALSE(t, sk_false_likely());
	KEXPECT_EQ(t, check_sites(t, &sk_false.key), 2);

	const u8 *site = (const u8 *)jump_entry_code(static_key_entries(&sk_false.key));
	u8 before[5];
	memcpy(before, site, 5);

	static_branch_enable(&sk_false);
	KEXPECT_TRUE(t, static_key_enabled(&sk_false));
	KEXPECT_TRUE(t, sk_false_unlikely());
	KEXPECT_TRUE(t, sk_false_likely());
	KEXPECT_EQ(t, check_sites(t, &sk_false.key), 2);
	KEXPECT_TRUE(t, memcmp(before, site, 5) != 0);

	static_branch_disable(&sk_false);
	KEXPECT_FALSE(t, sk_false_unlikely());
	KEXPECT_FALSE(t, sk_false_likely());
	KEXPECT_MEMEQ(t, site, before, 5);
}

static void static_key_true_key(struct ktest *t)
{
	KEXPECT_TRUE(t, sk_true_likely());
	KEXPECT_TRUE(t, sk_true_unlikely());
	KEXPECT_EQ(t, check_sites(t, &sk_true.key), 2);
	static_branch_disable(&sk_true);
	KEXPECT_FALSE(t, sk_true_likely());
	KEXPECT_FALSE(t, sk_true_unlikely());
	check_sites(t, &sk_true.key);
	static_branch_enable(&sk_true);
	KEXPECT_TRUE(t, sk_true_likely());
	check_sites(t, &sk_true.key);
}

/* Only the 0 -> 1 and 1 -> 0 transitions rewrite code; enable twice leaves the count at 1. */
static void static_key_counts(struct ktest *t)
{
	static_branch_inc(&sk_false);
	static_branch_inc(&sk_false);
	KEXPECT_EQ(t, static_key_count(&sk_false.key), 2);
	KEXPECT_TRUE(t, sk_false_unlikely());
	static_branch_dec(&sk_false);
	KEXPECT_EQ(t, static_key_count(&sk_false.key), 1);
	KEXPECT_TRUE(t, sk_false_unlikely());
	static_branch_dec(&sk_false);
	KEXPECT_EQ(t, static_key_count(&sk_false.key), 0);
	KEXPECT_FALSE(t, sk_false_unlikely());
	check_sites(t, &sk_false.key);

	static_branch_enable(&sk_false);
	static_branch_enable(&sk_false);
	KEXPECT_EQ(t, static_key_count(&sk_false.key), 1);
	static_branch_disable(&sk_false);
	KEXPECT_EQ(t, static_key_count(&sk_false.key), 0);
	KEXPECT_FALSE(t, sk_false_unlikely());
}

static void static_key_reserved_text(struct ktest *t)
{
	u8 *site = (u8 *)jump_entry_code(static_key_entries(&sk_false.key));
	KEXPECT_EQ(t, jump_label_text_reserved(site + 4, site + 4), 1);
	KEXPECT_EQ(t, jump_label_text_reserved(site - 8, site), 1);
	/* The table is sorted: by key, then by site. */
	for (struct jump_entry *e = __start___jump_table; e + 1 < __stop___jump_table; e++) {
		unsigned long k0 = (unsigned long)jump_entry_key(e), k1 = (unsigned long)jump_entry_key(e + 1);
		KEXPECT_TRUE(t, k0 < k1 || (k0 == k1 && jump_entry_code(e) < jump_entry_code(e + 1)));
	}
}

/* One queued site at a time: the breakpoint protocol path used once start-up is over. */
static void jump_label_queue_order(struct ktest *t)
{
	ktest_expect_warnings(t, "arch/x86/kernel/jump_label.cpp", 1);
	struct jump_entry *e = static_key_entries(&sk_false.key);
	KASSERT_TRUE(t, e != nullptr);
	jump_label_lock();
	atomic_set(&sk_false.key.enabled, 1);
	KEXPECT_TRUE(t, arch_jump_label_transform_queue(e + 1, (enum jump_label_type)(1 ^ jump_entry_is_branch(e + 1))));
	/* A lower address than the last queued site is refused (with a one-time warning). */
	KEXPECT_FALSE(t, arch_jump_label_transform_queue(e, (enum jump_label_type)(1 ^ jump_entry_is_branch(e))));
	arch_jump_label_transform_apply();
	KEXPECT_TRUE(t, arch_jump_label_transform_queue(e, (enum jump_label_type)(1 ^ jump_entry_is_branch(e))));
	arch_jump_label_transform_apply();
	jump_label_unlock();
	check_sites(t, &sk_false.key);
	KEXPECT_TRUE(t, sk_false_unlikely());
	static_branch_disable(&sk_false);
	KEXPECT_FALSE(t, sk_false_unlikely());
}

KTEST_SUITE(static_keys, KTEST_CASE(static_key_flip_patches_sites), KTEST_CASE(static_key_true_key),
	    KTEST_CASE(static_key_counts), KTEST_CASE(static_key_reserved_text),
	    KTEST_CASE(jump_label_queue_order));
