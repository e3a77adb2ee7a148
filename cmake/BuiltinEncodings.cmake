# Run as a script (cmake -P): writes OUTPUT, a C++ source holding every
# encoding table of the Tcl library as a raw string constant, and the table
# `builtinEncodings` of them, sorted by name.
#
# Inputs: DIR, the Tcl library's encoding directory, and NAMES, the list of
# encoding names (the files are DIR/NAME.enc).

set(delimiter "builtin_text")

file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time from the encoding tables of the Tcl library;\n"
  "// edit nothing here.\n\n"
  "#include \"installer/BuiltinEncodings.h\"\n\n"
  "namespace {\n\n")
set(table "")
set(count 0)
list(SORT NAMES)
foreach(name IN LISTS NAMES)
  file(READ "${DIR}/${name}.enc" text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${DIR}/${name}.enc contains the string delimiter")
  endif()
  file(APPEND "${OUTPUT}.tmp"
    "const char table${count}[] = R\"${delimiter}(${text})${delimiter}\";\n")
  # The size is the compiler's, so that nothing reads a text to measure it.
  string(APPEND table "    {\"${name}\", table${count}, sizeof table${count} - 1},\n")
  math(EXPR count "${count} + 1")
endforeach()
file(APPEND "${OUTPUT}.tmp"
  "\n} // namespace\n\n"
  "const BuiltinEncoding builtinEncodings[] = {\n"
  "${table}"
  "    {nullptr, nullptr, 0}\n};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
