/* The time-stamp counter: its frequency, its clock sources, the scheduler clock and its synchronisation. */
#pragma once
#include <quarn/types.h>
#include <asm/processor.h>

struct clocksource;

typedef u64 cycles_t;

/* Frequencies in kHz; 0 = not known. */
extern unsigned int cpu_khz;
extern unsigned int tsc_khz;
extern int tsc_clocksource_reliable;
extern int no_tsc_watchdog;

static inline cycles_t get_cycles(void) { return rdtsc(); }

void tsc_early_init(void);
void tsc_init(void);
bool determine_cpu_tsc_frequencies(bool early);
unsigned long native_calibrate_cpu_early(void);
unsigned long native_calibrate_cpu(void);
unsigned long native_calibrate_tsc(void);
unsigned long cpu_khz_from_msr(void);
unsigned long pit_hpet_ptimer_calibrate_cpu(void);
u64 tsc_read_refs(u64 *p, int hpet);
unsigned long calibrate_delay_is_known(void);
void recalibrate_cpu_khz(void);

void mark_tsc_unstable(const char *reason);
int check_tsc_unstable(void);
int unsynchronized_tsc(void);
void tsc_disable_clocksource_watchdog(void);

unsigned long long native_sched_clock(void);
u64 native_sched_clock_from_tsc(u64 tsc);
bool using_native_sched_clock(void);
void tsc_save_sched_clock_state(void);
void tsc_restore_sched_clock_state(void);

/* A device time stamp converted to TSC cycles, with the clock source it relates to. */
struct system_counterval_t {
	u64 cycles;
	struct clocksource *cs;
};
struct system_counterval_t convert_art_to_tsc(u64 art);
struct system_counterval_t convert_art_ns_to_tsc(u64 art_ns);

/* Synchronisation between CPUs (TSC_ADJUST and the warp test). */
bool tsc_store_and_check_tsc_adjust(bool bootcpu);
void tsc_verify_tsc_adjust(bool resume);
void mark_tsc_async_resets(const char *reason);
void check_tsc_sync_source(int cpu);
void check_tsc_sync_target(void);
/* The warp measurement both CPUs run at once; timeout in ms. Returns the largest warp seen here. */
cycles_t check_tsc_warp(unsigned int timeout);

/* TSC kHz from a TSC delta (x 1,000,000) over two PM-timer readings; all ones without readings. */
unsigned long calc_pmtimer_ref(u64 deltatsc, u64 pm1, u64 pm2);

bool tsc_async_resets_declared(void);
