/* The interrupt descriptor table: the early exception gates, until the traps set up the rest. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <asm/setup.h>

struct gate_desc {
	u16 offset_low;
	u16 segment;
	u8 ist;
	u8 type_attr;
	u16 offset_middle;
	u32 offset_high;
	u32 reserved;
} __packed;
static_assert(sizeof(gate_desc) == 16, "gate descriptor is 16 bytes");

struct desc_ptr {
	u16 size;
	u64 address;
} __packed;

static constexpr u16 KERNEL_CS = 0x10;
static constexpr u8 GATE_INTERRUPT_DPL0 = 0x8e;

gate_desc idt_table[256] __aligned(4096);

static void set_intr_gate(unsigned int n, const void *addr)
{
	unsigned long a = (unsigned long)addr;
	gate_desc &g = idt_table[n];
	g.offset_low = (u16)a;
	g.segment = KERNEL_CS;
	g.ist = 0;
	g.type_attr = GATE_INTERRUPT_DPL0;
	g.offset_middle = (u16)(a >> 16);
	g.offset_high = (u32)(a >> 32);
	g.reserved = 0;
}

static void load_idt(const desc_ptr *d)
{
	__asm__ __volatile__("lidt %0" ::"m"(*d));
}

extern "C" void __init idt_setup_early_handler(void)
{
	for (unsigned i = 0; i < 32; i++)
		set_intr_gate(i, early_idt_handler_array[i]);
	desc_ptr d = { sizeof(idt_table) - 1, (u64)idt_table };
	load_idt(&d);
}

/* Load a zero-length table so that the next exception triple-faults (used by reboot). */
extern "C" void idt_invalidate(void *addr)
{
	desc_ptr d = { 0, (u64)addr };
	load_idt(&d);
}
