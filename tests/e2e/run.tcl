# run.tcl --
#
# Runs one end-to-end test file on its own X display:
#	tclsh run.tcl FILE.test ?tcltest options?
# The test file imports the areas of the harness it uses (see
# ../support/harness.tcl).  Exits with status 1 when a test failed or the
# file itself broke off.

package require tcltest 2.5
namespace import ::tcltest::*

set here [file dirname [file normalize [info script]]]
source [file join $here .. support harness.tcl]
harness::init e2e
harness::require display processes

set testFile [file join $here [lindex $argv 0]]
tcltest::configure -verbose {body error start} {*}[lrange $argv 1 end]
harness::startDisplay
set broken [catch {source $testFile} message options]
if {$broken} {
    puts stderr [dict get $options -errorinfo]
}
set failed [expr {$broken || $tcltest::numTests(Failed) > 0}]
harness::cleanupAll
# With Tk loaded, cleanupTests ends the process itself unless the run counts
# as interactive; the exit status must come from here.
tcltest::testConstraint interactive 1
tcltest::cleanupTests
exit $failed
