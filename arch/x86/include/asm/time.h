/* x86 time start-up, the IRQ 0 timer interrupt and the platform's persistent (CMOS) clock. */
#pragma once
#include <quarn/types.h>
#include <quarn/irqreturn.h>

struct timespec64;
struct pt_regs;
struct clock_event_device;

extern struct clock_event_device *global_clock_event;

void time_init(void);
void x86_late_time_init(void);
void hpet_time_init(void);
void setup_default_timer_irq(void);
irqreturn_t timer_interrupt(int irq, void *dev_id);
unsigned long profile_pc(struct pt_regs *regs);

void mach_get_cmos_time(struct timespec64 *now);
int mach_set_rtc_mmss(const struct timespec64 *now);
void read_persistent_clock64(struct timespec64 *ts);
int update_persistent_clock64(struct timespec64 now);

u64 trace_clock_x86_tsc(void);
