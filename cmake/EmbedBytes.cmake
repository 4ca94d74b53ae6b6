# Writes a C++ source holding one file's bytes as a byte array and a function returning them:
#   cmake -DIN=<file> -DOUT=<source> -DFUNCTION=<namespace::name> -P EmbedBytes.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "::[^:]*$" "" namespace "${FUNCTION}")
string(REGEX REPLACE "^.*::" "" name "${FUNCTION}")
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.\n#include <cstddef>\n#include <string_view>\n\nnamespace ${namespace} {\n\nstd::string_view ${name}();\n\nnamespace {\nconstexpr unsigned char kBytes[${size} + 1] = {${bytes}0};\n}  // namespace\n\nstd::string_view ${name}() { return {reinterpret_cast<const char*>(kBytes), ${size}}; }\n\n}  // namespace ${namespace}\n")
