/*
 * Busy-wait delays on the time-stamp counter. The counter's rate is measured once, on first
 * use, against channel 2 of the interval timer (whose input runs at a fixed 1.193182 MHz), so
 * the delays work before any clock is set up and with interrupts disabled.
 */
#include <quarn/kernel.h>
#include <quarn/delay.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/processor.h>

static constexpr u16 PIT_CH2_PORT = 0x42;
static constexpr u16 PIT_MODE_PORT = 0x43;
static constexpr u16 PIT_GATE_PORT = 0x61; /* bit 0: channel 2 gate, bit 1: speaker, bit 5: out */
static constexpr unsigned long PIT_TICK_RATE = 1193182;
static constexpr unsigned int CALIBRATE_MS = 10;
static constexpr int CALIBRATE_TRIES = 3;
static constexpr u64 FALLBACK_TSC_PER_MS = 1000000; /* 1 GHz when there is no timer to ask */

static u64 tsc_per_ms;

static u64 measure_tsc_per_ms(void)
{
	const u16 latch = (u16)(PIT_TICK_RATE * CALIBRATE_MS / 1000);

	/* Gate on, speaker off; channel 2, low then high byte, mode 0 (out rises at terminal count). */
	outb((u8)((inb(PIT_GATE_PORT) & ~0x02) | 0x01), PIT_GATE_PORT);
	outb(0xb0, PIT_MODE_PORT);
	outb(latch & 0xff, PIT_CH2_PORT);
	outb(latch >> 8, PIT_CH2_PORT);

	u64 start = rdtsc_ordered();
	/* Give up after a generous bound: without a timer the output never rises. */
	for (unsigned long polls = 0; !(inb(PIT_GATE_PORT) & 0x20); polls++)
		if (polls > 100000000UL)
			return 0;
	return (rdtsc_ordered() - start) / CALIBRATE_MS;
}

static u64 delay_tsc_per_ms(void)
{
	u64 rate = READ_ONCE(tsc_per_ms);
	if (likely(rate))
		return rate;
	/*
	 * A measurement can only come out too long (the end of the count noticed late), so the
	 * shortest of a few is the closest.
	 */
	unsigned long flags;
	local_irq_save(flags);
	rate = 0;
	for (int i = 0; i < CALIBRATE_TRIES; i++) {
		u64 r = measure_tsc_per_ms();
		if (r && (!rate || r < rate))
			rate = r;
	}
	if (!rate)
		rate = FALLBACK_TSC_PER_MS;
	WRITE_ONCE(tsc_per_ms, rate);
	local_irq_restore(flags);
	return rate;
}

static void delay_tsc(u64 cycles)
{
	u64 start = rdtsc_ordered();
	while (rdtsc_ordered() - start < cycles)
		cpu_relax();
}

void ndelay(unsigned long nsecs)
{
	/* Split so that the product cannot overflow 64 bits. */
	u64 rate = delay_tsc_per_ms();
	delay_tsc((nsecs / 1000000) * rate + (nsecs % 1000000) * rate / 1000000);
}

void udelay(unsigned long usecs)
{
	u64 rate = delay_tsc_per_ms();
	delay_tsc((usecs / 1000) * rate + (usecs % 1000) * rate / 1000);
}

void mdelay(unsigned long msecs)
{
	while (msecs--)
		udelay(1000);
}
