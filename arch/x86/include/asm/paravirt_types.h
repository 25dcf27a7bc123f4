/*
 * The paravirtual operations table: privileged processor operations called through one record
 * of function pointers so that a hypervisor guest can substitute its own. A call site names a
 * slot by its index in pointer-sized slots from the start of the record.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>

struct desc_ptr;
struct mm_struct;
struct task_struct;
struct thread_struct;
struct vm_area_struct;
struct mmu_gather;
struct page;
struct flush_tlb_info;
struct cpumask;
struct qspinlock;

typedef u64 pv_pteval_t;

/* A slot whose callee preserves every register except RAX. */
struct paravirt_callee_save {
	void *func;
};

struct pv_init_ops {
	unsigned int (*patch)(u8 type, void *insn_buff, unsigned long addr, unsigned int len);
};

struct pv_time_ops {
	unsigned long long (*sched_clock)(void);
	unsigned long long (*steal_clock)(int cpu);
};

struct pv_cpu_ops {
	void (*io_delay)(void);
	unsigned long (*get_debugreg)(int regno);
	void (*set_debugreg)(int regno, unsigned long value);
	unsigned long (*read_cr0)(void);
	void (*write_cr0)(unsigned long);
	void (*write_cr4)(unsigned long);
	void (*load_tr_desc)(void);
	void (*load_gdt)(const struct desc_ptr *);
	void (*load_idt)(const struct desc_ptr *);
	void (*set_ldt)(const void *desc, unsigned int entries);
	unsigned long (*store_tr)(void);
	void (*load_tls)(struct thread_struct *t, unsigned int cpu);
	void (*load_gs_index)(unsigned int idx);
	void (*write_ldt_entry)(void *ldt, int entrynum, const void *desc);
	void (*write_gdt_entry)(void *gdt, int entrynum, const void *desc, int size_type);
	void (*write_idt_entry)(void *idt, int entrynum, const void *gate);
	void (*alloc_ldt)(void *ldt, unsigned int entries);
	void (*free_ldt)(void *ldt, unsigned int entries);
	void (*load_sp0)(unsigned long sp0);
	void (*set_iopl_mask)(unsigned int mask);
	void (*wbinvd)(void);
	void (*cpuid)(unsigned int *eax, unsigned int *ebx, unsigned int *ecx, unsigned int *edx);
	u64 (*read_msr)(unsigned int msr);
	void (*write_msr)(unsigned int msr, unsigned int low, unsigned int high);
	u64 (*read_msr_safe)(unsigned int msr, int *err);
	int (*write_msr_safe)(unsigned int msr, unsigned int low, unsigned int high);
	u64 (*read_pmc)(int counter);
	void (*usergs_sysret64)(void); /* jumped to, not called */
	void (*iret)(void);            /* jumped to, not called */
	void (*swapgs)(void);
	void (*start_context_switch)(struct task_struct *prev);
	void (*end_context_switch)(struct task_struct *next);
};

struct pv_irq_ops {
	struct paravirt_callee_save save_fl;
	struct paravirt_callee_save restore_fl;
	struct paravirt_callee_save irq_disable;
	struct paravirt_callee_save irq_enable;
	void (*safe_halt)(void);
	void (*halt)(void);
};

struct pv_lazy_ops {
	void (*enter)(void);
	void (*leave)(void);
	void (*flush)(void);
};

struct pv_mmu_ops {
	void (*flush_tlb_user)(void);
	void (*flush_tlb_kernel)(void);
	void (*flush_tlb_one_user)(unsigned long addr);
	void (*flush_tlb_others)(const struct cpumask *cpus, const struct flush_tlb_info *info);
	void (*tlb_remove_table)(struct mmu_gather *tlb, void *table);
	void (*exit_mmap)(struct mm_struct *mm);
	struct paravirt_callee_save read_cr2;
	void (*write_cr2)(unsigned long);
	unsigned long (*read_cr3)(void);
	void (*write_cr3)(unsigned long);
	void (*activate_mm)(struct mm_struct *prev, struct mm_struct *next);
	void (*dup_mmap)(struct mm_struct *oldmm, struct mm_struct *mm);
	int (*pgd_alloc)(struct mm_struct *mm);
	void (*pgd_free)(struct mm_struct *mm, void *pgd);
	void (*alloc_pte)(struct mm_struct *mm, unsigned long pfn);
	void (*alloc_pmd)(struct mm_struct *mm, unsigned long pfn);
	void (*alloc_pud)(struct mm_struct *mm, unsigned long pfn);
	void (*alloc_p4d)(struct mm_struct *mm, unsigned long pfn);
	void (*release_pte)(unsigned long pfn);
	void (*release_pmd)(unsigned long pfn);
	void (*release_pud)(unsigned long pfn);
	void (*release_p4d)(unsigned long pfn);
	void (*set_pte)(pv_pteval_t *ptep, pv_pteval_t pteval);
	void (*set_pte_at)(struct mm_struct *mm, unsigned long addr, pv_pteval_t *ptep, pv_pteval_t pteval);
	void (*set_pmd)(pv_pteval_t *pmdp, pv_pteval_t pmdval);
	pv_pteval_t (*ptep_modify_prot_start)(struct vm_area_struct *vma, unsigned long addr, pv_pteval_t *ptep);
	void (*ptep_modify_prot_commit)(struct vm_area_struct *vma, unsigned long addr, pv_pteval_t *ptep,
					pv_pteval_t pte);
	struct paravirt_callee_save pte_val;
	struct paravirt_callee_save make_pte;
	struct paravirt_callee_save pgd_val;
	struct paravirt_callee_save make_pgd;
	void (*set_pud)(pv_pteval_t *pudp, pv_pteval_t pudval);
	struct paravirt_callee_save pmd_val;
	struct paravirt_callee_save make_pmd;
	struct paravirt_callee_save pud_val;
	struct paravirt_callee_save make_pud;
	void (*set_p4d)(pv_pteval_t *p4dp, pv_pteval_t p4dval);
	struct pv_lazy_ops lazy_mode;
	void (*set_fixmap)(unsigned int idx, unsigned long phys, u64 flags);
};

struct pv_lock_ops {
	void (*queued_spin_lock_slowpath)(struct qspinlock *lock, u32 val);
	struct paravirt_callee_save queued_spin_unlock;
	void (*wait)(u8 *ptr, u8 val);
	void (*kick)(int cpu);
	struct paravirt_callee_save vcpu_is_preempted;
};

struct paravirt_patch_template {
	struct pv_init_ops init;
	struct pv_time_ops time;
	struct pv_cpu_ops cpu;
	struct pv_irq_ops irq;
	struct pv_mmu_ops mmu;
	struct pv_lock_ops lock;
};

#define PARAVIRT_PATCH(x) (offsetof(struct paravirt_patch_template, x) / sizeof(void *))

/* Slot numbers are an ABI between call sites and the patcher. */
static_assert(PARAVIRT_PATCH(cpu.wbinvd) == 23, "pv slot order");
static_assert(PARAVIRT_PATCH(cpu.usergs_sysret64) == 30, "pv slot order");
static_assert(PARAVIRT_PATCH(cpu.iret) == 31, "pv slot order");
static_assert(PARAVIRT_PATCH(cpu.swapgs) == 32, "pv slot order");
static_assert(PARAVIRT_PATCH(irq.save_fl) == 35, "pv slot order");
static_assert(PARAVIRT_PATCH(irq.irq_enable) == 38, "pv slot order");
static_assert(PARAVIRT_PATCH(mmu.read_cr2) == 47, "pv slot order");
static_assert(PARAVIRT_PATCH(mmu.write_cr3) == 50, "pv slot order");
static_assert(PARAVIRT_PATCH(lock.queued_spin_unlock) == 83, "pv slot order");
static_assert(PARAVIRT_PATCH(lock.vcpu_is_preempted) == 86, "pv slot order");
static_assert(sizeof(struct paravirt_patch_template) == 87 * sizeof(void *), "pv slot count");

struct pv_info {
	unsigned int kernel_rpl;
	int shared_kernel_pmd;
	u16 extra_user_64bit_cs;
	const char *name;
};

/* One call site: patched at boot into the native instructions or a direct call. */
struct paravirt_patch_site {
	u8 *instr;
	u8 type;
	u8 len;
};

enum paravirt_lazy_mode {
	PARAVIRT_LAZY_NONE = 0,
	PARAVIRT_LAZY_MMU = 1,
	PARAVIRT_LAZY_CPU = 2,
};

extern struct paravirt_patch_template pv_ops;
extern struct pv_info pv_info;

/* Slot indices in asm, for the site records. */
#define paravirt_type(op) [paravirt_typenum] "i"(PARAVIRT_PATCH(op)), [paravirt_opptr] "i"(&(pv_ops.op))

#define _paravirt_alt(insn_string)                                                  \
	"771:\n\t" insn_string "\n" "772:\n"                                          \
	".pushsection parainstructions,\"a\"\n"                                       \
	" .balign 8\n"                                                                \
	" .quad 771b\n"                                                               \
	" .byte %c[paravirt_typenum]\n"                                               \
	" .byte 772b-771b\n"                                                          \
	" .balign 8\n"                                                                \
	".popsection\n"

#define PARAVIRT_CALL "call *%c[paravirt_opptr];"

/*
 * A call through an ordinary slot: arguments in RDI, RSI, RDX; every caller-saved register
 * is clobbered.
 */
#define PVOP_CALL3(rettype, op, a1, a2, a3)                                               \
	({                                                                                \
		register unsigned long __rdi asm("rdi") = (unsigned long)(a1);            \
		register unsigned long __rsi asm("rsi") = (unsigned long)(a2);            \
		register unsigned long __rdx asm("rdx") = (unsigned long)(a3);            \
		register unsigned long __rcx asm("rcx");                                  \
		register unsigned long __rax asm("rax");                                  \
		register unsigned long __sp asm("rsp");                                   \
		__asm__ __volatile__(_paravirt_alt(PARAVIRT_CALL)                         \
				     : "=r"(__rax), "+r"(__rdi), "+r"(__rsi), "+r"(__rdx),     \
				       "=r"(__rcx), "+r"(__sp)                                 \
				     : paravirt_type(op)                                       \
				     : "memory", "cc", "r8", "r9", "r10", "r11");              \
		(rettype)__rax;                                                           \
	})
#define PVOP_CALL0(rettype, op)         PVOP_CALL3(rettype, op, 0, 0, 0)
#define PVOP_CALL1(rettype, op, a1)     PVOP_CALL3(rettype, op, a1, 0, 0)
#define PVOP_CALL2(rettype, op, a1, a2) PVOP_CALL3(rettype, op, a1, a2, 0)
#define PVOP_VCALL0(op)                 ((void)PVOP_CALL0(unsigned long, op))
#define PVOP_VCALL1(op, a1)             ((void)PVOP_CALL1(unsigned long, op, a1))
#define PVOP_VCALL2(op, a1, a2)         ((void)PVOP_CALL2(unsigned long, op, a1, a2))
#define PVOP_VCALL3(op, a1, a2, a3)     ((void)PVOP_CALL3(unsigned long, op, a1, a2, a3))

/* A call through a callee-save slot: only RAX changes (the argument travels in RDI). */
#define PVOP_CALLEE1(rettype, op, a1)                                                     \
	({                                                                                \
		register unsigned long __rdi asm("rdi") = (unsigned long)(a1);            \
		register unsigned long __rax asm("rax");                                  \
		register unsigned long __sp asm("rsp");                                   \
		__asm__ __volatile__(_paravirt_alt(PARAVIRT_CALL)                         \
				     : "=r"(__rax), "+r"(__sp)                                 \
				     : paravirt_type(op.func), "r"(__rdi)                      \
				     : "memory", "cc");                                        \
		(rettype)__rax;                                                           \
	})
#define PVOP_CALLEE0(rettype, op)   PVOP_CALLEE1(rettype, op, 0)
#define PVOP_VCALLEE0(op)           ((void)PVOP_CALLEE1(unsigned long, op, 0))
#define PVOP_VCALLEE1(op, a1)       ((void)PVOP_CALLEE1(unsigned long, op, a1))
