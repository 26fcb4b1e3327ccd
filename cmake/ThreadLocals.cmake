# No thread_local object of the station's code may have a destructor: MinGW-w64's emulated TLS
# frees a thread-local's storage at thread exit in no fixed order with the C++ destructors, so
# such a destructor reads and frees freed memory (a heap corruption on every ended job thread).
# The compiler registers each such destructor through __cxa_thread_atexit; a target one of whose
# own objects calls it fails to build, on every platform, so the fault cannot come back unnoticed.
set(PN_THREAD_EXIT_CHECK ${CMAKE_CURRENT_LIST_DIR}/check_thread_exit.cmake)

function(pn_forbid_thread_exit_destructors target)
  # Every object file of the target, each a trailing argument of `cmake -P` (a list given in one
  # -D value would be split into arguments by COMMAND_EXPAND_LISTS, and the value keep the first).
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DTARGET=${target} -P ${PN_THREAD_EXIT_CHECK}
            -- $<TARGET_OBJECTS:${target}>
    COMMAND_EXPAND_LISTS VERBATIM)
endfunction()
