# Checks that no object of the product's libraries registers a destructor
# for a thread_local object. With MinGW's emulated TLS such a destructor runs
# at thread exit after the object's storage has already been freed, so every
# thread that ends (each helper connection has one) would corrupt the heap.
# Usage: cmake -DNM=... -DLIBS="a.a;b.a" -P check-tls.cmake
foreach(lib IN LISTS LIBS)
  execute_process(COMMAND ${NM} -A ${lib} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${lib}")
  endif()
  string(REGEX MATCHALL "[^\n]*U __cxa_thread_atexit[^\n]*" uses "${symbols}")
  if(uses)
    string(REPLACE ";" "\n" uses "${uses}")
    message(FATAL_ERROR "a thread_local object with a destructor (use plain data):\n${uses}")
  endif()
  message(STATUS "${lib}: no thread_local destructors")
endforeach()
