# runner.tcl --
#
# Runs one of Tcl's or Tk's own test files in the shell that sources this
# script: the conformance suite's test shell or a stock tclsh8.6 or wish8.6.
# Every test's outcome goes to a file, one line each, as tcltest reports it
# verbosely ("++++ NAME PASSED", "==== NAME FAILED", "++++ NAME SKIPPED:
# ..."), for the suite to compare.
#
# Environment:
#	CONFORMANCE_TCLTEST	tcltest's module file, a copy outside the
#				hidden library directories
#	CONFORMANCE_TESTS	the directory of the test suite (Tcl's or Tk's)
#	CONFORMANCE_FILE	the test file, relative to it
#	CONFORMANCE_SKIP	names of tests not to run
#	CONFORMANCE_HELPER	for Tk's tests: the program their partner
#				processes run (tcltest's "interpreter"), a
#				wish that reads commands from its input
#	CONFORMANCE_OUTPUT	where the outcomes go
#
# Ends the process: directly, or through tcltest's cleanupTests, which
# exits when Tk is loaded.

# The test files configure tcltest from the command-line arguments, which
# the test shell, like setup, does not set.
set argv {}
set argc 0
source $env(CONFORMANCE_TCLTEST)

set testsDir $env(CONFORMANCE_TESTS)
tcltest::configure -testdir $testsDir -singleproc 1 \
    -verbose {pass skip error} -outfile $env(CONFORMANCE_OUTPUT) \
    -skip $env(CONFORMANCE_SKIP)
# A run that hangs is killed: what it reported until then must be written.
fconfigure [tcltest::outputChannel] -buffering line
# Each suite's test files expect what the suite's all.tcl sets up when it
# runs them in one process.
if {[info exists env(CONFORMANCE_HELPER)]} {
    # Tk's: their common set-up, constraints.tcl, loaded first.  The test
    # shell starts with its main window iconified, as setup does; wish
    # starts with it in the normal state, which the tests take for granted.
    tcltest::configure -loadfile [file join $testsDir constraints.tcl]
    tcltest::interpreter $env(CONFORMANCE_HELPER)
    wm deiconify .
} else {
    # Tcl's: tcltest's commands imported.
    namespace import ::tcltest::*
}

if {[catch {source [file join $testsDir $env(CONFORMANCE_FILE)]} message]} {
    puts [tcltest::outputChannel] "runner: test file broke off: $message"
}
tcltest::cleanupTests
exit
