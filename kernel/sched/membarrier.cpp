/*
 * membarrier: a memory barrier on every CPU that runs a thread of the caller's address space (or
 * of any address space registered for global barriers), sent as inter-processor interrupts to
 * exactly those CPUs. Registration states live in the address space and are mirrored into each
 * run queue, so the sender can choose CPUs without taking run-queue locks.
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/mm_types.h>
#include <quarn/smp.h>
#include <quarn/cpumask.h>
#include <quarn/cpuhotplug.h>
#include <quarn/rcupdate.h>
#include <quarn/slab.h>
#include <quarn/syscalls.h>
#include <asm/cpufeature.h>
#include <asm/text-patching.h>
#include "sched.h"
#include "membarrier.h"
#include <asm/syscall_entries.h>

static atomic_t *mm_membarrier_state(struct mm_struct *mm)
{
	return mm ? &mm->membarrier_state : nullptr;
}

static int mm_users_read(struct mm_struct *mm)
{
	return mm ? atomic_read(&mm->mm_users) : 0;
}

static void ipi_mb(void *info)
{
	smp_mb();
}

static void ipi_sync_core(void *info)
{
	smp_mb();
	/* With page-table isolation every return to user space serialises already. */
	if (!static_cpu_has(X86_FEATURE_PTI))
		sync_core();
}

/* Copies the registration state into this CPU's run queue if it still runs the address space. */
static void ipi_sync_rq_state(void *info)
{
	struct membarrier_target *target = (struct membarrier_target *)info;
	if (READ_ONCE(this_rq()->curr)->mm != target->mm)
		return;
	WRITE_ONCE(this_rq()->membarrier_state, atomic_read(target->state));
	smp_mb();
}

void membarrier_switch_mm(struct rq *rq, struct mm_struct *prev_mm, struct mm_struct *next_mm)
{
	if (prev_mm == next_mm)
		return;
	atomic_t *state = mm_membarrier_state(next_mm);
	int membarrier_state = state ? atomic_read(state) : 0;
	if (READ_ONCE(rq->membarrier_state) != membarrier_state)
		WRITE_ONCE(rq->membarrier_state, membarrier_state);
}

void membarrier_exec_mmap(struct mm_struct *mm)
{
	/* Registrations do not survive exec. */
	smp_mb();
	atomic_t *state = mm_membarrier_state(mm);
	if (state)
		atomic_set(state, 0);
	WRITE_ONCE(this_rq()->membarrier_state, 0);
}

static int membarrier_global_expedited(void)
{
	cpumask_var_t tmpmask;
	int cpu;

	if (num_online_cpus() == 1)
		return 0;
	smp_mb(); /* the caller's accesses before the interrupts */
	if (!zalloc_cpumask_var(&tmpmask, GFP_KERNEL))
		return -ENOMEM;

	cpus_read_lock();
	rcu_read_lock();
	for_each_online_cpu(cpu) {
		if (cpu == raw_smp_processor_id())
			continue;
		if (!(READ_ONCE(cpu_rq(cpu)->membarrier_state) & MEMBARRIER_STATE_GLOBAL_EXPEDITED))
			continue;
		struct task_struct *p = READ_ONCE(cpu_rq(cpu)->curr);
		if (p->flags & PF_KTHREAD)
			continue;
		__cpumask_set_cpu(cpu, tmpmask);
	}
	rcu_read_unlock();

	preempt_disable();
	smp_call_function_many(tmpmask, ipi_mb, nullptr, true);
	preempt_enable();

	free_cpumask_var(tmpmask);
	cpus_read_unlock();
	smp_mb(); /* the interrupts before the caller's accesses after */
	return 0;
}

static int membarrier_private_expedited(unsigned int flags, struct membarrier_target *target)
{
	cpumask_var_t tmpmask;
	smp_call_func_t ipi_func = ipi_mb;
	int cpu;
	int ready = (flags & MEMBARRIER_FLAG_SYNC_CORE) ? MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE_READY
							  : MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY;

	if (!target->state || !(atomic_read(target->state) & ready))
		return -EPERM;
	if (flags & MEMBARRIER_FLAG_SYNC_CORE)
		ipi_func = ipi_sync_core;
	if (target->users == 1 || num_online_cpus() == 1)
		return 0;

	smp_mb();
	if (!zalloc_cpumask_var(&tmpmask, GFP_KERNEL))
		return -ENOMEM;

	cpus_read_lock();
	rcu_read_lock();
	for_each_online_cpu(cpu) {
		if (cpu == raw_smp_processor_id())
			continue;
		struct task_struct *p = READ_ONCE(cpu_rq(cpu)->curr);
		if (p && p->mm == target->mm)
			__cpumask_set_cpu(cpu, tmpmask);
	}
	rcu_read_unlock();

	preempt_disable();
	smp_call_function_many(tmpmask, ipi_func, nullptr, true);
	preempt_enable();

	free_cpumask_var(tmpmask);
	cpus_read_unlock();
	smp_mb();
	return 0;
}

static int sync_runqueues_membarrier_state(struct membarrier_target *target)
{
	cpumask_var_t tmpmask;
	int cpu;

	if (target->users == 1 || num_online_cpus() == 1) {
		WRITE_ONCE(this_rq()->membarrier_state, atomic_read(target->state));
		smp_mb();
		return 0;
	}
	if (!zalloc_cpumask_var(&tmpmask, GFP_KERNEL))
		return -ENOMEM;
	/* Every switch that began before the new state was set has finished. */
	synchronize_rcu();

	cpus_read_lock();
	rcu_read_lock();
	for_each_online_cpu(cpu) {
		struct task_struct *p = READ_ONCE(cpu_rq(cpu)->curr);
		if (p && p->mm == target->mm)
			__cpumask_set_cpu(cpu, tmpmask);
	}
	rcu_read_unlock();

	on_each_cpu_mask(tmpmask, ipi_sync_rq_state, target, true);

	free_cpumask_var(tmpmask);
	cpus_read_unlock();
	return 0;
}

static int membarrier_register(struct membarrier_target *target, int set_state, int ready_state)
{
	if (!target->state)
		return -EINVAL; /* no address space to register */
	if ((atomic_read(target->state) & ready_state) == ready_state)
		return 0;
	__atomic_fetch_or(&target->state->counter, set_state, __ATOMIC_SEQ_CST);
	int ret = sync_runqueues_membarrier_state(target);
	if (ret)
		return ret;
	__atomic_fetch_or(&target->state->counter, ready_state, __ATOMIC_SEQ_CST);
	return 0;
}

long membarrier_cmd(int cmd, unsigned int flags, struct membarrier_target *target)
{
	if (unlikely(flags))
		return -EINVAL;
	switch (cmd) {
	case MEMBARRIER_CMD_QUERY:
		return MEMBARRIER_CMD_BITMASK;
	case MEMBARRIER_CMD_GLOBAL:
		if (num_online_cpus() > 1)
			synchronize_rcu();
		return 0;
	case MEMBARRIER_CMD_GLOBAL_EXPEDITED:
		return membarrier_global_expedited();
	case MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED:
		return membarrier_register(target, MEMBARRIER_STATE_GLOBAL_EXPEDITED,
					   MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY);
	case MEMBARRIER_CMD_PRIVATE_EXPEDITED:
		return membarrier_private_expedited(0, target);
	case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED:
		return membarrier_register(target, MEMBARRIER_STATE_PRIVATE_EXPEDITED,
					   MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY);
	case MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE:
		return membarrier_private_expedited(MEMBARRIER_FLAG_SYNC_CORE, target);
	case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE:
		return membarrier_register(target,
					   MEMBARRIER_STATE_PRIVATE_EXPEDITED |
						   MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE,
					   MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE_READY);
	default:
		return -EINVAL;
	}
}

long sys_membarrier(int cmd, unsigned int flags)
{
	struct mm_struct *mm = current->mm;
	struct membarrier_target target = {
		.mm = mm,
		.state = mm_membarrier_state(mm),
		.users = mm_users_read(mm),
	};
	return membarrier_cmd(cmd, flags, &target);
}

extern "C" long __x64_sys_membarrier(const struct pt_regs *regs)
{
	return sys_membarrier((int)syscall_arg64(regs, 0), (unsigned int)syscall_arg64(regs, 1));
}
extern "C" long __ia32_sys_membarrier(const struct pt_regs *regs)
{
	return sys_membarrier((int)syscall_arg32(regs, 0), (unsigned int)syscall_arg32(regs, 1));
}
