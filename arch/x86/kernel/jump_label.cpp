/*
 * x86 side of static keys: a 5-byte site becomes a JMP rel32 to its target or the ideal
 * 5-byte NOP, singly or in address-sorted batches through the breakpoint protocol.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bug.h>
#include <quarn/string.h>
#include <quarn/jump_label.h>
#include <asm/nops.h>
#include <asm/text-patching.h>

static const u8 default_nop[JUMP_LABEL_NOP_SIZE] = { STATIC_KEY_INIT_NOP };

union jump_code_union {
	u8 code[JUMP_LABEL_NOP_SIZE];
	struct {
		u8 jump;
		s32 offset;
	} __packed;
};

static void bug_at(const u8 *ip, int line)
{
	pr_crit("jump_label: Fatal kernel bug, unexpected op at %pS [%p] (%5ph) %d\n", ip, ip, ip,
		line);
	BUG();
}

/* Builds the site's new bytes into code after checking what the site holds now. */
static void __jump_label_set_jump_code(struct jump_entry *entry, enum jump_label_type type,
				       union jump_code_union *code, int init)
{
	const u8 *ideal_nop = ideal_nops[NOP_ATOMIC5];
	const u8 *site = (const u8 *)jump_entry_code(entry);
	const void *expect;
	int line;

	code->jump = JMP32_INSN_OPCODE;
	code->offset = (s32)(jump_entry_target(entry) - (jump_entry_code(entry) + JUMP_LABEL_NOP_SIZE));

	if (init) {
		expect = default_nop;
		line = 53;
	} else if (type == JUMP_LABEL_JMP) {
		expect = ideal_nop;
		line = 55;
	} else {
		expect = code->code;
		line = 57;
	}

	if (memcmp(site, expect, JUMP_LABEL_NOP_SIZE))
		bug_at(site, line);

	if (type == JUMP_LABEL_NOP)
		memcpy(code->code, ideal_nop, JUMP_LABEL_NOP_SIZE);
}

static void __jump_label_transform(struct jump_entry *entry, enum jump_label_type type, int init)
{
	union jump_code_union code;

	__jump_label_set_jump_code(entry, type, &code, init);

	/*
	 * While booting only this CPU runs and the text is still writable; a CPU that hits the
	 * breakpoint later simply skips the site, which is right for either state.
	 */
	if (init || system_state == SYSTEM_BOOTING) {
		text_poke_early((void *)jump_entry_code(entry), code.code, JUMP_LABEL_NOP_SIZE);
		return;
	}
	text_poke_bp((void *)jump_entry_code(entry), code.code, JUMP_LABEL_NOP_SIZE,
		     (void *)(jump_entry_code(entry) + JUMP_LABEL_NOP_SIZE));
}

void arch_jump_label_transform(struct jump_entry *entry, enum jump_label_type type)
{
	spin_guard g(&text_mutex);
	__jump_label_transform(entry, type, 0);
}

#define TP_VEC_MAX 128
/* Guarded by text_mutex while applied; filled under jump_label_mutex. */
static struct text_poke_loc tp_vec[TP_VEC_MAX];
static unsigned int tp_vec_nr;

bool arch_jump_label_transform_queue(struct jump_entry *entry, enum jump_label_type type)
{
	if (system_state == SYSTEM_BOOTING) {
		/* Nothing else runs yet: transform in place. */
		arch_jump_label_transform(entry, type);
		return true;
	}

	if (tp_vec_nr == TP_VEC_MAX)
		return false;

	void *entry_code = (void *)jump_entry_code(entry);
	/* The breakpoint handler binary-searches the vector: it must stay sorted. */
	if (tp_vec_nr) {
		struct text_poke_loc *prev = &tp_vec[tp_vec_nr - 1];
		if (WARN_ON_ONCE(prev->addr > entry_code))
			return false;
	}

	struct text_poke_loc *tp = &tp_vec[tp_vec_nr];
	union jump_code_union code;
	__jump_label_set_jump_code(entry, type, &code, 0);
	tp->addr = entry_code;
	tp->detour = (u8 *)entry_code + JUMP_LABEL_NOP_SIZE;
	tp->len = JUMP_LABEL_NOP_SIZE;
	memcpy(tp->opcode, code.code, JUMP_LABEL_NOP_SIZE);
	tp_vec_nr++;
	return true;
}

void arch_jump_label_transform_apply(void)
{
	if (!tp_vec_nr)
		return;
	spin_guard g(&text_mutex);
	text_poke_bp_batch(tp_vec, tp_vec_nr);
	tp_vec_nr = 0;
}

enum jlstate {
	JL_STATE_START,
	JL_STATE_NO_UPDATE,
	JL_STATE_UPDATE,
};
static enum jlstate jlstate __initdata = JL_STATE_START;

/* Sites built as the default NOP are rewritten as the ideal one, unless the two agree. */
void __init arch_jump_label_transform_static(struct jump_entry *entry, enum jump_label_type type)
{
	if (jlstate == JL_STATE_START) {
		/* The choice of NOPs is made once, from the early identification of the boot CPU. */
		arch_init_ideal_nops();
		const u8 *ideal_nop = ideal_nops[NOP_ATOMIC5];
		if (memcmp(ideal_nop, default_nop, JUMP_LABEL_NOP_SIZE) == 0)
			jlstate = JL_STATE_NO_UPDATE;
		else
			jlstate = JL_STATE_UPDATE;
	}
	if (jlstate == JL_STATE_UPDATE)
		__jump_label_transform(entry, type, 1);
}
