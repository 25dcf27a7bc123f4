# Compression libraries built from Debian's sources (zlib, zstd decoder, LZ4, liblzma decoders,
# xxHash), compiled as freestanding C with the kernel's code-generation flags, and the
# compression test vectors made by the command-line tools for the test image.
#
# The sources are not part of the tree: tools/fetch-deps-src.sh unpacks them into a cache
# (QUARN_SRC_CACHE, default /var/cache/quarn-src) on the first configure; later builds work
# offline. Only the C files each library needs are compiled, from the cache.
include_guard(GLOBAL)

set(QUARN_SRC_CACHE "$ENV{QUARN_SRC_CACHE}" CACHE PATH
    "Where tools/fetch-deps-src.sh keeps the unpacked library sources")
if(NOT QUARN_SRC_CACHE)
  set(QUARN_SRC_CACHE /var/cache/quarn-src CACHE PATH
      "Where tools/fetch-deps-src.sh keeps the unpacked library sources" FORCE)
endif()

set(_fetch ${CMAKE_SOURCE_DIR}/tools/fetch-deps-src.sh)
execute_process(COMMAND ${CMAKE_COMMAND} -E env QUARN_SRC_CACHE=${QUARN_SRC_CACHE}
                        bash ${_fetch} --check RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
if(NOT _rc EQUAL 0)
  message(STATUS "compress: fetching library sources into ${QUARN_SRC_CACHE}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env QUARN_SRC_CACHE=${QUARN_SRC_CACHE}
                          bash ${_fetch} RESULT_VARIABLE _rc OUTPUT_QUIET)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "compress: tools/fetch-deps-src.sh failed (${_rc})")
  endif()
endif()

set(_zlib ${QUARN_SRC_CACHE}/zlib)
set(_zstd ${QUARN_SRC_CACHE}/zstd/lib)
set(_lz4 ${QUARN_SRC_CACHE}/lz4/lib)
set(_xz ${QUARN_SRC_CACHE}/xz/src)
set(_lzma ${_xz}/liblzma)
set(_xxhash ${QUARN_SRC_CACHE}/xxhash)
set(_shim ${CMAKE_SOURCE_DIR}/lib/compress/shim)

# The kernel's code generation for C: the C++ flags without the C++-only ones. The libraries'
# own warnings are not ours to fix, so they are silenced instead of failing the build.
set(QUARN_KERNEL_C_FLAGS ${QUARN_KERNEL_BASE_FLAGS})
list(FILTER QUARN_KERNEL_C_FLAGS EXCLUDE REGEX
     "^-std=|^-fno-rtti$|^-fno-threadsafe-statics$|^-fno-use-cxa-atexit$|^-fno-exceptions$|^-W")
list(APPEND QUARN_KERNEL_C_FLAGS -std=gnu11 -w)
option(QUARN_COMPRESS_ASSERTS "Keep the compression libraries' internal assertions" OFF)

# quarn_compress_lib(NAME SOURCES files... [DEFINES defs...] [INCLUDES dirs...])
function(quarn_compress_lib name)
  cmake_parse_arguments(L "" "" "SOURCES;DEFINES;INCLUDES" ${ARGN})
  foreach(f ${L_SOURCES})
    if(NOT EXISTS ${f})
      message(FATAL_ERROR "compress: ${f} is missing; remove ${QUARN_SRC_CACHE} and reconfigure")
    endif()
  endforeach()
  add_library(${name} OBJECT ${L_SOURCES})
  target_include_directories(${name} BEFORE PRIVATE ${_shim}/include ${L_INCLUDES})
  target_compile_options(${name} PRIVATE ${QUARN_KERNEL_C_FLAGS})
  target_compile_definitions(${name} PRIVATE __KERNEL__ ${L_DEFINES})
  if(NOT QUARN_COMPRESS_ASSERTS)
    target_compile_definitions(${name} PRIVATE NDEBUG)
  endif()
  set_property(GLOBAL APPEND PROPERTY QUARN_COMPRESS_LIBS ${name})
endfunction()

# zlib: inflate and deflate, no default allocator and no file I/O.
set(_zlib_files adler32 crc32 deflate inffast inflate inftrees trees zutil)
list(TRANSFORM _zlib_files PREPEND ${_zlib}/)
list(TRANSFORM _zlib_files APPEND .c)
quarn_compress_lib(kzlib SOURCES ${_zlib_files}
                   DEFINES Z_SOLO HAVE_MEMCPY
                   INCLUDES ${_zlib})
target_compile_options(kzlib PRIVATE -include string.h)

# zstd: the decoder only, C paths (no assembly), no legacy formats, its own xxHash namespace.
quarn_compress_lib(kzstd SOURCES
    ${_zstd}/common/debug.c ${_zstd}/common/entropy_common.c ${_zstd}/common/error_private.c
    ${_zstd}/common/fse_decompress.c ${_zstd}/common/xxhash.c ${_zstd}/common/zstd_common.c
    ${_zstd}/decompress/huf_decompress.c ${_zstd}/decompress/zstd_ddict.c
    ${_zstd}/decompress/zstd_decompress.c ${_zstd}/decompress/zstd_decompress_block.c
    DEFINES ZSTD_DISABLE_ASM ZSTD_LEGACY_SUPPORT=0 ZSTD_TRACE=0 XXH_NAMESPACE=ZSTD_
    INCLUDES ${_zstd} ${_zstd}/common)

# LZ4: block functions in the library's freestanding mode (no heap).
quarn_compress_lib(klz4 SOURCES ${_lz4}/lz4.c
    DEFINES LZ4_FREESTANDING=1 LZ4_memcpy=__builtin_memcpy LZ4_memmove=__builtin_memmove
            LZ4_memset=__builtin_memset)

# liblzma: .xz stream, LZMA2 and LZMA1 decoders, x86 branch filter, CRC32/CRC64 checks.
set(_lzma_files
    common/common common/block_decoder common/block_header_decoder common/block_util
    common/filter_common common/filter_decoder common/filter_flags_decoder common/index_hash
    common/stream_decoder common/stream_flags_common common/stream_flags_decoder
    common/vli_decoder common/vli_size
    check/check check/crc32_fast check/crc32_table check/crc64_fast check/crc64_table
    lz/lz_decoder lzma/lzma_decoder lzma/lzma2_decoder
    simple/simple_coder simple/simple_decoder simple/x86)
list(TRANSFORM _lzma_files PREPEND ${_lzma}/)
list(TRANSFORM _lzma_files APPEND .c)
quarn_compress_lib(kxz SOURCES ${_lzma_files}
    DEFINES HAVE_CONFIG_H
    INCLUDES ${_shim}/xz ${_lzma}/api ${_lzma}/common ${_lzma}/check ${_lzma}/lz
             ${_lzma}/lzma ${_lzma}/rangecoder ${_lzma}/simple ${_lzma}/delta ${_xz}/common)

# xxHash: XXH32 and XXH64 (XXH3 left out).
quarn_compress_lib(kxxhash SOURCES ${_xxhash}/xxhash.c DEFINES XXH_NO_XXH3)

# Headers for kernel code: <compress-deps/NAME.h> forwards to the cached library header, so the
# kernel's include path needs nothing beyond its generated directory.
foreach(h zlib:${_zlib}/zlib.h zstd:${_zstd}/zstd.h zstd_errors:${_zstd}/zstd_errors.h
          lz4:${_lz4}/lz4.h lzma:${_lzma}/api/lzma.h xxhash:${_xxhash}/xxhash.h)
  string(REPLACE ":" ";" h "${h}")
  list(GET h 0 _name)
  list(GET h 1 _path)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/compress-deps/${_name}.h
       CONTENT "/* Generated by cmake/compress.cmake: the library header in the source cache. */\n#include \"${_path}\"\n"
       @ONLY)
endforeach()

# Test vectors: made at build time by gzip, bzip2, lzma, xz, lzop, lz4 and zstd (and cpio), then
# embedded in the test image.
set(_tools_ok TRUE)
foreach(t gzip bzip2 xz lzma lzop lz4 zstd cpio)
  find_program(_have_${t} ${t})
  if(NOT _have_${t})
    set(_tools_ok FALSE)
  endif()
  unset(_have_${t} CACHE)
endforeach()
if(NOT _tools_ok)
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/tools/install-compress-tools.sh
                  RESULT_VARIABLE _rc OUTPUT_QUIET)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "compress: the tools that make the test vectors are missing")
  endif()
endif()

find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(_td ${CMAKE_BINARY_DIR}/compress-testdata)
set(_td_asm ${_td}/testdata.S)
add_custom_command(OUTPUT ${_td_asm}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/gen-compress-testdata.py ${_td} ${_td_asm}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen-compress-testdata.py
    COMMENT "Making compression test vectors"
    VERBATIM)
add_library(kcompress_testdata OBJECT ${_td_asm})
target_compile_options(kcompress_testdata PRIVATE ${QUARN_ASM_FLAGS})

# The objects join the images once every target exists (whatever the place of the include).
function(quarn_compress_attach)
  get_property(_libs GLOBAL PROPERTY QUARN_COMPRESS_LIBS)
  foreach(img vmquarn vmquarn-test vmquarn-debug)
    foreach(l ${_libs})
      target_sources(${img} PRIVATE $<TARGET_OBJECTS:${l}>)
    endforeach()
  endforeach()
  target_sources(vmquarn-test PRIVATE $<TARGET_OBJECTS:kcompress_testdata>)
  target_sources(vmquarn-debug PRIVATE $<TARGET_OBJECTS:kcompress_testdata>)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quarn_compress_attach)
