# Small helpers for the project's own targets.

# The warnings of the project's own code (never of Boost or GoogleTest, whose
# headers come in as system headers). The presets make them errors through
# CMAKE_COMPILE_WARNING_AS_ERROR.
add_library(kc_warnings INTERFACE)
target_compile_options(kc_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wshadow -Wpedantic -Wextra-semi -Wnon-virtual-dtor
                            -Woverloaded-virtual -Wcast-align>)

# kc_platform_sources(<target> WINDOWS <files>... POSIX <files>...)
# The platform halves of a target: the Windows files in the Windows build,
# the POSIX stand-ins everywhere else.
function(kc_platform_sources target)
  cmake_parse_arguments(arg "" "" "WINDOWS;POSIX" ${ARGN})
  if(WIN32)
    target_sources(${target} PRIVATE ${arg_WINDOWS})
  else()
    target_sources(${target} PRIVATE ${arg_POSIX})
  endif()
endfunction()

# kc_add_standin(<name> <source> [PLAIN] [GUI] [WINDOWS_ONLY])
# A small program that stands in for one the launcher starts, or probes it
# from outside. It links the product's code unless PLAIN; on Windows it is a
# Unicode program (wmain), and a GUI one with GUI.
function(kc_add_standin name source)
  cmake_parse_arguments(arg "PLAIN;GUI;WINDOWS_ONLY" "" "" ${ARGN})
  if(arg_WINDOWS_ONLY AND NOT WIN32)
    return()
  endif()
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE kc_warnings)
  if(NOT arg_PLAIN)
    target_link_libraries(${name} PRIVATE kelmor)
  endif()
  if(WIN32)
    target_link_options(${name} PRIVATE -municode $<$<BOOL:${arg_GUI}>:-mwindows>)
  endif()
endfunction()

# kc_discover_tests(<target> [PREFIX <prefix>] [PROPERTIES <name> <value>...])
# Registers each GoogleTest case of <target> as a test of its own, found when
# the tests run. A Windows test program runs under Wine (through the
# cross-compiling emulator), its tests named "wine.<prefix>...", and a cold
# Wine prefix is slow to start; later PROPERTIES override the 120 s limit.
function(kc_discover_tests target)
  cmake_parse_arguments(arg "" "PREFIX" "PROPERTIES" ${ARGN})
  set(prefix "${arg_PREFIX}")
  if(WIN32)
    set(prefix "wine.${prefix}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_PREFIX "${prefix}"
                       PROPERTIES TIMEOUT 120 ${arg_PROPERTIES})
endfunction()
