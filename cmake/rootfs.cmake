# The default system: an initramfs with Debian's busybox-static as init and every applet,
# bash-static, and our configuration under rootfs/ (tools/mkrootfs.sh). `make run` boots it;
# the system scenarios of tests/system.tests.cmake drive it. Needs QUARN_CLIENT_CACHE (the
# fetched packages), set where the user tests are configured.
file(GLOB_RECURSE QUARN_ROOTFS_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/rootfs/*)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/rootfs.cpio
  COMMAND ${CMAKE_SOURCE_DIR}/tools/mkrootfs.sh ${CMAKE_BINARY_DIR}/rootfs.cpio
    ${CMAKE_SOURCE_DIR}/rootfs ${QUARN_CLIENT_CACHE}
  DEPENDS ${QUARN_ROOTFS_FILES} ${CMAKE_SOURCE_DIR}/tools/mkrootfs.sh
    ${CMAKE_SOURCE_DIR}/tools/cpio_newc.py
  COMMENT "Packing the default system's initramfs")
add_custom_target(rootfs-initramfs ALL DEPENDS ${CMAKE_BINARY_DIR}/rootfs.cpio)

# Its benchmark variant: the login shell's profile runs the benchmark program, which reports
# the time from the machine's first instruction to the shell's first prompt (tools/bench.py).
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/user/rootfs-bench.cpio
  COMMAND ${CMAKE_SOURCE_DIR}/tools/mkrootfs.sh ${CMAKE_BINARY_DIR}/user/rootfs-bench.cpio
    ${CMAKE_SOURCE_DIR}/rootfs ${QUARN_CLIENT_CACHE} bin/ubench=$<TARGET_FILE:ubench-init>
    .profile=${CMAKE_SOURCE_DIR}/tests/user/bench/prompt.profile
  DEPENDS ${QUARN_ROOTFS_FILES} ${CMAKE_SOURCE_DIR}/tools/mkrootfs.sh
    ${CMAKE_SOURCE_DIR}/tools/cpio_newc.py ubench-init ${CMAKE_SOURCE_DIR}/tests/user/bench/prompt.profile
  COMMENT "Packing the default system's benchmark variant")
add_custom_target(rootfs-bench-initramfs ALL DEPENDS ${CMAKE_BINARY_DIR}/user/rootfs-bench.cpio)
