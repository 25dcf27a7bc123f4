/*
 * Entropy for the randomised memory layout, gathered before any random-number pool exists:
 * the image's own load offset, RDRAND, the TSC, or failing both the i8254 counter, mixed by
 * a 64 x 64 -> 128-bit multiply.
 */
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <asm/kaslr.h>
#include <asm/archrandom.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/sections.h>
#include <asm/page_types.h>

static constexpr u16 I8254_PORT_CONTROL = 0x43;
static constexpr u16 I8254_PORT_COUNTER0 = 0x40;
static constexpr u8 I8254_CMD_READBACK = 0xc0;
static constexpr u8 I8254_SELECT_COUNTER0 = 0x02;
static constexpr u8 I8254_STATUS_NOTREADY = 0x40;
/* The running image's distance from where it was linked to run. */
static unsigned long kaslr_boot_seed(void)
{
	return (unsigned long)_text - __START_KERNEL;
}

static u16 i8254_read_count(void)
{
	u8 status;
	u16 timer;
	do {
		outb(I8254_CMD_READBACK | I8254_SELECT_COUNTER0, I8254_PORT_CONTROL);
		status = inb(I8254_PORT_COUNTER0);
		timer = inb(I8254_PORT_COUNTER0);
		timer |= (u16)inb(I8254_PORT_COUNTER0) << 8;
	} while (status & I8254_STATUS_NOTREADY);
	return timer;
}

unsigned long kaslr_get_random_long(const char *purpose)
{
	/* Any odd constant works; this one is 2^64 divided by the golden ratio, made odd. */
	const unsigned long mix_const = 0x9e3779b97f4a7c15UL;
	unsigned long raw, random = kaslr_boot_seed();
	bool use_i8254 = true;

	early_printk("%s KASLR using", purpose);
	if (boot_cpu_has(X86_FEATURE_RDRAND)) {
		early_printk(" RDRAND");
		if (rdrand_long(&raw)) {
			random ^= raw;
			use_i8254 = false;
		}
	}
	if (boot_cpu_has(X86_FEATURE_TSC)) {
		early_printk(" RDTSC");
		random ^= rdtsc();
		use_i8254 = false;
	}
	if (use_i8254) {
		early_printk(" i8254");
		random ^= i8254_read_count();
	}

	unsigned __int128 prod = (unsigned __int128)random * mix_const;
	random = (unsigned long)prod + (unsigned long)(prod >> 64);
	early_printk("...\n");
	return random;
}
