# The first-touch anonymous fault figure (printed, never judged here; `make bench` records it).
add_test(NAME bench.vm
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/bench.py --image $<TARGET_FILE:vmquarn-test>
    --selection vm --runs 1 --timeout 300 --log ${QUARN_TEST_LOGS}/bench.vm.log
    --expect-figure vm.anon_first_touch_fault)
set_tests_properties(bench.vm PROPERTIES TIMEOUT 1200 LABELS kernel)
