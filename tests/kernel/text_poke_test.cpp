/*
 * Writing read-only kernel text: with the site's page read-only (as after the read-only
 * step of start-up) and the system running, a static key still flips, through the private
 * alias, and the alias is visible nowhere else.
 */
#include <quarn/ktest.h>
#include <quarn/string.h>
#include <quarn/init.h>
#include <quarn/jump_label.h>
#include <asm/pgtable.h>
#include <asm/set_memory.h>
#include <asm/text-patching.h>

#define noipa __attribute__((noipa))

static DEFINE_STATIC_KEY_FALSE(ro_key);
static noipa bool ro_key_on(void) { return static_branch_unlikely(&ro_key); }

extern unsigned long poking_addr;

namespace {

bool writable(unsigned long addr)
{
	unsigned int level;
	pte_t *pte = lookup_address(addr, &level);
	return pte && (pte_val(*pte) & _PAGE_RW);
}

void text_poke_static_key_on_read_only_text(struct ktest *t)
{
	unsigned long site = jump_entry_code(static_key_entries(&ro_key.key));
	unsigned long first = site & PAGE_MASK;
	int pages = (int)(((site + 4) & PAGE_MASK) - first) / (int)PAGE_SIZE + 1;

	KASSERT_EQ(t, set_memory_ro(first, pages), 0);
	KEXPECT_FALSE(t, writable(site));
	KEXPECT_FALSE(t, writable(site + 4));

	enum system_states saved = system_state;
	system_state = SYSTEM_RUNNING;
	KEXPECT_FALSE(t, ro_key_on());
	static_branch_enable(&ro_key);
	KEXPECT_TRUE(t, ro_key_on());
	KEXPECT_EQ(t, *(const u8 *)site, (u8)JMP32_INSN_OPCODE);
	static_branch_disable(&ro_key);
	KEXPECT_FALSE(t, ro_key_on());
	/* The page stayed read-only throughout. */
	KEXPECT_FALSE(t, writable(site));
	system_state = saved;

	KEXPECT_EQ(t, set_memory_rw(first, pages), 0);
}

void text_poke_alias_is_private(struct ktest *t)
{
	KASSERT_NE(t, poking_addr, 0UL);
	/* In the user half, clear of the lowest third, both possible pages in one 2 MiB block. */
	KEXPECT_GE(t, poking_addr, TASK_SIZE_MAX / 3);
	KEXPECT_LT(t, poking_addr + 2 * PAGE_SIZE, TASK_SIZE_MAX);
	KEXPECT_EQ(t, poking_addr & PMD_MASK, (poking_addr + PAGE_SIZE) & PMD_MASK);
	/* The kernel's own table has nothing there. */
	unsigned int level;
	KEXPECT_TRUE(t, lookup_address(poking_addr, &level) == NULL);

	/* A plain text_poke of read-only text: the jump form and back. */
	unsigned long site = jump_entry_code(static_key_entries(&ro_key.key));
	u8 before[5], jmp[5] = { (u8)JMP32_INSN_OPCODE, 0, 0, 0, 0 };
	memcpy(before, (const void *)site, 5);
	KASSERT_EQ(t, set_memory_ro(site & PAGE_MASK, 2), 0);
	spin_lock(&text_mutex);
	text_poke((void *)site, jmp, 5);
	bool changed = !memcmp((const void *)site, jmp, 5);
	text_poke((void *)site, before, 5);
	spin_unlock(&text_mutex);
	KEXPECT_TRUE(t, changed);
	KEXPECT_MEMEQ(t, (const void *)site, before, 5);
	KEXPECT_FALSE(t, writable(site));
	KEXPECT_EQ(t, set_memory_rw(site & PAGE_MASK, 2), 0);
}

} // namespace

KTEST_SUITE(text_poke_ro, KTEST_CASE(text_poke_static_key_on_read_only_text),
	    KTEST_CASE(text_poke_alias_is_private));
