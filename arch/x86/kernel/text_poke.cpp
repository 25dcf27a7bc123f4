/*
 * Writing live kernel text: the boot-time copy, the locked write of running text and the
 * breakpoint protocol that replaces an instruction while other CPUs may be executing it.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bug.h>
#include <quarn/bsearch.h>
#include <quarn/string.h>
#include <quarn/spinlock.h>
#include <asm/irqflags.h>
#include <asm/page_types.h>
#include <asm/ptrace.h>
#include <asm/text-patching.h>

DEFINE_SPINLOCK(text_mutex);

void on_each_cpu(void (*func)(void *info), void *info, int wait);

/* Byte copy that is not memcpy: memcpy itself is one of the sites being rewritten. */
static __always_inline void text_copy(void *dst, const void *src, size_t len)
{
	__asm__ __volatile__("rep movsb" : "+D"(dst), "+S"(src), "+c"(len) : : "memory");
}

/* IRET to the next instruction: serialising on every x86-64 CPU and allowed in any mode. */
void sync_core(void)
{
	unsigned long tmp;
	__asm__ __volatile__("mov %%ss, %0\n\t"
			     "pushq %q0\n\t"
			     "pushq %%rsp\n\t"
			     "addq $8, (%%rsp)\n\t"
			     "pushfq\n\t"
			     "mov %%cs, %0\n\t"
			     "pushq %q0\n\t"
			     "pushq $1f\n\t"
			     "iretq\n\t"
			     "1:"
			     : "=&r"(tmp)
			     :
			     : "cc", "memory");
}

void do_sync_core(void *info)
{
	sync_core();
}

/*
 * Only this CPU runs the text being written (start-up, or text not yet executable): copy with
 * interrupts off, then discard anything prefetched.
 */
void text_poke_early(void *addr, const void *opcode, size_t len)
{
	unsigned long flags;
	local_irq_save(flags);
	text_copy(addr, opcode, len);
	local_irq_restore(flags);
	sync_core();
}

/*
 * The kernel text is still mapped writable (it is made read-only late in start-up, when that
 * exists): the bytes are written through the kernel's own mapping with interrupts off and then
 * checked. A private writable mapping takes over once text can be read-only.
 */
void *__text_poke(void *addr, const void *opcode, size_t len)
{
	BUG_ON(((unsigned long)addr & ~PAGE_MASK) + len > 2 * PAGE_SIZE);

	unsigned long flags;
	local_irq_save(flags);
	text_copy(addr, opcode, len);
	sync_core();
	/* The live bytes must be what was asked for. */
	BUG_ON(memcmp(addr, opcode, len));
	local_irq_restore(flags);
	return addr;
}

/* Caller holds text_mutex. */
void *text_poke(void *addr, const void *opcode, size_t len)
{
	return __text_poke(addr, opcode, len);
}

/* All other CPUs are stopped by the debugger, which cannot take the mutex. */
void *text_poke_kgdb(void *addr, const void *opcode, size_t len)
{
	return __text_poke(addr, opcode, len);
}

/* --- the breakpoint protocol ----------------------------------------------------------- */

/* The batch in progress: published before the first INT3 is written, cleared after the last. */
static struct {
	struct text_poke_loc *vec;
	int nr_entries;
} bp_patching;

int patch_cmp(const void *key, const void *elt)
{
	const struct text_poke_loc *tp = (const struct text_poke_loc *)elt;
	if (key < tp->addr)
		return -1;
	if (key > tp->addr)
		return 1;
	return 0;
}

int poke_int3_handler(struct pt_regs *regs)
{
	int nr = READ_ONCE(bp_patching.nr_entries);
	smp_rmb();
	if (likely(!nr))
		return 0;
	if (user_mode(regs))
		return 0;

	/* INT3 has already advanced the instruction pointer past itself. */
	void *ip = (void *)(regs->ip - 1);
	struct text_poke_loc *tp;
	if (nr > 1) {
		tp = (struct text_poke_loc *)bsearch(ip, bp_patching.vec, nr,
						     sizeof(struct text_poke_loc), patch_cmp);
		if (!tp)
			return 0;
	} else {
		tp = bp_patching.vec;
		if (tp->addr != ip)
			return 0;
	}
	regs->ip = (unsigned long)tp->detour;
	return 1;
}

/* Caller holds text_mutex; tp is sorted by address. */
void text_poke_bp_batch(struct text_poke_loc *tp, unsigned int nr_entries)
{
	static const u8 int3 = INT3_INSN_OPCODE;
	int patched_all_but_first = 0;

	bp_patching.vec = tp;
	smp_wmb();
	WRITE_ONCE(bp_patching.nr_entries, (int)nr_entries);
	smp_wmb();

	/* 1: every site starts with a breakpoint. */
	for (unsigned int i = 0; i < nr_entries; i++)
		text_poke(tp[i].addr, &int3, 1);
	on_each_cpu(do_sync_core, nullptr, 1);

	/* 2: the tails of the new instructions, behind the breakpoints. */
	for (unsigned int i = 0; i < nr_entries; i++) {
		if (tp[i].len - 1 > 0) {
			text_poke((u8 *)tp[i].addr + 1, tp[i].opcode + 1, tp[i].len - 1);
			patched_all_but_first++;
		}
	}
	if (patched_all_but_first)
		on_each_cpu(do_sync_core, nullptr, 1);

	/* 3: the first bytes, which removes the breakpoints. */
	for (unsigned int i = 0; i < nr_entries; i++)
		text_poke(tp[i].addr, tp[i].opcode, 1);
	on_each_cpu(do_sync_core, nullptr, 1);

	WRITE_ONCE(bp_patching.nr_entries, 0);
	smp_wmb();
	bp_patching.vec = nullptr;
}

/* Caller holds text_mutex. */
void text_poke_bp(void *addr, const void *opcode, size_t len, void *handler)
{
	struct text_poke_loc tp;

	if (WARN_ONCE(len > POKE_MAX_OPCODE_SIZE, "len is larger than %d\n", POKE_MAX_OPCODE_SIZE))
		return;

	tp.detour = handler;
	tp.addr = addr;
	tp.len = len;
	memcpy(tp.opcode, opcode, len);
	text_poke_bp_batch(&tp, 1);
}
