# The allocators' benchmark figures are printed, with and without "init_on_alloc" (never judged
# here; `make bench` records them).
add_test(NAME bench.mm
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/bench.py --image $<TARGET_FILE:vmquarn-test>
    --selection mm --runs 1 --timeout 300 --log ${QUARN_TEST_LOGS}/bench.mm.log
    --expect-figure mm.page_alloc_free --expect-figure mm.kmalloc64_kfree
    --expect-figure mm.cache256_alloc_free --expect-figure mm.vmalloc1m_vfree)
set_tests_properties(bench.mm PROPERTIES TIMEOUT 1200 LABELS kernel)
