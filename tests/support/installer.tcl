# installer.tcl --
#
# What the tests know of the installer: its distribution directories, its
# window (the log, the Install and Exit buttons, the participant-defaults
# dialog, the Exit box), the texts it logs and writes, and the state of the
# trees it works on.
#
# Provides: freshDist, busyDist, giveDefaults, logText, runsEnded,
# copyCount, copying, focusInstall, buttonLooks, windowState,
# dialogsAfterReport, dialogUp, answerDialog, runInstall, installRun,
# exitBox, expectedLog, foundLog, logForHome, resourcePathLines, copiedFiles,
# differingCopies, installedTree, installedItems, installedState,
# installProblems, installedFrom, wholeHelpOf, leftovers, runResults, pathState,
# listTree, treeState, modeOf; the variables dist, plugin, installedPaths
# and secondRunWithin.
# Needs: processes (start, stop, ask, askAsync, messageBox, waitWindow,
# waitExit), display (screenshot), input (click, typeInto), sandbox
# (freshHome, for the homes the runs install into).
#
# Environment: SETUP_DIST (the sample distribution directory).

namespace eval harness {
    variable dist [expr {[info exists ::env(SETUP_DIST)] ? $::env(SETUP_DIST) : ""}]
    # The name of the session-directory plug-in, in the distribution and
    # in ~/.sdr/plugins.
    variable plugin sdr2.plugin.S22.whiteboard.udp.kivo.kivo
    # The installed paths of a distribution's entries.
    variable installedPaths [list \
	.kivorc/help help \
	.kivorc/telep_bg telep_bg \
	.kivorc/telep_fg telep_fg \
	.kivorc/logo.gif logo.gif \
	.kivorc/kivo.ini kivo.ini_new \
	.sdr/plugins/$plugin $plugin \
    ]
    # Tk's space on a button invokes it 100 ms after the key; the run's end
    # handles the keys given during the run.  A second run, had they
    # started one, would have logged its first line well within this time
    # (ms).
    variable secondRunWithin 1500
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

# harness::windowState --
#
#	What the main window shows: its title, resizability, icon name and
#	bitmap, class, the welcome text, the text beside the logo and its
#	justification, the logo's bitmap, the buttons' texts, the focus, the
#	program's version, and whether __source__ and source are commands.

proc harness::windowState {} {
    ask {
	update idletasks
	list [wm title .] [wm resizable .] [wm iconname .] [wm iconbitmap .] \
	    [winfo class .] [.f0.welcome cget -text] [.f3.text cget -text] \
	    [.f3.text cget -justify] \
	    [.f3.logo cget -bitmap] [.f2.install cget -text] \
	    [.f2.cancel cget -text] [focus] $version \
	    [info commands __source__] [info commands source]
    }
}

# harness::dialogsAfterReport --
#
#	Has the program evaluate a script that fails, and returns what the
#	background-error dialog showed (its message), whether another such
#	dialog is up once it is closed, and whether the script set ::ran.  A
#	failed script must reach the dialog exactly once, with its text as
#	given: nothing in it substituted or run.  Takes a screenshot of the
#	dialog.

proc harness::dialogsAfterReport {script} {
    askAsync $script
    waitWindow .bgerrorDialog
    set message [string trimright [ask {.bgerrorDialog.msg cget -text}]]
    set shot [screenshot .bgerrorDialog error-dialog]
    click .bgerrorDialog.ok
    waitUntil {![ask {winfo exists .bgerrorDialog}]} 5000 "the dialog to close"
    after 300
    list $message [ask {winfo exists .bgerrorDialog}] \
	[ask {info exists ::ran}]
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

# harness::installRun --
#
#	The skeleton of most cases: one program that runs Install once and
#	ends.  Starts the program in dir with the environment changes (see
#	start; the options of start that take a value, such as -prefix,
#	follow), runs Install to its end (see runInstall; -answers gives the
#	participant dialog's answers), evaluates the -then script in the
#	caller's frame while the program is still there, and stops the
#	program, also when the run or the script failed.  Returns the
#	script's result, by default the run's log; the error of a run that
#	hung or asked for participant defaults unexpectedly, or of the script.
#
#	    installRun $dist [dict create HOME $home] -prefix [watchdog] -then {
#		list [logText] [ask {set completed}]
#	    }

proc harness::installRun {dir env args} {
    set answers {}
    set script logText
    set startOptions {}
    foreach {option value} $args {
	switch -- $option {
	    -answers {set answers $value}
	    -then {set script $value}
	    default {lappend startOptions $option $value}
	}
    }
    start $dir $env {*}$startOptions
    try {
	runInstall $answers
	uplevel 1 $script
    } finally {
	stop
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

# harness::logForHome --
#
#	The log of a run that completes in a home with participant defaults,
#	as the home is now: each directory found or not.

proc harness::logForHome {home} {
    set steps [list rtp "Checking ~/.RTPdefaults ...done\n"]
    set found [foundLog]
    foreach {step path} {kivorc .kivorc help .kivorc/help sdr .sdr plugins .sdr/plugins} {
	if {[file isdirectory $home/$path]} {
	    lappend steps $step [dict get $found $step]
	}
    }
    expectedLog {*}$steps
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

# harness::installProblems --
#
#	How an installation in a home falls short of a complete one from the
#	distribution: a list of problems, empty when the help tree, the copied
#	files and the resource file hold the distribution's content (links in
#	the distribution followed) and no symbolic link is installed.  The
#	installed paths in skip are not looked at.

proc harness::installProblems {home dist {skip {}}} {
    set problems {}
    if {".kivorc/help" ni $skip} {
	# diff follows links on both sides; installed links are found below.
	if {[catch {exec diff -r $dist/help $home/.kivorc/help} differences]} {
	    lappend problems [lrange [split $differences \n] 0 4]
	}
    }
    foreach {copy source} [copiedFiles] {
	if {$copy in $skip} {
	    continue
	}
	if {![file isfile $home/$copy]
		|| [readFile $home/$copy] ne [readFile $dist/$source]} {
	    lappend problems "$copy differs"
	}
    }
    if {".kivorc/kivo.ini" ni $skip && (![file isfile $home/.kivorc/kivo.ini]
	    || [readFile $home/.kivorc/kivo.ini] ne
	       "[readFile $dist/kivo.ini_new][resourcePathLines $home]")} {
	lappend problems ".kivorc/kivo.ini differs"
    }
    foreach link [split [exec find $home -type l] \n] {
	lappend problems "link $link"
    }
    return $problems
}

# harness::installedFrom --
#
#	True when the installed path holds what a run from the distribution
#	installs there for the entry (see installedPaths), whole: the help
#	tree with exactly the distribution's files, the resource file as the
#	template with one resource path, the other files as their sources.
#	Links count as nothing installed.

proc harness::installedFrom {home path dist entry} {
    set target $home/$path
    if {[catch {file type $target} type]} {
	return 0
    }
    if {$entry eq "help"} {
	return [expr {$type eq "directory"
		      && ![catch {exec diff -r $dist/help $target}]}]
    }
    set content [readFile $dist/$entry]
    if {$entry eq "kivo.ini_new"} {
	append content [resourcePathLines $home]
    }
    expr {$type eq "file" && [readFile $target] eq $content}
}

# harness::wholeHelpOf --
#
#	Whether the help directory at a path holds exactly one of the
#	distributions' help trees (dists: name, distribution directory, ...):
#	the name of the first it matches, or "none".

proc harness::wholeHelpOf {path dists} {
    foreach {name dist} $dists {
	if {[file isdirectory $path] && ![catch {exec diff -r $dist/help $path}]} {
	    return $name
	}
    }
    return none
}

# harness::leftovers --
#
#	Everything in a home that is not what a complete installation from
#	the distribution leaves: installed paths that differ and any other
#	entry but the entries of ~/.kivorc named in kept.

proc harness::leftovers {home dist {kept {}}} {
    variable installedPaths
    variable plugin
    set problems {}
    foreach {path entry} $installedPaths {
	if {![installedFrom $home $path $dist $entry]} {
	    lappend problems "$path differs"
	}
    }
    set expected [list ./.RTPdefaults ./.kivorc ./.kivorc.lock ./.kivorc/help \
	./.kivorc/installed-files ./.kivorc/kivo.ini ./.kivorc/logo.gif \
	./.kivorc/telep_bg ./.kivorc/telep_fg ./.sdr ./.sdr/plugins \
	./.sdr/plugins/$plugin]
    foreach path [listTree $home] {
	set top [lindex [file split $path] 2]
	if {![string match ./.kivorc/help/* $path] && $path ni $expected
		&& !([string match ./.kivorc/* $path] && $top in $kept)} {
	    lappend problems "$path left over"
	}
    }
    return $problems
}

# harness::runResults --
#
#	What a home holds of a run's results: whether the participant
#	defaults, the plug-in and the resource file exist, and whether the
#	distribution's whole help tree is installed.

proc harness::runResults {home dist} {
    variable plugin
    list {*}[lmap path [list .RTPdefaults .sdr/plugins/$plugin .kivorc/kivo.ini] {
	file exists $home/$path
    }] [expr {![catch {exec diff -r $dist/help $home/.kivorc/help}]}]
}

# harness::pathState --
#
#	What stands at a path in a home: absent, directory, link, file, fifo
#	and so on ("file stat" types, links not followed), or "resource path
#	only" for a file holding nothing but the lines a run appends to the
#	resource file.

proc harness::pathState {home path} {
    if {[catch {file lstat $home/$path stat}]} {
	return absent
    }
    if {$stat(type) eq "file"
	    && [readFile $home/$path] eq [resourcePathLines $home]} {
	return "resource path only"
    }
    return $stat(type)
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
