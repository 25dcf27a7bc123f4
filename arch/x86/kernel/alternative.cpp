/*
 * Boot-time code patching: capability-dependent replacements, NOP padding chosen for the
 * processor, LOCK prefixes dropped on a uniprocessor machine (and restored when a second CPU
 * comes up) and paravirtual call sites turned into native instructions.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bug.h>
#include <quarn/string.h>
#include <quarn/cpumask.h>
#include <quarn/notifier.h>
#include <quarn/spinlock.h>
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/nops.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/sections.h>
#include <asm/setup.h>
#include <asm/text-patching.h>
#include <asm/nmi.h>

int alternatives_patched;
int debug_alternative;
int noreplace_smp;
int uniproc_patched;

/* Defined by the start-up code that counts CPUs; 1 or less means a uniprocessor boot. */
extern unsigned int setup_max_cpus;

static int __init debug_alt(char *str)
{
	debug_alternative = 1;
	return 1;
}
__setup("debug-alternative", debug_alt);

static int __init setup_noreplace_smp(char *str)
{
	noreplace_smp = 1;
	return 1;
}
__setup("noreplace-smp", setup_noreplace_smp);

#define DPRINTK(fmt, args...)                                                  \
	do {                                                                   \
		if (debug_alternative)                                         \
			printk(KERN_DEBUG "%s: " fmt "\n", __func__, ##args);  \
	} while (0)

#define DUMP_BYTES(buf, len, fmt, args...)                                     \
	do {                                                                   \
		if (unlikely(debug_alternative)) {                             \
			if (!(len))                                            \
				break;                                         \
			printk(KERN_DEBUG fmt, ##args);                        \
			for (int j = 0; j < (int)(len)-1; j++)                 \
				printk(KERN_CONT "%02hhx ", (buf)[j]);         \
			printk(KERN_CONT "%02hhx\n", (buf)[(len)-1]);          \
		}                                                              \
	} while (0)

/* --- NOP tables ------------------------------------------------------------------------ */

static const unsigned char p6nops[] = {
	P6_NOP1, P6_NOP2, P6_NOP3, P6_NOP4, P6_NOP5, P6_NOP6, P6_NOP7, P6_NOP8, P6_NOP5_ATOMIC,
};
static const unsigned char k8nops[] = {
	K8_NOP1, K8_NOP2, K8_NOP3, K8_NOP4, K8_NOP5, K8_NOP6, K8_NOP7, K8_NOP8, K8_NOP5_ATOMIC,
};

/* Entry n points to an n-byte NOP; the NOPs lie back to back (1, 2, ... 8, then atomic 5). */
#define NOP_OFFSETS(t)                                                                    \
	{ nullptr, t, t + 1, t + 1 + 2, t + 1 + 2 + 3, t + 1 + 2 + 3 + 4,                 \
	  t + 1 + 2 + 3 + 4 + 5, t + 1 + 2 + 3 + 4 + 5 + 6, t + 1 + 2 + 3 + 4 + 5 + 6 + 7, \
	  t + 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 }

const unsigned char *const p6_nops[NOP_ATOMIC5 + 1] = NOP_OFFSETS(p6nops);
const unsigned char *const k8_nops[NOP_ATOMIC5 + 1] = NOP_OFFSETS(k8nops);

const unsigned char *const *ideal_nops = p6_nops;
static bool ideal_nops_chosen;

/*
 * Chosen once, by the first user after the boot CPU's early identification: sites written
 * with one table must never be checked against the other.
 */
void arch_init_ideal_nops(void)
{
	if (ideal_nops_chosen)
		return;
	ideal_nops_chosen = true;

	const struct cpuinfo_x86 *c = &boot_cpu_data;
	switch (c->x86_vendor) {
	case X86_VENDOR_INTEL:
		if (c->x86 == 6 && c->x86_model >= 0x0f && c->x86_model <= 0x2f &&
		    c->x86_model != 0x1c && c->x86_model != 0x26 && c->x86_model != 0x27)
			ideal_nops = k8_nops;
		else
			ideal_nops = p6_nops;
		break;
	case X86_VENDOR_AMD:
		ideal_nops = c->x86 > 0xf ? p6_nops : k8_nops;
		break;
	case X86_VENDOR_HYGON:
		ideal_nops = p6_nops;
		break;
	default:
		ideal_nops = k8_nops;
		break;
	}
}

/* Fill len bytes with the ideal NOPs, longest first. */
void add_nops(void *insns, unsigned int len)
{
	u8 *p = (u8 *)insns;
	while (len > 0) {
		unsigned int noplen = len > ASM_NOP_MAX ? ASM_NOP_MAX : len;
		memcpy(p, ideal_nops[noplen], noplen);
		p += noplen;
		len -= noplen;
	}
}

/* An unselected site whose padding is a run of single-byte NOPs gets the longer ones. */
void optimize_nops(struct alt_instr *a, u8 *instr)
{
	for (int i = 0; i < a->padlen; i++)
		if (instr[i] != 0x90)
			return;

	unsigned long flags;
	local_irq_save(flags);
	add_nops(instr + (a->instrlen - a->padlen), a->padlen);
	local_irq_restore(flags);

	DUMP_BYTES(instr, a->instrlen, "%px: [%d:%d) optimized NOPs: ", instr,
		   a->instrlen - a->padlen, a->padlen);
}

/* --- alternatives ---------------------------------------------------------------------- */

static bool is_jmp(u8 opcode)
{
	return opcode == 0xeb || opcode == 0xe9;
}

/*
 * A 5-byte JMP copied from the replacement area keeps its absolute target; a target close
 * enough ahead takes the 2-byte form followed by a 3-byte NOP.
 */
static void recompute_jump(struct alt_instr *a, u8 *orig_insn, u8 *repl_insn, u8 *insn_buff)
{
	if (a->replacementlen != 5)
		return;

	s32 o_dspl;
	memcpy(&o_dspl, insn_buff + 1, sizeof(o_dspl));
	u8 *next_rip = repl_insn + a->replacementlen;
	u8 *tgt_rip = next_rip + o_dspl;
	long n_dspl = tgt_rip - orig_insn;

	DPRINTK("target RIP: %px, new_displ: 0x%x", tgt_rip, (unsigned int)n_dspl);

	if (n_dspl >= 0 && n_dspl - 2 <= 127) {
		insn_buff[0] = JMP8_INSN_OPCODE;
		insn_buff[1] = (s8)(n_dspl - 2);
		add_nops(insn_buff + 2, 3);
		DPRINTK("final displ: 0x%02x, JMP 0x%lx", (unsigned int)(n_dspl - 2),
			(unsigned long)orig_insn + n_dspl);
		return;
	}
	s32 d = (s32)(n_dspl - 5);
	insn_buff[0] = JMP32_INSN_OPCODE;
	memcpy(insn_buff + 1, &d, sizeof(d));
	DPRINTK("final displ: 0x%08x, JMP 0x%lx", (unsigned int)d, (unsigned long)orig_insn + n_dspl);
}

void apply_alternatives(struct alt_instr *start, struct alt_instr *end)
{
	u8 insn_buff[ALT_MAX_INSTRLEN];

	DPRINTK("alt table %px, -> %px", start, end);

	for (struct alt_instr *a = start; a < end; a++) {
		u8 *instr = alt_instr_site(a);
		u8 *replacement = alt_instr_repl(a);
		unsigned int insn_buff_sz = 0;

		BUG_ON(a->instrlen == ALT_INSTRLEN_BAD);
		BUG_ON(a->cpuid >= ALT_CPUID_LIMIT);
		BUG_ON(a->replacementlen > a->instrlen);

		if (!boot_cpu_has(a->cpuid)) {
			if (a->padlen > 1)
				optimize_nops(a, instr);
			continue;
		}

		DPRINTK("feat: %d*32+%d, old: (%pS (%px) len: %d), repl: (%px, len: %d), pad: %d",
			a->cpuid >> 5, a->cpuid & 0x1f, instr, instr, a->instrlen, replacement,
			a->replacementlen, a->padlen);
		DUMP_BYTES(instr, a->instrlen, "%px: old_insn: ", instr);
		DUMP_BYTES(replacement, a->replacementlen, "%px: rpl_insn: ", replacement);

		memcpy(insn_buff, replacement, a->replacementlen);
		insn_buff_sz = a->replacementlen;

		/* A copied CALL must still reach its absolute target. */
		if (a->replacementlen == 5 && insn_buff[0] == CALL_INSN_OPCODE) {
			s32 disp;
			memcpy(&disp, insn_buff + 1, sizeof(disp));
			disp += (s32)(replacement - instr);
			memcpy(insn_buff + 1, &disp, sizeof(disp));
			DPRINTK("Fix CALL offset: 0x%x, CALL 0x%lx", (unsigned int)disp,
				(unsigned long)instr + disp + 5);
		}

		if (a->replacementlen && is_jmp(replacement[0]))
			recompute_jump(a, instr, replacement, insn_buff);

		if (a->instrlen > a->replacementlen) {
			add_nops(insn_buff + a->replacementlen, a->instrlen - a->replacementlen);
			insn_buff_sz = a->instrlen;
		}
		DUMP_BYTES(insn_buff, insn_buff_sz, "%px: final_insn: ", instr);

		text_poke_early(instr, insn_buff, insn_buff_sz);
	}
}

/* --- LOCK prefixes on a uniprocessor machine ------------------------------------------- */

static const u8 lock_prefix_byte = 0xf0;
static const u8 ds_prefix_byte = 0x3e;

/* Caller holds text_mutex. */
static void alternatives_smp_lock(const s32 *start, const s32 *end, u8 *text, u8 *text_end)
{
	lockdep_assert_held(&text_mutex);
	for (const s32 *poff = start; poff < end; poff++) {
		u8 *ptr = (u8 *)poff + *poff;
		if (!*poff || ptr < text || ptr >= text_end)
			continue;
		if (*ptr == ds_prefix_byte)
			text_poke(ptr, &lock_prefix_byte, 1);
	}
}

/* Caller holds text_mutex. */
static void alternatives_smp_unlock(const s32 *start, const s32 *end, u8 *text, u8 *text_end)
{
	lockdep_assert_held(&text_mutex);
	for (const s32 *poff = start; poff < end; poff++) {
		u8 *ptr = (u8 *)poff + *poff;
		if (!*poff || ptr < text || ptr >= text_end)
			continue;
		if (*ptr == lock_prefix_byte)
			text_poke(ptr, &ds_prefix_byte, 1);
	}
}

struct smp_alt_module {
	struct module *mod; /* null for the core kernel */
	const char *name;
	const s32 *locks;
	const s32 *locks_end;
	u8 *text;
	u8 *text_end;
	struct smp_alt_module *next;
};

/* Guarded by text_mutex. */
static struct smp_alt_module *smp_alt_modules;
/* The core kernel's record; loaded modules would need allocated ones. */
static struct smp_alt_module core_smp_alt;

static struct smp_alt_module *smp_alt_alloc(struct module *mod)
{
	if (!mod && !core_smp_alt.name)
		return &core_smp_alt;
	return nullptr;
}

void alternatives_smp_module_add(struct module *mod, const char *name, void *locks,
				 void *locks_end, void *text, void *text_end)
{
	spin_guard g(&text_mutex);
	if (!uniproc_patched)
		return;

	if (num_possible_cpus() == 1) {
		/* Don't bother remembering: the prefixes never come back. */
		alternatives_smp_unlock((const s32 *)locks, (const s32 *)locks_end, (u8 *)text,
					(u8 *)text_end);
		return;
	}

	struct smp_alt_module *smp = smp_alt_alloc(mod);
	if (!smp)
		return; /* the LOCK prefixes stay: always safe */

	smp->mod = mod;
	smp->name = name;
	smp->locks = (const s32 *)locks;
	smp->locks_end = (const s32 *)locks_end;
	smp->text = (u8 *)text;
	smp->text_end = (u8 *)text_end;
	DPRINTK("locks %p -> %p, text %p -> %p, name %s\n", smp->locks, smp->locks_end, smp->text,
		smp->text_end, smp->name);

	smp->next = nullptr;
	struct smp_alt_module **pp = &smp_alt_modules;
	while (*pp)
		pp = &(*pp)->next;
	*pp = smp;
	alternatives_smp_unlock(smp->locks, smp->locks_end, smp->text, smp->text_end);
}

void alternatives_smp_module_del(struct module *mod)
{
	spin_guard g(&text_mutex);
	for (struct smp_alt_module **pp = &smp_alt_modules; *pp; pp = &(*pp)->next) {
		struct smp_alt_module *item = *pp;
		if (item->mod != mod)
			continue;
		*pp = item->next;
		if (item == &core_smp_alt)
			core_smp_alt.name = nullptr;
		break;
	}
}

/* Called before a second CPU is brought up. */
void alternatives_enable_smp(void)
{
	BUG_ON(num_possible_cpus() == 1);

	spin_guard g(&text_mutex);
	if (!uniproc_patched)
		return;

	pr_info("SMP alternatives: switching to SMP code\n");
	BUG_ON(num_online_cpus() != 1);
	clear_cap_bit(boot_cpu_data.x86_capability, X86_FEATURE_UP);
	clear_cap_bit(cpu_data(0).x86_capability, X86_FEATURE_UP);
	for (struct smp_alt_module *mod = smp_alt_modules; mod; mod = mod->next)
		alternatives_smp_lock(mod->locks, mod->locks_end, mod->text, mod->text_end);
	uniproc_patched = false;
}

/* 1 when a registered LOCK site lies in [start, end): probes must not break it. */
int alternatives_text_reserved(void *start, void *end)
{
	u8 *text_start = (u8 *)start;
	u8 *text_end = (u8 *)end;

	for (struct smp_alt_module *mod = smp_alt_modules; mod; mod = mod->next) {
		if (mod->text > text_end || mod->text_end < text_start)
			continue;
		for (const s32 *poff = mod->locks; poff < mod->locks_end; poff++) {
			const u8 *ptr = (const u8 *)poff + *poff;
			if (text_start <= ptr && text_end > ptr)
				return 1;
		}
	}
	return 0;
}

/* --- paravirtual call sites ------------------------------------------------------------ */

void apply_paravirt(struct paravirt_patch_site *start, struct paravirt_patch_site *end)
{
	u8 insn_buff[ALT_MAX_INSTRLEN];

	for (struct paravirt_patch_site *p = start; p < end; p++) {
		BUG_ON(p->len == ALT_INSTRLEN_BAD);
		memcpy(insn_buff, p->instr, p->len);
		unsigned int used = pv_ops.init.patch(p->type, insn_buff, (unsigned long)p->instr,
						      p->len);
		BUG_ON(used > p->len);

		add_nops(insn_buff + used, p->len - used);
		text_poke_early(p->instr, insn_buff, p->len);
	}
}

/* --- the breakpoint self-test ---------------------------------------------------------- */

extern "C" {
extern const u8 int3_selftest_ip[];
/* Reached through an emulated CALL: a plain C function with one argument. */
__visible void int3_magic(unsigned int *ptr)
{
	*ptr = 1;
}
}

static int __init int3_exception_notify(struct notifier_block *self, unsigned long val, void *data)
{
	struct die_args *args = (struct die_args *)data;
	struct pt_regs *regs = args->regs;

	if (!regs || user_mode(regs))
		return NOTIFY_DONE;
	if (val != DIE_INT3)
		return NOTIFY_DONE;
	if (regs->ip - 1 != (unsigned long)int3_selftest_ip)
		return NOTIFY_DONE;

	/* Emulate a CALL from the 5-byte INT3+NOP slot. */
	regs->sp -= sizeof(unsigned long);
	*(unsigned long *)regs->sp = (unsigned long)int3_selftest_ip + CALL_INSN_SIZE;
	regs->ip = (unsigned long)int3_magic;
	return NOTIFY_STOP;
}

struct idt_gate {
	u16 offset_low, segment;
	u8 ist, type_attr;
	u16 offset_middle;
	u32 offset_high, reserved;
} __packed;

/* The early exception table cannot deliver breakpoints to the die chain. */
static bool breakpoint_gate_is_early(void)
{
	struct __packed {
		u16 limit;
		unsigned long base;
	} d;
	__asm__ __volatile__("sidt %0" : "=m"(d));
	if (d.limit < 4 * sizeof(struct idt_gate) - 1)
		return true;
	const struct idt_gate *g = (const struct idt_gate *)d.base + 3;
	unsigned long off = g->offset_low | ((unsigned long)g->offset_middle << 16) |
			    ((unsigned long)g->offset_high << 32);
	return off == (unsigned long)early_idt_handler_array[3];
}

static void __init int3_selftest(void)
{
	static struct notifier_block int3_exception_nb = {
		.notifier_call = int3_exception_notify,
		.next = nullptr,
		.priority = INT_MAX - 1,
	};
	unsigned int val = 0;

	if (breakpoint_gate_is_early()) {
		pr_info("alternatives: breakpoint entry not installed, skipping its self-test\n");
		return;
	}

	BUG_ON(register_die_notifier(&int3_exception_nb));

	/* INT3 plus four one-byte NOPs is as long as the CALL the notifier emulates. */
	register unsigned long sp asm("rsp");
	unsigned int *arg = &val;
	__asm__ __volatile__(".globl int3_selftest_ip\n"
			     "int3_selftest_ip:\n\t"
			     "int3; nop; nop; nop; nop\n\t"
			     : "+r"(sp), "+D"(arg)
			     :
			     : "rax", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "cc", "memory");

	BUG_ON(val != 1);
	unregister_die_notifier(&int3_exception_nb);
}

void __init alternative_instructions(void)
{
	int3_selftest();
	arch_init_ideal_nops();

	/* No NMI may run code that is half rewritten. */
	stop_nmi();

	apply_alternatives(__start_altinstructions, __stop_altinstructions);

	if (!noreplace_smp) {
		if (num_present_cpus() == 1 || setup_max_cpus <= 1) {
			uniproc_patched = true;
			alternatives_smp_module_add(nullptr, "core kernel", __start_smp_locks,
						    __stop_smp_locks, _text, _etext);
		}
	}

	apply_paravirt(__start_parainstructions, __stop_parainstructions);

	restart_nmi();
	alternatives_patched = 1;
}
