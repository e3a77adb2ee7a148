# How the program is linked against Tcl and Tk: the interface target
# `tcltk`, which everything that calls Tcl or Tk links with.
#
# The program is copied to workstations that have an X display and little
# else, so it carries Tcl and Tk itself: linked from the static archives of
# the Tcl/Tk development packages (Debian's tcl8.6-dev and tk8.6-dev ship
# libtcl8.6.a and libtk8.6.a), it needs at run time only the C library, zlib
# and the X libraries Tk draws with (X11, the screen-saver extension, Xft and
# fontconfig), which every X workstation has.  The archives bring no
# dependencies of their own along, so those libraries are named here; the
# linker keeps only the ones the program really calls.
#
# Sanitizer builds link the shared libraries: the sanitizers need nothing
# else, and the build stays quick.

set(SETUP_TCL_STATIC_NAME "libtcl${SETUP_TCL_VERSION}.a")
set(SETUP_TK_STATIC_NAME "libtk${SETUP_TK_VERSION}.a")
get_filename_component(tcl_library_dir "${TCL_LIBRARY}" DIRECTORY)
get_filename_component(tk_library_dir "${TK_LIBRARY}" DIRECTORY)
find_file(SETUP_TCL_STATIC_LIBRARY "${SETUP_TCL_STATIC_NAME}"
  HINTS "${tcl_library_dir}" DOC "Static Tcl library")
find_file(SETUP_TK_STATIC_LIBRARY "${SETUP_TK_STATIC_NAME}"
  HINTS "${tk_library_dir}" DOC "Static Tk library")

if(SETUP_TCL_STATIC_LIBRARY AND SETUP_TK_STATIC_LIBRARY AND NOT SETUP_SANITIZE)
  set(static_default ON)
else()
  set(static_default OFF)
endif()
option(SETUP_STATIC_TCLTK
  "Link Tcl and Tk into the program from ${SETUP_TCL_STATIC_NAME} and ${SETUP_TK_STATIC_NAME}"
  ${static_default})

add_library(tcltk INTERFACE)
if(SETUP_STATIC_TCLTK)
  if(NOT SETUP_TCL_STATIC_LIBRARY OR NOT SETUP_TK_STATIC_LIBRARY)
    message(FATAL_ERROR
      "SETUP_STATIC_TCLTK needs ${SETUP_TCL_STATIC_NAME} and ${SETUP_TK_STATIC_NAME} "
      "(packages tcl${SETUP_TCL_VERSION}-dev and tk${SETUP_TK_VERSION}-dev), or "
      "SETUP_TCL_STATIC_LIBRARY and SETUP_TK_STATIC_LIBRARY set to them.")
  endif()
  find_package(X11 REQUIRED)
  find_package(Fontconfig REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(Threads REQUIRED)
  if(NOT TARGET X11::Xss OR NOT TARGET X11::Xft)
    message(FATAL_ERROR "Tk needs the X screen-saver and Xft libraries: "
                        "install libxss-dev and libxft-dev")
  endif()
  find_library(SETUP_MATH_LIBRARY m)
  target_link_libraries(tcltk INTERFACE
    "${SETUP_TK_STATIC_LIBRARY}" "${SETUP_TCL_STATIC_LIBRARY}"
    X11::Xft Fontconfig::Fontconfig X11::Xss X11::X11 ZLIB::ZLIB
    Threads::Threads ${CMAKE_DL_LIBS} ${SETUP_MATH_LIBRARY})
  target_link_options(tcltk INTERFACE "LINKER:--as-needed")
  # Tcl and Tk bring some 11,000 relocations of addresses in the program
  # along, which the dynamic loader applies at every start.  Packed (DT_RELR,
  # glibc 2.36 and binutils 2.38 on) they take 4 kB of the program file
  # instead of 270 kB, which the loader would read, all of it, into memory.
  # An older linker ignores the option with a warning, which the check
  # makes fatal.
  include(CheckLinkerFlag)
  check_linker_flag(CXX "LINKER:--fatal-warnings,-z,pack-relative-relocs"
                    SETUP_LINKER_PACKS_RELOCATIONS)
  if(SETUP_LINKER_PACKS_RELOCATIONS)
    target_link_options(tcltk INTERFACE "LINKER:-z,pack-relative-relocs")
  endif()
  message(STATUS "Tcl and Tk are linked in: ${SETUP_TK_STATIC_LIBRARY}, ${SETUP_TCL_STATIC_LIBRARY}")
else()
  target_link_libraries(tcltk INTERFACE "${TK_LIBRARY}" "${TCL_LIBRARY}")
  message(STATUS "Tcl and Tk are shared libraries: ${TK_LIBRARY}, ${TCL_LIBRARY}")
endif()
target_include_directories(tcltk INTERFACE "${TCL_INCLUDE_PATH}" "${TK_INCLUDE_PATH}")
