/*
 * Stand-ins for what the FPU code needs from subsystems that do not exist yet: the task's FPU
 * record and thread flags, soft-interrupt and page-fault control, interrupt frames, the ptrace
 * set-up and seq_file output. Each is weak: the owner's definition replaces it.
 */
#include <quarn/kernel.h>
#include <quarn/bug.h>
#include <quarn/sched.h>
#include <asm/irqflags.h>
#include <asm/syscall.h>
#include <asm/fpu/internal.h>

namespace {

/*
 * Until the task record carries its architecture part, the FPU record and thread flags of the
 * boot task live here, and a few more tasks borrow the next slots (first come, first served).
 */
struct fpu_task_slot {
	struct task_struct *task;
	unsigned long flags; /* thread flags of a task other than the boot task */
	struct fpu fpu;
};
fpu_task_slot fpu_task_slots[4];

fpu_task_slot *fpu_slot_of(struct task_struct *tsk)
{
	unsigned long irqflags;
	local_irq_save(irqflags);
	fpu_task_slot *found = nullptr;
	for (auto &s : fpu_task_slots) {
		if (s.task == tsk) {
			found = &s;
			break;
		}
	}
	if (!found) {
		for (auto &s : fpu_task_slots) {
			if (!s.task) {
				s.task = tsk;
				s.fpu.last_cpu = FPU_NO_CPU;
				found = &s;
				break;
			}
		}
	}
	local_irq_restore(irqflags);
	BUG_ON(!found);
	return found;
}

} // namespace

__weak struct fpu *task_fpu(struct task_struct *tsk)
{
	return &fpu_slot_of(tsk)->fpu;
}

/*
 * The boot task's flags are the word the exit-to-user path reads; the other tasks' words live
 * in their slots until every task has its own thread information.
 */
__weak unsigned long *task_thread_flags(struct task_struct *tsk)
{
	if (tsk == &init_task)
		return &task_thread_words(tsk)->flags;
	return &fpu_slot_of(tsk)->flags;
}

/* The FPU record is the task record's last member, its image the record's end. */
__weak unsigned long task_struct_fpu_state_offset(void)
{
	return ALIGN(sizeof(struct task_struct), 64UL) + offsetof(struct fpu, state);
}

/* No soft interrupts run yet: there is nothing to hold off. */
__weak void local_bh_disable(void) {}
__weak void local_bh_enable(void) {}

/* User memory is never paged in on demand yet. */
__weak void pagefault_disable(void) {}
__weak void pagefault_enable(void) {}

/* No interrupt frames are recorded yet. */
__weak struct pt_regs *get_irq_regs(void)
{
	return nullptr;
}

/* Protection keys: the initial rights straight into the register. */
__weak void copy_init_pkru_to_fpregs(void)
{
	if (rdpkru() != init_pkru_value)
		wrpkru(init_pkru_value);
}

/* The ptrace set-up keeps the feature mask as word 0 of the software-reserved bytes. */
__weak void update_regset_xstate_info(unsigned int size, u64 xstate_mask)
{
	xstate_fx_sw_bytes[0] = xstate_mask;
}

/* No saved user frames or thread records yet. */
__weak unsigned long task_user_cs(struct task_struct *tsk)
{
	return 0;
}

__weak unsigned long task_saved_ds(struct task_struct *tsk)
{
	return 0;
}

/* No seq_file exists yet: the /proc file has nowhere to print. */
struct seq_file;
__weak void seq_printf(struct seq_file *m, const char *fmt, ...) {}
