# -DK4_SANITIZE=address builds everything (libraries, the application, test programs) with
# AddressSanitizer and UndefinedBehaviorSanitizer; LeakSanitizer then checks every process at exit.
# Undefined behaviour stops the process, so that no report can scroll past unnoticed. Such a build
# belongs in a directory of its own (scripts/asan uses build-asan/).
set(K4_SANITIZE "" CACHE STRING "Sanitizers for the whole build: empty, or 'address' (ASan + UBSan + LSan)")
set_property(CACHE K4_SANITIZE PROPERTY STRINGS "" address)
if(K4_SANITIZE STREQUAL "address")
  # Without the vptr check: our binary carries instrumented copies of libstdc++'s inline
  # functions (shared_ptr's release among them), and the dynamic linker lets JavaScriptCore call
  # them for its own objects, whose type information the check cannot see; it then stops the
  # application on a false report while JavaScriptCore tears a context down.
  set(K4_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  add_compile_options(${K4_SANITIZE_FLAGS})
  add_link_options(${K4_SANITIZE_FLAGS})
elseif(NOT K4_SANITIZE STREQUAL "")
  message(FATAL_ERROR "K4_SANITIZE: unknown value '${K4_SANITIZE}' (use 'address' or leave it empty)")
endif()
