# Runs the install rules of the build tree BUILD_DIR into the fresh prefix PREFIX, lists what
# they laid out, and fails unless the binary, the systemd unit and the sample configuration
# are where the unit and the README say, and the installed binary runs.
#   cmake -D BUILD_DIR=build -D PREFIX=/tmp/prefix -P tests/install/check_install.cmake

cmake_minimum_required(VERSION 3.25)

foreach(var BUILD_DIR PREFIX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} --prefix ${PREFIX} failed: ${status}")
endif()

file(GLOB_RECURSE laid_out RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT laid_out)
list(JOIN laid_out "\n  " listing)
message(STATUS "Installed into ${PREFIX}:\n  ${listing}")

set(sample share/zu-drel-antifraud-gateway/sample)
foreach(expected
    bin/zu-drel-antifraud-gateway
    lib/systemd/system/zu-drel-antifraud-gateway.service
    ${sample}/customization.json
    ${sample}/preprocessing.json
    ${sample}/requests/dm-v2.json
    ${sample}/requests/dm-v3.json
    ${sample}/requests/mirrored-v3.json
    ${sample}/requests/tarn.xml)
  if(NOT expected IN_LIST laid_out)
    message(FATAL_ERROR "${expected} was not installed")
  endif()
endforeach()

# Without any configuration the installed binary must start and stop at the first missing
# variable with status 1: a status like 127 would say it cannot even be loaded.
execute_process(COMMAND env -i "${PREFIX}/bin/zu-drel-antifraud-gateway"
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE stderr TIMEOUT 20)
if(NOT status EQUAL 1 OR NOT stderr MATCHES "Error: ")
  message(FATAL_ERROR "the installed binary ended with ${status}: ${stderr}")
endif()
