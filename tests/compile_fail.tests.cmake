# Compile-time checks: translation units that must (or must not) compile with the kernel's flags.
# Each case runs the compiler in syntax-only mode and judges its diagnostics.

# quarn_compile_case(NAME SOURCE src [DEFINE macro] [ERROR regex])
# Without ERROR the source must compile cleanly; with ERROR the compiler must report an error
# matching regex (a failure for any other reason does not pass).
function(quarn_compile_case name)
  cmake_parse_arguments(T "" "SOURCE;DEFINE;ERROR" "" ${ARGN})
  set(defs -D__KERNEL__)
  if(T_DEFINE)
    list(APPEND defs -D${T_DEFINE})
  endif()
  set(incs)
  foreach(i ${QUARN_INCLUDES})
    list(APPEND incs -I${i})
  endforeach()
  add_test(NAME compile.${name}
    COMMAND ${CMAKE_CXX_COMPILER} ${QUARN_KERNEL_BASE_FLAGS} ${defs} ${incs} -fsyntax-only
      ${CMAKE_SOURCE_DIR}/${T_SOURCE})
  if(T_ERROR)
    set_tests_properties(compile.${name} PROPERTIES
      PASS_REGULAR_EXPRESSION "user_ptr\\.cpp:[0-9]+:[0-9]+: error: [^\n]*(${T_ERROR})"
      LABELS compile)
  else()
    set_tests_properties(compile.${name} PROPERTIES LABELS compile)
  endif()
endfunction()

# A user pointer is not a kernel pointer: no dereference, no conversion either way.
set(UPTR_SRC tests/compile-fail/user_ptr.cpp)
quarn_compile_case(user_ptr_correct_use SOURCE ${UPTR_SRC})
quarn_compile_case(user_ptr_deref SOURCE ${UPTR_SRC} DEFINE UPTR_CASE_deref
  ERROR "use of deleted function")
quarn_compile_case(user_ptr_arrow SOURCE ${UPTR_SRC} DEFINE UPTR_CASE_arrow
  ERROR "use of deleted function|base operand of")
quarn_compile_case(user_ptr_subscript SOURCE ${UPTR_SRC} DEFINE UPTR_CASE_subscript
  ERROR "use of deleted function")
quarn_compile_case(user_ptr_to_kernel_pointer SOURCE ${UPTR_SRC} DEFINE UPTR_CASE_to_kernel_pointer
  ERROR "cannot convert")
quarn_compile_case(user_ptr_cast_to_kernel_pointer SOURCE ${UPTR_SRC}
  DEFINE UPTR_CASE_cast_to_kernel_pointer ERROR "invalid cast")
quarn_compile_case(user_ptr_kernel_pointer_as_user SOURCE ${UPTR_SRC}
  DEFINE UPTR_CASE_kernel_pointer_as_user ERROR "cannot convert|could not convert")
quarn_compile_case(user_ptr_get_user_kernel_pointer SOURCE ${UPTR_SRC}
  DEFINE UPTR_CASE_get_user_kernel_pointer ERROR "no matching function")
quarn_compile_case(user_ptr_unrelated_type SOURCE ${UPTR_SRC} DEFINE UPTR_CASE_unrelated_type
  ERROR "conversion from|could not convert")
quarn_compile_case(user_ptr_drop_const SOURCE ${UPTR_SRC} DEFINE UPTR_CASE_drop_const
  ERROR "conversion from|could not convert")
quarn_compile_case(user_ptr_from_integer SOURCE ${UPTR_SRC} DEFINE UPTR_CASE_from_integer
  ERROR "conversion from|could not convert")
