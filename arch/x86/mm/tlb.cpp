/*
 * TLB flushing and address-space switching on x86: which space each CPU has loaded and in
 * which identifier slot, how far each slot has caught up with its space's flush generation,
 * lazy CPUs that borrow a space for a kernel thread, and the flush requests for one space,
 * for kernel ranges and for everything, run here and on the other CPUs by cross-CPU calls.
 */
#include <quarn/kernel.h>
#include <quarn/bug.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/preempt.h>
#include <quarn/sched.h>
#include <quarn/smp.h>
#include <quarn/gfp.h>
#include <quarn/hardirq.h>
#include <quarn/jump_label.h>
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/processor.h>
#include <asm/pgtable.h>
#include <asm/nospec-branch.h>
#include <asm/msr-index.h>
#include <asm/tlbflush.h>
#include <asm/mmu_context.h>

/* Range flushes of more strides than this become one full flush. */
unsigned long tlb_single_page_flush_ceiling = 33;

DEFINE_PER_CPU(struct tlb_state, cpu_tlbstate) = {
	&init_mm, {}, 0, 1, false, false, 0, {},
};

/* The request a flush on this CPU fills; used with preemption disabled. */
static DEFINE_PER_CPU(struct flush_tlb_info, tlb_flush_request);

/* Everything of every address space; what a batched reclaim flush asks for. */
static const struct flush_tlb_info full_flush_tlb_info = { nullptr, 0, TLB_FLUSH_ALL, 0, PAGE_SHIFT, false };

/* The task flag that asks for branch-prediction barriers when switching to the task. */
static constexpr unsigned long tif_spec_ib = 1UL << 9;

/* PCIDs are in use on this CPU (enabled at start-up when the processor has them). */
static inline bool pcid_enabled(void)
{
	return native_read_cr4() & X86_CR4_PCIDE;
}

static inline unsigned long build_cr3(pgd_t *pgd, u16 asid)
{
	unsigned long cr3 = __pa(pgd) | sme_me_mask;
	if (pcid_enabled())
		cr3 |= (unsigned long)asid + 1;
	return cr3;
}

static void load_new_mm_cr3(pgd_t *pgd, u16 asid, bool need_flush)
{
	unsigned long cr3 = build_cr3(pgd, asid);
	if (!need_flush && pcid_enabled())
		cr3 |= CR3_NOFLUSH;
	native_write_cr3(cr3);
}

/* Forget every slot but the loaded one: kernel entries in them may be stale. */
static void clear_asid_other(struct tlb_state *ts)
{
	WARN_ON_ONCE(!boot_cpu_has(X86_FEATURE_PTI));
	for (u16 asid = 0; asid < TLB_NR_DYN_ASIDS; asid++)
		if (asid != ts->loaded_mm_asid)
			ts->ctxs[asid].ctx_id = 0;
	ts->invalidate_other = false;
}

/*
 * The slot next runs in: the one that already holds it (flushed only when behind), else the
 * next slot round robin, flushed.
 */
static void choose_new_asid(struct tlb_state *ts, struct mm_struct *next, u64 next_tlb_gen,
			    u16 *new_asid, bool *need_flush)
{
	if (!pcid_enabled()) {
		*new_asid = 0;
		*need_flush = true;
		return;
	}
	if (ts->invalidate_other)
		clear_asid_other(ts);

	for (u16 asid = 0; asid < TLB_NR_DYN_ASIDS; asid++) {
		if (ts->ctxs[asid].ctx_id != next->context.ctx_id)
			continue;
		*new_asid = asid;
		*need_flush = ts->ctxs[asid].tlb_gen < next_tlb_gen;
		return;
	}

	*new_asid = ts->next_asid++;
	if (*new_asid >= TLB_NR_DYN_ASIDS) {
		*new_asid = 0;
		ts->next_asid = 1;
	}
	*need_flush = true;
}

/* Branch-prediction barrier between user spaces, as the mitigation mode asks. */
static void cond_ibpb(struct tlb_state *ts, struct task_struct *next)
{
	if (!next || !next->mm)
		return;
	if (static_branch_likely(&switch_mm_cond_ibpb)) {
		unsigned long next_mm = (unsigned long)next->mm;
		if (READ_ONCE(next->thread_info.flags) & tif_spec_ib)
			next_mm |= 1;
		unsigned long prev_mm = ts->last_user_mm_ibpb;
		if (next_mm != prev_mm && ((next_mm | prev_mm) & 1))
			wrmsrl(MSR_IA32_PRED_CMD, 1);
		ts->last_user_mm_ibpb = next_mm;
	}
	if (static_branch_unlikely(&switch_mm_always_ibpb)) {
		if (ts->last_user_mm != next->mm) {
			wrmsrl(MSR_IA32_PRED_CMD, 1);
			ts->last_user_mm = next->mm;
		}
	}
}

/* The stack this CPU runs on must be mapped in next before CR3 changes to it. */
static void sync_current_stack_to_mm(struct mm_struct *next)
{
	unsigned long sp;
	__asm__ __volatile__("mov %%rsp, %0" : "=r"(sp));
	pgd_t *pgd = next->pgd + pgd_index(sp);
	if (pgd_none(*pgd))
		set_pgd(pgd, *pgd_offset_k(sp));
}

void switch_mm_irqs_off(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk)
{
	(void)prev;
	struct tlb_state *ts = this_cpu_ptr(&cpu_tlbstate);
	struct mm_struct *real_prev = ts->loaded_mm;
	u16 prev_asid = ts->loaded_mm_asid;
	bool was_lazy = ts->is_lazy;
	unsigned int cpu = (unsigned int)smp_processor_id();
	u64 next_tlb_gen;
	u16 new_asid;
	bool need_flush;

	WRITE_ONCE(ts->is_lazy, false);

	if (real_prev == next) {
		/* Another thread of the same space, or the end of lazy mode. */
		if (next != &init_mm && WARN_ON_ONCE(!cpumask_test_cpu(cpu, mm_cpumask(next))))
			cpumask_set_cpu(cpu, mm_cpumask(next));
		if (!was_lazy)
			return;
		/* Pairs with the generation increment of a request that skipped us as lazy. */
		smp_mb();
		next_tlb_gen = (u64)atomic64_read(&next->context.tlb_gen);
		if (ts->ctxs[prev_asid].tlb_gen == next_tlb_gen)
			return;
		/* Requests went by while lazy: flush the slot we keep. */
		new_asid = prev_asid;
		need_flush = true;
	} else {
		cond_ibpb(ts, tsk);
		sync_current_stack_to_mm(next);

		/*
		 * Join next's mask before reading its generation: a request that misses the bit
		 * incremented the generation first, and then the read below sees it.
		 */
		if (real_prev != &init_mm)
			cpumask_clear_cpu(cpu, mm_cpumask(real_prev));
		if (next != &init_mm)
			cpumask_set_cpu(cpu, mm_cpumask(next));
		smp_mb();
		next_tlb_gen = (u64)atomic64_read(&next->context.tlb_gen);

		choose_new_asid(ts, next, next_tlb_gen, &new_asid, &need_flush);

		/* NMI handlers that touch user memory must not trust loaded_mm mid-switch. */
		WRITE_ONCE(ts->loaded_mm, LOADED_MM_SWITCHING);
		barrier();
	}

	if (need_flush) {
		ts->ctxs[new_asid].ctx_id = next->context.ctx_id;
		ts->ctxs[new_asid].tlb_gen = next_tlb_gen;
		load_new_mm_cr3(next->pgd, new_asid, true);
	} else {
		load_new_mm_cr3(next->pgd, new_asid, false);
	}
	barrier();
	WRITE_ONCE(ts->loaded_mm, next);
	WRITE_ONCE(ts->loaded_mm_asid, new_asid);
}

void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk)
{
	unsigned long flags;
	local_irq_save(flags);
	switch_mm_irqs_off(prev, next, tsk);
	local_irq_restore(flags);
}

void activate_mm(struct mm_struct *prev, struct mm_struct *next)
{
	switch_mm(prev, next, nullptr);
}

void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk)
{
	(void)mm;
	(void)tsk;
	if (this_cpu_read(cpu_tlbstate.loaded_mm) == &init_mm)
		return;
	this_cpu_write(cpu_tlbstate.is_lazy, true);
}

void leave_mm(int cpu)
{
	(void)cpu;
	if (this_cpu_read(cpu_tlbstate.loaded_mm) == &init_mm)
		return;
	WARN_ON(!this_cpu_read(cpu_tlbstate.is_lazy));
	switch_mm(nullptr, &init_mm, nullptr);
}

void initialize_tlbstate_and_flush(void)
{
	struct tlb_state *ts = this_cpu_ptr(&cpu_tlbstate);
	struct mm_struct *mm = ts->loaded_mm;
	u64 tlb_gen = (u64)atomic64_read(&init_mm.context.tlb_gen);

	WARN_ON(read_cr3_pa() != (__pa(mm->pgd) & ~sme_me_mask & 0x7ffffffffffff000UL));
	WARN_ON(boot_cpu_has(X86_FEATURE_PCID) && !(native_read_cr4() & X86_CR4_PCIDE));

	native_write_cr3(build_cr3(mm->pgd, 0));

	ts->last_user_mm_ibpb = 1;
	ts->loaded_mm_asid = 0;
	ts->next_asid = 1;
	ts->is_lazy = false;
	ts->invalidate_other = false;
	ts->ctxs[0].ctx_id = mm->context.ctx_id;
	ts->ctxs[0].tlb_gen = tlb_gen;
	for (u16 asid = 1; asid < TLB_NR_DYN_ASIDS; asid++)
		ts->ctxs[asid].ctx_id = 0;
}

/* --- flushing one address space ------------------------------------------------------------- */

void flush_tlb_func_common(const struct flush_tlb_info *f, bool local, enum tlb_flush_reason reason)
{
	(void)local;
	(void)reason;
	struct tlb_state *ts = this_cpu_ptr(&cpu_tlbstate);
	struct mm_struct *loaded_mm = ts->loaded_mm;
	u16 asid = ts->loaded_mm_asid;

	if (loaded_mm == &init_mm)
		return;
	if (ts->is_lazy) {
		/* Nothing here uses the space; stop caching it instead of flushing it. */
		switch_mm_irqs_off(nullptr, &init_mm, nullptr);
		return;
	}

	u64 mm_tlb_gen = (u64)atomic64_read(&loaded_mm->context.tlb_gen);
	u64 local_tlb_gen = ts->ctxs[asid].tlb_gen;
	if (local_tlb_gen == mm_tlb_gen)
		return; /* a full flush already brought us up to date */

	/*
	 * Only a request that is exactly the next step, and the last one so far, may flush just
	 * its range: anything else means other requests' ranges are outstanding too.
	 */
	if (f->end != TLB_FLUSH_ALL && f->new_tlb_gen == local_tlb_gen + 1 && f->new_tlb_gen == mm_tlb_gen) {
		for (unsigned long addr = f->start; addr < f->end; addr += 1UL << f->stride_shift)
			__flush_tlb_one_user(addr);
	} else {
		__native_flush_tlb();
	}
	ts->ctxs[asid].tlb_gen = mm_tlb_gen;
}

static void flush_tlb_func_remote(void *info)
{
	const struct flush_tlb_info *f = (const struct flush_tlb_info *)info;

	inc_irq_stat(irq_tlb_count);
	if (f->mm && f->mm != this_cpu_read(cpu_tlbstate.loaded_mm))
		return;
	flush_tlb_func_common(f, false, TLB_REMOTE_SHOOTDOWN);
}

bool tlb_is_not_lazy(int cpu, void *data)
{
	(void)data;
	return !READ_ONCE(per_cpu(cpu_tlbstate, cpu).is_lazy);
}

/* The sender flushes itself directly; the cross-CPU call goes to the others only. */
static bool tlb_is_not_lazy_remote(int cpu, void *data)
{
	return cpu != smp_processor_id() && tlb_is_not_lazy(cpu, data);
}

void native_flush_tlb_others(const struct cpumask *cpumask, const struct flush_tlb_info *info)
{
	if (info->freed_tables)
		smp_call_function_many(cpumask, flush_tlb_func_remote, (void *)info, true);
	else
		on_each_cpu_cond_mask(tlb_is_not_lazy_remote, flush_tlb_func_remote, (void *)info, true,
				      GFP_ATOMIC, cpumask);
}

void flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end,
			unsigned int stride_shift, bool freed_tables)
{
	unsigned long flags;

	preempt_disable();
	int cpu = smp_processor_id();

	if (end == TLB_FLUSH_ALL || ((end - start) >> stride_shift) > tlb_single_page_flush_ceiling) {
		start = 0;
		end = TLB_FLUSH_ALL;
	}

	u64 new_tlb_gen = inc_mm_tlb_gen(mm);

	struct flush_tlb_info *info = this_cpu_ptr(&tlb_flush_request);
	info->mm = mm;
	info->start = start;
	info->end = end;
	info->new_tlb_gen = new_tlb_gen;
	info->stride_shift = stride_shift;
	info->freed_tables = freed_tables;

	if (mm == this_cpu_read(cpu_tlbstate.loaded_mm)) {
		local_irq_save(flags);
		flush_tlb_func_common(info, true, TLB_LOCAL_MM_SHOOTDOWN);
		local_irq_restore(flags);
	}
	if (cpumask_any_but(mm_cpumask(mm), (unsigned int)cpu) < nr_cpu_ids)
		native_flush_tlb_others(mm_cpumask(mm), info);
	preempt_enable();
}

void arch_tlbbatch_add_mm(struct arch_tlbflush_unmap_batch *batch, struct mm_struct *mm)
{
	/* The batch's full flush only catches CPUs up to generations that moved. */
	inc_mm_tlb_gen(mm);
	cpumask_or(&batch->cpumask, &batch->cpumask, mm_cpumask(mm));
}

void arch_tlbbatch_flush(struct arch_tlbflush_unmap_batch *batch)
{
	unsigned long flags;

	preempt_disable();
	unsigned int cpu = (unsigned int)smp_processor_id();
	if (cpumask_test_cpu(cpu, &batch->cpumask)) {
		local_irq_save(flags);
		flush_tlb_func_common(&full_flush_tlb_info, true, TLB_LOCAL_SHOOTDOWN);
		local_irq_restore(flags);
	}
	if (cpumask_any_but(&batch->cpumask, cpu) < nr_cpu_ids)
		native_flush_tlb_others(&batch->cpumask, &full_flush_tlb_info);
	cpumask_clear(&batch->cpumask);
	preempt_enable();
}

/* --- kernel ranges and everything ---------------------------------------------------------- */

static void do_flush_tlb_all(void)
{
	__flush_tlb_all();
}

void flush_tlb_func_kernel(const struct flush_tlb_info *info)
{
	if (info->end == TLB_FLUSH_ALL) {
		do_flush_tlb_all();
		return;
	}
	for (unsigned long addr = info->start & PAGE_MASK; addr < info->end; addr += 1UL << info->stride_shift)
		__flush_tlb_one_kernel(addr);
	/* Without global pages the other slots' copies of these kernel entries are stale. */
	if (boot_cpu_has(X86_FEATURE_PTI))
		this_cpu_write(cpu_tlbstate.invalidate_other, true);
}

static void flush_tlb_kernel_remote(void *info)
{
	inc_irq_stat(irq_tlb_count);
	flush_tlb_func_kernel((const struct flush_tlb_info *)info);
}

/* Kernel requests name no address space: every online CPU flushes, lazy or not. */
static void flush_on_each_cpu(const struct flush_tlb_info *info)
{
	unsigned long flags;

	preempt_disable();
	local_irq_save(flags);
	flush_tlb_func_kernel(info);
	local_irq_restore(flags);
	if (cpumask_any_but(cpu_online_mask, smp_processor_id()) < nr_cpu_ids)
		smp_call_function_many(cpu_online_mask, flush_tlb_kernel_remote, (void *)info, true);
	preempt_enable();
}

void flush_tlb_all(void)
{
	flush_on_each_cpu(&full_flush_tlb_info);
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	struct flush_tlb_info info = { nullptr, start, end, 0, PAGE_SHIFT, false };
	if (end == TLB_FLUSH_ALL || end - start > (tlb_single_page_flush_ceiling << PAGE_SHIFT)) {
		info.start = 0;
		info.end = TLB_FLUSH_ALL;
	}
	flush_on_each_cpu(&info);
}
