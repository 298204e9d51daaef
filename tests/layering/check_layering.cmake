# Checks that the build enforces the layers: for each case, a one-line file including one header
# is preprocessed with a target's include path, and the header must resolve when it belongs to
# the target's layer or one below, and must not when it belongs to a layer above.
#   cmake -D CXX=g++ -D STD_FLAG=-std=c++23 -D TARGETS_DIR=build/layering -P check_layering.cmake
# TARGETS_DIR holds <target>.cmake, setting include_dirs, for every target named below.

cmake_minimum_required(VERSION 3.25)

foreach(var CXX STD_FLAG TARGETS_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

# target | header | whether it must resolve
set(cases
  "platform|platform/log/log.hpp|found"
  "platform|drel/message.hpp|missing"
  "platform|proxy/proxy.hpp|missing"
  "drel|drel/message.hpp|found"
  "drel|platform/log/log.hpp|found"
  "drel|proxy/proxy.hpp|missing"
  "drel|bin/zu-drel-antifraud-gateway/proxy/proxy.hpp|missing"
  "simulator|platform/http/message.hpp|found"
  "simulator|drel/message.hpp|missing"
  "platform_tests|scoped_env.hpp|found"
  "platform_tests|platform/log/capture.hpp|found"
  "platform_tests|drel/message.hpp|missing"
  "platform_tests|proxy/proxy.hpp|missing"
  "drel_tests|drel/message.hpp|found"
  "drel_tests|proxy/proxy.hpp|missing"
  "gateway_tests|proxy/proxy.hpp|found"
  "gateway_tests|drel/message.hpp|found")

set(work "${TARGETS_DIR}/probe")
file(MAKE_DIRECTORY "${work}")
set(failures "")
foreach(case ${cases})
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 target)
  list(GET fields 1 header)
  list(GET fields 2 expected)

  set(include_dirs "")
  include("${TARGETS_DIR}/${target}.cmake")
  if(NOT include_dirs)
    message(FATAL_ERROR "${TARGETS_DIR}/${target}.cmake gives no include directories")
  endif()
  list(TRANSFORM include_dirs PREPEND "-I")

  string(MAKE_C_IDENTIFIER "${target}_${header}" probe)
  file(WRITE "${work}/${probe}.cpp" "#include \"${header}\"\n")
  execute_process(
    COMMAND "${CXX}" ${STD_FLAG} -E -o /dev/null ${include_dirs} "${work}/${probe}.cpp"
    RESULT_VARIABLE status ERROR_VARIABLE errors)

  # A miss must be this header not being found (as g++ and clang word it): any other failure
  # says nothing of the layers.
  string(FIND "${errors}" "${header}: No such file or directory" gcc_miss)
  string(FIND "${errors}" "'${header}' file not found" clang_miss)
  if(expected STREQUAL "found" AND NOT status EQUAL 0)
    string(APPEND failures "\n${target} must see ${header}:\n${errors}")
  elseif(expected STREQUAL "missing" AND (status EQUAL 0 OR (gcc_miss EQUAL -1 AND
                                                             clang_miss EQUAL -1)))
    string(APPEND failures "\n${target} must not see ${header} (exit ${status}):\n${errors}")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "layering:${failures}")
endif()
list(LENGTH cases count)
message(STATUS "layering: ${count} cases hold")
