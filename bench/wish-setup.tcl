# wish-setup.tcl --
#
# The wish row of the start-up benchmark: what a Tcl user would run instead
# of the program.  wish brings Tcl and Tk up from their script libraries on
# disk; this script then gives the installer script what the program gives
# it, the bitmap "logo" (see logobitmap.c) and the version, and sources the
# installer script from disk.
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
source $installer
