# skips.tcl --
#
# Why a test was skipped, told in words: the tests name what they need as
# tcltest constraints, and a skipped test is reported with what its
# missing constraint stands for, never counted as passed.  The table below
# holds the reason of every constraint the end-to-end files set; a file
# that finds a more precise cause at run time states it with explainSkip.
# recordSkips has tcltest tell each skipped test to skippedTests.
#
# Provides: skipReason, explainSkip, recordSkips, skippedTests,
# skipsForbidden.
# Needs: nothing beyond harness.tcl.

namespace eval harness {
    # What each constraint needs, by its name.
    variable skipReasons [dict create \
	root		"needs root" \
	unprivileged	"needs to run as the user nobody (uid 65534): as root,\
			 setpriv must be able to take that identity" \
	strace		"needs strace, allowed to trace (ptrace)" \
	prlimit		"needs prlimit (util-linux) to limit the size of files" \
	inotify		"needs root and inotifywait (inotify-tools)" \
	hardLinks	"needs root and a writable\
			 /proc/sys/fs/protected_hardlinks" \
	images		"needs root and a loop device to mount file-system\
			 images" \
	writeLog	"needs root, a loop device, FUSE (/dev/fuse) and\
			 writelog, built where libfuse3 is found" \
	valgrind	"needs valgrind" \
	fuse		"needs bindfs and FUSE (/dev/fuse) to mount a home\
			 twice" \
	canHide		"needs a private mount namespace (root, unshare) to\
			 hide files" \
	hideLibrary	"needs a private mount namespace (root, unshare) to\
			 hide the Tcl and Tk script libraries" \
	selfContained	"needs a build with Tcl and Tk linked in\
			 (SETUP_STATIC_TCLTK)"]
    # The tests skipped so far, each as its name and the reason.
    variable skipped {}
}

# harness::skipReason --
#
#	Why a test whose constraints are the given ones (a list of names or
#	an expression) does not run: the reason of each constraint named
#	there that does not hold, or the constraints themselves when they
#	name none.

proc harness::skipReason {constraints} {
    variable skipReasons
    set reasons {}
    foreach name [regexp -all -inline {[A-Za-z_][\w.]*} $constraints] {
	# tcltest sets a constraint read before it was set to false; a read
	# here would too, so the names are looked up without one.
	if {[array names tcltest::testConstraints -exact $name] eq ""
		|| $tcltest::testConstraints($name)} {
	    continue
	}
	if {[dict exists $skipReasons $name]} {
	    lappend reasons "[dict get $skipReasons $name] ($name)"
	} else {
	    lappend reasons "constraint $name does not hold"
	}
    }
    if {$reasons eq {}} {
	return $constraints
    }
    join [lsort -unique $reasons] "; "
}

# harness::explainSkip --
#
#	Replaces the table's reason for the constraint by the cause found
#	here, when there is one (an empty cause changes nothing).

proc harness::explainSkip {constraint cause} {
    variable skipReasons
    if {$cause ne ""} {
	dict set skipReasons $constraint $cause
    }
}

# harness::recordSkips --
#
#	From here on, every test tcltest skips for its constraints (or by
#	tcltest::Skip) is added to skippedTests.  Tests left out by -match
#	or -skip are not skips: they were not asked for.

proc harness::recordSkips {} {
    if {[namespace which ::tcltest::_noticeSkipped] eq ""} {
	error "tcltest [package present tcltest] does not tell which tests\
	    it skips (tcltest 2.5.5 does)"
    }
    trace add execution ::tcltest::_noticeSkipped enter \
	[list apply {{call op} {
	    lassign $call - name reason
	    # A test inside a test's body is not one of the file's.
	    if {$tcltest::testLevel != 1} {
		return
	    }
	    # tcltest::Skipped passes the constraints that do not hold; a
	    # test that called tcltest::Skip, the reason it gave.
	    if {[namespace tail [lindex [info level -1] 0]] eq "Skipped"} {
		set reason [::harness::skipReason $reason]
	    }
	    lappend ::harness::skipped [list $name $reason]
	}}]
}

# harness::skippedTests --
#
#	The tests skipped since recordSkips, in their order, each as its
#	name and the reason.

proc harness::skippedTests {} {
    variable skipped
    return $skipped
}

# harness::skipsForbidden --
#
#	True when SETUP_NO_SKIPS=1 is set (as on CI): every test must run
#	there, and a skipped one fails its file.

proc harness::skipsForbidden {} {
    expr {[info exists ::env(SETUP_NO_SKIPS)] && $::env(SETUP_NO_SKIPS) eq "1"}
}
