# harness.tcl --
#
# Drives the real setup binary on a private X server, as a user would: a
# fresh Xvfb display with an authorisation cookie (Tk's send insists on
# access control) and twm (without a window manager Tk never gets the
# keyboard focus).  Input goes in through xdotool; state comes back through
# Tk's send, the files the program writes, its exit status and its standard
# error.  Every run gets a throwaway HOME and a copy of the sample
# distribution directory.
#
# Environment: SETUP_BINARY (the program), SETUP_DIST (the sample
# distribution directory), SETUP_ARTIFACTS (where screenshots go).

package require tcltest 2.5
namespace import ::tcltest::*

namespace eval harness {
    namespace export *
    variable here [file dirname [file normalize [info script]]]
    variable binary $::env(SETUP_BINARY)
    variable dist $::env(SETUP_DIST)
    variable artifacts [expr {[info exists ::env(SETUP_ARTIFACTS)]
			      ? $::env(SETUP_ARTIFACTS) : "[pwd]/test-artifacts"}]
    variable workRoot [exec mktemp -d /tmp/kivo-e2e-XXXXXX]
    variable display ""
    variable serverPids {}
    variable run;		# the current program run, see start
    variable runCount 0
    # The name the program registers for send: Tk's default application name.
    variable app tk
}

# harness::sh --
#
#	Runs a shell command line and returns its standard output.

proc harness::sh {script} {
    exec -ignorestderr sh -c $script
}

# harness::waitUntil --
#
#	Evaluates a condition in the caller's context every 50 ms until it is
#	true; fails with the given text after the timeout (milliseconds).

proc harness::waitUntil {condition {timeout 10000} {what ""}} {
    set deadline [expr {[clock milliseconds] + $timeout}]
    while {![uplevel 1 [list expr $condition]]} {
	if {[clock milliseconds] > $deadline} {
	    error "timed out waiting for [expr {$what eq "" ? $condition : $what}]"
	}
	after 50
    }
}

# harness::startDisplay --
#
#	Starts Xvfb on a free display with a fresh cookie, and twm on it, then
#	loads Tk in this interpreter so that send can reach the program.

proc harness::startDisplay {} {
    variable workRoot
    variable display
    variable serverPids
    set auth [file join $workRoot Xauthority]
    set cookie [sh "mcookie"]
    # The server loads every cookie in the file whatever its display number;
    # the client entry for the real number is added once Xvfb has chosen it.
    sh "xauth -q -f $auth add :0 . $cookie"
    set numberFile [file join $workRoot display]
    set pid [sh "Xvfb -displayfd 3 -auth $auth -nolisten tcp\
	-screen 0 1024x768x24 3>$numberFile >$workRoot/xvfb.log 2>&1 & echo \$!"]
    lappend serverPids $pid
    waitUntil {[file size $numberFile] > 0} 10000 "Xvfb to start"
    set number [string trim [readFile $numberFile]]
    sh "xauth -q -f $auth add :$number . $cookie"
    set display :$number
    set ::env(DISPLAY) $display
    set ::env(XAUTHORITY) $auth
    variable here
    set twmrc [file join $here twmrc]
    lappend serverPids [sh "twm -f [shQuote $twmrc] >$workRoot/twm.log 2>&1 & echo \$!"]
    package require Tk
    wm withdraw .
    tk appname e2e-driver
    waitUntil {[wmRunning]} 10000 "twm to start"
}

# harness::wmRunning --
#
#	True while twm is alive and the server answers.

proc harness::wmRunning {} {
    variable serverPids
    expr {![catch {sh "kill -0 [lindex $serverPids end] && xdpyinfo >/dev/null"}]}
}

# harness::stopDisplayAtExit --
#
#	Stops the X servers once this process has gone: Tk keeps its display
#	connection until exit and treats losing it as a fatal error.

proc harness::stopDisplayAtExit {} {
    variable serverPids
    if {[llength $serverPids]} {
	exec sh -c "while kill -0 [pid] 2>/dev/null; do sleep 0.1; done;\
	    kill [lreverse $serverPids]" >/dev/null 2>/dev/null &
    }
    set serverPids {}
}

# harness::killServer --
#
#	Kills the X server while the program runs (the lost-display case).

proc harness::killServer {} {
    variable serverPids
    catch {sh "kill -9 [lindex $serverPids 0]"}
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

# harness::freshHome --
#
#	Makes an empty throwaway home directory and returns its path.

proc harness::freshHome {{name home}} {
    variable workRoot
    variable runCount
    set home [file join $workRoot $name[incr runCount]]
    file mkdir $home
    return $home
}

# harness::freshDist --
#
#	Copies the sample distribution directory and returns the copy's path.

proc harness::freshDist {} {
    variable workRoot
    variable dist
    variable runCount
    set copy [file join $workRoot dist[incr runCount]]
    file copy $dist $copy
    return $copy
}

# harness::start --
#
#	Starts the program in the directory dir with the given environment
#	changes (a dict; an empty value removes the variable).  Options:
#	-nowait		do not wait for the main window
#	-prefix cmd	run the program under this command (a list)
#	-args list	command-line arguments for the program
#	Unless -nowait is given, waits until the main window is mapped and
#	the program's idle work is done.

proc harness::start {dir env args} {
    variable binary
    variable workRoot
    variable run
    variable runCount
    set options {-nowait 0 -prefix {} -args {}}
    while {[llength $args]} {
	set args [lassign $args option]
	if {$option eq "-nowait"} {
	    dict set options -nowait 1
	} else {
	    set args [lassign $args value]
	    dict set options $option $value
	}
    }
    set id [incr runCount]
    set run [dict create \
	stdout [file join $workRoot run$id.out] \
	stderr [file join $workRoot run$id.err] \
	status [file join $workRoot run$id.status]]
    set assignments {}
    set unset {}
    dict for {name value} $env {
	if {$value eq ""} {
	    lappend unset -u $name
	} else {
	    lappend assignments $name=$value
	}
    }
    set command [list {*}[dict get $options -prefix] env {*}$unset \
	{*}$assignments $binary {*}[dict get $options -args]]
    set script "cd [shQuote $dir] && [join [lmap w $command {shQuote $w}]]\
	>[dict get $run stdout] 2>[dict get $run stderr] </dev/null;\
	echo \$? >[dict get $run status].tmp;\
	mv [dict get $run status].tmp [dict get $run status]"
    dict set run pid [sh "($script) >/dev/null 2>&1 & echo \$!"]
    if {![dict get $options -nowait]} {
	waitUntil {[appRunning] || [exited]} 15000 "the program to start"
	if {[exited]} {
	    error "the program ended at start: [stderrText]"
	}
	waitUntil {[ask {winfo ismapped .}]} 10000 "the main window to be mapped"
	ask {update idletasks}
    }
    return $run
}

proc harness::shQuote {word} {
    return '[string map {' '\\''} $word]'
}

proc harness::appRunning {} {
    variable app
    expr {$app in [winfo interps]}
}

proc harness::exited {} {
    variable run
    file exists [dict get $run status]
}

# harness::waitExit --
#
#	Waits for the program to end and returns its exit status.

proc harness::waitExit {{timeout 10000}} {
    variable run
    waitUntil {[exited]} $timeout "the program to exit"
    return [string trim [readFile [dict get $run status]]]
}

proc harness::stderrText {} {
    variable run
    readFile [dict get $run stderr]
}

proc harness::stdoutText {} {
    variable run
    readFile [dict get $run stdout]
}

# harness::stop --
#
#	Ends the program if it still runs (tests that do not end it themselves).

proc harness::stop {} {
    variable run
    if {[info exists run] && ![exited]} {
	catch {sh "pkill -KILL -P [dict get $run pid]"}
	catch {waitExit 5000}
    }
}

# harness::ask --
#
#	Evaluates a script in the program and returns its result.

proc harness::ask {script} {
    variable app
    send $app $script
}

# harness::askAsync --
#
#	Starts a script in the program without waiting for it: for scripts
#	that open a modal wait, such as a message box.

proc harness::askAsync {script} {
    variable app
    send -async $app $script
}

# harness::windowCentre --
#
#	The root coordinates of the centre of a widget of the program.

proc harness::windowCentre {widget} {
    lassign [ask [list apply {{w} {
	update idletasks
	list [winfo rootx $w] [winfo rooty $w] [winfo width $w] [winfo height $w]
    }} $widget]] x y width height
    list [expr {$x + $width / 2}] [expr {$y + $height / 2}]
}

# harness::click --
#
#	Clicks a widget of the program with the real pointer.  The pointer is
#	moved off the target first: xdotool's synchronous move waits for a
#	motion event, which never comes when it is already there.

proc harness::click {widget} {
    lassign [windowCentre $widget] x y
    sh "xdotool mousemove 0 0 mousemove --sync $x $y click 1"
}

# harness::key --
#
#	Sends key presses (xdotool key names) to the window with the focus.

proc harness::key {args} {
    sh "xdotool key --delay 30 [join $args]"
}

# harness::type --
#
#	Types text with real key events into the window with the focus.

proc harness::type {text} {
    exec xdotool type --delay 30 -- $text
}

# harness::closeWindow --
#
#	Asks the window manager to close a toplevel of the program, with the
#	pointer over it: the program gets a real WM_DELETE_WINDOW message.

proc harness::closeWindow {toplevel} {
    lassign [windowCentre $toplevel] x y
    sh "xdotool mousemove 0 0 mousemove --sync $x $y"
    key alt+F4
}

# harness::waitWindow --
#
#	Waits until a window of the program exists and is mapped.

proc harness::waitWindow {path {timeout 10000}} {
    waitUntil {![catch {ask [list winfo ismapped $path]} mapped] && $mapped} \
	$timeout "window $path"
    ask {update idletasks}
}

# harness::messageBox --
#
#	Waits for the program's message box and returns its icon, title and
#	message.  Tk builds the box as the toplevel .__tk__messagebox.

proc harness::messageBox {{timeout 10000}} {
    set box .__tk__messagebox
    waitWindow $box $timeout
    ask [list apply {{box} {
	list [wm title $box] [$box.msg cget -text] [$box.bitmap cget -image]
    }} $box]
}

# harness::screenshot --
#
#	Saves a PNG of a toplevel of the program, with its frame, as an
#	artifact named after the test.

proc harness::screenshot {toplevel name} {
    variable artifacts
    file mkdir $artifacts
    ask {update idletasks}
    set id [ask [list wm frame $toplevel]]
    set path [file join $artifacts $name.png]
    exec import -window $id $path
    return $path
}

proc harness::cleanupAll {} {
    variable workRoot
    stop
    stopDisplayAtExit
    catch {sh "chmod -R u+rwx [shQuote $workRoot]"}
    file delete -force $workRoot
}

# harness::extraServer --
#
#	Starts a second X server, for runs that must not share the driver's
#	display (losing it would end the driver too).  Returns the display name
#	and the server's process id.

proc harness::extraServer {} {
    variable workRoot
    variable runCount
    set id [incr runCount]
    set numberFile [file join $workRoot extra$id.display]
    set pid [sh "Xvfb -displayfd 3 -auth $::env(XAUTHORITY) -nolisten tcp\
	3>$numberFile >$workRoot/extra$id.log 2>&1 & echo \$!"]
    waitUntil {[file size $numberFile] > 0} 10000 "the second Xvfb to start"
    set number [string trim [readFile $numberFile]]
    set cookie [lindex [sh "xauth -f $::env(XAUTHORITY) list :0"] end]
    sh "xauth -q -f $::env(XAUTHORITY) add :$number . $cookie"
    list :$number $pid
}

# harness::topWindows --
#
#	The names of the mapped top-level windows on a display, as xwininfo
#	lists them.

proc harness::topWindows {display} {
    set names {}
    catch {
	foreach line [split [sh "xwininfo -display $display -root -tree"] \n] {
	    if {[regexp {^\s+0x[0-9a-f]+ "([^"]*)"} $line -> name]} {
		lappend names $name
	    }
	}
    }
    return $names
}
