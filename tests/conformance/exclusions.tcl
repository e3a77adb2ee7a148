# exclusions.tcl --
#
# What the conformance suite leaves out of its verdict, each with its
# reason, by test file: test name, then the reason.
#
# exclusions: tests not run, in either shell, for a reason of the test
# environment: they need something the test shell is not meant to be, never
# a part of the library the program carries.
#
# unsupported: tests that run in both shells and fail in the test shell
# because they use what the program decidedly does not support (see the
# README): they are reported, but do not fail the suite.

set exclusions {
    encoding.test {
	encoding-24.1 {runs a script in a second process of the shell under
	    test and waits for it to end with the script, as tclsh does; the
	    test shell, like setup and wish, goes into its event loop after
	    its script and never ends}
	encoding-24.3 {the same as encoding-24.1}
    }
}

set unsupported {
    menu.test {
	menu-26.1 {creates a child interpreter and loads Tk into it: a new
	    interpreter reads Tcl's init.tcl from disk}
	menu-27.1 {the same as menu-26.1}
    }
}

# The names of a file's tests in one of the lists above.
proc listedTests {list file} {
    if {![dict exists $list $file]} {
	return {}
    }
    dict keys [dict get $list $file]
}
