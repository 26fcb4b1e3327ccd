# No thread_local object of the station's code may have a destructor: MinGW-w64's emulated TLS
# frees a thread-local's storage at thread exit in no fixed order with the C++ destructors, so
# such a destructor reads and frees freed memory (a heap corruption on every ended job thread).
# The compiler registers each such destructor through __cxa_thread_atexit; a target whose own
# objects call it fails to build, on every platform, so the fault cannot come back unnoticed.
set(PN_THREAD_EXIT_CHECK ${CMAKE_CURRENT_LIST_DIR}/check_thread_exit.cmake)

function(pn_forbid_thread_exit_destructors target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DTARGET=${target}
            "-DOBJECTS=$<TARGET_OBJECTS:${target}>" -P ${PN_THREAD_EXIT_CHECK}
    COMMAND_EXPAND_LISTS VERBATIM)
endfunction()
