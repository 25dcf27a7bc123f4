# The scheduler on one CPU: the fair class's arithmetic, wait queues and completions with real
# sleepers, kernel-thread life cycles and CPU shares by nice level (needs the periodic tick).
quarn_ktest(sched SUITES sched_fair,sched_wait,sched_threads TIMEOUT 180)
# Instructions per context switch and per wake-up of two threads ping-ponging through wait
# queues (printed, never judged; `make bench` records them).
add_test(NAME bench.sched
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/bench.py --image $<TARGET_FILE:vmquarn-test>
    --selection sched --runs 1 --timeout 300 --log ${QUARN_TEST_LOGS}/bench.sched.log
    --expect-figure sched.wakeup --expect-figure sched.pingpong_switch)
set_tests_properties(bench.sched PROPERTIES TIMEOUT 1200 LABELS kernel)
# The sleeping-context check reports on purpose: the reports are declared.
quarn_ktest(might_sleep SUITES might_sleep)
