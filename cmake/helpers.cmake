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

# kc_build_version(<target> <version>)
# Gives <target> the files that say which build it is: productBuild() and,
# on Windows, the version resource (with the manifest). The product takes the
# project version; a second build of the same sources may take another.
function(kc_build_version target version)
  set(KC_BUILD ${version})
  string(REPLACE "." ";" parts "${version}")
  list(APPEND parts 0 0 0 0)
  list(SUBLIST parts 0 4 parts)
  string(REPLACE ";" "," KC_RC_VERSION "${parts}")
  set(KC_MANIFEST ${PROJECT_SOURCE_DIR}/launcher/KelmorCloud.manifest)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_build)
  configure_file(${PROJECT_SOURCE_DIR}/launcher/helper/build_version.cpp.in ${dir}/build_version.cpp @ONLY)
  target_sources(${target} PRIVATE ${dir}/build_version.cpp)
  if(WIN32)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      configure_file(${PROJECT_SOURCE_DIR}/launcher/KelmorCloud.rc.in ${dir}/KelmorCloud.rc @ONLY)
      target_sources(${target} PRIVATE ${dir}/KelmorCloud.rc)
      set_property(SOURCE ${dir}/KelmorCloud.rc APPEND PROPERTY OBJECT_DEPENDS ${KC_MANIFEST})
    endif()
  endif()
endfunction()
