# The test tool install_plugin_into: prints the new plug-in folder and exits 0,
# or prints the message on standard error and exits 1.
# Usage: cmake -DTOOL=<install_plugin_into> -DWORK_DIR=<scratch> -P install_plugin_into_test.cmake
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/Rhinoceros/8.0")

execute_process(COMMAND "${TOOL}" Darwin "${WORK_DIR}/Rhinoceros" 8.0
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE error)
string(REGEX REPLACE "\n$" "" plugin "${out}")
if(NOT result EQUAL 0 OR NOT error STREQUAL "")
  message(FATAL_ERROR "Darwin install failed (${result}): ${error}")
endif()
if(NOT plugin MATCHES "^${WORK_DIR}/Rhinoceros/8.0/Plug-ins/PythonPlugIns/Nimbrel4Rhino \\([-0-9a-f]+\\)$")
  message(FATAL_ERROR "unexpected plug-in folder: ${out}")
endif()
foreach(file dev/Nimbrel4Rhino_cmd.py dev/inputs/weather_files.json dev/inputs/filetype_map.json
             dev/inputs/year_ranges.json)
  if(NOT EXISTS "${plugin}/${file}")
    message(FATAL_ERROR "missing ${plugin}/${file}")
  endif()
endforeach()

execute_process(COMMAND "${TOOL}" Linux "${WORK_DIR}/Rhinoceros" 8.0
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE error)
if(NOT result EQUAL 1 OR NOT out STREQUAL "" OR
   NOT error STREQUAL "install_plugin_into: Unsupported OS: Linux\n")
  message(FATAL_ERROR "Linux: expected status 1 and the message, got ${result}: ${out}${error}")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "install_plugin_into works")
