# No thread_local object of the project's code may have a destructor: MinGW-w64's emulated TLS
# frees a thread-local's storage at thread exit in no fixed order with the C++ destructors, so
# such a destructor reads and frees freed memory (a heap corruption on every ended job thread).
# The compiler registers each such destructor through __cxa_thread_atexit. Every library and
# program the build makes (the station's, the tests', the benchmarks' and the fuzz targets') is
# checked after it is made, on every platform: one of whose own objects calls it fails to build,
# and its file is removed, so the fault cannot come back unnoticed and no refused build is run.
set(PN_THREAD_EXIT_CHECK ${CMAKE_CURRENT_LIST_DIR}/check_thread_exit.cmake)

function(pn_forbid_thread_exit_destructors target)
  # Every object file of the target, each a trailing argument of `cmake -P` (a list given in one
  # -D value would be split into arguments by COMMAND_EXPAND_LISTS, and the value keep the first).
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DTARGET=${target}
            -DTARGET_FILE=$<TARGET_FILE:${target}> -P ${PN_THREAD_EXIT_CHECK}
            -- $<TARGET_OBJECTS:${target}>
    COMMAND_EXPAND_LISTS VERBATIM)
endfunction()

# One line in every folder that defines libraries or programs, anywhere in its CMakeLists.txt:
# each of them is checked, as defined by the end of the folder (a target can be given a build step
# only in its own folder).
function(pn_forbid_thread_exit_destructors_in_this_folder)
  set_property(DIRECTORY PROPERTY PN_THREAD_EXIT_CHECKED TRUE)
  cmake_language(DEFER CALL pn_forbid_thread_exit_destructors_of_folder)
endfunction()

function(pn_binary_targets_of_folder dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY)$")
      list(APPEND found ${target})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(pn_forbid_thread_exit_destructors_of_folder)
  pn_binary_targets_of_folder(${CMAKE_CURRENT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    pn_forbid_thread_exit_destructors(${target})
  endforeach()
endfunction()

# At the end of the top-level CMakeLists.txt: a folder whose libraries or programs would go
# unchecked (its CMakeLists.txt lacks the line above) fails the configure step.
function(pn_require_thread_exit_checks_everywhere)
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    pn_binary_targets_of_folder(${dir} targets)
    get_property(checked DIRECTORY ${dir} PROPERTY PN_THREAD_EXIT_CHECKED)
    if(targets AND NOT checked)
      message(FATAL_ERROR "${dir}/CMakeLists.txt defines ${targets} without the thread-local "
                          "check: add pn_forbid_thread_exit_destructors_in_this_folder()")
    endif()
  endwhile()
endfunction()
