# run.tcl --
#
# Runs one end-to-end test file on its own X display:
#	tclsh run.tcl FILE.test ?tcltest options?
# Exits with status 1 when a test failed.

set here [file dirname [file normalize [info script]]]
source [file join $here harness.tcl]

set testFile [file join $here [lindex $argv 0]]
tcltest::configure -verbose {body error start} {*}[lrange $argv 1 end]
harness::startDisplay
set failed 1
try {
    source $testFile
    set failed [expr {$tcltest::numTests(Failed) > 0}]
} finally {
    harness::cleanupAll
    tcltest::cleanupTests
}
exit $failed
