/*
 * The per-CPU descriptor tables and task-state segment, and the operations that load them:
 * GDT, TSS (with the interrupt-stack table and the I/O bitmap), IDT and the task register.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/percpu.h>
#include <asm/desc_defs.h>
#include <asm/segment.h>
#include <asm/page_types.h>

/* --- GDT ---------------------------------------------------------------------------- */

struct gdt_page {
	struct desc_struct gdt[GDT_ENTRIES];
} __aligned(PAGE_SIZE);

/* The writable per-CPU table (CPU 0's is the boot table the 64-bit entry loads). */
DECLARE_PER_CPU(struct gdt_page, gdt_page);

static inline struct desc_struct *get_cpu_gdt_rw(unsigned int cpu)
{
	return per_cpu(gdt_page, cpu).gdt;
}
static inline struct desc_struct *get_current_gdt_rw(void)
{
	return this_cpu_ptr(&gdt_page)->gdt;
}
/* The read-only alias of the CPU's table (the CPU entry area maps it). */
struct desc_struct *get_cpu_gdt_ro(int cpu);

static inline void native_load_gdt(const struct desc_ptr *d)
{
	__asm__ __volatile__("lgdt %0" ::"m"(*d));
}
static inline void native_store_gdt(struct desc_ptr *d)
{
	__asm__ __volatile__("sgdt %0" : "=m"(*d));
}
static inline void native_load_idt(const struct desc_ptr *d)
{
	__asm__ __volatile__("lidt %0" ::"m"(*d));
}
static inline void store_idt(struct desc_ptr *d)
{
	__asm__ __volatile__("sidt %0" : "=m"(*d));
}
static inline void native_load_tr_desc(void)
{
	__asm__ __volatile__("ltr %w0" ::"q"(GDT_ENTRY_TSS * 8));
}
static inline unsigned short native_store_tr(void)
{
	unsigned short tr;
	__asm__ __volatile__("str %0" : "=r"(tr));
	return tr;
}
static inline void native_load_ldt_null(void)
{
	__asm__ __volatile__("lldt %w0" ::"q"(0));
}

void load_direct_gdt(int cpu);
void load_fixmap_gdt(int cpu);
void load_percpu_segment(int cpu);
void switch_to_new_gdt(int cpu);

/* --- TSS ---------------------------------------------------------------------------- */

/* The hardware's 64-bit task-state segment: 104 bytes. */
struct x86_hw_tss {
	u32 reserved1;
	u64 sp0; /* the entry (trampoline) stack top: ring 3 -> 0 transitions land here */
	u64 sp1; /* software use: top of the current task's kernel stack */
	u64 sp2; /* software use: the user stack pointer during SYSCALL entry */
	u64 reserved2;
	u64 ist[7];
	u32 reserved3;
	u32 reserved4;
	u16 reserved5;
	u16 io_bitmap_base;
} __packed;
static_assert(sizeof(struct x86_hw_tss) == 104, "64-bit TSS is 104 bytes");

#define IO_BITMAP_BITS   65536
#define IO_BITMAP_BYTES  (IO_BITMAP_BITS / 8)
#define IO_BITMAP_LONGS  (IO_BITMAP_BYTES / sizeof(long))
#define IO_BITMAP_OFFSET 104 /* offsetof(struct tss_struct, io_bitmap) */
/* The bitmap and one extra word: the processor reads up to 8 bits past its end. */
#define TSS_LIMIT        (IO_BITMAP_OFFSET + IO_BITMAP_BYTES + sizeof(long) - 1)

struct tss_struct {
	struct x86_hw_tss x86_tss;
	unsigned long io_bitmap[IO_BITMAP_LONGS + 1];
} __aligned(PAGE_SIZE);
static_assert(TSS_LIMIT == 8303, "TSS limit");

DECLARE_PER_CPU(struct tss_struct, cpu_tss_rw);

/* The TSS as the processor addresses it (in the CPU entry area) and the entry-stack top. */
struct tss_struct *cpu_entry_tss(int cpu);
unsigned long cpu_entry_stack_top(int cpu);

/* Interrupt-stack-table slots (1-based in gates, 0-based in the TSS array). */
enum {
	IST_INDEX_DF = 0,
	IST_INDEX_NMI = 1,
	IST_INDEX_DB = 2,
	IST_INDEX_MCE = 3,
};

/* --- IDT ---------------------------------------------------------------------------- */

#define IDT_ENTRIES 256
extern gate_desc idt_table[IDT_ENTRIES];
extern gate_desc debug_idt_table[IDT_ENTRIES];
extern struct desc_ptr idt_descr;
extern struct desc_ptr debug_idt_descr;
DECLARE_PER_CPU(int, debug_idt_ctr);

/* Claims a system vector for an entry stub; the first claimant keeps it. */
void alloc_intr_gate(unsigned int n, const void *addr);

bool is_debug_idt_enabled(void);
static inline void load_current_idt(void)
{
	native_load_idt(is_debug_idt_enabled() ? &debug_idt_descr : &idt_descr);
}
void debug_stack_set_zero(void);
void debug_stack_reset(void);

static inline void write_idt_entry(gate_desc *idt, int entry, const gate_desc *gate)
{
	idt[entry] = *gate;
}
static inline void write_gdt_entry(struct desc_struct *gdt, int entry, const void *desc, int type)
{
	if (type == DESC_TSS || type == DESC_LDT)
		__builtin_memcpy(&gdt[entry], desc, sizeof(struct ldttss_desc));
	else
		__builtin_memcpy(&gdt[entry], desc, sizeof(struct desc_struct));
}

void update_intr_gate(unsigned int n, const void *addr);
void idt_setup_traps(void);
void idt_setup_ist_traps(void);
void idt_setup_debugidt_traps(void);
extern "C" void idt_invalidate(void *addr);
void idt_setup_apic_and_irq_gates(void);
void set_intr_gate(unsigned int n, const void *addr);
void alloc_intr_gate(unsigned int n, const void *addr);
