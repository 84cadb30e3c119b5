# Writes the icon font's codepoint list (name and glyph of every icon, from the package's SCSS
# variables) as C++ initialisers: {"10k", 0xe951},
# Usage: cmake -DINPUT=<_variables.scss> -DOUTPUT=<file.inc> -P TrevixIconCodepoints.cmake
file(STRINGS "${INPUT}" lines REGEX "^[ \t]*\"[a-z0-9_]+\": [0-9a-f]+,?$")
set(body "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[ \t]*\"([a-z0-9_]+)\": ([0-9a-f]+),?$" "{\"\\1\", 0x\\2}," entry "${line}")
  string(APPEND body "${entry}\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${body}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.tmp" "${OUTPUT}")
