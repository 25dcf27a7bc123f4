/*
 * Interrupt set-up at start-up. Until the interrupt controllers are driven, both 8259 PICs are
 * masked: the firmware's PIT tick would otherwise arrive as vector 8 (#DF) once interrupts are on.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <asm/io.h>

static constexpr u16 PIC_MASTER_IMR = 0x21;
static constexpr u16 PIC_SLAVE_IMR = 0xa1;

void __init init_IRQ(void)
{
	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
}
