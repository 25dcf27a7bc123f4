# The time core: conversions, the timer wheel driven on a private base, high-resolution timer
# queues run at chosen times, the timekeeper and the NTP state.
quarn_ktest(time_core SUITES time_conv,timer_wheel,hrtimer,timekeeping,ntp,tick_select)

# Timers on the running system: the tick advances jiffies, timers and sleeps fire on time.
quarn_ktest(timer_live SUITES timer_live)

# The same on a clock source valid for high resolution: the CPU switches to one-shot mode, the
# tick becomes a high-resolution timer and timers fire from the clock-event interrupt.
quarn_ktest(timer_highres SUITES timer_live,hrtimer,tick_select APPEND "clocksource=hpet")

# Tickless low-resolution mode: one-shot device, the tick emulated by the tickless handler.
quarn_ktest(timer_lowres_nohz SUITES timer_live,tick_select APPEND "clocksource=hpet highres=off")
