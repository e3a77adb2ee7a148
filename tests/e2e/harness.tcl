# harness.tcl --
#
# Drives the real setup binary on a private X server, as a user would: a
# fresh Xvfb display with an authorisation cookie (Tk's send insists on
# access control) and a window manager, twm unless a test asks for another
# (without one Tk never gets the keyboard focus).  Input goes in through
# xdotool; state comes back through Tk's send, the files the program
# writes, its exit status and its standard error.  Every run gets a
# throwaway HOME and a copy of the sample distribution directory.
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
    # How many times slower than usual the program runs (under valgrind,
    # say): every timeout of waitUntil, and so of everything that waits for
    # the program, is multiplied by it.
    variable slowness 1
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
#	true; fails with the given text after the timeout (milliseconds, times
#	the slowness).

proc harness::waitUntil {condition {timeout 10000} {what ""}} {
    variable slowness
    set deadline [expr {[clock milliseconds] + $timeout * $slowness}]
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
    package require Tk
    wm withdraw .
    tk appname e2e-driver
    startWindowManager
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

# harness::processRunning --
#
#	True while a process runs.  A process that has ended may linger as a
#	zombie where nothing reaps orphans; it counts as gone.

proc harness::processRunning {pid} {
    expr {![catch {readFile /proc/$pid/stat} stat]
	  && [lindex [regexp -inline {\) (\S)} $stat] 1] ni {Z X}}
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
#	-program path	run this program file (a copy of the program, a link
#			to it) as given, rather than the program under test
#	Unless -nowait is given, waits until the main window is mapped and
#	the program's idle work is done.

proc harness::start {dir env args} {
    requireWindowManager
    variable binary
    variable workRoot
    variable run
    variable runCount
    set options [dict create -nowait 0 -prefix {} -args {} -program $binary]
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
	{*}$assignments [dict get $options -program] {*}[dict get $options -args]]
    set script "cd [shQuote $dir] && [join [lmap w $command {shQuote $w}]]\
	>[dict get $run stdout] 2>[dict get $run stderr] </dev/null;\
	echo \$? >[dict get $run status].tmp;\
	mv [dict get $run status].tmp [dict get $run status]"
    dict set run pid [sh "($script) >/dev/null 2>&1 & echo \$!"]
    if {![dict get $options -nowait]} {
	# Tk names a program "tk #2" while the name "tk" is still registered
	# by one that was killed a moment ago and is not quite gone.
	variable app
	waitUntil {[set found [appOfRun]] ne "" || [exited]} 15000 \
	    "the program to start"
	if {$found ne ""} {
	    set app $found
	}
	waitUntil {[exited]
	    || (![catch {ask {winfo ismapped .}} mapped] && $mapped)} 10000 \
	    "the main window to be mapped"
	if {[exited]} {
	    error "the program ended at start: [stderrText]"
	}
	ask {update idletasks}
    }
    return $run
}

proc harness::shQuote {word} {
    return '[string map {' '\\''} $word]'
}

# harness::appOfRun --
#
#	The name the program of the current run has registered for send, or
#	empty while it has none: the application whose process is one of the
#	run's.

proc harness::appOfRun {} {
    variable run
    set processes [descendants [dict get $run pid]]
    foreach name [winfo interps] {
	if {[string match tk* $name] && ![catch {send $name pid} pid]
		&& $pid in $processes} {
	    return $name
	}
    }
    return ""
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
#	Ends the program if it still runs (tests that do not end it
#	themselves), with every process of its run: under a -prefix that
#	forks (timeout, strace, a pipe) the program is no child of the run's
#	shell.

proc harness::stop {} {
    variable run
    if {[info exists run] && ![exited]} {
	set processes [descendants [dict get $run pid]]
	if {[llength $processes]} {
	    catch {sh "kill -KILL $processes"}
	}
	catch {waitExit 5000}
    }
}

proc harness::descendants {pid} {
    set found {}
    foreach child [split [sh "pgrep -P $pid || true"] \n] {
	if {$child ne ""} {
	    lappend found $child {*}[descendants $child]
	}
    }
    return $found
}

# harness::watchdog --
#
#	A -prefix that kills the program after a minute: a run that blocks (a
#	named pipe opened for writing waits for a reader) would otherwise hold
#	up the driver, whose sends wait for the program's answer.

proc harness::watchdog {} {
    list timeout --signal=KILL 60
}

# harness::canTrace --
#
#	True when strace is there and may trace (containers can forbid
#	ptrace).

proc harness::canTrace {} {
    expr {[auto_execok strace] ne ""
	  && ![catch {exec strace -f -qq -o /dev/null true}]}
}

# harness::slowCopies, harness::tracedEnvironment --
#
#	For runs whose help copy must take a known time on any disk, as on a
#	network home: slowCopies is the -prefix that makes every
#	copy_file_range call of the program, one for each small file, wait
#	50 ms before it runs.  tracedEnvironment is the environment of such a
#	run with its home: LeakSanitizer, in the sanitizer build, cannot work
#	in a traced process and fails at exit.

proc harness::slowCopies {} {
    list strace -f -qq -o /dev/null --seccomp-bpf -e trace=copy_file_range \
	-e inject=copy_file_range:delay_enter=50000
}

proc harness::tracedEnvironment {home} {
    dict create HOME $home ASAN_OPTIONS detect_leaks=0
}

# harness::giveDefaults --
#
#	Gives a home the participant defaults, so that no dialog asks for them.

proc harness::giveDefaults {home} {
    writeFile [file join $home .RTPdefaults] "*rtpName: Ann Lee\n"
}

# harness::instance, harness::use, harness::startAnother --
#
#	For tests that drive two programs at once.  The harness talks to one
#	program at a time, the current one: instance returns it (its run and
#	its name for send), use makes a program returned by instance current
#	again.  startAnother starts a further program, like start, while the
#	others still run and makes it current.  Tk names each further program
#	for send with the first free name of "tk", "tk #2", "tk #3" ...

proc harness::instance {} {
    variable run
    variable app
    list $run $app
}

proc harness::use {instance} {
    variable run
    variable app
    lassign $instance run app
}

proc harness::startAnother {dir env args} {
    variable app
    set app tk
    for {set n 2} {$app in [winfo interps]} {incr n} {
	set app "tk #$n"
    }
    start $dir $env {*}$args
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
#	that open a modal wait, such as a message box.  The script runs from
#	the program's event loop, not inside the send: sends that arrive
#	together run in turn, so a modal wait inside one would hold back the
#	next.

proc harness::askAsync {script} {
    variable app
    send -async $app [list after 0 $script]
    # An asynchronous send waits in the driver's output buffer until
    # something flushes it.
    update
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
    # xdotool reads its text in the multibyte encoding of its locale: it
    # gets UTF-8 bytes and a UTF-8 locale, whatever the tests' locale.
    # Arguments of exec are written in the system encoding, so the bytes
    # go in as the characters that encoding gives them back as.
    set bytes [encoding convertto utf-8 $text]
    exec env LC_ALL=C.UTF-8 xdotool type --delay 30 -- \
	[encoding convertfrom [encoding system] $bytes]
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
#	Waits for the program's message box and returns its title, message
#	and icon.  Tk builds the box as the toplevel __tk__messagebox among
#	the children of its parent: .__tk__messagebox for a box of the main
#	window.

proc harness::messageBox {{box .__tk__messagebox} {timeout 10000}} {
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
#	display (losing it would end the driver too) or need a screen of
#	their own, given as further Xvfb arguments.  Returns the display name
#	and the server's process id.

proc harness::extraServer {{screens {}}} {
    variable workRoot
    variable runCount
    set id [incr runCount]
    set numberFile [file join $workRoot extra$id.display]
    set pid [sh "Xvfb -displayfd 3 -auth $::env(XAUTHORITY) -nolisten tcp\
	$screens 3>$numberFile >$workRoot/extra$id.log 2>&1 & echo \$!"]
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

# harness::isRoot --
#
#	True when the tests run as root, whom file permissions do not stop.

proc harness::isRoot {} {
    expr {[exec id -u] == 0}
}

# harness::unprivilegedPrefix --
#
#	The -prefix for runs in which file permissions must hold.  As root,
#	the program runs as the user nobody (uid and gid 65534): the work
#	directory is opened for traversal and nobody gets a copy of the X
#	authority file it can read; Tk's send still works, since the server's
#	access control does not depend on the user.  Any other user is bound
#	by permissions already and runs unchanged.

proc harness::unprivilegedPrefix {} {
    variable workRoot
    if {![isRoot]} {
	return {}
    }
    file attributes $workRoot -permissions 0711
    set auth [file join $workRoot Xauthority.unprivileged]
    file copy -force $::env(XAUTHORITY) $auth
    sh "chown 65534:65534 [shQuote $auth]"
    list setpriv --reuid=65534 --regid=65534 --clear-groups \
	env XAUTHORITY=$auth
}

# harness::canRunUnprivileged --
#
#	True when unprivileged runs are possible.

proc harness::canRunUnprivileged {} {
    expr {![isRoot] || ![catch {
	sh "setpriv --reuid=65534 --regid=65534 --clear-groups true"
    }]}
}

# harness::handOver --
#
#	Gives files and directories, with everything in them, to the user of
#	unprivileged runs (nothing to do when that is the current user).

proc harness::handOver {args} {
    if {![isRoot]} {
	return
    }
    foreach path $args {
	sh "chown -R 65534:65534 [shQuote $path]"
    }
}

# harness::logText --
#
#	The whole text of the program's progress log.

proc harness::logText {} {
    ask {.f1.t get 1.0 end-1c}
}

# harness::runsEnded --
#
#	How many installation runs the log reports as ended: the summary
#	begins a line, which the next run may continue.

proc harness::runsEnded {} {
    regexp -all -line {^Installation (successfully completed!|failed \.\.\.)} \
	[logText]
}

# harness::dialogUp --
#
#	True while the participant-defaults dialog is mapped.

proc harness::dialogUp {} {
    expr {![catch {ask {winfo ismapped .queryRTPdefaults}} mapped] && $mapped}
}

# harness::settle --
#
#	Lets the program handle the input sent so far: events reach it in
#	order, so once a send has come back the earlier input is handled too.

proc harness::settle {} {
    ask update
    after 200
    ask update
}

# harness::typeInto --
#
#	Clicks into an entry of the program, waits until it has the keyboard
#	focus and types text into it with real key events.

proc harness::typeInto {entry text} {
    click $entry
    waitUntil {[ask focus] eq $entry} 5000 "the focus on $entry"
    type $text
}

# harness::answerDialog --
#
#	Fills the participant-defaults dialog: types the name, e-mail and
#	phone of the list (empty ones are skipped) and clicks Ok.

proc harness::answerDialog {answers} {
    set dialog .queryRTPdefaults
    waitWindow $dialog
    foreach entry {f1.name f2.email f3.phone} value $answers {
	if {$value ne ""} {
	    typeInto $dialog.f0.$entry $value
	}
    }
    click $dialog.f4.ok
}

# harness::runInstall --
#
#	Clicks Install and waits for the run to end.  When the participant-
#	defaults dialog comes up, it is answered with the list of name,
#	e-mail and phone; without answers the dialog is an error.

proc harness::runInstall {{answers {}}} {
    set before [runsEnded]
    click .f2.install
    waitUntil {[runsEnded] > $before || [dialogUp]} 20000 \
	"the run to end or ask for participant defaults"
    if {[runsEnded] == $before} {
	if {![llength $answers]} {
	    error "the run unexpectedly asked for participant defaults"
	}
	answerDialog $answers
	waitUntil {[runsEnded] > $before} 20000 "the run to end"
    }
}

# harness::expectedLog --
#
#	The log of one installation run: by default the run in an empty home
#	directory, step by step; arguments replace the texts of steps by name
#	(kivorc help helpCopy telep_bg telep_fg logo ini update rtp sdr
#	plugins plugin summary).  harness::foundLog gives the texts of a run
#	that finds its directories in place.

proc harness::expectedLog {args} {
    set steps [dict create \
	kivorc "Checking ~/.kivorc/ directory ...not found\nCreating ~/.kivorc/ directory ... done\n" \
	help "Checking ~/.kivorc/help/ directory ...not found\n" \
	helpCopy "Copying help files ...done\n" \
	telep_bg "Copying telep_bg to ~/.kivorc/telep_bg\n" \
	telep_fg "Copying telep_fg to ~/.kivorc/telep_fg\n" \
	logo "Copying logo.gif to ~/.kivorc/logo.gif\n" \
	ini "Copying kivo.ini to ~/.kivorc/kivo.ini\n" \
	update "Updating ~/.kivorc/kivo.ini\n" \
	rtp "Checking ~/.RTPdefaults ...created\n" \
	sdr "Checking ~/.sdr directory ...Creating ~/.sdr/ directory ... done\n" \
	plugins "Checking ~/.sdr/plugins directory ...not found\nCreating ~/.sdr/plugins directory ... done\n" \
	plugin "Installing sdr 2 plugin ...done\n" \
	summary "\nInstallation successfully completed!"]
    foreach {step text} $args {
	if {![dict exists $steps $step]} {
	    error "no step $step"
	}
	dict set steps $step $text
    }
    join [dict values $steps] ""
}

proc harness::foundLog {} {
    dict create \
	kivorc "Checking ~/.kivorc/ directory ...found\n" \
	help "Checking ~/.kivorc/help/ directory ...found\n" \
	rtp "Checking ~/.RTPdefaults ...done\n" \
	sdr "Checking ~/.sdr directory ...found\n" \
	plugins "Checking ~/.sdr/plugins directory ...found\n"
}

# harness::listTree --
#
#	The paths of everything below a directory, relative to it and sorted.

proc harness::listTree {dir} {
    split [sh "cd [shQuote $dir] && find . -mindepth 1 | LC_ALL=C sort"] \n
}

# harness::exitBox --
#
#	Clicks Exit, reads the message box, confirms it and returns the box's
#	title, message and icon followed by the exit status.

proc harness::exitBox {} {
    click .f2.cancel
    set box [messageBox]
    click .__tk__messagebox.ok
    list {*}$box [waitExit]
}

# harness::askOn --
#
#	Evaluates a script in the program running on another display (see
#	extraServer) and returns its result.  The send goes out from a helper
#	process of its own: the driver must never connect to a display that a
#	test is going to kill, since Xlib ends a process that loses any of its
#	display connections.

proc harness::askOn {display script} {
    variable app
    set helper [string map [list @APP@ [list $app] @SCRIPT@ [list $script]] {
	package require Tk
	wm withdraw .
	tk appname e2e-remote
	set code [catch {send @APP@ @SCRIPT@} result]
	puts -nonewline [list $code $result]
	exit 0
    }]
    lassign [exec -ignorestderr env DISPLAY=$display [info nameofexecutable] << $helper] \
	code result
    if {$code} {
	error $result
    }
    return $result
}

# harness::clickOn --
#
#	Clicks a widget of the program running on another display with that
#	display's real pointer.

proc harness::clickOn {display widget} {
    lassign [askOn $display [list apply {{w} {
	update idletasks
	list [winfo rootx $w] [winfo rooty $w] [winfo width $w] [winfo height $w]
    }} $widget]] x y width height
    set x [expr {$x + $width / 2}]
    set y [expr {$y + $height / 2}]
    sh "DISPLAY=$display xdotool mousemove 0 0 mousemove --sync $x $y click 1"
}

# harness::hidingPrefix --
#
#	The -prefix for runs that must not see the given files and
#	directories: the program runs in a private mount namespace in which an
#	empty directory is bound over each of the directories and an empty
#	file over each of the files.  Mounting needs root (see canHide).

proc harness::hidingPrefix {paths} {
    variable workRoot
    set emptyDir [file join $workRoot empty.dir]
    set emptyFile [file join $workRoot empty.file]
    file mkdir $emptyDir
    close [open $emptyFile w]
    set mounts {}
    foreach path $paths {
	set cover [expr {[file isdirectory $path] ? $emptyDir : $emptyFile}]
	lappend mounts "mount --bind [shQuote $cover] [shQuote $path]"
    }
    list unshare --mount --propagation unchanged sh -c \
	"[privateMounts] && [join $mounts { && }] && exec \"\$@\"" hidden
}

# harness::privateMounts --
#
#	A shell command, for a new mount namespace, that succeeds when mounts
#	made there stay there.  unshare makes the namespace's mounts private
#	by changing the propagation of "/", which fails in a chroot, whose
#	root is no mount point (as on a freshly made test machine): there the
#	mounts are taken as they are, provided that none of them is shared.

proc harness::privateMounts {} {
    return {{ mount --make-rprivate / 2>/dev/null ||
	! grep -q " shared:" /proc/self/mountinfo; }}
}

# harness::canHide --
#
#	True when runs can hide files (see hidingPrefix).

proc harness::canHide {} {
    expr {![catch {sh "unshare --mount --propagation unchanged\
	sh -c [shQuote [privateMounts]]"}]}
}

# harness::resourcePathLines --
#
#	The lines a run gives the resource file ~/.kivorc/kivo.ini after its
#	template, for a home whose path needs no quoting.

proc harness::resourcePathLines {home} {
    return "\n# kivo resource path\nset rsc_path\t\t\t$home/.kivorc/\n"
}

# harness::busyDist --
#
#	A copy of the sample distribution whose help directory also holds the
#	given number of small pages (help/page1.html ...), so that copying it
#	keeps a run busy for a while: real input given meanwhile waits in the
#	queue until the program handles events again.

proc harness::busyDist {pages} {
    set dist [freshDist]
    sh "cd [shQuote $dist/help] &&\
	for i in \$(seq $pages); do echo \"page \$i\" >page\$i.html; done"
    return $dist
}

# harness::treeState --
#
#	A file, link or directory tree, links not followed: each path, from
#	the last name of the one given on, with its type, size, permissions,
#	owner, time of last change of content (to the nanosecond) and, for a
#	link, where it points.  Two states are equal only when nothing there
#	was changed.

proc harness::treeState {path} {
    sh "cd [shQuote [file dirname $path]] && find [shQuote [file tail $path]]\
	-printf '%p %y %s %m %U %T@ %l\\n' | LC_ALL=C sort"
}

# harness::modeOf --
#
#	The permission bits of a path, links not followed, as four octal
#	digits.

proc harness::modeOf {path} {
    file lstat $path info
    format %04o [expr {$info(mode) & 07777}]
}
