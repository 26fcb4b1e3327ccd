# cmake -DNM=nm -DTARGET=name -DOBJECTS=a.o;b.o -P check_thread_exit.cmake
# Fails when an object file refers to __cxa_thread_atexit (see ThreadLocals.cmake).
if(NOT NM OR NOT OBJECTS)
  message(FATAL_ERROR "check_thread_exit: NM and OBJECTS are needed")
endif()
execute_process(COMMAND ${NM} -u -A ${OBJECTS}
  OUTPUT_VARIABLE undefined ERROR_VARIABLE nm_error RESULT_VARIABLE nm_rc)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "check_thread_exit: ${NM} failed for ${TARGET}: ${nm_error}")
endif()
string(REGEX MATCHALL "[^\n]*__cxa_thread_atexit[^\n]*" found "${undefined}")
if(found)
  string(REPLACE ";" "\n  " found "${found}")
  message(FATAL_ERROR "${TARGET}: a thread_local with a destructor (registered through "
                      "__cxa_thread_atexit); make it trivially destructible:\n  ${found}")
endif()
