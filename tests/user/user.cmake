# User-space test programs: freestanding C++ against the project's own user-visible headers
# (include/uapi) and the small runtime in tests/user/rt, packed with Debian's busybox-static into
# build/user/initramfs.cpio, whose /init runs the cases.
set(QUARN_USER_FLAGS
    -std=gnu++20 -ffreestanding -nostdinc -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-use-cxa-atexit -fno-pic -fno-pie -fno-stack-protector -fno-tree-loop-distribute-patterns
    -fno-asynchronous-unwind-tables -O2 -g -Wall -Wextra -Werror -Wno-unused-parameter
    -Wno-missing-field-initializers)
set(QUARN_USER_INCLUDES ${CMAKE_SOURCE_DIR}/include/uapi ${CMAKE_SOURCE_DIR}/tests/user)

# The real clients, fetched with the package client into a cache outside the tree.
execute_process(COMMAND ${CMAKE_SOURCE_DIR}/tools/fetch-clients.sh
                OUTPUT_VARIABLE QUARN_CLIENT_CACHE OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "user tests: tools/fetch-clients.sh failed (${_rc})")
endif()

file(GLOB QUARN_USER_CASES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/user/cases/*.cpp)
list(SORT QUARN_USER_CASES)
set(QUARN_USER_RT ${CMAKE_SOURCE_DIR}/tests/user/rt/rt.cpp ${CMAKE_SOURCE_DIR}/tests/user/rt/vdso.cpp
    ${CMAKE_SOURCE_DIR}/tests/user/rt/start.S)

add_executable(utest-init ${CMAKE_SOURCE_DIR}/tests/user/init.cpp ${QUARN_USER_CASES} ${QUARN_USER_RT})
set_target_properties(utest-init PROPERTIES LINKER_LANGUAGE CXX
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/user OUTPUT_NAME init)
target_include_directories(utest-init PRIVATE ${QUARN_USER_INCLUDES})
target_compile_options(utest-init PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${QUARN_USER_FLAGS} -isystem ${GCC_FREESTANDING_INCLUDE}>
    $<$<COMPILE_LANGUAGE:ASM>:-nostdinc -fno-pic>)
target_link_options(utest-init PRIVATE -nostdlib -static -no-pie -Wl,--build-id=none
    -Wl,-z,noexecstack)

# The benchmark program (tests/user/bench): its own initramfs, whose /init measures guest
# instructions per operation for tools/bench.py, with the smallest static program beside it.
file(GLOB QUARN_USER_BENCHES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/user/bench/*.cpp)
list(SORT QUARN_USER_BENCHES)
add_executable(ubench-init ${QUARN_USER_BENCHES} ${QUARN_USER_RT})
add_executable(ubench-tiny ${CMAKE_SOURCE_DIR}/tests/user/bench/tiny.S)
foreach(t ubench-init ubench-tiny)
  set_target_properties(${t} PROPERTIES LINKER_LANGUAGE CXX RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/user)
  target_include_directories(${t} PRIVATE ${QUARN_USER_INCLUDES})
  # Benchmarks run in the order they are written.
  target_compile_options(${t} PRIVATE -fno-toplevel-reorder)
  target_compile_options(${t} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:${QUARN_USER_FLAGS} -isystem ${GCC_FREESTANDING_INCLUDE}>
      $<$<COMPILE_LANGUAGE:ASM>:-nostdinc -fno-pic>)
  target_link_options(${t} PRIVATE -nostdlib -static -no-pie -Wl,--build-id=none
      -Wl,-z,noexecstack)
endforeach()

# The 32-bit test program (tests/user32): /bin/ia32 in the user-test initramfs.
set(QUARN_USER32_SOURCES ${CMAKE_SOURCE_DIR}/tests/user32/ia32_prog.cpp
    ${CMAKE_SOURCE_DIR}/tests/user32/rt32.cpp ${CMAKE_SOURCE_DIR}/tests/user32/ia32c_checks.cpp)
add_executable(utest-ia32 ${QUARN_USER32_SOURCES} ${CMAKE_SOURCE_DIR}/tests/user32/start32.S)
set_target_properties(utest-ia32 PROPERTIES LINKER_LANGUAGE CXX
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/user OUTPUT_NAME ia32)
target_include_directories(utest-ia32 PRIVATE ${CMAKE_SOURCE_DIR}/include/uapi)
target_compile_options(utest-ia32 PRIVATE -m32
    $<$<COMPILE_LANGUAGE:CXX>:${QUARN_USER_FLAGS} -msse2 -isystem ${GCC_FREESTANDING_INCLUDE}>
    $<$<COMPILE_LANGUAGE:ASM>:-nostdinc -fno-pic>)
target_link_options(utest-ia32 PRIVATE -m32 -nostdlib -static -no-pie -Wl,--build-id=none
    -Wl,-z,noexecstack)

# The x32 test program (tests/userx32): /bin/x32 in the user-test initramfs.
set(QUARN_USERX32_SOURCES ${CMAKE_SOURCE_DIR}/tests/userx32/x32_prog.cpp
    ${CMAKE_SOURCE_DIR}/tests/userx32/rtx32.cpp)
add_executable(utest-x32 ${QUARN_USERX32_SOURCES} ${CMAKE_SOURCE_DIR}/tests/userx32/startx32.S)
set_target_properties(utest-x32 PROPERTIES LINKER_LANGUAGE CXX
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/user OUTPUT_NAME x32)
target_include_directories(utest-x32 PRIVATE ${CMAKE_SOURCE_DIR}/include/uapi)
target_compile_options(utest-x32 PRIVATE -mx32
    $<$<COMPILE_LANGUAGE:CXX>:${QUARN_USER_FLAGS} -isystem ${GCC_FREESTANDING_INCLUDE}>
    $<$<COMPILE_LANGUAGE:ASM>:-nostdinc -fno-pic>)
target_link_options(utest-x32 PRIVATE -mx32 -nostdlib -static -no-pie -Wl,--build-id=none
    -Wl,-z,noexecstack)

# No test source may reach a header outside the project (the compiler's freestanding
# stddef.h/stdint.h/stdarg.h excepted).
set(_user_sources ${CMAKE_SOURCE_DIR}/tests/user/init.cpp ${QUARN_USER_CASES} ${QUARN_USER32_SOURCES}
    ${QUARN_USERX32_SOURCES}
    ${CMAKE_SOURCE_DIR}/tests/user/rt/rt.cpp ${CMAKE_SOURCE_DIR}/tests/user/rt/vdso.cpp
    ${QUARN_USER_BENCHES})
set(_incflags)
foreach(d ${QUARN_USER_INCLUDES})
  list(APPEND _incflags -I${d})
endforeach()
list(JOIN QUARN_USER_FLAGS " " _uflags)
list(JOIN _incflags " " _uinc)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/user/deps-checked.stamp
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check-user-deps.py
    --compiler ${CMAKE_CXX_COMPILER} --source-dir ${CMAKE_SOURCE_DIR}
    --freestanding-include ${GCC_FREESTANDING_INCLUDE}
    --flags "${_uflags} -isystem ${GCC_FREESTANDING_INCLUDE} ${_uinc}"
    --stamp ${CMAKE_BINARY_DIR}/user/deps-checked.stamp ${_user_sources}
  DEPENDS ${_user_sources} utest-init ubench-init ${CMAKE_SOURCE_DIR}/tools/check-user-deps.py
  COMMENT "Checking that user tests use only the project's headers")

add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/user/initramfs.cpio
  COMMAND ${CMAKE_SOURCE_DIR}/tools/mkinitramfs.sh ${CMAKE_BINARY_DIR}/user/initramfs.cpio
    $<TARGET_FILE:utest-init> ${QUARN_CLIENT_CACHE} bin/ia32=$<TARGET_FILE:utest-ia32>
    bin/x32=$<TARGET_FILE:utest-x32>
  DEPENDS utest-init utest-ia32 utest-x32 ${CMAKE_BINARY_DIR}/user/deps-checked.stamp
    ${CMAKE_SOURCE_DIR}/tools/mkinitramfs.sh
  COMMENT "Packing the user-test initramfs")
add_custom_target(user-initramfs ALL DEPENDS ${CMAKE_BINARY_DIR}/user/initramfs.cpio)

# A second archive whose /init is a script run by busybox's echo, for the script loader's
# end-to-end boot.
file(WRITE ${CMAKE_BINARY_DIR}/user/script-init "#!/bin/busybox echo\n")
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/user/script-initramfs.cpio
  COMMAND ${CMAKE_SOURCE_DIR}/tools/mkinitramfs.sh ${CMAKE_BINARY_DIR}/user/script-initramfs.cpio
    ${CMAKE_BINARY_DIR}/user/script-init ${QUARN_CLIENT_CACHE}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/mkinitramfs.sh
  COMMENT "Packing the script-init initramfs")
add_custom_target(user-script-initramfs ALL DEPENDS ${CMAKE_BINARY_DIR}/user/script-initramfs.cpio)

add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/user/bench.cpio
  COMMAND ${CMAKE_SOURCE_DIR}/tools/mkinitramfs.sh ${CMAKE_BINARY_DIR}/user/bench.cpio
    $<TARGET_FILE:ubench-init> ${QUARN_CLIENT_CACHE} bin/ubench-tiny=$<TARGET_FILE:ubench-tiny>
  DEPENDS ubench-init ubench-tiny ${CMAKE_BINARY_DIR}/user/deps-checked.stamp
    ${CMAKE_SOURCE_DIR}/tools/mkinitramfs.sh
  COMMENT "Packing the benchmark initramfs")
add_custom_target(user-bench-initramfs ALL DEPENDS ${CMAKE_BINARY_DIR}/user/bench.cpio)
