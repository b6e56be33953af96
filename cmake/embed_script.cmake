# Turns the command script into a C++ source that defines
# nimbrel::command_script(), byte for byte.
# Usage: cmake -DINPUT=<script> -DOUTPUT=<source.cpp> -P embed_script.cmake
# Fails (and writes nothing) unless the script is pure ASCII and ends with a
# line feed: the installer writes it out unchanged for the host's engine.
cmake_minimum_required(VERSION 3.20)
if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "embed_script.cmake: pass -DINPUT=<script> -DOUTPUT=<source>")
endif()
if(NOT EXISTS "${INPUT}" OR IS_DIRECTORY "${INPUT}")
  message(FATAL_ERROR "command script ${INPUT}: no such file")
endif()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "command script ${INPUT}: the file is empty; it must hold the script "
                      "and end with a line feed")
endif()

# One "0xNN," per byte, so every search below stays aligned on bytes.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")

string(REGEX MATCH "0x[89a-f][0-9a-f]," bad_byte "${bytes}")
if(bad_byte)
  string(FIND "${bytes}" "${bad_byte}" bad_position)
  math(EXPR offset "${bad_position} / 5")
  string(SUBSTRING "${bytes}" 0 ${bad_position} before)
  string(REGEX MATCHALL "0x0a," line_feeds "${before}")
  list(LENGTH line_feeds line)
  math(EXPR line "${line} + 1")
  string(REPLACE "," "" bad_byte "${bad_byte}")
  message(FATAL_ERROR "command script ${INPUT}: byte ${bad_byte} at offset ${offset} "
                      "(line ${line}) is not ASCII; the script must be pure ASCII")
endif()

math(EXPR last_start "${hex_length} - 2")
string(SUBSTRING "${hex}" ${last_start} 2 last_byte)
if(NOT last_byte STREQUAL "0a")
  message(FATAL_ERROR "command script ${INPUT}: the file does not end with a line feed")
endif()

# Sixteen bytes a line (CMake's regular expressions have no {n}).
string(REPEAT "0x..," 16 sixteen)
string(REGEX REPLACE "(${sixteen})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by cmake/embed_script.cmake; do not edit.\n"
  "#include \"command_script.hpp\"\n\n"
  "namespace nimbrel {\n"
  "namespace {\n"
  "const char kBytes[] = {\n  ${bytes}\n};\n"
  "}  // namespace\n\n"
  "std::string_view command_script() { return std::string_view(kBytes, sizeof kBytes); }\n\n"
  "}  // namespace nimbrel\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
