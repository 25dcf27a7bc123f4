/*
 * Busy-wait delays. A delay becomes a number of "loops" from the calibrated loops-per-jiffy,
 * burned by one of three back ends: a counted instruction loop (the boot default), a poll of
 * the time-stamp counter, or the MWAITX timer wait. Until the timer code has calibrated
 * loops_per_jiffy, a CPU with a TSC measures the TSC rate once against channel 2 of the
 * interval timer (fixed 1.193182 MHz input) and counts TSC cycles, so delays are right from
 * the first one, with interrupts disabled and in panic.
 */
#include <quarn/kernel.h>
#include <quarn/delay.h>
#include <quarn/percpu.h>
#include <asm/delay.h>
#include <asm/desc.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>

extern unsigned long loops_per_jiffy;

static void delay_loop(u64 loops);
static void delay_tsc(u64 cycles);
static void delay_mwaitx(u64 cycles);

static void (*delay_fn)(u64) = delay_loop;
static bool delay_calibrated;

/* ---- back ends ---- */

static void delay_loop(u64 loops)
{
	if (!loops)
		return;
	/* The entering jump and the loop each start on a 16-byte boundary for stable timing. */
	__asm__ __volatile__("	jmp 1f\n"
			     "	.p2align 4\n"
			     "1:	jmp 2f\n"
			     "	.p2align 4\n"
			     "2:	dec %0\n"
			     "	jnz 2b\n"
			     : "+r"(loops)
			     :
			     : "cc");
}

static void delay_tsc(u64 cycles)
{
	int cpu = smp_processor_id();
	u64 start = rdtsc_ordered();
	for (;;) {
		u64 now = rdtsc_ordered();
		if (now - start >= cycles)
			return;
		cpu_relax();
		/* TSCs are per CPU: after a migration, keep what was waited and restart there. */
		if (unlikely(cpu != smp_processor_id())) {
			cycles -= now - start;
			cpu = smp_processor_id();
			start = rdtsc_ordered();
		}
	}
}

static void delay_mwaitx(u64 cycles)
{
	if (!cycles)
		return;
	u64 start = rdtsc_ordered();
	for (;;) {
		u32 timeout = cycles > 0xffffffffULL ? 0xffffffffu : (u32)cycles;
		/* MONITORX on this CPU's TSS, then MWAITX: hint 0xf0 (shallow), ECX bit 1 = timer. */
		__asm__ __volatile__(".byte 0x0f, 0x01, 0xfa" ::"a"(this_cpu_ptr(&cpu_tss_rw)), "c"(0), "d"(0));
		__asm__ __volatile__(".byte 0x0f, 0x01, 0xfb" ::"a"(0xf0), "b"(timeout), "c"(2));
		u64 end = rdtsc_ordered();
		if (cycles <= end - start)
			return;
		cycles -= end - start;
		start = end;
	}
}

void use_tsc_delay(void)
{
	if (delay_fn == delay_loop)
		delay_fn = delay_tsc;
}

void use_mwaitx_delay(void)
{
	delay_fn = delay_mwaitx;
}

void set_delay_calibrated(void)
{
	WRITE_ONCE(delay_calibrated, true);
}

int read_current_timer(unsigned long *timer_val)
{
	if (delay_fn == delay_tsc) {
		*timer_val = rdtsc();
		return 0;
	}
	return -1;
}

/* ---- early TSC rate ---- */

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

static u64 early_tsc_per_ms(void)
{
	u64 rate = READ_ONCE(tsc_per_ms);
	if (likely(rate))
		return rate;
	/* A measurement can only come out too long, so the shortest of a few is the closest. */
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

/* Before calibration on a TSC machine, loops are TSC cycles through the TSC-based back ends. */
static bool early_tsc_mode(void)
{
	return !READ_ONCE(delay_calibrated) && boot_cpu_has(X86_FEATURE_TSC);
}

unsigned long delay_current_lpj(void)
{
	if (early_tsc_mode())
		return (unsigned long)(early_tsc_per_ms() * 1000 / HZ);
	unsigned long lpj = cpu_data(smp_processor_id()).loops_per_jiffy;
	return lpj ? lpj : loops_per_jiffy;
}

bool delay_counts_tsc_cycles(void)
{
	return early_tsc_mode() || delay_fn == delay_tsc || delay_fn == delay_mwaitx;
}

/* ---- entry points ---- */

static void run_delay(u64 loops)
{
	if (early_tsc_mode() && delay_fn == delay_loop)
		delay_tsc(loops);
	else
		delay_fn(loops);
}

void __delay(unsigned long loops)
{
	run_delay(loops);
}

void __const_udelay(unsigned long xloops)
{
	run_delay(delay_xloops_to_loops(xloops, delay_current_lpj()));
}

void __udelay(unsigned long usecs)
{
	__const_udelay(usecs * 0x10c7); /* 2^32 / 10^6, rounded up */
}

void __ndelay(unsigned long nsecs)
{
	__const_udelay(nsecs * 5); /* 2^32 / 10^9, rounded up */
}

/*
 * The 32-bit arithmetic of __const_udelay holds delays below 250 ms (xloops * 4 < 2^32);
 * longer requests are waited in pieces so that no delay wraps to a short one.
 */
static constexpr unsigned long UDELAY_STEP = 20000;
static constexpr unsigned long NDELAY_STEP = 20000000;

void udelay(unsigned long usecs)
{
	while (usecs > UDELAY_STEP) {
		__udelay(UDELAY_STEP);
		usecs -= UDELAY_STEP;
	}
	__udelay(usecs);
}

void ndelay(unsigned long nsecs)
{
	while (nsecs > NDELAY_STEP) {
		__ndelay(NDELAY_STEP);
		nsecs -= NDELAY_STEP;
	}
	__ndelay(nsecs);
}

void mdelay(unsigned long msecs)
{
	while (msecs--)
		udelay(1000);
}
