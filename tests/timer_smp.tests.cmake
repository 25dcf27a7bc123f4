# Timers and clocks on four CPUs: a synchronous delete against a callback running elsewhere, the
# monotonic clock read across CPUs.
quarn_ktest(timer_smp4 SUITES timer_smp TIMEOUT 120 ARGS --smp 4)
# Wheel timers, high-resolution timers and delayed work armed on a CPU that goes down fire on a
# live CPU, once and not early; the CPU's own timers work again once it is back.
quarn_ktest(timer_hotplug SUITES timer_hotplug TIMEOUT 120 ARGS --smp 4 --reject "NOHZ: local_softirq_pending")
