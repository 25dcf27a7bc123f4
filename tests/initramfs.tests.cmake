# The initial RAM file system: the unpacker's suite over archives embedded in the test image, and
# boots with RAM disks made by tools/gen-initramfs-tests.py (newc writer and host compressors).
set(_it ${CMAKE_BINARY_DIR}/initramfs-tests)
set(_it_asm ${_it}/testdata.S)
set(_it_images ${_it}/formats.img ${_it}/hostile.img ${_it}/truncated.img ${_it}/corrupt.img
    ${_it}/zstd.img)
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
