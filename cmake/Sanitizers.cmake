# Sanitizer and fuzzing switches. They add to pn_warnings, which every target of the project links
# privately, so the libraries and tests are instrumented the same way; third-party libraries are not.
#   PN_SANITIZE=ON or address  AddressSanitizer + UBSan
#   PN_SANITIZE=thread         ThreadSanitizer
#   PN_FUZZ=ON                 libraries with coverage for libFuzzer (clang only), see fuzz/
set(PN_SANITIZE OFF CACHE STRING "OFF, ON/address (ASan+UBSan) or thread (TSan)")
option(PN_FUZZ "Instrument the libraries for libFuzzer (clang) and build the fuzz targets" OFF)

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # GCC 12's <expected> tests a concepts level that clang 16 does not announce.
  target_compile_options(pn_warnings INTERFACE
    -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
endif()

set(pn_sanitize_flags "")
string(TOLOWER "${PN_SANITIZE}" pn_sanitize)
if(pn_sanitize STREQUAL "thread")
  set(pn_sanitize_flags -fsanitize=thread)
elseif(pn_sanitize MATCHES "^(address|on|true|yes|1)$")
  set(pn_sanitize_flags -fsanitize=address,undefined)
elseif(NOT pn_sanitize MATCHES "^(off|false|no|0|)$")
  message(FATAL_ERROR "PN_SANITIZE: unknown value ${PN_SANITIZE}")
endif()

if(PN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "PN_FUZZ needs clang (CXX=clang++-16)")
  endif()
  # Coverage in the libraries too, not only in the harness: the fuzzer then sees the parsers.
  set(pn_sanitize_flags -fsanitize=fuzzer-no-link,address,undefined)
endif()

if(pn_sanitize_flags)
  # Findings stop the program (a UBSan report alone would let a test pass).
  target_compile_options(pn_warnings INTERFACE ${pn_sanitize_flags}
    -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(pn_warnings INTERFACE ${pn_sanitize_flags})
endif()
