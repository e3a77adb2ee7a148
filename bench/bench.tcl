# bench.tcl --
#
# Measures the installer against what it is compared with, each figure side
# by side in one run on a private X server (Xvfb with an authorisation
# cookie, which Tk's send insists on, and twm: the tests' display, from
# tests/support/display.tcl), and prints one table:
#
#   start-up  three rows: setup, the real program; wish running the
#             installer script from disk; the floor, a program that only
#             brings Tcl and Tk up and maps an empty window.  For each: wall
#             time from exec to the first idle moment with the main window
#             mapped (median of interleaved runs), the instructions executed
#             until then and for ending the same way (callgrind, which
#             repeats to a few hundredths of a percent), and the peak
#             resident set size (VmHWM).
#   install   the real program's Install, clicked with the real pointer, on
#             a generated distribution, against cp -r of the same files, and
#             against cp -r followed by sync -f (Install is durable); and
#             how long the window leaves an exposed area unpainted during
#             Install, measured from outside (bench/exposure.c); then the
#             file-system rows (filesystems.tcl).
#   filesystems  Install against cp -r followed by sync -f on ext4, XFS
#             and btrfs images, for three trees, and beside another
#             program's unwritten data (filesystems.tcl), alone.
#
# The machine may be shared and noisy: rows are interleaved, figures are
# medians, and the verdicts are ratios.
#
#	tclsh bench.tcl -setup PROGRAM -floor PROGRAM -logo EXTENSION
#		-exposure PROGRAM ?option value ...?
#
# Options (defaults in brackets):
#	-runs N		timed start-ups per row, after one warm-up round [21]
#	-cgruns N	start-ups per row under callgrind [2]
#	-installruns N	Install runs and cp -r runs [5]
#	-exposureruns N	Install runs during which exposures are timed [10]
#	-files N	files in the generated help tree [5000]
#	-mib N		their total size in MiB [200]
#	-parts LIST	any of startup, callgrind, install, filesystems
#			[startup callgrind install]
#	-filesystems LIST  the file systems of the file-system rows, none to
#			leave them out [ext4 xfs btrfs]
#	-fsruns N	timed pairs per file-system row [5]
#	-unwritten MIB	the other program's unwritten data beside Install
#			[2048]
#	-wish PROGRAM	[wish8.6]
#	-tclsh PROGRAM	[tclsh8.6]
#	-results FILE	also write the table there

set benchDir [file dirname [file normalize [info script]]]
set rootDir [file dirname $benchDir]
source [file join $rootDir tests support harness.tcl]

array set opt {
    -setup "" -floor "" -logo "" -exposure "" -wish wish8.6 -runs 21 -cgruns 2
    -installruns 5 -exposureruns 10 -files 5000 -mib 200 -parts {startup callgrind install}
    -results "" -tclsh tclsh8.6 -filesystems {ext4 xfs btrfs} -fsruns 5 -unwritten 2048
}
foreach {name value} $argv {
    if {![info exists opt($name)]} {
	puts stderr "bench.tcl: unknown option $name"
	exit 2
    }
    set opt($name) $value
}
foreach name {-setup -floor -logo -exposure} {
    if {$opt($name) eq "" || ![file exists $opt($name)]} {
	puts stderr "bench.tcl: $name must name an existing file"
	exit 2
    }
    set opt($name) [file normalize $opt($name)]
}

# The display, the work directory and waiting for processes are the
# tests' (see tests/support); what is measured, and how, is here.
harness::init bench
harness::import display processes sandbox
harness::require images
# Conditions are tested every 5 ms, so that waits between runs stay short.
set harness::pollInterval 5
set work $harness::workRoot

proc note {text} {
    puts stderr $text
}

# ---------------------------------------------------------------------------
# Running a program under test

# launch --
#
#	Starts a command in a directory with a home directory, its standard
#	error going to a file; returns the process id.  The environment and
#	directory are set here, not through a wrapper, so that the time from
#	exec on is the program's own.

proc launch {command dir home errFile} {
    set savedHome $::env(HOME)
    set savedDir [pwd]
    set ::env(HOME) $home
    cd $dir
    try {
	exec {*}$command </dev/null >/dev/null 2>$errFile &
    } finally {
	cd $savedDir
	set ::env(HOME) $savedHome
    }
}

# otherApp --
#
#	The name under which the program under test is registered for send,
#	or an empty text while it has none.  Only one program runs at a time
#	on this display.

proc otherApp {} {
    lindex [lsearch -all -inline -not -exact [winfo interps] [tk appname]] 0
}

# waitMappedIdle --
#
#	Waits until the program has registered with send, has its main window
#	mapped and has done its idle work, and returns its send name.  The
#	registry is polled every millisecond; once the program is there, send
#	blocks until the program reads events, so the answer comes at its first
#	idle moment.  sendsVar counts the asks that found the window unmapped.

proc waitMappedIdle {pid timeout {sendsVar ""}} {
    if {$sendsVar ne ""} {
	upvar 1 $sendsVar unmapped
    }
    set unmapped 0
    set deadline [expr {[clock milliseconds] + $timeout}]
    while 1 {
	set app [otherApp]
	if {$app ne ""} {
	    if {![catch {send $app {update idletasks; winfo ismapped .}} mapped]} {
		if {$mapped} {
		    return $app
		}
		incr unmapped
	    }
	} else {
	    after 1
	}
	if {![processRunning $pid]} {
	    error "the program ended before its window was mapped"
	}
	if {[clock milliseconds] > $deadline} {
	    error "timed out waiting for the program's window"
	}
    }
}

# finish --
#
#	Ends the program through send, as every row is ended, and waits until
#	it is gone.

proc finish {app pid} {
    # A send that waits for an answer would wait for one that never comes
    # until Tk notices the program has gone, two seconds later.  update
    # flushes the request to the server.
    catch {send -async $app exit}
    update
    if {[catch {waitUntil {![processRunning $pid]} 60000 "the program to end"}]} {
	catch {exec kill -KILL $pid}
	error "the program did not end when told to"
    }
}

# peakRss --
#
#	The process's peak resident set size so far, in kB.

proc peakRss {pid} {
    regexp -line {^VmHWM:\s+(\d+) kB} [readFile /proc/$pid/status] -> kb
    return $kb
}

# ---------------------------------------------------------------------------
# Start-up

# rowCommand --
#
#	The command line of a start-up row.

proc rowCommand {row} {
    global opt benchDir rootDir
    switch -- $row {
	setup {list $opt(-setup)}
	wish {
	    list $opt(-wish) [file join $benchDir wish-setup.tcl] $opt(-logo) \
		[file join $rootDir installer scripts setupproc]
	}
	floor {list $opt(-floor)}
    }
}

set rows {setup wish floor}

# rotated --
#
#	The rows in the order of round i: each row leads in turn.

proc rotated {i} {
    global rows
    set k [expr {$i % [llength $rows]}]
    concat [lrange $rows $k end] [lrange $rows 0 [expr {$k - 1}]]
}

# startupRun --
#
#	One start-up of a row: returns the wall time in milliseconds and the
#	peak RSS in kB at the first idle moment.

proc startupRun {row} {
    global work
    set home [freshHome]
    set err [file join $work $row.err]
    set start [clock microseconds]
    set pid [launch [rowCommand $row] $home $home $err]
    set app [waitMappedIdle $pid 20000]
    set elapsed [expr {([clock microseconds] - $start) / 1000.0}]
    set rss [peakRss $pid]
    finish $app $pid
    checkQuiet $row $err
    file delete -force $home
    # Let the server and twm finish with the window that went.
    after 20
    list $elapsed $rss
}

# checkQuiet --
#
#	A row that complains on standard error is not measuring what it should.

proc checkQuiet {row err} {
    set text [string trim [readFile $err]]
    if {$text ne ""} {
	error "$row wrote to standard error: $text"
    }
}

proc median {values} {
    set sorted [lsort -real $values]
    set n [llength $sorted]
    if {$n % 2} {
	return [lindex $sorted [expr {$n / 2}]]
    }
    expr {([lindex $sorted [expr {$n / 2 - 1}]] + [lindex $sorted [expr {$n / 2}]]) / 2.0}
}

proc measureStartup {} {
    global opt rows wall rss
    note "start-up: one warm-up round, then $opt(-runs) rounds of [join $rows {, }]"
    foreach row [rotated 0] {
	startupRun $row
    }
    for {set i 0} {$i < $opt(-runs)} {incr i} {
	foreach row [rotated $i] {
	    lassign [startupRun $row] ms kb
	    lappend wall($row) $ms
	    lappend rss($row) $kb
	}
    }
}

# callgrindRun --
#
#	One start-up of a row under callgrind, ended like every other run;
#	returns the instructions executed (Ir).

proc callgrindRun {row} {
    global work
    set home [freshHome]
    set out [file join $work $row.callgrind.[incr ::cgCount]]
    set command [list valgrind --tool=callgrind --callgrind-out-file=$out \
	{*}[rowCommand $row]]
    set pid [launch $command $home $home $out.log]
    set app [waitMappedIdle $pid 300000 unmapped]
    finish $app $pid
    file delete -force $home
    if {$unmapped} {
	note "  ($row under callgrind: $unmapped extra asks before the window was mapped)"
    }
    if {![regexp -line {^totals:\s+(\d+)} [readFile $out] -> ir]} {
	error "no totals in $out"
    }
    return $ir
}

proc measureCallgrind {} {
    global opt rows ir
    note "start-up under callgrind: $opt(-cgruns) rounds of [join $rows {, }]"
    for {set i 0} {$i < $opt(-cgruns)} {incr i} {
	foreach row [rotated $i] {
	    lappend ir($row) [callgrindRun $row]
	}
    }
}

# treeBytes --
#
#	The bytes of a file, or of every file below a directory; a symbolic
#	link counts as itself.

proc treeBytes {path} {
    file lstat $path info
    if {$info(type) ne "directory"} {
	return $info(size)
    }
    set total 0
    foreach child [glob -nocomplain -directory $path * .*] {
	if {[file tail $child] ni {. ..}} {
	    incr total [treeBytes $child]
	}
    }
    return $total
}

# measureSizes --
#
#	What each program brings of its own, on disk: setup is one file; wish
#	is its file, the Tcl and Tk shared libraries it loads (as ldd finds
#	them) and their script library directories (as wish names them).  The
#	libraries both load besides, libc and the X libraries, are left out.

proc measureSizes {} {
    global opt size
    set size(setup) [treeBytes $opt(-setup)]
    set wish [exec readlink -f [lindex [auto_execok $opt(-wish)] 0]]
    set parts [list $wish]
    foreach line [split [exec ldd $wish] \n] {
	if {[regexp {^\s*lib(?:tcl|tk)[0-9.]*\.so\S*\s+=>\s+(\S+)} $line -> library]} {
	    lappend parts [exec readlink -f $library]
	}
    }
    set ask [file join $::work wish-libraries.tcl]
    writeFile $ask {puts [list [info library] $tk_library]; exit}
    lappend parts {*}[exec $opt(-wish) $ask]
    if {[llength $parts] != 5} {
	error "wish's own files not all found: $parts"
    }
    set size(wish) 0
    foreach part $parts {
	incr size(wish) [treeBytes $part]
    }
}

# ---------------------------------------------------------------------------
# Install

# makeDistribution --
#
#	Writes a distribution directory: the sample distribution's files with
#	a generated help tree of files of the given sizes, in folders of 100
#	files.  The contents are slices of one random block.

proc makeDistribution {dir sizes} {
    global rootDir
    file mkdir $dir
    foreach path [glob -directory [file join $rootDir dist] *] {
	if {[file tail $path] ne "help"} {
	    file copy $path $dir
	}
    }
    set f [open /dev/urandom rb]
    set block [read $f 1048576]
    close $f
    append block $block
    set i 0
    foreach size $sizes {
	if {$i % 100 == 0} {
	    set folder [file join $dir help [format chapter%02d [expr {$i / 100}]]]
	    file mkdir $folder
	}
	set out [open [file join $folder [format page%04d.html $i]] wb]
	writeSlices $out $block [expr {($i * 104729) % 1048576}] $size
	close $out
	incr i
    }
    exec sync
}

# spreadSizes --
#
#	The sizes of the given number of files of the given total: spread
#	between a quarter and seven quarters of the mean.  Each size is drawn
#	within what leaves the files still to come room for the rest, so that
#	the last one too falls in that range and the sizes add up to the
#	total.

proc spreadSizes {files bytes} {
    set mean [expr {$bytes / $files}]
    set smallest [expr {$mean / 4}]
    set largest [expr {$mean * 7 / 4}]
    set seed 12345
    set left $bytes
    set sizes {}
    for {set i 0} {$i < $files} {incr i} {
	set seed [expr {($seed * 1103515245 + 12345) % 2147483648}]
	set size [expr {$smallest + $seed % ($mean * 3 / 2)}]
	set after [expr {$files - $i - 1}]
	set size [expr {max($left - $after * $largest, min($size, $left - $after * $smallest))}]
	incr left [expr {-$size}]
	lappend sizes $size
    }
    return $sizes
}

# writeSlices --
#
#	Writes size bytes of the block to the channel, starting at offset:
#	slices of up to 1 MiB (the block holds 2 MiB, offset is below 1 MiB),
#	as many as the size takes.

proc writeSlices {out block offset size} {
    while {$size > 0} {
	set slice [expr {min($size, 1048576)}]
	puts -nonewline $out [string range $block $offset [expr {$offset + $slice - 1}]]
	incr size [expr {-$slice}]
	set offset [expr {($offset + 7919) % 1048576}]
    }
}

proc writeRtpDefaults {home} {
    writeFile [file join $home .RTPdefaults] \
	"*rtpName: Bench User\n*rtpEmail: bench@example.org\n*rtpPhone: 0\n"
}

# installRun --
#
#	One Install of the real program into an empty home directory (with
#	participant defaults, so that no dialog asks for them), clicked with
#	the real pointer, by an xdotool that is started beforehand and reads
#	its commands from a pipe, so that the start of the xdotool program
#	(a few milliseconds) is not timed.  Returns the wall time in seconds
#	from the click to the end of the run, and the log's last line.
#
#	The end of the run is the moment the program releases its
#	installation lock, closing ~/.kivorc.lock, right before it logs the
#	summary; inotifywait reports it (see watchLockRelease).  Nothing asks
#	the program anything while it works: a send is answered between two
#	steps of its copies, and asking over and over kept one processor
#	busy and the program answering, 12-18 % of Install with 100,000
#	files.  The log is read once the lock is released.
#
#	Options:
#	-home DIR	the home, an empty directory that the run leaves empty
#			(a fresh one of the work root, removed afterwards, by
#			default)
#	-before SCRIPT	evaluated at global level right before the click,
#			after everything else the run prepares
#	-shots		the log area is photographed while the run goes on
#			(see startShots); the result then ends with the counts
#			stopShots returns
#	-exposure	the welcome text is exposed again and again while the
#			run goes on (see startExposures); the result then ends
#			with the times the text stayed unpainted after
#			exposures during the run, in milliseconds

proc installRun {dist args} {
    global work
    set home ""
    set before ""
    set flags {}
    while {[llength $args]} {
	set args [lassign $args option]
	switch -- $option {
	    -home {set args [lassign $args home]}
	    -before {set args [lassign $args before]}
	    -shots - -exposure {lappend flags $option}
	    default {error "installRun: unknown option $option"}
	}
    }
    set ownHome [expr {$home eq ""}]
    if {$ownHome} {
	set home [freshHome]
    }
    writeRtpDefaults $home
    set err [file join $work install.err]
    set pid [launch [list $::opt(-setup)] $dist $home $err]
    set app [waitMappedIdle $pid 20000]
    lassign [send $app {
	update idletasks
	set b .f2.install
	set t .f1.t
	set l .f0.welcome
	list [expr {[winfo rootx $b] + [winfo width $b] / 2}] \
	    [expr {[winfo rooty $b] + [winfo height $b] / 2}] \
	    [winfo rootx $t] [winfo rooty $t] [winfo width $t] [winfo height $t] \
	    [list [winfo rootx $l] [winfo rooty $l] [winfo width $l] [winfo height $l]]
    }] x y tx ty tw th welcome
    # xdotool's synchronous move waits for a motion event, which never comes
    # when the pointer is there already.
    exec xdotool mousemove 0 0 mousemove --sync $x $y
    set clicker [open "|xdotool -" w]
    set watch [watchLockRelease $home]
    exec sync
    if {"-shots" in $flags} {
	set shots [startShots [list $tx $ty $tw $th]]
    }
    if {"-exposure" in $flags} {
	set exposures [startExposures $welcome]
    }
    uplevel #0 $before
    set start [clock microseconds]
    puts $clicker "click 1"
    flush $clicker
    set end [awaitLockRelease $watch $pid 600000]
    close $clicker
    set summary [logSummary $app]
    set seconds [expr {($end - $start) / 1e6}]
    set result [list $seconds $summary]
    if {"-shots" in $flags} {
	lappend result [stopShots $shots [list $tx $ty $tw $th]]
    }
    if {"-exposure" in $flags} {
	lappend result [stopExposures $exposures $start $end]
    }
    finish $app $pid
    if {$summary eq "Installation successfully completed!"} {
	checkCopy $dist [file join $home .kivorc]
    }
    if {$ownHome} {
	exec rm -rf $home
    } else {
	exec find $home -mindepth 1 -delete
    }
    exec sync
    return $result
}

# watchLockRelease, awaitLockRelease --
#
#	watchLockRelease starts an inotifywait that reports every file closed
#	in the home directory, waits until its watch is set, and returns its
#	channel.  awaitLockRelease waits, in the event loop, until the file
#	closed is the lock file, ~/.kivorc.lock, which the program opens once
#	per run, when it takes the lock, and closes when it releases it;
#	returns the time it learnt of it ("clock microseconds") and ends the
#	inotifywait.  It fails when the program ends or the timeout
#	(milliseconds) passes first.

proc watchLockRelease {home} {
    set watch [open |[list inotifywait -m -e close --format %f $home 2>@1] r]
    while {[gets $watch line] >= 0} {
	if {$line eq "Watches established."} {
	    fconfigure $watch -blocking 0
	    return $watch
	}
    }
    catch {close $watch} message
    error "inotifywait did not start: $message"
}

proc awaitLockRelease {watch pid timeout} {
    global lockWatch
    set deadline [expr {[clock milliseconds] + $timeout}]
    set lockWatch ""
    fileevent $watch readable [list readLockWatch $watch]
    while 1 {
	set tick [after 1000 {set lockWatch tick}]
	vwait lockWatch
	after cancel $tick
	if {[string is entier -strict $lockWatch]} {
	    break
	}
	if {$lockWatch eq "ended"} {
	    error "inotifywait ended before the lock was released"
	}
	if {![processRunning $pid]} {
	    error "the program ended before it released the installation lock"
	}
	if {[clock milliseconds] > $deadline} {
	    error "the program did not release the installation lock within\
		[expr {$timeout / 1000}] s"
	}
	set lockWatch ""
    }
    set released $lockWatch
    set watcher [pid $watch]
    catch {exec kill {*}$watcher}
    catch {close $watch}
    return $released
}

proc readLockWatch {watch} {
    set now [clock microseconds]
    while {[gets $watch name] >= 0} {
	if {$name eq ".kivorc.lock"} {
	    fileevent $watch readable {}
	    set ::lockWatch $now
	    return
	}
    }
    if {[eof $watch]} {
	fileevent $watch readable {}
	set ::lockWatch ended
    }
}

# logSummary --
#
#	The summary line of the log, once the program has logged it.

proc logSummary {app} {
    set deadline [expr {[clock milliseconds] + 20000}]
    while 1 {
	set log [send $app {.f1.t get 1.0 end-1c}]
	if {[regexp {\n(Installation successfully completed!|Installation failed \.\.\.)$} \
		$log -> summary]} {
	    return $summary
	}
	if {[clock milliseconds] > $deadline} {
	    error "no summary in the log after the lock was released: $log"
	}
	after 5
    }
}

# checkCopy --
#
#	The help tree arrived whole: a run that copied less is no benchmark.

proc checkCopy {dist copy} {
    if {[catch {exec diff -rq [file join $dist help] [file join $copy help]} message]} {
	error "the installed help tree differs from the distribution: $message"
    }
}

# cpRun --
#
#	cp -r of the distribution into an empty directory; returns seconds.

proc cpRun {dist} {
    set target [freshHome cp]
    exec sync
    set start [clock microseconds]
    exec cp -r $dist [file join $target copy]
    set seconds [expr {([clock microseconds] - $start) / 1e6}]
    checkCopy $dist [file join $target copy]
    exec rm -rf $target
    exec sync
    return $seconds
}

# cpSyncRun --
#
#	cp -r of the distribution into an empty directory followed by
#	sync -f on its file system, what a copy that is on the disk when it
#	ends costs; returns seconds.  The directory is a fresh one of the
#	work root, removed afterwards, or the one given, which the run
#	leaves empty; the script "before" is evaluated at global level right
#	before the copy starts.

proc cpSyncRun {dist {target ""} {before ""}} {
    set ownTarget [expr {$target eq ""}]
    if {$ownTarget} {
	set target [freshHome cpsync]
    }
    exec sync
    uplevel #0 $before
    set start [clock microseconds]
    exec cp -r $dist [file join $target copy]
    exec sync -f [file join $target copy]
    set seconds [expr {([clock microseconds] - $start) / 1e6}]
    checkCopy $dist [file join $target copy]
    if {$ownTarget} {
	exec rm -rf $target
    } else {
	exec rm -rf [file join $target copy]
    }
    exec sync
    return $seconds
}

# tclCopyRun --
#
#	The installer's copy of the help tree, "file copy -force help DIR",
#	run by a plain tclsh in the distribution directory; returns the
#	seconds the command took inside tclsh.  Not a target: it tells how
#	much of Install is Tcl's own file copy.

proc tclCopyRun {dist} {
    global opt
    set target [freshHome tcl]
    exec sync
    set script [list cd $dist]\n
    append script "puts \[time [list [list file copy -force help $target]]\]"
    set micros [lindex [exec $opt(-tclsh) << $script] 0]
    checkCopy $dist $target
    exec rm -rf $target
    exec sync
    expr {$micros / 1e6}
}

# startShots, stopShots --
#
#	Photograph the log area over and over while Install runs: a shell loop
#	names each picture after the time it was taken, in microseconds.
#	stopShots also takes the final picture and counts the pictures taken
#	before the run ended that show the log neither empty, as before the
#	click, nor finished: the log was shown while the run went on.

proc startShots {area} {
    global work
    lassign $area x y w h
    set dir [file join $work shots]
    file delete -force $dir
    file mkdir $dir
    exec import -window root -crop ${w}x$h+$x+$y png:$dir/before.png
    set stop [file join $dir stop]
    set pid [exec sh -c "while \[ ! -e $stop \]; do\
	import -window root -crop ${w}x$h+$x+$y png:$dir/shot.tmp &&\
	mv $dir/shot.tmp $dir/\$((\$(date +%s%N) / 1000)).png; done" &]
    list $dir $pid
}

proc stopShots {shots area} {
    lassign $shots dir pid
    lassign $area x y w h
    set end [clock microseconds]
    writeFile [file join $dir stop] ""
    waitUntil {![processRunning $pid]} 10000 "the screenshots to stop"
    exec import -window root -crop ${w}x$h+$x+$y png:$dir/final.png
    set during 0
    set shown 0
    foreach shot [glob -nocomplain -directory $dir {[0-9]*.png}] {
	if {[file rootname [file tail $shot]] > $end} {
	    continue
	}
	incr during
	if {[differs $shot $dir/before.png] && [differs $shot $dir/final.png]} {
	    incr shown
	}
    }
    list $during $shown
}

# startExposures, stopExposures --
#
#	Time how long the program leaves an exposed area of its window
#	unpainted: bench/exposure.c covers the area with a window of its own
#	and uncovers it, over and over, and polls the screen until the area
#	shows again what it showed before.  The area is the welcome text,
#	which a run does not change.  stopExposures returns the times, in
#	milliseconds, of the exposures that began between start and end
#	(microseconds of "clock microseconds").

proc startExposures {area} {
    set helper [open |[list $::opt(-exposure) {*}$area 2>@stderr] r+]
    if {[gets $helper] ne "ready"} {
	error "the exposure helper did not start"
    }
    return $helper
}

proc stopExposures {helper start end} {
    chan close $helper write
    set times {}
    while {[gets $helper line] >= 0} {
	lassign $line uncovered unpainted
	if {$uncovered >= $start && $uncovered <= $end} {
	    lappend times [expr {$unpainted / 1000.0}]
	}
    }
    close $helper
    return $times
}

proc differs {a b} {
    # compare exits with 1 when the pictures differ.
    catch {exec compare -metric AE $a $b null: 2>/dev/null}
}

proc measureInstall {} {
    global opt work install copy shown
    set dist [file join $work dist]
    set bytes [expr {$opt(-mib) * 1048576}]
    note "install: generating a distribution with $opt(-files) help files, $opt(-mib) MiB"
    makeDistribution $dist [spreadSizes $opt(-files) $bytes]
    note "install: one warm-up pair, then $opt(-installruns) rounds of Install, cp -r,\
	cp -r with sync -f and tclsh's file copy"
    lassign [installRun $dist] seconds summary
    if {$summary ne "Installation successfully completed!"} {
	set install(unavailable) $summary
	return
    }
    cpRun $dist
    for {set i 0} {$i < $opt(-installruns)} {incr i} {
	# Each leads in turn.
	set order [list install cp cpsync tcl]
	set order [concat [lrange $order [expr {$i % 4}] end] \
	    [lrange $order 0 [expr {$i % 4 - 1}]]]
	foreach what $order {
	    switch -- $what {
		install {lappend install(times) [lindex [installRun $dist] 0]}
		cp {lappend copy [cpRun $dist]}
		cpsync {lappend install(cpsync) [cpSyncRun $dist]}
		tcl {lappend install(tcl) [tclCopyRun $dist]}
	    }
	}
    }
    note "install: one more run, photographing the log while it runs"
    set shown [lindex [installRun $dist -shots] 2]
    note "install: $opt(-exposureruns) more runs, exposing the window while they run"
    set install(exposures) {}
    for {set i 0} {$i < $opt(-exposureruns)} {incr i} {
	lappend install(exposures) {*}[lindex [installRun $dist -exposure] 2]
    }
}

# ---------------------------------------------------------------------------
# The table

proc ratio {a b} {
    expr {double($a) / $b}
}

proc verdict {value limit} {
    expr {$value <= $limit ? "met" : "MISSED"}
}

proc thousands {n} {
    regsub -all {\d(?=(\d{3})+$)} $n {&,}
}

# medianOf --
#
#	The median of a row's figures of one kind (wall, ir or rss), or an
#	empty text when there are none.

proc medianOf {array row} {
    upvar #0 $array values
    if {![info exists values($row)]} {
	return ""
    }
    median $values($row)
}

# spread --
#
#	The smallest and the largest of a row's figures, as "min-max"; with
#	an empty row, of the list in the global variable.

proc spread {array row format} {
    if {$row eq ""} {
	upvar #0 $array list
    } else {
	upvar #0 $array values
	if {![info exists values($row)]} {
	    return ""
	}
	set list $values($row)
    }
    set sorted [lsort -real $list]
    return "[format $format [lindex $sorted 0]]-[format $format [lindex $sorted end]]"
}

proc table {display} {
    global opt rows wall ir rss install copy shown size
    set lines {}
    lappend lines "kivo setup benchmarks, [clock format [clock seconds] -format {%Y-%m-%d %H:%M}],\
	display $display (Xvfb + twm), [exec nproc] cores"
    lappend lines ""
    if {[info exists wall(setup)] || [info exists ir(setup)]} {
	lappend lines "Start-up, exec to first idle moment with the window mapped"
	lappend lines [format "  %-7s %8s %15s %18s %9s %15s" row "wall ms" "(min-max)" \
	    instructions "peak RSS" "(min-max) kB"]
	foreach row $rows {
	    set w [medianOf wall $row]
	    set i [medianOf ir $row]
	    set r [medianOf rss $row]
	    lappend lines [format "  %-7s %8s %15s %18s %9s %15s" $row \
		[expr {$w eq "" ? "-" : [format %.1f $w]}] \
		"([spread wall $row %.1f])" \
		[expr {$i eq "" ? "-" : [thousands [expr {round($i)}]]}] \
		[expr {$r eq "" ? "-" : [thousands [expr {round($r)}]]}] \
		"([spread rss $row %d])"]
	}
	set repeat ""
	if {[info exists ir(setup)] && [llength $ir(setup)] > 1} {
	    set worst 0.0
	    foreach row $rows {
		set sorted [lsort -integer $ir($row)]
		set worst [expr {max($worst,
		    100.0 * ([lindex $sorted end] - [lindex $sorted 0]) / [lindex $sorted 0])}]
	    }
	    set repeat ", which differ by at most [format %.3f $worst]% between runs"
	}
	lappend lines "  wall: median of $opt(-runs) interleaved runs after a warm-up round"
	lappend lines "  instructions: callgrind Ir to mapped-and-idle plus the exit,\
	    median of $opt(-cgruns)$repeat"
	lappend lines "  peak RSS: VmHWM at mapped-and-idle, median of the timed runs"
	if {[info exists size(setup)]} {
	    lappend lines [format "  size on disk: setup %s bytes, wish %s bytes (wish, libtcl,\
		libtk and their library directories), ratio %.3f" \
		[thousands $size(setup)] [thousands $size(wish)] \
		[ratio $size(setup) $size(wish)]]
	}
	lappend lines ""
	lappend lines [format "  %-12s %7s %13s %7s   %s" ratio wall instructions RSS \
	    "verdict (targets: vs wish <= 1.0, aim 0.9, RSS <= 1.0, aim 0.95; vs floor <= 1.3)"]
	foreach {other limits} {wish {1.0 1.0 1.0} floor {1.3 1.3 -}} {
	    set cells {}
	    set verdicts {}
	    foreach what {wall instructions RSS} array {wall ir rss} limit $limits {
		set a [medianOf $array setup]
		set b [medianOf $array $other]
		if {$a eq "" || $b eq ""} {
		    lappend cells -
		    continue
		}
		set r [ratio $a $b]
		lappend cells [format %.3f $r]
		if {$limit eq "-"} {
		    continue
		}
		set v "$what [verdict $r $limit]"
		if {$other eq "wish"} {
		    set aim [expr {$what eq "RSS" ? 0.95 : 0.9}]
		    append v [expr {$r <= $aim ? " (aim met)" : " (aim not met)"}]
		}
		lappend verdicts $v
	    }
	    lappend lines [format "  %-12s %7s %13s %7s   %s" setup/$other {*}$cells \
		[join $verdicts {, }]]
	}
	lappend lines ""
    }
    if {[info exists install(unavailable)]} {
	lappend lines "Install: not measured, the program's log ended with: $install(unavailable)"
    } elseif {[info exists install(times)]} {
	set i [median $install(times)]
	set c [median $copy]
	set r [ratio $i $c]
	lappend lines "Install, $opt(-files) files / $opt(-mib) MiB help tree into an empty home"
	lappend lines [format "  %-30s %7.3f s   (%s)" "setup, Install clicked" $i \
	    [spread install(times) "" %.3f]]
	lappend lines [format "  %-30s %7.3f s   (%s)" "cp -r" $c [spread copy "" %.3f]]
	lappend lines [format "  %-30s %7.3f     target <= 1.0: %s" setup/cp $r [verdict $r 1.0]]
	set d [median $install(cpsync)]
	set rd [ratio $i $d]
	lappend lines [format "  %-30s %7.3f s   (%s)" "cp -r, then sync -f" $d \
	    [spread install(cpsync) "" %.3f]]
	lappend lines [format "  %-30s %7.3f     durable install, goal <= 1.1: %s" \
	    setup/cp+sync $rd [verdict $rd 1.1]]
	set t [median $install(tcl)]
	lappend lines [format "  %-30s %7.3f s   (%.3f x cp -r; not a target: Tcl's own copy)" \
	    "tclsh: file copy -force help" $t [ratio $t $c]]
	lassign $shown during progress
	lappend lines "  medians of $opt(-installruns) interleaved rounds after a warm-up pair"
	lappend lines "  log shown while running: [expr {$progress > 0 ? "met" : "MISSED"}],\
	    $progress of $during pictures of the log taken during a run show it in progress"
	lappend lines ""
	set times $install(exposures)
	if {[llength $times]} {
	    set worst [tcl::mathfunc::max {*}$times]
	    lappend lines [format "  responsiveness  %.0f ms" $worst]
	    lappend lines [format "  the longest an exposed area stayed unpainted during Install,\
		of %d exposures in %d runs (median %.1f ms); goal <= 100 ms: %s" \
		[llength $times] $opt(-exposureruns) [median $times] [verdict $worst 100]]
	} else {
	    lappend lines "  responsiveness  not measured: no exposure fell within a run"
	}
	lappend lines ""
    }
    lappend lines {*}[fileSystemLines]
    join $lines \n
}

source [file join $benchDir filesystems.tcl]

# ---------------------------------------------------------------------------

set status 0
try {
    set display [startDisplay bench-driver]
    if {"startup" in $opt(-parts)} {
	measureSizes
	measureStartup
    }
    if {"callgrind" in $opt(-parts)} {
	measureCallgrind
    }
    if {"install" in $opt(-parts)} {
	measureInstall
    }
    if {"install" in $opt(-parts) || "filesystems" in $opt(-parts)} {
	measureFileSystems
    }
    set text [table $display]
    puts $text
    if {$opt(-results) ne ""} {
	writeFile $opt(-results) $text\n
    }
} on error {message options} {
    puts stderr "bench.tcl: $message"
    puts stderr [dict get $options -errorinfo]
    set status 1
} finally {
    harness::cleanupAll
}
exit $status
