# Locates the Tcl and Tk script libraries that match the headers the program
# is compiled against, and turns them, with the installer's own scripts, into
# two generated C++ sources: the scripts the start-up evaluates as text
# constants, and the files Tcl reads on demand (the rest of the libraries
# and the encoding tables) compressed.

function(read_patch_level header macro out)
  file(STRINGS "${header}" line REGEX "#define[ \t]+${macro}[ \t]+\"")
  string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" level "${line}")
  set(${out} "${level}" PARENT_SCOPE)
endfunction()

function(read_required_level script package out)
  file(STRINGS "${script}" line
       REGEX "^package require -exact ${package}[ \t]+[0-9]")
  string(REGEX REPLACE ".*${package}[ \t]+([0-9][0-9.ab]*).*" "\\1" level "${line}")
  set(${out} "${level}" PARENT_SCOPE)
endfunction()

read_patch_level("${TCL_INCLUDE_PATH}/tcl.h" TCL_PATCH_LEVEL SETUP_TCL_PATCH_LEVEL)
read_patch_level("${TK_INCLUDE_PATH}/tk.h" TK_PATCH_LEVEL SETUP_TK_PATCH_LEVEL)
string(REGEX MATCH "^[0-9]+\\.[0-9]+" SETUP_TCL_VERSION "${SETUP_TCL_PATCH_LEVEL}")
string(REGEX MATCH "^[0-9]+\\.[0-9]+" SETUP_TK_VERSION "${SETUP_TK_PATCH_LEVEL}")

find_path(SETUP_TCL_SCRIPT_DIR init.tcl
  PATHS /usr/share/tcltk /usr/share /usr/lib /usr/local/lib /usr/local/share
  PATH_SUFFIXES tcl${SETUP_TCL_VERSION}
  NO_DEFAULT_PATH
  DOC "Directory of the Tcl script library (init.tcl)")
find_path(SETUP_TK_SCRIPT_DIR tk.tcl
  PATHS /usr/share/tcltk /usr/share /usr/lib /usr/local/lib /usr/local/share
  PATH_SUFFIXES tk${SETUP_TK_VERSION}
  NO_DEFAULT_PATH
  DOC "Directory of the Tk script library (tk.tcl)")
if(NOT SETUP_TCL_SCRIPT_DIR OR NOT SETUP_TK_SCRIPT_DIR)
  message(FATAL_ERROR
    "The Tcl and Tk ${SETUP_TCL_VERSION} script libraries were not found "
    "(init.tcl, tk.tcl). Install tcl${SETUP_TCL_VERSION} and tk${SETUP_TK_VERSION}, "
    "or set SETUP_TCL_SCRIPT_DIR and SETUP_TK_SCRIPT_DIR.")
endif()

read_required_level("${SETUP_TCL_SCRIPT_DIR}/init.tcl" Tcl library_tcl_level)
read_required_level("${SETUP_TK_SCRIPT_DIR}/tk.tcl" Tk library_tk_level)
if(NOT library_tcl_level STREQUAL SETUP_TCL_PATCH_LEVEL
   OR NOT library_tk_level STREQUAL SETUP_TK_PATCH_LEVEL)
  message(FATAL_ERROR
    "Script library and headers disagree: the headers are Tcl "
    "${SETUP_TCL_PATCH_LEVEL} and Tk ${SETUP_TK_PATCH_LEVEL}, but "
    "${SETUP_TCL_SCRIPT_DIR}/init.tcl is for Tcl '${library_tcl_level}' and "
    "${SETUP_TK_SCRIPT_DIR}/tk.tcl for Tk '${library_tk_level}'. The program "
    "builds these scripts in and must use the release it links against.")
endif()
message(STATUS "Built-in script library: Tcl ${SETUP_TCL_PATCH_LEVEL} from "
               "${SETUP_TCL_SCRIPT_DIR}, Tk ${SETUP_TK_PATCH_LEVEL} from ${SETUP_TK_SCRIPT_DIR}")

file(GLOB msgcat_module RELATIVE "${SETUP_TCL_SCRIPT_DIR}"
     "${SETUP_TCL_SCRIPT_DIR}/tcl8/msgcat-*.tm")
list(LENGTH msgcat_module msgcat_count)
if(NOT msgcat_count EQUAL 1)
  message(FATAL_ERROR "Expected one msgcat module in ${SETUP_TCL_SCRIPT_DIR}/tcl8, found: ${msgcat_module}")
endif()
string(REGEX REPLACE ".*msgcat-(.*)\\.tm$" "\\1" SETUP_MSGCAT_VERSION "${msgcat_module}")

# The Tcl library files the start-up needs: init.tcl, and msgcat, which tk.tcl
# asks for.
set(SETUP_TCL_SCRIPTS init.tcl ${msgcat_module})

# The Tk library files: the 17 scripts the start-up evaluates itself, first
# and in their order, then every file those scripts source on X11.
#
# This is the one list of the start-up scripts.  The build needs it to tell
# them from the files served on demand, and the start-up needs it to
# evaluate them, so the program takes it from the generated source
# (builtinTkStartupScripts, installer/BuiltinScripts.h) rather than the build
# reading it out of C++ code.
set(SETUP_TK_STARTUP_SCRIPTS
  tk button dialog entry focus listbox menu optMenu palette scale scrlbar
  tearoff text bgerror comdlg msgbox tkfbox)
set(SETUP_TK_SCRIPTS)
foreach(name IN LISTS SETUP_TK_STARTUP_SCRIPTS)
  list(APPEND SETUP_TK_SCRIPTS ${name}.tcl)
endforeach()
list(APPEND SETUP_TK_SCRIPTS icons.tcl panedwindow.tcl spinbox.tcl)
foreach(name ttk fonts cursors utils button menubutton scrollbar scale progress
             notebook panedwindow entry combobox spinbox treeview sizegrip
             defaults classicTheme altTheme clamTheme)
  list(APPEND SETUP_TK_SCRIPTS ttk/${name}.tcl)
endforeach()

# The rest of the two libraries, which the start-up does not evaluate: the
# files their autoload indexes (tclIndex) name, the indexes themselves and
# clock.tcl, which init.tcl's clock commands source on first use.  Tk's
# bindings and dialogs call into them (word.tcl for word selection,
# iconlist.tcl and megawidget.tcl for the file dialog, ...), which a Tcl/Tk
# installed on disk loads on demand; the program serves them to Tcl at their
# paths (see installer/BuiltinFiles.h), so that the same loading finds them
# without any file.  Tk's message catalogues (msgs/) are not among them: the
# program's dialogs are English in every locale.
function(served_library_files dir startup_files out)
  file(STRINGS "${dir}/tclIndex" lines REGEX "\\[file join \\$dir [^]]+\\]")
  set(files tclIndex)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ".*\\[file join \\$dir ([^]]+)\\].*" "\\1" file "${line}")
    if(NOT file IN_LIST startup_files)
      list(APPEND files "${file}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()
served_library_files("${SETUP_TCL_SCRIPT_DIR}" "${SETUP_TCL_SCRIPTS}" SETUP_TCL_SERVED_SCRIPTS)
list(APPEND SETUP_TCL_SERVED_SCRIPTS clock.tcl)
served_library_files("${SETUP_TK_SCRIPT_DIR}" "${SETUP_TK_SCRIPTS}" SETUP_TK_SERVED_SCRIPTS)
message(STATUS "Served on demand: Tcl ${SETUP_TCL_SERVED_SCRIPTS}; Tk ${SETUP_TK_SERVED_SCRIPTS}")

# The installer's own scripts.
set(SETUP_OWN_SCRIPTS library.tcl setupproc window.tcl install.tcl rtpdefaults.tcl)

# Every encoding table of the Tcl library: Tcl reads the one of the locale's
# character set at start-up, unless that is UTF-8 or Latin-1, which it has
# built in.
set(SETUP_TCL_ENCODING_DIR "${SETUP_TCL_SCRIPT_DIR}/encoding")
file(GLOB encoding_files "${SETUP_TCL_ENCODING_DIR}/*.enc")
if(NOT encoding_files)
  message(FATAL_ERROR "No encoding tables (*.enc) in ${SETUP_TCL_ENCODING_DIR}")
endif()
set(SETUP_TCL_ENCODINGS)
foreach(file IN LISTS encoding_files)
  get_filename_component(name "${file}" NAME_WLE)
  list(APPEND SETUP_TCL_ENCODINGS "${name}")
endforeach()

set(SETUP_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
set(SETUP_BUILTIN_SCRIPTS_SOURCE "${SETUP_GENERATED_DIR}/builtin_scripts.cpp")
set(SETUP_PACKED_FILES_SOURCE "${SETUP_GENERATED_DIR}/packed_files.cpp")

# The manifests of the two generated sources (see cmake/EmbedFiles.cpp):
# the scripts the start-up evaluates, kept as text; and the files served on
# demand, compressed, which the program inflates when Tcl first reads one.
# The start-up texts of the libraries are left without their comment lines,
# which the start-up would otherwise parse for nothing; the installer's own
# scripts stay as written.  A manifest is rewritten only when it changes, so
# that a new configuration rebuilds nothing.
set(scripts_manifest "")
set(packed_manifest "")
set(script_inputs)
set(packed_inputs)
macro(add_manifest_entry manifest inputs kind group directory name)
  string(APPEND ${manifest} "${kind}\t${group}\t${name}\t${directory}/${name}\n")
  list(APPEND ${inputs} "${directory}/${name}")
endmacro()
foreach(name IN LISTS SETUP_TCL_SCRIPTS)
  add_manifest_entry(scripts_manifest script_inputs script tcl "${SETUP_TCL_SCRIPT_DIR}" "${name}")
endforeach()
foreach(name IN LISTS SETUP_TK_SCRIPTS)
  add_manifest_entry(scripts_manifest script_inputs script tk "${SETUP_TK_SCRIPT_DIR}" "${name}")
endforeach()
foreach(name IN LISTS SETUP_OWN_SCRIPTS)
  add_manifest_entry(scripts_manifest script_inputs text setup
                     "${PROJECT_SOURCE_DIR}/installer/scripts" "${name}")
endforeach()
foreach(name IN LISTS SETUP_TK_STARTUP_SCRIPTS)
  string(APPEND scripts_manifest "startup\t${name}\n")
endforeach()
foreach(name IN LISTS SETUP_TCL_SERVED_SCRIPTS)
  add_manifest_entry(packed_manifest packed_inputs packed tcl "${SETUP_TCL_SCRIPT_DIR}" "${name}")
endforeach()
foreach(name IN LISTS SETUP_TK_SERVED_SCRIPTS)
  add_manifest_entry(packed_manifest packed_inputs packed tk "${SETUP_TK_SCRIPT_DIR}" "${name}")
endforeach()
foreach(name IN LISTS SETUP_TCL_ENCODINGS)
  add_manifest_entry(packed_manifest packed_inputs packed encoding "${SETUP_TCL_ENCODING_DIR}" "${name}.enc")
endforeach()

function(write_manifest path content)
  file(WRITE "${path}.new" "${content}")
  configure_file("${path}.new" "${path}" COPYONLY)
endfunction()
set(SETUP_SCRIPTS_MANIFEST "${SETUP_GENERATED_DIR}/builtin_scripts.manifest")
set(SETUP_PACKED_MANIFEST "${SETUP_GENERATED_DIR}/packed_files.manifest")
write_manifest("${SETUP_SCRIPTS_MANIFEST}" "${scripts_manifest}")
write_manifest("${SETUP_PACKED_MANIFEST}" "${packed_manifest}")

# A custom command's output is visible only in the directory that defines
# it, so the program's own CMakeLists.txt calls this.  The tool that writes
# the sources is built first, for the build machine, with zlib.
function(add_builtin_library_commands)
find_package(ZLIB REQUIRED)
add_executable(embedfiles "${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cpp")
target_link_libraries(embedfiles PRIVATE ZLIB::ZLIB)
target_compile_options(embedfiles PRIVATE -Wall -Wextra)
add_custom_command(
  OUTPUT "${SETUP_BUILTIN_SCRIPTS_SOURCE}"
  COMMAND embedfiles "${SETUP_BUILTIN_SCRIPTS_SOURCE}" "${SETUP_SCRIPTS_MANIFEST}"
  DEPENDS ${script_inputs} embedfiles "${SETUP_SCRIPTS_MANIFEST}"
  COMMENT "Building the start-up scripts into the program"
  VERBATIM)
# The files served on demand go into a source of their own, which a change
# of the installer's scripts leaves alone.
add_custom_command(
  OUTPUT "${SETUP_PACKED_FILES_SOURCE}"
  COMMAND embedfiles "${SETUP_PACKED_FILES_SOURCE}" "${SETUP_PACKED_MANIFEST}"
  DEPENDS ${packed_inputs} embedfiles "${SETUP_PACKED_MANIFEST}"
  COMMENT "Building the library files served on demand into the program"
  VERBATIM)
endfunction()
