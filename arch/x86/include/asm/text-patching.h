/*
 * Writing live kernel text: the boot-time copy, the locked write of running text, and the
 * breakpoint protocol that replaces an instruction while other CPUs may be executing it.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/spinlock.h>

struct pt_regs;

#define POKE_MAX_OPCODE_SIZE 5
#define INT3_INSN_OPCODE     0xcc
#define CALL_INSN_OPCODE     0xe8
#define JMP32_INSN_OPCODE    0xe9
#define JMP8_INSN_OPCODE     0xeb
#define JMP32_INSN_SIZE      5
#define CALL_INSN_SIZE       5

/* One location of a breakpoint-protocol batch. */
struct text_poke_loc {
	void *detour; /* where a CPU that meets the breakpoint continues */
	void *addr;   /* the site */
	size_t len;   /* 1 to POKE_MAX_OPCODE_SIZE */
	u8 opcode[POKE_MAX_OPCODE_SIZE];
};

/*
 * Serialises every writer of live kernel text (this file's users, lock-prefix switching,
 * probes, tracing). A spin lock: no writer sleeps while holding it.
 */
extern spinlock_t text_mutex;

/* Boot or not-yet-executable text: plain copy with interrupts off, then serialise. */
void text_poke_early(void *addr, const void *opcode, size_t len);
/* Caller holds text_mutex. Returns addr once the bytes are visible. */
void *text_poke(void *addr, const void *opcode, size_t len);
/* For the kernel debugger: all other CPUs are stopped and the mutex cannot be taken. */
void *text_poke_kgdb(void *addr, const void *opcode, size_t len);
void *__text_poke(void *addr, const void *opcode, size_t len);

/* Caller holds text_mutex. */
void text_poke_bp(void *addr, const void *opcode, size_t len, void *handler);
void text_poke_bp_batch(struct text_poke_loc *tp, unsigned int nr_entries);

/* Consulted first by the breakpoint trap: 1 when the INT3 belongs to a batch in progress. */
int poke_int3_handler(struct pt_regs *regs);
int patch_cmp(const void *key, const void *elt);

/* Serialise this CPU's instruction stream (IRET to the next instruction). */
void sync_core(void);
void do_sync_core(void *info);
