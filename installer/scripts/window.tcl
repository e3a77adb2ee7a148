# window.tcl --
#
# The installer's main window at work: where windows are placed, how the
# progress log is kept up to date and shows a run's progress, the busy
# cursor, the modal windows kept above the main window, and the two ways
# the program ends (Exit and the window manager's close).  setupproc
# builds the window itself.

# centerScreen --
#
#	Places a toplevel window in the middle of the screen, keeping its size:
#	in the middle of the monitor that holds the pointer, where the screen
#	is made of several (see MonitorArea).
#
# Arguments:
#	w	the toplevel's path name

proc centerScreen {w} {
    wm withdraw $w
    # The requested size is known only once pending geometry work is done.
    update idletasks
    lassign [MonitorArea $w] left top width height
    set x [expr {$left + $width / 2 - [winfo reqwidth $w] / 2}]
    set y [expr {$top + $height / 2 - [winfo reqheight $w] / 2}]
    wm geometry $w +$x+$y
    wm deiconify $w
}

# MonitorArea --
#
#	The part of the screen a window is centred in.  On a screen made of
#	several monitors that is the monitor holding the pointer, where the
#	user is looking, rather than the whole screen, whose middle may lie on
#	the seam between two monitors.  A pointer on none of them (in a gap
#	between monitors of different sizes) counts as on the first, which
#	the server lists as the primary one.  On a single monitor it is the
#	whole screen.
#
# Arguments:
#	w	a window on the screen
#
# Results:
#	The area as a list: x, y, width and height in pixels.

proc MonitorArea {w} {
    set monitors [setup monitors]
    if {[llength $monitors] < 2} {
	return [list 0 0 [winfo screenwidth $w] [winfo screenheight $w]]
    }
    lassign [winfo pointerxy $w] pointerX pointerY
    foreach monitor $monitors {
	lassign $monitor x y width height
	if {$pointerX >= $x && $pointerX < $x + $width
		&& $pointerY >= $y && $pointerY < $y + $height} {
	    return $monitor
	}
    }
    return [lindex $monitors 0]
}

# RaiseModalWindows --
#
#	Keeps the window that holds the input grab (the participant dialog,
#	a message box) above the main window.  While it holds the grab,
#	clicks on the main window go nowhere, so a main window raised over it
#	would look hung.  Window managers that keep transient windows above
#	their owners do this themselves; others (twm) stack whatever the user
#	raises on top.  Called whenever the main window's visibility changes,
#	as it does when it is raised over another window: the modal window,
#	and any window it owns, is then raised again, owner before owned.

proc RaiseModalWindows {} {
    set grab [grab current]
    if {$grab eq ""} {
	return
    }
    set chain {}
    for {set w [winfo toplevel $grab]} {$w ne "" && $w ne "."} \
	    {set w [wm transient $w]} {
	set chain [linsert $chain 0 $w]
    }
    if {[llength $chain] && [winfo ismapped [lindex $chain 0]]
	    && [wm stackorder . isabove [lindex $chain 0]]} {
	foreach w $chain {
	    raise $w
	}
    }
}

# Exit --
#
#	Tells the user how the installation ended, then ends the program.

proc Exit {} {
    global completed installing exitRequested
    if {$installing} {
	# The run's outcome is not known yet: the box waits for the end of
	# the run (see Install).
	set exitRequested 1
	ShowExitTaken
	return
    }
    # The program ends: no run may start under the box.
    HoldInstallButton 1
    if {$completed} {
	tk_messageBox -type ok -icon info -title "Setup ..." -message \
	    "The installation of kivo has been successfully completed. Change to the kivo binary directory and type \"kivo\"."
    } else {
	tk_messageBox -type ok -icon warning -title "Setup ..." -message \
	    "Installation failed. See installation script for details."
    }
    exit
}

# CloseMainWindow --
#
#	The window manager's close of the main window: ends the program
#	without a box.  During a run it waits for the end of the run, unless
#	the run waits for the participant dialog, which the close then ends
#	as Cancel does.

proc CloseMainWindow {} {
    global installing closeRequested
    if {$installing && ![winfo exists .queryRTPdefaults]} {
	set closeRequested 1
	ShowExitTaken
	return
    }
    exit
}

# ShowExitTaken --
#
#	Shows that an Exit or a close of the main window was taken during a
#	run, which it outlasts: the Exit button stays pressed (sunken) until
#	the program ends.  It keeps working: pressing it again changes
#	nothing, and Tk's bindings, which give a pressed button back its
#	earlier relief on release, invoke Exit, which presses it again.

proc ShowExitTaken {} {
    .f2.cancel configure -relief sunken
}

# Notice --
#
#	Writes a line to standard output or standard error.  These lines are
#	only notes beside the log: a closed pipe or a full disk behind them
#	must not break off an installation.

proc Notice {channel text} {
    catch {
	puts $channel $text
	# Standard output is a file or a pipe more often than a terminal; a
	# notice belongs to this moment, not to the end of the program.
	flush $channel
    }
}

# ShowLog --
#
#	Brings the log up to date on screen and scrolls to its end, and
#	repaints what was exposed while the step before waited for the disk,
#	each file a run writes being synced (see HandleWindowEvents).
#
# Arguments:
#	log	the progress log's text widget

proc ShowLog {log} {
    update idletasks
    $log see end
    HandleWindowEvents
}

# HandleWindowEvents --
#
#	Keeps the window painted and answering the window manager in the
#	middle of a run: window events are handled, user input is not (setup
#	handlewindowevents), but for the Exit button's, so that an Exit
#	taken meanwhile shows at once (see Exit).

proc HandleWindowEvents {} {
    setup handlewindowevents -input .f2.cancel
}

# ShowBusy --
#
#	Shows the busy cursor over the main window while a run is under way,
#	and the usual cursors again afterwards.  The log has a cursor of its
#	own, the text cursor, which the busy one replaces for the time.
#
# Arguments:
#	log	the progress log's text widget
#	busy	1 at the start of a run, 0 at its end

proc ShowBusy {log busy} {
    foreach w [list . $log] {
	if {$busy} {
	    $w configure -cursor watch
	} else {
	    # The widget's default, the fourth element of its configuration.
	    $w configure -cursor [lindex [$w configure -cursor] 3]
	}
    }
}

# ShowCopyProgress, ClearCopyProgress --
#
#	ShowCopyProgress is the progress script of the help files' copy and
#	removal: it shows how many of the help files are copied behind
#	"Copying help files ...", and keeps the window painted and answering
#	the window manager while the files are copied (see
#	HandleWindowEvents).  Once every file is copied the copy still waits
#	until the files are on the disk, and the script is called on with the
#	same count; when that wait outlasts copyWaitShown milliseconds, a line
#	says so.  The count and that line are the log's text tagged
#	"progress", which ClearCopyProgress takes out again before the step's
#	result is logged, so that the finished log holds only the result.
#
# Arguments:
#	log	the progress log's text widget
#	done	the files handled so far
#	total	the files to copy; 0 while that is not known yet and while
#		the old help files are removed, which leaves the count as it
#		is

set copyWaitShown 1000

proc ShowCopyProgress {log done total} {
    global copyWait
    if {$total > 0 && ![info exists copyWait(shown)]} {
	DeleteCopyProgress $log
	$log insert end "$done of $total files" progress
	if {$done == $total} {
	    set now [clock milliseconds]
	    if {![info exists copyWait(since)]} {
		set copyWait(since) $now
	    } elseif {$now - $copyWait(since) >= $::copyWaitShown} {
		$log insert end "\nWriting help files to disk ..." progress
		set copyWait(shown) 1
	    }
	}
	$log see end
    }
    HandleWindowEvents
}

proc ClearCopyProgress {log} {
    global copyWait
    DeleteCopyProgress $log
    unset -nocomplain copyWait
}

proc DeleteCopyProgress {log} {
    set range [$log tag ranges progress]
    if {[llength $range]} {
	$log delete {*}$range
    }
}
