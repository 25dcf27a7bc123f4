# The vDSO: built from arch/x86/entry/vdso/image as a small position-independent shared object,
# then turned into a kernel source file (tools/gen-vdso-image.py) that every image links.
include_guard(GLOBAL)
find_package(Python3 COMPONENTS Interpreter REQUIRED)

set(_vdso_src ${CMAKE_SOURCE_DIR}/arch/x86/entry/vdso/image/vclock_gettime.cpp)
set(_vdso_lds ${CMAKE_SOURCE_DIR}/arch/x86/entry/vdso/image/vdso.lds)
set(_vdso_dir ${CMAKE_BINARY_DIR}/generated/vdso)
set(_vdso_obj ${_vdso_dir}/vclock_gettime.o)
set(_vdso_dbg ${_vdso_dir}/vdso64.so.dbg)
set(_vdso_so ${_vdso_dir}/vdso64.so)
set(_vdso_cpp ${_vdso_dir}/vdso-image-64.cpp)
set(_vdso_flags -std=gnu++20 -ffreestanding -nostdinc -isystem ${GCC_FREESTANDING_INCLUDE}
    -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}/arch/x86/include
    -I${CMAKE_SOURCE_DIR}/include/uapi -fno-exceptions -fno-rtti -fPIC -O2
    -fno-stack-protector -fno-asynchronous-unwind-tables -fno-jump-tables -mgeneral-regs-only
    -fno-builtin -Wall -Wextra -Werror -Wno-unused-parameter)

add_custom_command(OUTPUT ${_vdso_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_vdso_dir}
  COMMAND ${CMAKE_CXX_COMPILER} ${_vdso_flags} -c ${_vdso_src} -o ${_vdso_obj}
  COMMAND ${CMAKE_CXX_COMPILER} -nostdlib -shared -fPIC -Wl,-T,${_vdso_lds} -Wl,--hash-style=both
          -Wl,-soname=quarn-vdso.so.1 -Wl,-Bsymbolic -Wl,--no-undefined -Wl,-z,noexecstack
          -Wl,--build-id=none ${_vdso_obj} -o ${_vdso_dbg}
  COMMAND ${CMAKE_OBJCOPY} -S ${_vdso_dbg} ${_vdso_so}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/gen-vdso-image.py ${CMAKE_NM}
          ${_vdso_so} ${_vdso_dbg} ${_vdso_cpp} vdso_image_64
  DEPENDS ${_vdso_src} ${_vdso_lds} ${CMAKE_SOURCE_DIR}/tools/gen-vdso-image.py
          ${CMAKE_SOURCE_DIR}/include/quarn/vdso_datapage.h
  COMMENT "Building the vDSO image"
  VERBATIM)
# The 32-bit image for ia32 programs: their system-call entry and signal-return trampolines.
set(_vdso32_src ${CMAKE_SOURCE_DIR}/arch/x86/entry/vdso/image/vdso32.S)
set(_vdso32_lds ${CMAKE_SOURCE_DIR}/arch/x86/entry/vdso/image/vdso32.lds)
set(_vdso32_obj ${_vdso_dir}/vdso32.o)
set(_vdso32_dbg ${_vdso_dir}/vdso32.so.dbg)
set(_vdso32_so ${_vdso_dir}/vdso32.so)
set(_vdso32_cpp ${_vdso_dir}/vdso-image-32.cpp)
add_custom_command(OUTPUT ${_vdso32_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_vdso_dir}
  COMMAND ${CMAKE_CXX_COMPILER} -m32 -nostdinc -c ${_vdso32_src} -o ${_vdso32_obj}
  COMMAND ${CMAKE_CXX_COMPILER} -m32 -nostdlib -shared -fPIC -Wl,-T,${_vdso32_lds}
          -Wl,--hash-style=both -Wl,-soname=linux-gate.so.1 -Wl,-Bsymbolic -Wl,--no-undefined
          -Wl,-z,noexecstack -Wl,--build-id=none ${_vdso32_obj} -o ${_vdso32_dbg}
  COMMAND ${CMAKE_OBJCOPY} -S ${_vdso32_dbg} ${_vdso32_so}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/gen-vdso-image.py ${CMAKE_NM}
          ${_vdso32_so} ${_vdso32_dbg} ${_vdso32_cpp} vdso_image_32
  DEPENDS ${_vdso32_src} ${_vdso32_lds} ${CMAKE_SOURCE_DIR}/tools/gen-vdso-image.py
  COMMENT "Building the 32-bit vDSO image"
  VERBATIM)

# The x32 image: the same sources and layout as the 64-bit one, built -mx32.
set(_vdsox32_obj ${_vdso_dir}/vclock_gettime-x32.o)
set(_vdsox32_dbg ${_vdso_dir}/vdsox32.so.dbg)
set(_vdsox32_so ${_vdso_dir}/vdsox32.so)
set(_vdsox32_cpp ${_vdso_dir}/vdso-image-x32.cpp)
add_custom_command(OUTPUT ${_vdsox32_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_vdso_dir}
  COMMAND ${CMAKE_CXX_COMPILER} -mx32 ${_vdso_flags} -c ${_vdso_src} -o ${_vdsox32_obj}
  COMMAND ${CMAKE_CXX_COMPILER} -mx32 -nostdlib -shared -fPIC -Wl,-T,${_vdso_lds} -Wl,--hash-style=both
          -Wl,-soname=quarn-vdso.so.1 -Wl,-Bsymbolic -Wl,--no-undefined -Wl,-z,noexecstack
          -Wl,--build-id=none ${_vdsox32_obj} -o ${_vdsox32_dbg}
  COMMAND ${CMAKE_OBJCOPY} -S ${_vdsox32_dbg} ${_vdsox32_so}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/gen-vdso-image.py ${CMAKE_NM}
          ${_vdsox32_so} ${_vdsox32_dbg} ${_vdsox32_cpp} vdso_image_x32
  DEPENDS ${_vdso_src} ${_vdso_lds} ${CMAKE_SOURCE_DIR}/tools/gen-vdso-image.py
          ${CMAKE_SOURCE_DIR}/include/quarn/vdso_datapage.h
  COMMENT "Building the x32 vDSO image"
  VERBATIM)

quarn_objects(kvdso ${_vdso_cpp} ${_vdso32_cpp} ${_vdsox32_cpp})
foreach(img vmquarn vmquarn-test vmquarn-debug)
  target_sources(${img} PRIVATE $<TARGET_OBJECTS:kvdso>)
endforeach()
