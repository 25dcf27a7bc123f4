# Work queues, asynchronous calls and padata: in-kernel suites on one CPU and on four.
quarn_ktest(workqueue SUITES workqueue,async,padata TIMEOUT 180)
quarn_ktest(workqueue_smp SUITES workqueue,async,padata TIMEOUT 240 ARGS --qemu-arg=-smp --qemu-arg=4)
# A CPU taken down and brought back loses none of its queued items (its own boot: four CPUs).
quarn_ktest(workqueue_hotplug SUITES workqueue_hotplug,async TIMEOUT 180 ARGS --qemu-arg=-smp --qemu-arg=4
  --reject "NOHZ: local_softirq_pending")
# Instructions per queue_work to an idle worker (printed, never judged; `make bench` records them).
add_test(NAME bench.workqueue
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/bench.py --image $<TARGET_FILE:vmquarn-test>
    --selection workqueue --runs 1 --timeout 300 --log ${QUARN_TEST_LOGS}/bench.workqueue.log
    --expect-figure workqueue.queue_work_idle --expect-figure workqueue.queue_work_burst)
set_tests_properties(bench.workqueue PROPERTIES TIMEOUT 1200 LABELS kernel)
