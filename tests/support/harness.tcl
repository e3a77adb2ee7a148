# harness.tcl --
#
# The shared support of the end-to-end tests, the conformance suite and
# the benchmarks, which all drive real programs on a private X server.
# The support is grouped by area, one file each in this directory, all in
# the namespace harness:
#
#	display		the X server, its cookie, the window managers,
#			screenshots
#	processes	the program's runs: starting, stopping, exit status,
#			standard error, sending scripts to it, slowing it
#	input		real X input with xdotool
#	installer	what the installer does: its logs, distributions,
#			the states of the trees it writes
#	sandbox		throwaway homes, unprivileged runs, files hidden in a
#			private mount namespace, file-size limits
#	images		file systems in image files on loop devices, and
#			what a power cut leaves of them
#	writelog	every write the device of an image receives, logged,
#			and the device rebuilt at each of its cache flushes
#	skips		the reason of each constraint a test may need, and
#			the tests tcltest skipped, with their reasons
#
# This file holds what every area uses: the work root, shell commands,
# waiting, reading and writing files, and how areas are loaded.  A script
# sources it, calls harness::init once, then loads what it uses:
#
#	source .../tests/support/harness.tcl
#	harness::init e2e
#	harness::import installer input	;# loaded and imported here
#	harness::require display	;# loaded, called as harness::...
#
# and ends with harness::cleanupAll.  An area loads the areas it needs
# itself; importing one imports this file's commands too, not those of the
# areas it needs.

namespace eval harness {
    namespace export *
    variable here [file dirname [file normalize [info script]]]
    # The directory every area keeps its files in, made by init.
    variable workRoot ""
    # Numbers the paths made in the work root (see workPath).
    variable pathCount 0
    # How many times slower than usual the program runs (under valgrind,
    # say): every timeout of waitUntil, and so of everything that waits for
    # the program, is multiplied by it.
    variable slowness 1
    # How often waitUntil tests its condition, in milliseconds.
    variable pollInterval 50
    # The loaded areas and the commands each defines.
    variable areas [dict create]
    # Scripts that end what the areas started, run by cleanupAll.
    variable cleanups {}
}

# harness::init --
#
#	Makes the work root, /tmp/kivo-KIND-XXXXXX.  Call once, before any
#	other command of the harness.

proc harness::init {kind} {
    variable workRoot
    set workRoot [exec mktemp -d /tmp/kivo-$kind-XXXXXX]
}

# harness::require --
#
#	Loads the named areas (the files AREA.tcl here) into the namespace
#	harness, each once.

proc harness::require {args} {
    variable here
    variable areas
    foreach area $args {
	if {[dict exists $areas $area]} {
	    continue
	}
	# Marked before it is read: areas may need each other.
	dict set areas $area {}
	set before [commands]
	uplevel #0 [list source [file join $here $area.tcl]]
	# Less those of the areas it loaded itself.
	set others [concat {*}[dict values $areas]]
	dict set areas $area [lmap command [commands] {
	    if {$command in $before || $command in $others} continue
	    set command
	}]
    }
}

proc harness::commands {} {
    lmap command [info procs ::harness::*] {namespace tail $command}
}

# harness::import --
#
#	Loads the named areas and imports their commands into the caller's
#	namespace, with this file's workPath, sh, shQuote, waitUntil, readFile
#	and writeFile.

proc harness::import {args} {
    variable areas
    require {*}$args
    set commands {workPath sh shQuote waitUntil readFile writeFile}
    foreach area $args {
	lappend commands {*}[dict get $areas $area]
    }
    uplevel 1 [list namespace import {*}[lmap command $commands {
	string cat ::harness:: $command
    }]]
}

# harness::atCleanup, harness::cleanupAll --
#
#	An area gives atCleanup a script that ends what it starts; cleanupAll
#	runs these scripts, the last given first, and deletes the work root.

proc harness::atCleanup {script} {
    variable cleanups
    set cleanups [linsert $cleanups 0 $script]
}

proc harness::cleanupAll {} {
    variable cleanups
    variable workRoot
    foreach script $cleanups {
	namespace eval ::harness $script
    }
    # Tests take permissions away from what they make.
    catch {sh "chmod -R u+rwx [shQuote $workRoot]"}
    file delete -force $workRoot
}

# harness::workPath --
#
#	A path in the work root that no other has: the name followed by a
#	number.  Nothing is made there.

proc harness::workPath {name} {
    variable workRoot
    variable pathCount
    file join $workRoot $name[incr pathCount]
}

# harness::sh --
#
#	Runs a shell command line and returns its standard output.

proc harness::sh {script} {
    exec -ignorestderr sh -c $script
}

# harness::shQuote --
#
#	The word quoted for the shell.

proc harness::shQuote {word} {
    return '[string map {' '\\''} $word]'
}

# harness::waitUntil --
#
#	Evaluates a condition in the caller's context every pollInterval ms
#	until it is true; fails with the given text after the timeout
#	(milliseconds, times the slowness).

proc harness::waitUntil {condition {timeout 10000} {what ""}} {
    variable slowness
    variable pollInterval
    set deadline [expr {[clock milliseconds] + $timeout * $slowness}]
    while {![uplevel 1 [list expr $condition]]} {
	if {[clock milliseconds] > $deadline} {
	    error "timed out waiting for [expr {$what eq "" ? $condition : $what}]"
	}
	after $pollInterval
    }
}

proc harness::readFile {path} {
    set f [open $path rb]
    set data [read $f]
    close $f
    return $data
}

proc harness::writeFile {path data} {
    set f [open $path wb]
    puts -nonewline $f $data
    close $f
}
