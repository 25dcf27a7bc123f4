# The RTC class with the CMOS clock.
quarn_ktest(rtc SUITES rtc_lib,rtc_class,rtc_cmos)

# The system clock is set from the CMOS clock at boot, two-digit years meaning 2000-2099.
quarn_ktest(rtc_hctosys_leapday SUITES rtc_cmos
  ARGS --qemu-arg=-rtc --qemu-arg=base=2024-02-29T23:59:50
       --expect-re "setting system clock to 2024-02-29T23:59:5[0-9] UTC \\(17092511[89][0-9]\\)"
       --expect "registered as rtc0")
