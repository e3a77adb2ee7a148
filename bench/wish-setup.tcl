# wish-setup.tcl --
#
# The wish row of the start-up benchmark: what a Tcl user would run instead
# of the program.  wish brings Tcl and Tk up from their script libraries on
# disk; this script then gives the installer script what the program gives
# it, the bitmap "logo" (see logobitmap.c), the version and the command
# that evaluates the installer's other scripts, and sources the installer
# script from disk; the other scripts are read from beside it.
#
#	wish8.6 wish-setup.tcl LOGO-EXTENSION INSTALLER-SCRIPT

lassign $argv extension installer
load $extension Logobitmap
set version 1.6a5
# The program's own command for the monitors; wish has none to ask, so
# the window is centred on the screen, as on one monitor.
namespace eval setup {
    proc monitors {} {return {}}
    namespace export *
    namespace ensemble create
}
# The program evaluates its built-in scripts; wish reads them from disk.
namespace eval ::builtin {}
proc ::builtin::evaluate {group name} {
    uplevel #0 [list source [file join [file dirname $::installer] $name]]
}
source $installer
