# run.tcl --
#
# Runs one end-to-end test file on its own X display:
#	tclsh run.tcl FILE.test ?tcltest options?
# From the project's root, `tools/run-tests e2e FILE ?-match PATTERN?` builds
# what the file needs and runs it so; CTest runs each file as e2e.FILE.
# Both take the environment that tests/e2e/CMakeLists.txt sets (and writes
# to build/tests/e2e/FILE.run):
#	SETUP_BINARY		the program under test
#	SETUP_DIST		the distribution directory it installs from
#	SETUP_ARTIFACTS		where screenshots of the run are left
#	SETUP_TCL_SCRIPT_DIR, SETUP_TK_SCRIPT_DIR
#				the Tcl and Tk script libraries built in
#	ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS
#				the sanitizers' settings, for a sanitizer build
# and for distribution.test also SETUP_ARCHIVE, SETUP_STATIC_TCLTK and
# SETUP_TCLTK_LIBRARIES (see there), after CTest's e2e.package has made the
# archive.
# The test file imports the areas of the harness it uses (see
# ../support/harness.tcl).
#
# Every test skipped for what it needs is named on the output as it is
# skipped ("++++ NAME SKIPPED: ...") and again at the end, with the reason
# (see ../support/skips.tcl): "skipped: NAME - reason".  The exit status:
#	1	a test failed or the file itself broke off; or SETUP_NO_SKIPS=1
#		is set and a test was skipped (the strict mode CI runs in)
#	77	no test ran (CTest's SKIP_RETURN_CODE: ctest shows the file as
#		skipped, not passed)
#	0	otherwise

package require tcltest 2.5
namespace import ::tcltest::*

set here [file dirname [file normalize [info script]]]
source [file join $here .. support harness.tcl]
harness::init e2e
harness::require display processes skips

set testFile [file join $here [lindex $argv 0]]
tcltest::configure -verbose {body error start skip} {*}[lrange $argv 1 end]
harness::recordSkips
harness::startDisplay
set broken [catch {source $testFile} message options]
if {$broken} {
    puts stderr [dict get $options -errorinfo]
}
# tcltest's summary clears its counts: they are read first.
set skipped [harness::skippedTests]
set failed [expr {$broken || $tcltest::numTests(Failed) > 0}]
set ran [expr {$tcltest::numTests(Passed) + $tcltest::numTests(Failed)}]
harness::cleanupAll
# With Tk loaded, cleanupTests ends the process itself, with status 0,
# unless the run counts as interactive; the exit status must come from
# here.  Under -limitconstraints tcltest keeps every constraint not given
# with -constraints false, that one too: the limit, which only chose the
# tests, is lifted first.
tcltest::configure -limitconstraints 0
tcltest::testConstraint interactive 1
tcltest::cleanupTests

foreach test $skipped {
    lassign $test name reason
    puts "skipped: $name - $reason"
}
if {$failed} {
    exit 1
} elseif {[harness::skipsForbidden] && [llength $skipped] > 0} {
    puts "[llength $skipped] skipped test(s) fail the run:\
	SETUP_NO_SKIPS=1 wants every test run"
    exit 1
} elseif {$ran == 0} {
    puts "no test of [lindex $argv 0] ran"
    exit 77
}
exit 0
