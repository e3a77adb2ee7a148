# Run as a script (cmake -P): writes OUTPUT, an X bitmap file holding the
# installer's logo, from the program's own source: the size from LOGO_H
# (installer/Logo.h) and the bytes from LOGO_CPP (installer/Logo.cpp).

file(READ "${LOGO_H}" header)
string(REGEX MATCH "width = ([0-9]+)" _ "${header}")
set(width "${CMAKE_MATCH_1}")
string(REGEX MATCH "height = ([0-9]+)" _ "${header}")
set(height "${CMAKE_MATCH_1}")

file(READ "${LOGO_CPP}" source)
# Only the initialiser holds hexadecimal numbers.
string(REGEX MATCHALL "0x[0-9a-fA-F][0-9a-fA-F]" bytes "${source}")
list(LENGTH bytes count)
math(EXPR expected "(${width} + 7) / 8 * ${height}")
if(NOT width OR NOT height OR NOT count EQUAL expected)
  message(FATAL_ERROR "${LOGO_CPP}: expected ${expected} bytes for a "
                      "${width}x${height} bitmap, found ${count}")
endif()
string(REPLACE ";" ", " bytes "${bytes}")
file(WRITE "${OUTPUT}"
  "#define logo_width ${width}\n#define logo_height ${height}\n"
  "static unsigned char logo_bits[] = {\n   ${bytes}};\n")
