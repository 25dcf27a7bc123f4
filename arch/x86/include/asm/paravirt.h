/*
 * Paravirtual operations: the table's native defaults, the boot-time site patcher, lazy
 * update modes, and call wrappers whose sites are recorded for patching. On bare hardware
 * every recorded site becomes the native instruction sequence or a direct call.
 */
#pragma once
#include <asm/paravirt_types.h>
#include <quarn/jump_label.h>

struct resource;

/* On while a hypervisor reports stolen time (the second: also to the run queues' clock). */
DECLARE_STATIC_KEY_FALSE(paravirt_steal_enabled);
DECLARE_STATIC_KEY_FALSE(paravirt_steal_rq_enabled);

/* Trivial native operations; their addresses let the patcher recognise them. */
extern "C" {
void _paravirt_nop(void);
u64 _paravirt_ident_64(u64 x);
}

unsigned int native_patch(u8 type, void *insn_buff, unsigned long addr, unsigned int len);
unsigned int paravirt_patch_default(u8 type, void *insn_buff, unsigned long addr, unsigned int len);
unsigned int paravirt_patch_insns(void *insn_buff, unsigned int len, const char *start,
				  const char *end);
unsigned int paravirt_patch_ident_64(void *insn_buff, unsigned int len);

bool pv_is_native_spin_unlock(void);
bool pv_is_native_vcpu_is_preempted(void);
int paravirt_disable_iospace(void);
void default_banner(void);

void paravirt_enter_lazy_mmu(void);
void paravirt_leave_lazy_mmu(void);
void paravirt_flush_lazy_mmu(void);
void paravirt_start_context_switch(struct task_struct *prev);
void paravirt_end_context_switch(struct task_struct *next);
enum paravirt_lazy_mode paravirt_get_lazy_mode(void);

/* Descriptor types that take 16 bytes in the GDT. */
#define DESC_TSS 9
#define DESC_LDT 2

/* Thread flag of a task switched out while lazy MMU updates were on. */
#define TFLAG_LAZY_MMU_UPDATES 27

/* --- call wrappers (each a recorded site) ---------------------------------------------- */

static __always_inline unsigned long paravirt_save_fl(void)
{
	return PVOP_CALLEE0(unsigned long, irq.save_fl);
}
static __always_inline void paravirt_restore_fl(unsigned long f)
{
	PVOP_VCALLEE1(irq.restore_fl, f);
}
static __always_inline void paravirt_irq_disable(void)
{
	PVOP_VCALLEE0(irq.irq_disable);
}
static __always_inline void paravirt_irq_enable(void)
{
	PVOP_VCALLEE0(irq.irq_enable);
}
static __always_inline unsigned long paravirt_read_cr2(void)
{
	return PVOP_CALLEE0(unsigned long, mmu.read_cr2);
}
static __always_inline unsigned long paravirt_read_cr3(void)
{
	return PVOP_CALL0(unsigned long, mmu.read_cr3);
}
static __always_inline void paravirt_write_cr3(unsigned long x)
{
	PVOP_VCALL1(mmu.write_cr3, x);
}
static __always_inline void paravirt_wbinvd(void)
{
	PVOP_VCALL0(cpu.wbinvd);
}
static __always_inline unsigned long paravirt_read_cr0(void)
{
	return PVOP_CALL0(unsigned long, cpu.read_cr0);
}
static __always_inline u64 paravirt_read_msr(unsigned int msr)
{
	return PVOP_CALL1(u64, cpu.read_msr, msr);
}
static __always_inline void paravirt_write_msr(unsigned int msr, unsigned int low, unsigned int high)
{
	PVOP_VCALL3(cpu.write_msr, msr, low, high);
}
static __always_inline u64 paravirt_read_msr_safe(unsigned int msr, int *err)
{
	return PVOP_CALL2(u64, cpu.read_msr_safe, msr, err);
}
static __always_inline int paravirt_write_msr_safe(unsigned int msr, unsigned int low,
						   unsigned int high)
{
	return PVOP_CALL3(int, cpu.write_msr_safe, msr, low, high);
}
static __always_inline void paravirt_flush_tlb_one_user(unsigned long addr)
{
	PVOP_VCALL1(mmu.flush_tlb_one_user, addr);
}
static __always_inline void arch_enter_lazy_mmu_mode(void)
{
	PVOP_VCALL0(mmu.lazy_mode.enter);
}
static __always_inline void arch_leave_lazy_mmu_mode(void)
{
	PVOP_VCALL0(mmu.lazy_mode.leave);
}

/* Whether @cpu's virtual CPU is descheduled by the host (always false on bare hardware). */
static __always_inline bool vcpu_is_preempted(long cpu)
{
	return PVOP_CALLEE1(bool, lock.vcpu_is_preempted, cpu);
}

void native_pv_lock_init(void);
struct qspinlock;
void native_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val);
