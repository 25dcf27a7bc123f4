# Tickless idle: sleeps on idle CPUs, the idle tick stopping (or not, with "nohz=off"), and
# jiffies following the clock after long interrupts-off windows, on one CPU and on four, in
# high-resolution, low-resolution tickless and periodic operation. A pending soft interrupt must
# never be found when the idle tick is stopped.
function(quarn_nohz_ktest name opts)
  quarn_ktest(${name} SUITES nohz_idle APPEND "${opts}" TIMEOUT 180
    ARGS --reject "NOHZ: local_softirq_pending")
  quarn_ktest(${name}_smp4 SUITES nohz_idle APPEND "${opts}" TIMEOUT 180
    ARGS --smp 4 --reject "NOHZ: local_softirq_pending")
endfunction()
quarn_nohz_ktest(nohz "nohz=on")
quarn_nohz_ktest(nohz_off "nohz=off")
quarn_nohz_ktest(nohz_lowres "highres=off")
quarn_nohz_ktest(nohz_periodic "highres=off nohz=off")

# Clock-source switches from task context through stop-machine, and the watchdog's deferred
# demotion of a drifting source, on one CPU and on four.
quarn_ktest(clocksource_switch SUITES clocksource_switch,clocksource_core)
quarn_ktest(clocksource_switch_smp4 SUITES clocksource_switch,clocksource_core ARGS --smp 4)
