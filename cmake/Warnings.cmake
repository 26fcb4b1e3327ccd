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
