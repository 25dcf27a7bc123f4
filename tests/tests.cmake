# Every kernel test boots QEMU through tools/qemu-test.py; logs land in build/test-logs/.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(QUARN_TEST_DRIVER ${CMAKE_SOURCE_DIR}/tools/qemu-test.py)
set(QUARN_TEST_LOGS ${CMAKE_BINARY_DIR}/test-logs)

# quarn_ktest(NAME SUITES s1,s2 [APPEND extra] [TIMEOUT s] [IMAGE target] [GROUP prefix]
#             [ARGS driver-args...])
# Boots the test image (or IMAGE) with "ktest=SUITES" and judges the suites' lines; the test is
# called GROUP.NAME (ktest.NAME by default).
function(quarn_ktest name)
  cmake_parse_arguments(T "" "SUITES;APPEND;TIMEOUT;IMAGE;GROUP" "ARGS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_IMAGE)
    set(T_IMAGE vmquarn-test)
  endif()
  if(NOT T_GROUP)
    set(T_GROUP ktest)
  endif()
  add_test(NAME ${T_GROUP}.${name}
    COMMAND ${Python3_EXECUTABLE} ${QUARN_TEST_DRIVER} --image $<TARGET_FILE:${T_IMAGE}>
      --append "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1 ktest=${T_SUITES} ${T_APPEND}"
      --timeout ${T_TIMEOUT} --log ${QUARN_TEST_LOGS}/${T_GROUP}.${name}.log --ktest ${T_ARGS})
  set_tests_properties(${T_GROUP}.${name} PROPERTIES TIMEOUT ${T_TIMEOUT}0 LABELS kernel)
endfunction()

# quarn_debug_ktest(NAME SUITES ... [same options]): the same suites on build/vmquarn-debug (the
# image with every debug check), registered as debug.NAME.
function(quarn_debug_ktest name)
  quarn_ktest(${name} IMAGE vmquarn-debug GROUP debug ${ARGN})
endfunction()

# quarn_boot_test(NAME APPEND cmdline [IMAGE target] [TIMEOUT s] ARGS driver-args...)
# Boots an image and judges its log with the driver's --expect/--reject/--expect-panic.
function(quarn_boot_test name)
  cmake_parse_arguments(T "" "APPEND;IMAGE;TIMEOUT" "ARGS" ${ARGN})
  if(NOT T_IMAGE)
    set(T_IMAGE vmquarn)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  add_test(NAME boot.${name}
    COMMAND ${Python3_EXECUTABLE} ${QUARN_TEST_DRIVER} --image $<TARGET_FILE:${T_IMAGE}>
      --append "${T_APPEND}" --timeout ${T_TIMEOUT} --log ${QUARN_TEST_LOGS}/boot.${name}.log ${T_ARGS})
  set_tests_properties(boot.${name} PROPERTIES TIMEOUT ${T_TIMEOUT}0 LABELS boot)
endfunction()

file(GLOB QUARN_TEST_REGISTRATIONS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*.tests.cmake)
list(SORT QUARN_TEST_REGISTRATIONS)
# user.tests.cmake defines quarn_utest, which the areas' own registrations call: it goes first.
list(REMOVE_ITEM QUARN_TEST_REGISTRATIONS ${CMAKE_SOURCE_DIR}/tests/user.tests.cmake)
list(PREPEND QUARN_TEST_REGISTRATIONS ${CMAKE_SOURCE_DIR}/tests/user.tests.cmake)
foreach(f ${QUARN_TEST_REGISTRATIONS})
  include(${f})
endforeach()
