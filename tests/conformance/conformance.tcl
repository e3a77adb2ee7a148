# conformance.tcl --
#
# The conformance suite: runs Tcl's and Tk's own 8.6 test files in the
# test shell, which starts exactly as setup does, with the Tcl and Tk
# script directories hidden, and in the stock tclsh8.6 or wish8.6 with
# everything in place, one after the other on one Xvfb display, and
# compares the outcomes test by test.  Fails when a test that passes under
# stock does not pass under the test shell.  Where that happens, the file
# is run once more in both: only a test that passes in both stock runs and
# fails in both runs of the test shell counts, since some tests of focus and
# window state depend on timing.
#
#	tclsh conformance.tcl
#
# Environment: CONFORMANCE_SHELL (the test shell), CONFORMANCE_SOURCES (the
# unpacked source packages, tools/fetch-tcltk-tests), SETUP_TCL_SCRIPT_DIR
# and SETUP_TK_SCRIPT_DIR (the libraries the program was built from), and
# SETUP_ARTIFACTS (see ../support/display.tcl): it uses the harness's
# display and its hiding of files (../support/sandbox.tcl);
# CONFORMANCE_ONLY, when set, limits the run to the test files it names.
# Writes its table to SETUP_ARTIFACTS/conformance.txt too.  Exits with 77
# (skipped) where files cannot be hidden (see harness::canHide), or fails
# there when SETUP_NO_SKIPS=1 is set.

# The test shell reads this tcltest too (see tcltestModule below).
package require tcltest 2.5
set here [file dirname [file normalize [info script]]]
source [file join $here .. support harness.tcl]
harness::init e2e
harness::require display sandbox skips
source [file join $here exclusions.tcl]

# The test files, by suite.
set testFiles {
    tcl {encoding.test utf.test source.test}
    tk {
	text.test entry.test event.test msgbox.test bgerror.test dialog.test
	focus.test button.test grab.test winfo.test wm.test filebox.test
	choosedir.test clrpick.test listbox.test spinbox.test menu.test
	scale.test scrollbar.test panedwindow.test
    }
}
# CONFORMANCE_ONLY, when set, names the files to run, for a quicker look.
if {[info exists env(CONFORMANCE_ONLY)]} {
    dict for {suite files} $testFiles {
	dict set testFiles $suite [lmap file $files {
	    if {$file ni $env(CONFORMANCE_ONLY)} continue
	    set file
	}]
    }
}
set stockShells {tcl tclsh8.6 tk wish8.6}
# A test file that takes longer than this in one shell has hung.
set fileTimeout 180

proc fail {message} {
    puts stderr "conformance: $message"
    harness::stopDisplayAtExit
    exit 1
}

set sources $env(CONFORMANCE_SOURCES)
foreach suite {tcl tk} {
    set testsDir($suite) [file join $sources ${suite}8.6 tests]
    if {![file isdirectory $testsDir($suite)]} {
	fail "no test suite in $testsDir($suite): run tools/install-packages test\
	    (it fetches them with tools/fetch-tcltk-tests)"
    }
}
if {![harness::canHide]} {
    set why "files cannot be hidden here (needs root and a private mount namespace)"
    if {[harness::skipsForbidden]} {
	fail "$why; SETUP_NO_SKIPS=1 wants every test run"
    }
    puts "conformance: skipped: $why"
    exit 77
}

# What the test shell must not find on disk: the script libraries and the
# package directories.
set hidden [list $env(SETUP_TCL_SCRIPT_DIR) $env(SETUP_TK_SCRIPT_DIR)]
foreach dir {/usr/share/tcltk /usr/lib/tcltk} {
    if {[file isdirectory $dir]} {
	lappend hidden $dir
    }
}

# tcltest, from where the test shell can read it: both shells use this copy.
set tcltestModule [file join $harness::workRoot tcltest.tm]
file copy [lindex [package ifneeded tcltest [package present tcltest]] end] \
    $tcltestModule

# The partner processes of Tk's tests (constraints.tcl starts one for every
# file, some tests embed one or send to one) are wishes that read commands
# from their input, which the test shell, running a script as setup does, is
# not.  They run stock wish8.6 in both runs, on a copy of the libraries,
# since the test shell's runs cannot see the libraries in their place.
proc makeHelper {} {
    set copies [file join $harness::workRoot stock-library]
    file mkdir $copies
    foreach name {tcl tk} {
	set library [file join $copies [file tail $::env(SETUP_[string toupper $name]_SCRIPT_DIR)]]
	file copy $::env(SETUP_[string toupper $name]_SCRIPT_DIR) $library
	lappend settings [string toupper $name]_LIBRARY=$library
    }
    set helper [file join $harness::workRoot stock-wish]
    harness::writeFile $helper "#!/bin/sh\nexec env $settings [auto_execok wish8.6] \"\$@\"\n"
    file attributes $helper -permissions 0755
    return $helper
}
set helper [makeHelper]

set runCount 0

# Runs a test file in a shell (a command list) and returns its tests'
# outcomes: a dict of test name to PASSED, FAILED or SKIPPED.  The run's
# output is kept in the work directory, named after the run.
proc runFile {suite file shell name} {
    global testsDir tcltestModule fileTimeout here helper
    set base [file join $harness::workRoot [incr ::runCount].$name.$file]
    set environment [list HOME=$harness::workRoot/home \
	CONFORMANCE_TCLTEST=$tcltestModule \
	CONFORMANCE_TESTS=$testsDir($suite) \
	CONFORMANCE_FILE=$file \
	CONFORMANCE_SKIP=[listedTests $::exclusions $file] \
	CONFORMANCE_OUTPUT=$base.out]
    if {$suite eq "tk"} {
	lappend environment CONFORMANCE_HELPER=$helper
    }
    set command [list {*}[lrange $shell 0 end-1] timeout --signal=KILL \
	$fileTimeout env {*}$environment [lindex $shell end] \
	[file join $here runner.tcl]]
    catch {exec {*}$command </dev/null >$base.stdout 2>$base.stderr}
    set outcomes [dict create]
    if {[file exists $base.out]} {
	foreach line [split [harness::readFile $base.out] \n] {
	    if {[regexp {^\+\+\+\+ (\S+) (PASSED|SKIPPED)} $line -> test outcome]
		    || [regexp {^==== (\S+) (FAILED)$} $line -> test outcome]} {
		dict set outcomes $test $outcome
	    }
	}
    }
    return $outcomes
}

# Whether a test passed in every one of the runs, or in any of them.
proc passedInAll {runs test} {
    foreach run $runs {
	if {![dict exists $run $test] || [dict get $run $test] ne "PASSED"} {
	    return 0
	}
    }
    return 1
}

proc passedInAny {runs test} {
    foreach run $runs {
	if {[dict exists $run $test] && [dict get $run $test] eq "PASSED"} {
	    return 1
	}
    }
    return 0
}

# The tests that pass in every stock run and in no run of the test shell.
proc regressions {stockRuns shellRuns} {
    lmap test [dict keys [lindex $stockRuns 0]] {
	if {![passedInAll $stockRuns $test] || [passedInAny $shellRuns $test]} {
	    continue
	}
	set test
    }
}

# Compares the outcomes of a test file in the test shell with stock's; where
# tests pass under stock only, runs the file once more in both.  Returns the
# row of the table (the counts of the first runs in each and the number of
# tests passing under stock only) and the list of those tests.
proc compareFile {suite file} {
    global stockShells testShell
    set stockShell [list [dict get $stockShells $suite]]
    set stockRuns [list [runFile $suite $file $stockShell stock]]
    set shellRuns [list [runFile $suite $file $testShell shell]]
    set found [regressions $stockRuns $shellRuns]
    if {[llength $found]} {
	lappend stockRuns [runFile $suite $file $stockShell stock]
	lappend shellRuns [runFile $suite $file $testShell shell]
	set found [regressions $stockRuns $shellRuns]
    }
    if {[dict size [lindex $stockRuns 0]] == 0} {
	fail "no test of $file ran under stock (see $harness::workRoot)"
    }
    set row [format "%-18s %-22s %-22s %s" $file \
	[join [counts [lindex $stockRuns 0]] /] \
	[join [counts [lindex $shellRuns 0]] /] [llength $found]]
    list $row $found
}

# How many tests of a run passed, failed and were skipped.
proc counts {run} {
    set count [dict create PASSED 0 FAILED 0 SKIPPED 0]
    foreach outcome [dict values $run] {
	dict incr count $outcome
    }
    dict values $count
}

harness::startDisplay
file mkdir [file join $harness::workRoot home]
# Files the tests make go to the work directory.
cd $harness::workRoot
set testShell [list {*}[harness::hidingPrefix $hidden] $env(CONFORMANCE_SHELL)]
set table [format "%-18s %-22s %-22s %s" file "stock pass/fail/skip" \
    "shell pass/fail/skip" "passing under stock only"]
set failures {}
set expected {}
dict for {suite files} $testFiles {
    foreach file $files {
	lassign [compareFile $suite $file] row found
	append table \n $row
	set failing {}
	foreach test $found {
	    if {$test in [listedTests $unsupported $file]} {
		lappend expected $test
	    } else {
		lappend failing $test
	    }
	}
	if {[llength $failing]} {
	    lappend failures "$file: [join $failing {, }]"
	}
    }
}
if {[llength $expected]} {
    append table "\n\nOf these, unsupported by decision (see exclusions.tcl):\
	[join $expected {, }]"
}

puts $table
file mkdir $harness::artifacts
harness::writeFile [file join $harness::artifacts conformance.txt] $table\n
if {[llength $failures]} {
    puts "\nPassing under stock, not under the test shell (the runs' output\
	is kept in $harness::workRoot):"
    puts [join $failures \n]
    harness::stopDisplayAtExit
    exit 1
}
harness::cleanupAll
exit 0
