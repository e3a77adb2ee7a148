# display.tcl --
#
# The private X display: a fresh Xvfb with an authorisation cookie (Tk's
# send insists on access control) and a window manager, twm unless a test
# asks for another (without one Tk never gets the keyboard focus); more
# servers for runs that need a display of their own; screenshots as
# artifacts.  startDisplay loads Tk into the calling interpreter, which
# then reaches the programs on the display through send.
#
# Provides: startDisplay, useWindowManager, requireWindowManager,
# stopDisplayAtExit, extraServer, topWindows, screenshot, screenshotScreen;
# the variables display and artifacts.
# Needs: processes (processRunning; ask, for the screenshots).
#
# Environment: SETUP_ARTIFACTS (where screenshots go; test-artifacts in the
# current directory without it).

namespace eval harness {
    variable artifacts [expr {[info exists ::env(SETUP_ARTIFACTS)]
			      ? $::env(SETUP_ARTIFACTS) : "[pwd]/test-artifacts"}]
    variable display ""
    # The X servers and window managers started, to be stopped at the end.
    variable serverPids {}
    # The window managers a test can choose (see useWindowManager): the
    # command that starts each, with @HERE@ for this directory and @WORK@
    # for the work root.  twm opens its fonts as a font set of the
    # locale's character sets; in a UTF-8 locale that needs X core fonts
    # for many character sets, which a machine without the font packages
    # does not have, and twm exits at once.  Started in the C locale with
    # the font "fixed", which every X server has built in, it needs
    # nothing beyond Xvfb, whatever locale the tests run in.  Window titles
    # here are plain ASCII, so nothing is lost.  openbox keeps what it
    # writes in a home of its own.
    variable windowManagers {
	twm {env LC_ALL=C LANG=C twm -f @HERE@/twmrc}
	openbox {env HOME=@WORK@/openbox XDG_CONFIG_HOME=@WORK@/openbox
	    XDG_CACHE_HOME=@WORK@/openbox XDG_DATA_HOME=@WORK@/openbox
	    openbox --sm-disable --config-file @HERE@/openbox.xml}
    }
    # The running window manager: its name and process id.
    variable wmName ""
    variable wmPid ""
    require processes
    atCleanup stopDisplayAtExit
}

# harness::startDisplay --
#
#	Starts Xvfb on a free display with a fresh cookie, and twm on it, then
#	loads Tk in this interpreter, registered for send under the given
#	name, so that send can reach the program.  Returns the display name.

proc harness::startDisplay {{appName e2e-driver}} {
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
    waitUntil {[file exists $numberFile] && [file size $numberFile] > 0} 10000 \
	"Xvfb to start"
    set number [string trim [readFile $numberFile]]
    sh "xauth -q -f $auth add :$number . $cookie"
    set display :$number
    set ::env(DISPLAY) $display
    set ::env(XAUTHORITY) $auth
    package require Tk
    wm withdraw .
    tk appname $appName
    startWindowManager
    return $display
}

# harness::startWindowManager --
#
#	Starts a window manager (a name of windowManagers) on the test display
#	and waits until it has framed a window of the driver's, which shows it
#	is at work.

proc harness::startWindowManager {{name twm}} {
    variable here
    variable workRoot
    variable serverPids
    variable windowManagers
    variable wmName
    variable wmPid
    set command [string map [list @HERE@ [shQuote $here] @WORK@ [shQuote $workRoot]] \
	[regsub -all {\s+} [dict get $windowManagers $name] " "]]
    file mkdir [file join $workRoot $name]
    set wmName $name
    set wmPid [sh "$command >$workRoot/$name.log 2>&1 & echo \$!"]
    lappend serverPids $wmPid
    # Tk keeps every toplevel in a wrapper window of its own; "wm frame"
    # names another window only once the window manager has reparented it.
    toplevel .wmProbe
    wm withdraw .wmProbe
    update
    set own [wm frame .wmProbe]
    wm deiconify .wmProbe
    set deadline [expr {[clock milliseconds] + 10000}]
    while {[update; expr {[wm frame .wmProbe] eq $own}]} {
	requireWindowManager
	if {[clock milliseconds] > $deadline} {
	    error "timed out waiting for the window manager $name to start:\
		[wmOutput]"
	}
	after 50
    }
    destroy .wmProbe
}

# harness::useWindowManager --
#
#	Makes the named window manager the one that runs, replacing another;
#	tests that depend on the window manager call it first.

proc harness::useWindowManager {name} {
    variable wmName
    variable wmPid
    variable serverPids
    if {$name eq $wmName} {
	requireWindowManager
	return
    }
    if {$wmPid ne ""} {
	catch {sh "kill $wmPid"}
	# The next one can take over the screen only once this one is gone.
	waitUntil {![processRunning $wmPid]} 10000 "the window manager $wmName to end"
	set serverPids [lsearch -all -inline -not -exact $serverPids $wmPid]
    }
    startWindowManager $name
}

# harness::requireWindowManager --
#
#	Fails at once, with the window manager's own output, when it is not
#	running: without it the program never gets the keyboard focus and
#	windows cannot be closed, so a test would only time out later.

proc harness::requireWindowManager {} {
    variable wmName
    variable wmPid
    if {$wmPid eq "" || ![processRunning $wmPid]} {
	error "the window manager $wmName is not running; its output:\n[wmOutput]"
    }
}

proc harness::wmOutput {} {
    variable workRoot
    variable wmName
    if {[catch {readFile $workRoot/$wmName.log} text]} {
	return "(no output)"
    }
    return [string trim $text]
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

# harness::extraServer --
#
#	Starts a second X server, for runs that must not share the driver's
#	display (losing it would end the driver too) or need a screen of
#	their own, given as further Xvfb arguments.  Returns the display name
#	and the server's process id.

proc harness::extraServer {{screens {}}} {
    set base [workPath extra]
    set numberFile $base.display
    set pid [sh "Xvfb -displayfd 3 -auth $::env(XAUTHORITY) -nolisten tcp\
	$screens 3>$numberFile >$base.log 2>&1 & echo \$!"]
    waitUntil {[file exists $numberFile] && [file size $numberFile] > 0} 10000 \
	"the second Xvfb to start"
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

# harness::screenshotScreen --
#
#	Saves a PNG of the whole screen, of the test display or of another
#	one, as an artifact: for pictures of windows in relation to each
#	other or to the screen.

proc harness::screenshotScreen {name {display ""}} {
    variable artifacts
    file mkdir $artifacts
    set path [file join $artifacts $name.png]
    if {$display eq ""} {
	ask {update idletasks}
	set display $::env(DISPLAY)
    }
    exec env DISPLAY=$display import -window root $path
    return $path
}
