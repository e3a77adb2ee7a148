# installer.tcl --
#
# What the tests know of the installer: its distribution directories, its
# window (the log, the Install and Exit buttons, the participant-defaults
# dialog, the Exit box), the texts it logs and writes, and the state of the
# trees it works on.
#
# Provides: freshDist, busyDist, giveDefaults, logText, runsEnded,
# copyCount, copying, focusInstall, buttonLooks,
# dialogUp, answerDialog, runInstall, exitBox, expectedLog, foundLog,
# resourcePathLines, copiedFiles, differingCopies, installedTree,
# installedItems, installedState, listTree, treeState, modeOf; the variables
# dist and plugin.
# Needs: processes (ask, messageBox, waitWindow, waitExit), input (click,
# typeInto), sandbox (freshHome, for the homes the runs install into).
#
# Environment: SETUP_DIST (the sample distribution directory).

namespace eval harness {
    variable dist [expr {[info exists ::env(SETUP_DIST)] ? $::env(SETUP_DIST) : ""}]
    # The name of the session-directory plug-in, in the distribution and
    # in ~/.sdr/plugins.
    variable plugin sdr2.plugin.S22.whiteboard.udp.kivo.kivo
    require processes input sandbox
}

# harness::freshDist --
#
#	Copies the sample distribution directory and returns the copy's path.

proc harness::freshDist {} {
    variable dist
    set copy [workPath dist]
    file copy $dist $copy
    return $copy
}

# harness::busyDist --
#
#	A copy of the sample distribution whose help directory also holds the
#	given number of small pages (help/page1.html ...), so that copying it
#	keeps a run busy for a while: real input given meanwhile waits in the
#	queue until the program handles events again.  With -without, the
#	named distribution files are left out (a run then fails at them).

proc harness::busyDist {pages args} {
    set dist [freshDist]
    sh "cd [shQuote $dist/help] &&\
	for i in \$(seq $pages); do echo \"page \$i\" >page\$i.html; done"
    if {[llength $args]} {
	lassign $args option names
	if {$option ne "-without" || [llength $args] != 2} {
	    error "usage: busyDist pages ?-without names?"
	}
	foreach name $names {
	    file delete $dist/$name
	}
    }
    return $dist
}

# harness::giveDefaults --
#
#	Gives a home the participant defaults, so that no dialog asks for them.

proc harness::giveDefaults {home} {
    writeFile [file join $home .RTPdefaults] "*rtpName: Ann Lee\n"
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

# harness::copyCount, harness::copying --
#
#	copyCount is the count behind "Copying help files ..." on the log's
#	last line, as a list of the files copied and the files to copy;
#	empty when the line shows none, before the copy and once the step's
#	result is there.  copying is true while it shows one.  The program
#	answers sends during the copy while it handles its window events.

proc harness::copyCount {} {
    if {[regexp {\nCopying help files \.\.\.(\d+) of (\d+) files$} [logText] \
	    -> done total]} {
	return [list $done $total]
    }
    return ""
}

proc harness::copying {} {
    expr {[copyCount] ne ""}
}

# harness::focusInstall --
#
#	Gives the main window the keyboard focus with a click on its welcome
#	text, which does nothing else (twm gives the focus to the window with
#	the pointer, openbox to the one clicked), and waits until the focus
#	is on Install, where it is inside the window from the start.

proc harness::focusInstall {} {
    click .f0.welcome
    waitUntil {[ask focus] eq ".f2.install"} 5000 "the focus on Install"
}

# harness::buttonLooks --
#
#	The state and relief of the Install and the Exit button, without
#	letting the program do its idle work.

proc harness::buttonLooks {} {
    ask {lmap b {.f2.install .f2.cancel} {list [$b cget -state] [$b cget -relief]}}
}

# harness::dialogUp --
#
#	True while the participant-defaults dialog is mapped.

proc harness::dialogUp {} {
    expr {![catch {ask {winfo ismapped .queryRTPdefaults}} mapped] && $mapped}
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

# harness::resourcePathLines --
#
#	The lines a run gives the resource file ~/.kivorc/kivo.ini after its
#	template, for a home whose path needs no quoting.

proc harness::resourcePathLines {home} {
    return "\n# kivo resource path\nset rsc_path\t\t\t$home/.kivorc/\n"
}

# harness::copiedFiles --
#
#	The files an Install copies from the distribution, as pairs of the
#	copy's path in the home and the file's path in the distribution: the
#	product's files and the plug-in, then, when a distribution directory
#	is given, every entry of its help directory.

proc harness::copiedFiles {{dist ""}} {
    variable plugin
    set pairs [list .kivorc/telep_bg telep_bg .kivorc/telep_fg telep_fg \
	.kivorc/logo.gif logo.gif .sdr/plugins/$plugin $plugin]
    if {$dist ne ""} {
	foreach file [glob -tails -directory [file join $dist help] *] {
	    lappend pairs .kivorc/help/$file help/$file
	}
    }
    return $pairs
}

# harness::differingCopies --
#
#	The installed copies (see copiedFiles) that are missing from a home or
#	differ from their source in the distribution.

proc harness::differingCopies {home dist} {
    set differing {}
    foreach {copy source} [copiedFiles $dist] {
	set copyPath [file join $home $copy]
	if {![file isfile $copyPath] || [readFile $copyPath]
		ne [readFile [file join $dist $source]]} {
	    lappend differing $copy
	}
    }
    return $differing
}

# harness::installedTree --
#
#	The paths of everything a complete installation from a distribution
#	leaves in an empty home, as listTree gives them.

proc harness::installedTree {dist} {
    variable plugin
    set paths {./.RTPdefaults ./.kivorc ./.kivorc.lock ./.kivorc/help}
    foreach file [glob -tails -directory [file join $dist help] *] {
	lappend paths ./.kivorc/help/$file
    }
    lappend paths ./.kivorc/installed-files ./.kivorc/kivo.ini \
	./.kivorc/logo.gif ./.kivorc/telep_bg \
	./.kivorc/telep_fg ./.sdr ./.sdr/plugins \
	./.sdr/plugins/$plugin
    lsort $paths
}

# harness::installedItems, harness::installedState --
#
#	installedItems: what an installation consists of, as paths in the
#	home: the help tree, the copied files, the resource file, the
#	participant defaults and the record of what was installed.
#	installedState: what a home holds at each of these paths, a dict of
#	the path and, links not followed, "absent", "file CONTENT",
#	"directory TREE" (TREE: a dict of each name in it and its state
#	likewise) or the type of anything else.

proc harness::installedItems {} {
    variable plugin
    list .kivorc/help .kivorc/kivo.ini .kivorc/telep_bg .kivorc/telep_fg \
	.kivorc/logo.gif .sdr/plugins/$plugin .RTPdefaults \
	.kivorc/installed-files
}

proc harness::installedState {home} {
    set state [dict create]
    foreach item [installedItems] {
	dict set state $item [stateOfPath [file join $home $item]]
    }
    return $state
}

proc harness::stateOfPath {path} {
    if {[catch {file lstat $path info}]} {
	return absent
    }
    switch -- $info(type) {
	file {
	    list file [readFile $path]
	}
	directory {
	    set tree [dict create]
	    foreach entry [lsort [glob -nocomplain -tails -directory $path * .*]] {
		if {$entry ni {. ..}} {
		    dict set tree $entry [stateOfPath [file join $path $entry]]
		}
	    }
	    list directory $tree
	}
	default {
	    return $info(type)
	}
    }
}

# harness::listTree --
#
#	The paths of everything below a directory, relative to it and sorted.

proc harness::listTree {dir} {
    split [sh "cd [shQuote $dir] && find . -mindepth 1 | LC_ALL=C sort"] \n
}

# harness::treeState --
#
#	A file, link or directory tree, links not followed, for telling
#	whether anything there changed: each path, sorted, with the details
#	named by -details, of
#	    type	f, d, l ... (find's %y)
#	    size	in bytes
#	    mode	the permission bits
#	    owner	the numeric user id
#	    inode	the inode number
#	    modified	the time of the last change of content, to the
#			nanosecond
#	    changed	the time of the last change of status, likewise
#	    target	where a link points
#	    content	what a regular file holds (after all the lines)
#	by default {type size mode owner modified target}.  The paths begin
#	with the last name of the one given; with -inside, with "." for the
#	path given, which must be a directory.

proc harness::treeState {path args} {
    set options [dict create -inside 0 -details {type size mode owner modified target}]
    while {[llength $args]} {
	set args [lassign $args option]
	switch -- $option {
	    -inside {dict set options -inside 1}
	    -details {set args [lassign $args details]; dict set options -details $details}
	    default {error "treeState: unknown option $option"}
	}
    }
    set directives {type %y size %s mode %m owner %U inode %i modified %T@
	changed %C@ target %l content ""}
    set format %p
    foreach detail [dict get $options -details] {
	if {$detail ne "content"} {
	    append format " " [dict get $directives $detail]
	}
    }
    if {[dict get $options -inside]} {
	set base $path
	set start .
    } else {
	set base [file dirname $path]
	set start [file tail $path]
    }
    set find "cd [shQuote $base] && find [shQuote $start]"
    set state [sh "$find -printf '$format\\n' | LC_ALL=C sort"]
    if {"content" in [dict get $options -details]} {
	foreach file [split [sh "$find -type f | LC_ALL=C sort"] \n] {
	    append state \n [list $file [readFile [file join $base $file]]]
	}
    }
    return $state
}

# harness::modeOf --
#
#	The permission bits of a path, links not followed, as four octal
#	digits.

proc harness::modeOf {path} {
    file lstat $path info
    format %04o [expr {$info(mode) & 07777}]
}
