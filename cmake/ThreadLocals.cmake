# No thread_local object of the project's code may have a destructor: MinGW-w64's emulated TLS
# frees a thread-local's storage at thread exit in no fixed order with the C++ destructors, so
# such a destructor reads and frees freed memory (a heap corruption on every ended job thread).
# The compiler registers each such destructor through __cxa_thread_atexit. Every object file that
# the build compiles (the station's, the tests', the benchmarks' and the fuzz targets') is checked
# before anything is linked from it, on every platform: a library or program one of whose own
# objects calls it is not linked (an earlier file of it is removed); an OBJECT library one of whose
# objects calls it stops the build before any target that takes its objects is linked. So the
# fault cannot come back unnoticed, and no refused build is run (test discovery runs a test
# program after its link, so after its check).
set(PN_THREAD_EXIT_CHECK ${CMAKE_CURRENT_LIST_DIR}/check_thread_exit.cmake)

# The check of the OBJECT library `target`, a build step of its own (CMake gives an OBJECT library
# no PRE_LINK or POST_BUILD commands).
function(pn_thread_exit_check_of target out)
  set(${out} ${target}-thread-exit-check PARENT_SCOPE)
endfunction()

# The target's own sources that are compiled into object files, told as "2 sources (a.cpp,
# b.cpp)", three named at most (a list in a -D value would be split); empty when none. Those of
# an enabled language, neither headers nor ready objects; an entry with a generator expression
# ($<TARGET_OBJECTS:…>) is another target's objects.
function(pn_compiled_sources_of target out)
  get_target_property(sources ${target} SOURCES)
  get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  set(extensions)
  foreach(language IN LISTS languages)
    list(APPEND extensions ${CMAKE_${language}_SOURCE_FILE_EXTENSIONS})
  endforeach()
  set(found)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<")
      continue()
    endif()
    get_source_file_property(header "${source}" HEADER_FILE_ONLY)
    get_source_file_property(external "${source}" EXTERNAL_OBJECT)
    get_source_file_property(language "${source}" LANGUAGE)
    get_filename_component(extension "${source}" LAST_EXT)
    string(REGEX REPLACE "^\\." "" extension "${extension}")
    if(header OR external)
      continue()
    endif()
    if((language AND language IN_LIST languages) OR (NOT language AND extension IN_LIST extensions))
      get_filename_component(name "${source}" NAME)
      list(APPEND found "${name}")
    endif()
  endforeach()
  list(LENGTH found count)
  if(count GREATER 0)
    list(SUBLIST found 0 3 named)
    list(JOIN named ", " named)
    if(count GREATER 3)
      string(APPEND named ", ...")
    endif()
    set(noun sources)
    if(count EQUAL 1)
      set(noun source)
    endif()
    set(found "${count} ${noun} (${named})")
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(pn_forbid_thread_exit_destructors target)
  # Every object file of the target, each a trailing argument of `cmake -P` (a list given in one
  # -D value would be split into arguments by COMMAND_EXPAND_LISTS, and the value keep the first).
  # $<TARGET_OBJECTS> holds only the target's own objects, not those of the OBJECT libraries it
  # takes: those are checked with their library, which the target waits for (see the end). Its
  # compiled sources go along, so that an object list that came out empty is not taken for none.
  get_target_property(type ${target} TYPE)
  pn_compiled_sources_of(${target} compiled)
  if(type STREQUAL "OBJECT_LIBRARY")
    pn_thread_exit_check_of(${target} check)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${check}$<$<BOOL:$<CONFIG>>:-$<CONFIG>>.stamp)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DTARGET=${target} -DTARGET_FILE=${stamp}
              -DCOMPILED=${compiled} -P ${PN_THREAD_EXIT_CHECK} -- $<TARGET_OBJECTS:${target}>
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${PN_THREAD_EXIT_CHECK} $<TARGET_OBJECTS:${target}>
      COMMENT "Checking the thread-locals of ${target}"
      COMMAND_EXPAND_LISTS VERBATIM)
    add_custom_target(${check} ALL DEPENDS ${stamp})
    add_dependencies(${check} ${target})
  else()
    # Before the link, and so before every POST_BUILD command (gtest_discover_tests runs the
    # program in one): a refused program is never made, nor run.
    add_custom_command(TARGET ${target} PRE_LINK
      COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DTARGET=${target}
              -DTARGET_FILE=$<TARGET_FILE:${target}> -DCOMPILED=${compiled}
              -P ${PN_THREAD_EXIT_CHECK} -- $<TARGET_OBJECTS:${target}>
      COMMAND_EXPAND_LISTS VERBATIM)
  endif()
endfunction()

# One line in every folder that defines libraries or programs, anywhere in its CMakeLists.txt:
# each of them is checked, as defined by the end of the folder (a target can be given a build step
# only in its own folder).
function(pn_forbid_thread_exit_destructors_in_this_folder)
  set_property(DIRECTORY PROPERTY PN_THREAD_EXIT_CHECKED TRUE)
  cmake_language(DEFER CALL pn_forbid_thread_exit_destructors_of_folder)
endfunction()

# The folder's targets that are made of object files: libraries (OBJECT ones too) and programs.
function(pn_binary_targets_of_folder dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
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

# The OBJECT libraries that `target` may take objects from: every one named in its LINK_LIBRARIES
# or SOURCES (plainly, in $<TARGET_OBJECTS:…> or in another generator expression), and in the
# INTERFACE_LINK_LIBRARIES of the targets it links, all the way down. More than it takes (an OBJECT
# library that it only takes compile flags from) costs only an earlier wait: the target already
# waits for every target of its link closure.
function(pn_object_libraries_taken_by target out)
  set(found)
  set(seen ${target})
  set(lists LINK_LIBRARIES SOURCES)
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    set(entries)
    foreach(property IN LISTS lists)
      get_target_property(values ${current} ${property})
      if(values)
        list(APPEND entries ${values})
      endif()
    endforeach()
    set(lists INTERFACE_LINK_LIBRARIES)
    foreach(entry IN LISTS entries)
      if(TARGET "${entry}")
        set(names "${entry}")
      elseif(entry MATCHES "\\$<")
        string(REGEX MATCHALL "[A-Za-z0-9_.+-]+(::[A-Za-z0-9_.+-]+)*" names "${entry}")
      else()
        continue()
      endif()
      foreach(name IN LISTS names)
        if(NOT TARGET "${name}")
          continue()
        endif()
        get_target_property(aliased ${name} ALIASED_TARGET)
        if(aliased)
          set(name ${aliased})
        endif()
        if(name IN_LIST seen)
          continue()
        endif()
        list(APPEND seen ${name})
        get_target_property(type ${name} TYPE)
        get_target_property(imported ${name} IMPORTED)
        if(type STREQUAL "OBJECT_LIBRARY" AND NOT imported)
          list(APPEND found ${name})
        endif()
        list(APPEND pending ${name})
      endforeach()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# At the end of the top-level CMakeLists.txt: a folder whose libraries or programs would go
# unchecked (its CMakeLists.txt lacks the line above) fails the configure step. Then every library
# and program waits for the checks of the OBJECT libraries it takes objects from, so that it is
# not linked, nor run, with a refused object.
function(pn_require_thread_exit_checks_everywhere)
  set(all)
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
    list(APPEND all ${targets})
  endwhile()
  foreach(target IN LISTS all)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "OBJECT_LIBRARY")
      continue()
    endif()
    pn_object_libraries_taken_by(${target} libraries)
    foreach(library IN LISTS libraries)
      pn_thread_exit_check_of(${library} check)
      add_dependencies(${target} ${check})
    endforeach()
  endforeach()
endfunction()
