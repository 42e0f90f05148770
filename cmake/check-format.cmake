# Fails when a C or C++ source of the project differs from what clang-format
# makes of it with the committed .clang-format. Usage:
#   cmake -DCLANG_FORMAT=<program> -DSOURCE_DIR=<repository> -P check-format.cmake
file(GLOB_RECURSE sources LIST_DIRECTORIES false
  ${SOURCE_DIR}/launcher/*.cpp ${SOURCE_DIR}/launcher/*.h
  ${SOURCE_DIR}/tests/*.cpp ${SOURCE_DIR}/tests/*.h
  ${SOURCE_DIR}/fuzz/*.cpp ${SOURCE_DIR}/fuzz/*.h
  ${SOURCE_DIR}/bench/*.cpp ${SOURCE_DIR}/bench/*.c)
execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${sources} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "not formatted as .clang-format says: run ${CLANG_FORMAT} -i on the files named above")
endif()
