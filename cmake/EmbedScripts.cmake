# Run as a script (cmake -P): writes OUTPUT, a C++ source holding every given
# script as a raw string constant in the table `embeddedScripts`.
#
# Inputs: TCL_DIR, TK_DIR, OWN_DIR and the lists TCL_SCRIPTS, TK_SCRIPTS and
# OWN_SCRIPTS of file names relative to those directories.

set(delimiter "embedded_text")

function(append_script group directory name)
  file(READ "${directory}/${name}" text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${directory}/${name} contains the string delimiter")
  endif()
  file(APPEND "${OUTPUT}.tmp"
    "    {\"${group}\", \"${name}\", R\"${delimiter}(${text})${delimiter}\"},\n")
endfunction()

file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time from the Tcl and Tk script libraries and the\n"
  "// installer's scripts; edit those, not this file.\n\n"
  "#include \"installer/EmbeddedScripts.h\"\n\n"
  "const EmbeddedScript embeddedScripts[] = {\n")
foreach(name IN LISTS TCL_SCRIPTS)
  append_script(tcl "${TCL_DIR}" "${name}")
endforeach()
foreach(name IN LISTS TK_SCRIPTS)
  append_script(tk "${TK_DIR}" "${name}")
endforeach()
foreach(name IN LISTS OWN_SCRIPTS)
  append_script(setup "${OWN_DIR}" "${name}")
endforeach()
file(APPEND "${OUTPUT}.tmp" "    {nullptr, nullptr, nullptr}\n};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
