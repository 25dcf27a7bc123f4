/* The i8253/8254 programmable interval timer: channel 0 as a clock-event device. */
#pragma once
#include <quarn/types.h>
#include <quarn/spinlock.h>

struct clock_event_device;

#define PIT_MODE 0x43
#define PIT_CH0  0x40
#define PIT_CH2  0x42
#define PIT_TICK_RATE 1193182UL
/* Counter ticks per jiffy at 250 Hz, rounded: 4773. */
#define PIT_LATCH ((PIT_TICK_RATE + 250 / 2) / 250)

/* Serialises every PIT port sequence (mode byte, then the two data bytes). */
extern raw_spinlock_t i8253_lock;
extern bool i8253_clear_counter_on_shutdown;
extern struct clock_event_device i8253_clockevent;

void clockevent_i8253_init(bool oneshot);
int pit_set_periodic(struct clock_event_device *evt);
int pit_set_oneshot(struct clock_event_device *evt);
int pit_next_event(unsigned long delta, struct clock_event_device *evt);
int pit_shutdown(struct clock_event_device *evt);
