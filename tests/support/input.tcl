# input.tcl --
#
# Real X input for the program, through xdotool: clicks with the real
# pointer, key presses and typed text to the window with the keyboard
# focus, closing a window through the window manager.  Widgets are the
# program's, found through send.
#
# Provides: widgetArea, windowCentre, click, clickAt, clickOn, key, type,
# typeInto, closeWindow, settle.
# Needs: processes (ask, askOn); a window manager on the display, which
# gives the program the keyboard focus.

namespace eval harness {
    require processes
}

# harness::widgetArea --
#
#	The root coordinates and the size of a widget of the program, as
#	x y width height, once the program has done its idle work (where
#	geometry is settled); with -asIs, as they are, without running its
#	idle work, which during a run would paint the window.

proc harness::widgetArea {widget args} {
    ask [areaScript $widget [expr {"-asIs" ni $args}]]
}

proc harness::areaScript {widget settled} {
    list apply {{w settled} {
	if {$settled} {
	    update idletasks
	}
	list [winfo rootx $w] [winfo rooty $w] [winfo width $w] [winfo height $w]
    }} $widget $settled
}

# harness::windowCentre --
#
#	The root coordinates of the centre of a widget of the program.

proc harness::windowCentre {widget} {
    centreOf [widgetArea $widget]
}

proc harness::centreOf {area} {
    lassign $area x y width height
    list [expr {$x + $width / 2}] [expr {$y + $height / 2}]
}

# harness::click, harness::clickAt --
#
#	Click a widget of the program, or a point of the screen, with the real
#	pointer.  Options:
#	-times n	click n times in a row [1]
#	-delay ms	between the clicks [30]
#	-display name	on that display's pointer (clickAt only) [the test
#			display]
#	The pointer is moved off the target first: xdotool's synchronous move
#	waits for a motion event, which never comes when it is already there.

proc harness::click {widget args} {
    clickAt {*}[windowCentre $widget] {*}$args
}

proc harness::clickAt {x y args} {
    set options [dict create -times 1 -delay 30 -display ""]
    foreach {option value} $args {
	if {![dict exists $options $option]} {
	    error "clickAt: unknown option $option"
	}
	dict set options $option $value
    }
    set command "xdotool mousemove 0 0 mousemove --sync $x $y"
    if {[dict get $options -times] == 1} {
	append command " click 1"
    } else {
	append command " click --repeat [dict get $options -times]\
	    --delay [dict get $options -delay] 1"
    }
    if {[dict get $options -display] ne ""} {
	set command "DISPLAY=[dict get $options -display] $command"
    }
    sh $command
}

# harness::clickOn --
#
#	Clicks a widget of the program running on another display with that
#	display's real pointer.

proc harness::clickOn {display widget} {
    clickAt {*}[centreOf [askOn $display [areaScript $widget 1]]] \
	-display $display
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

# harness::typeInto --
#
#	Clicks into an entry of the program, waits until it has the keyboard
#	focus and types text into it with real key events.

proc harness::typeInto {entry text} {
    click $entry
    waitUntil {[ask focus] eq $entry} 5000 "the focus on $entry"
    type $text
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

# harness::settle --
#
#	Lets the program handle the input sent so far: events reach it in
#	order, so once a send has come back the earlier input is handled too.

proc harness::settle {} {
    ask update
    after 200
    ask update
}
