# Run as a script (cmake -P): writes OUTPUT, a C++ source holding every given
# script as a raw string constant, the table `builtinScripts` of them, and
# the list `builtinTkStartupScripts` of the Tk scripts the start-up
# evaluates.
#
# Inputs: TCL_DIR, TK_DIR, OWN_DIR and the lists TCL_SCRIPTS, TK_SCRIPTS and
# OWN_SCRIPTS of file names relative to those directories, the lists
# TCL_SERVED_SCRIPTS and TK_SERVED_SCRIPTS of library files that are served
# on demand rather than evaluated by the start-up, and TK_STARTUP_SCRIPTS,
# the names without ".tcl" of the Tk scripts the start-up evaluates.

set(delimiter "builtin_text")

# Each text becomes an array of its own, and the table refers to them: the
# file names the table is searched by then lie together in the program,
# apart from the half megabyte of texts, which the program releases from
# memory once it has evaluated them (see ::builtin::releaseTexts).
set(table "")
set(count 0)

function(append_script group directory name on_demand)
  file(READ "${directory}/${name}" text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${directory}/${name} contains the string delimiter")
  endif()
  file(APPEND "${OUTPUT}.tmp"
    "const char text${count}[] = R\"${delimiter}(${text})${delimiter}\";\n")
  # The size is the compiler's, so that nothing reads a text to measure it.
  set(table "${table}    {\"${group}\", \"${name}\", text${count}, sizeof text${count} - 1, ${on_demand}},\n" PARENT_SCOPE)
  math(EXPR next "${count} + 1")
  set(count ${next} PARENT_SCOPE)
endfunction()

file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time from the Tcl and Tk script libraries and the\n"
  "// installer's scripts; edit those, not this file.\n\n"
  "#include \"installer/BuiltinScripts.h\"\n\n"
  "namespace {\n\n")
foreach(name IN LISTS TCL_SCRIPTS)
  append_script(tcl "${TCL_DIR}" "${name}" false)
endforeach()
foreach(name IN LISTS TK_SCRIPTS)
  append_script(tk "${TK_DIR}" "${name}" false)
endforeach()
foreach(name IN LISTS OWN_SCRIPTS)
  append_script(setup "${OWN_DIR}" "${name}" false)
endforeach()
foreach(name IN LISTS TCL_SERVED_SCRIPTS)
  append_script(tcl "${TCL_DIR}" "${name}" true)
endforeach()
foreach(name IN LISTS TK_SERVED_SCRIPTS)
  append_script(tk "${TK_DIR}" "${name}" true)
endforeach()
file(APPEND "${OUTPUT}.tmp"
  "\n} // namespace\n\n"
  "const BuiltinScript builtinScripts[] = {\n"
  "${table}"
  "    {nullptr, nullptr, nullptr, 0, false}\n};\n")
set(startup "")
foreach(name IN LISTS TK_STARTUP_SCRIPTS)
  string(APPEND startup "    \"${name}\",\n")
endforeach()
file(APPEND "${OUTPUT}.tmp"
  "\nconst char *const builtinTkStartupScripts[] = {\n"
  "${startup}"
  "    nullptr\n};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
