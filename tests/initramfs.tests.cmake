# The initial RAM file system: the unpacker's suite over archives embedded in the test image, and
# boots with RAM disks made by tools/gen-initramfs-tests.py (newc writer and host compressors).
set(_it ${CMAKE_BINARY_DIR}/initramfs-tests)
set(_it_asm ${_it}/testdata.S)
set(_it_images ${_it}/formats.img ${_it}/hostile.img ${_it}/truncated.img ${_it}/corrupt.img
    ${_it}/zstd.img ${_it}/init-stub.img)
add_custom_command(OUTPUT ${_it_asm} ${_it_images}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/gen-initramfs-tests.py ${_it} ${_it_asm}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen-initramfs-tests.py ${CMAKE_SOURCE_DIR}/tools/cpio_newc.py
    COMMENT "Making the initramfs test archives"
    VERBATIM)
add_library(kinitramfs_testdata OBJECT ${_it_asm})
target_compile_options(kinitramfs_testdata PRIVATE ${QUARN_ASM_FLAGS})
target_sources(vmquarn-test PRIVATE $<TARGET_OBJECTS:kinitramfs_testdata>)
target_sources(vmquarn-debug PRIVATE $<TARGET_OBJECTS:kinitramfs_testdata>)
add_custom_target(initramfs-test-images ALL DEPENDS ${_it_images})

quarn_ktest(initramfs_unpack SUITES initramfs_unpack,root_dev)
# The same on the image with every debug check and undefined-behaviour traps.
quarn_debug_ktest(initramfs_unpack SUITES initramfs_unpack,root_dev)

# Boots with a RAM disk: the unpacker's messages, the RAM disk's memory freed (or kept with
# "retain_initrd"), and start-up going on after a failed unpack.
quarn_ktest(initramfs_formats SUITES initramfs_tree,initramfs_done
  ARGS --initrd ${_it}/formats.img
       --expect "Trying to unpack rootfs image as initramfs..."
       --expect "Freeing initrd memory: "
       --reject "Initramfs unpacking failed")
# Every format once more on the image with every debug check.
quarn_debug_ktest(initramfs_formats SUITES initramfs_tree,initramfs_done
  ARGS --initrd ${_it}/formats.img
       --reject "Initramfs unpacking failed")
# The root is a tmpfs whose inode limit is half the pages of RAM: 100,000 files need 1 GiB.
quarn_ktest(initramfs_hostile SUITES initramfs_hostile
  ARGS --initrd ${_it}/hostile.img --memory 1G
       --expect "Trying to unpack rootfs image as initramfs..."
       --expect "Freeing initrd memory: "
       --reject "Initramfs unpacking failed")
quarn_ktest(initramfs_truncated SUITES initramfs_truncated
  ARGS --initrd ${_it}/truncated.img
       --expect "Initramfs unpacking failed: truncated archive"
       --expect "Freeing initrd memory: ")
quarn_ktest(initramfs_corrupt_retained SUITES initramfs_done
  APPEND "retain_initrd"
  ARGS --initrd ${_it}/corrupt.img
       --expect "Initramfs unpacking failed: XZ-compressed data is corrupt"
       --reject "Freeing initrd memory")
quarn_ktest(initramfs_zstd SUITES root_dev
  ARGS --initrd ${_it}/zstd.img
       --expect "Initramfs unpacking failed: invalid magic at start of compressed archive")

# Root mounting, when the RAM file system has no program to run. A type that mounts: it becomes
# the root (read-only with "ro"; being empty it has no /dev for the root node) and start-up goes
# on to look for a first program in it.
quarn_boot_test(root_ramfs
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1 root=1:0 rootfstype=ramfs ro"
  TIMEOUT 30
  ARGS --expect-panic "No working init found."
       --expect-re "^VFS: Mounted root \\(ramfs filesystem\\) readonly on device 0:[0-9]+\\.$"
       --expect "Failed to create /dev/root: -2"
       --reject "Unable to mount root fs")
# A named device with a type that is not there: the error names the device and start-up stops.
quarn_boot_test(root_unknown_type
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1 root=/dev/sda1 rootfstype=ext4,xfs"
  TIMEOUT 30
  ARGS --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "VFS: Cannot open root device \"sda1\" or unknown-block(0,0): error -19"
       --expect-re "^Please append a correct .root=. boot option. here are the available partitions:$")
# "rdinit=" naming a program the RAM disk does not hold: the root is mounted instead (and with
# neither a root device nor a device-backed type, start-up stops there).
quarn_boot_test(rdinit_missing
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1 rdinit=/no/such/init"
  TIMEOUT 30
  ARGS --initrd ${_it}/init-stub.img
       --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "No filesystem could mount root, tried: ")
# "rootwait" with a PARTUUID= that can never match: waiting is switched off, start-up stops.
quarn_boot_test(rootwait_bad_partuuid
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1 root=PARTUUID=/PARTNROFF=1 rootwait"
  TIMEOUT 30
  ARGS --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "VFS: PARTUUID= is invalid."
       --expect-re "^Disabling rootwait. root= is invalid.$"
       --reject "Waiting for root device")
