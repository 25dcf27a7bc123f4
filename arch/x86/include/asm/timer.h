/* The scheduler clock's per-CPU TSC scale (ns = offset + (tsc * mul) >> shift). */
#pragma once
#include <quarn/types.h>

struct cyc2ns_data {
	u32 cyc2ns_mul;
	u32 cyc2ns_shift;
	u64 cyc2ns_offset;
};

/* Copies a consistent snapshot of this CPU's scale; stay on the CPU until cyc2ns_read_end. */
void cyc2ns_read_begin(struct cyc2ns_data *data);
void cyc2ns_read_end(void);
void set_cyc2ns_scale(unsigned long khz, int cpu, u64 tsc_now);

/* Local APIC timer: input clocks per tick before the divide-by-16 prescaler (0 = unknown). */
extern u32 lapic_timer_period;
/* Whether the PIT must still be started (for calibration or as the tick). */
bool apic_needs_pit(void);
int apic_is_clustered_box(void);
void lapic_update_tsc_freq(void);
/* TSC-deadline errata: withdraws the feature on CPUs whose microcode is too old. */
void apic_check_deadline_errata(void);
u32 tsc_deadline_min_microcode(u8 vendor, u8 family, u8 model, u8 stepping);
