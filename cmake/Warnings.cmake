# Warnings every target of the project compiles with.
add_library(pn_warnings INTERFACE)
target_compile_options(pn_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
  -Werror=return-type -Werror=uninitialized)
option(PN_WERROR "Treat warnings as errors" ON)
if(PN_WERROR)
  target_compile_options(pn_warnings INTERFACE -Werror)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/Sanitizers.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ThreadLocals.cmake)

# The test programs' own code is compiled with -O1, in the sanitizer builds with -O0: half the
# compile time for code that is mostly test macros and tables (the sanitizers' instrumentation of
# their large functions costs most at -O1). The libraries under test keep the build's
# optimisation. At -O1 GCC 12 finds "potential null pointer dereference" inside the standard
# library's vector growth, where there is none; that one warning is off for the test code.
add_library(pn_test_options INTERFACE)
if(PN_SANITIZE)
  target_compile_options(pn_test_options INTERFACE -O0)
elseif(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  target_compile_options(pn_test_options INTERFACE -O1 -Wno-null-dereference)
endif()
