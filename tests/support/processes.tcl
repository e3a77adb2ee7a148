# processes.tcl --
#
# The program's runs: starting it with an environment and a command to run
# it under, its exit status, standard output and error, stopping it with
# every process of its run, finding its processes, talking to it through
# Tk's send, and the commands that run it under a watchdog or slowed down.
# The harness talks to one program at a time, the current one (see
# instance and use for tests that drive two).
#
# Provides: processRunning, descendants, endProcess, programPid, start, startAnother,
# instance, use, exited, waitExit, stderrText, stdoutText, stop,
# appRunning, ask, askAsync, askOn, waitWindow, messageBox, watchdog,
# canTrace, canAttach, slowCopies, tracedEnvironment; the variables binary
# and run.
# Needs: display (requireWindowManager; a display to start on).
#
# Environment: SETUP_BINARY (the program under test).

namespace eval harness {
    variable binary [expr {[info exists ::env(SETUP_BINARY)]
			   ? $::env(SETUP_BINARY) : ""}]
    variable run;		# the current program run, see start
    # The name the program registers for send: Tk's default application name.
    variable app tk
    atCleanup stop
    require display
}

# harness::processRunning --
#
#	True while a process runs.  A process that has ended may linger as a
#	zombie where nothing reaps orphans; it counts as gone.

proc harness::processRunning {pid} {
    if {[catch {readFile /proc/$pid/stat} stat]} {
	return 0
    }
    # The state follows the parenthesised command name, which may hold
    # parentheses itself.
    set state [string index [string trimleft \
	[string range $stat [string last ) $stat]+1 end]] 0]
    expr {$state ni {Z X}}
}

# harness::descendants --
#
#	The process ids of every process below the given one.

proc harness::descendants {pid} {
    set found {}
    foreach child [split [sh "pgrep -P $pid || true"] \n] {
	if {$child ne ""} {
	    lappend found $child {*}[descendants $child]
	}
    }
    return $found
}

# harness::endProcess --
#
#	Ends a process a test started beside the program (a watcher, an
#	attacker, a server), with every process below it, and returns once
#	none of them runs any more: what the test looks at next no longer
#	changes under it.  A process already gone is no error.

proc harness::endProcess {pid} {
    set processes [list {*}[descendants $pid] $pid]
    catch {sh "kill -KILL $processes 2>/dev/null"}
    waitUntil {[llength [lmap process $processes {
	if {![processRunning $process]} continue
	set process
    }]] == 0} 10000 "process $pid and those below it to end"
}

# harness::programPid --
#
#	The process id of the current program (not of a -prefix command
#	around it).

proc harness::programPid {} {
    variable run
    variable binary
    foreach pid [descendants [dict get $run pid]] {
	if {![catch {file readlink /proc/$pid/exe} exe]
		&& $exe eq [file normalize $binary]} {
	    return $pid
	}
    }
    error "the program has no process"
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
    variable run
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
    set base [workPath run]
    set run [dict create stdout $base.out stderr $base.err status $base.status]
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

# harness::instance, harness::use, harness::startAnother --
#
#	For tests that drive two programs at once.  instance returns the
#	current program (its run and its name for send), use makes a program
#	returned by instance current again.  startAnother starts a further
#	program, like start, while the others still run and makes it current.
#	Tk names each further program for send with the first free name of
#	"tk", "tk #2", "tk #3" ...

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

# harness::canAttach --
#
#	True when strace is there and may attach to a running program
#	(containers and the Yama module can forbid ptrace).

proc harness::canAttach {} {
    expr {[auto_execok strace] ne "" && ![catch {
	sh "sleep 5 & pid=\$!; strace -qq -o /dev/null -p \$pid & tracer=\$!;\
	    sleep 0.2; kill \$pid; wait \$tracer"
    }]}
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
