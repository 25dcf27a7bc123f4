# The archive built into every image (init/initramfs.cpp unpacks it first): generated at build
# time by tools/cpio_newc.py, so that its entries carry the build time.
include_guard(GLOBAL)
find_package(Python3 COMPONENTS Interpreter REQUIRED)

set(_builtin_asm ${CMAKE_BINARY_DIR}/generated/initramfs/builtin.S)
add_custom_command(OUTPUT ${_builtin_asm}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/initramfs
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/cpio_newc.py builtin ${_builtin_asm}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/cpio_newc.py
    COMMENT "Making the built-in initramfs"
    VERBATIM)
add_library(kinitramfs OBJECT ${_builtin_asm})
target_compile_options(kinitramfs PRIVATE ${QUARN_ASM_FLAGS})
foreach(img vmquarn vmquarn-test vmquarn-debug)
  target_sources(${img} PRIVATE $<TARGET_OBJECTS:kinitramfs>)
endforeach()
