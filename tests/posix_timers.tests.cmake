# POSIX clocks and timers, CPU-time clocks, interval timers, alarm timers and time-of-day calls.
quarn_ktest(posix_timers SUITES posix_timers,posix_cpu_timers,itimers,alarmtimers,time_of_day)
