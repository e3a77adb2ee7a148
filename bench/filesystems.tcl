# filesystems.tcl --
#
# The durable Install on file systems of their own: for each of ext4, XFS
# and btrfs, an image file on a loop device, and on it Install against
# cp -r followed by sync -f of the same distribution, for three trees
# (1,000 and 5,000 small files, 4 large files) and once more for the
# 5,000 files with another program's data written into the same file
# system and not yet written out, right before each timed run of either
# side.  Sourced by bench.tcl, whose runs (installRun, cpSyncRun) and
# options it uses:
#
#	-filesystems LIST	the kinds of file system [ext4 xfs btrfs]
#	-fsruns N		timed pairs per row, after a warm-up pair [5]
#	-unwritten MIB		the other program's unwritten data [2048]
#
# Provides: measureFileSystems, fileSystemLines.

# The trees, each as its row name and its help files' sizes: small files
# averaging 40 KiB as in the plain Install row, and four large files.
set fsTrees [list \
    1000-files [spreadSizes 1000 [expr {40 << 20}]] \
    5000-files [spreadSizes 5000 [expr {200 << 20}]] \
    4-large [lmap mib {64 128 192 256} {expr {$mib << 20}}]]
# The tree of the row beside another program's unwritten data.
set fsBesideTree 5000-files
# The images are sparse: only what the file system writes takes room.  16
# GiB leaves the other program's data and a tree a small part of the
# file system, as in a home: ext4, for one, writes delayed data out at once
# when the free room falls below twice what it holds unwritten.
set fsImageSize 16G
# The loop device's share of the kernel's limits of unwritten data, in
# percent (its bdi's min_ratio).  A device that has just been attached has
# written nothing yet, so the kernel gives it almost none of the limits and
# starts writing its data out within seconds; a machine's home disk, which
# does most of its writing, has almost all.
set fsDirtyShare 99

# fsUnavailable --
#
#	Empty when images of a kind of file system can be made and mounted
#	here, as far as can be told before trying, else why not.

proc fsUnavailable {fileSystem} {
    set why [harness::imagesUnavailable]
    if {$why ne ""} {
	return $why
    }
    if {[auto_execok mkfs.$fileSystem] eq "" && ![file executable /usr/sbin/mkfs.$fileSystem]} {
	return "mkfs.$fileSystem is not installed"
    }
    return ""
}

# mountFsImage, unmountFsImage --
#
#	mountFsImage makes an image of the kind given, attaches it with
#	direct I/O (so that what the file system writes goes to the disk, as
#	a disk's would, and not into the page cache of the image file) and
#	mounts it, gives its loop device the share of the limits of unwritten
#	data (fsDirtyShare), and returns the mount point.  unmountFsImage
#	undoes all of it and deletes the image.  fsImage holds what is
#	mounted, for both and for the cleanup.

proc mountFsImage {fileSystem} {
    global fsImage fsImageSize fsDirtyShare
    set image [harness::makeImage $fileSystem $fsImageSize]
    if {[catch {harness::mountImage $image {} --direct-io=on} mount]} {
	file delete $image
	error $mount
    }
    set device [file tail [harness::imageDevice $mount]]
    set fsImage [dict create image $image mount $mount device $device notes {}]
    if {[readFile /sys/block/$device/loop/dio] != 1} {
	dict lappend fsImage notes "without direct I/O"
    }
    set share /sys/block/$device/bdi/min_ratio
    dict set fsImage share [string trim [readFile $share]]
    if {[catch {writeFile $share $fsDirtyShare} message]} {
	dict lappend fsImage notes "its share of the limits of unwritten data not raised: $message"
    }
    return $mount
}

proc unmountFsImage {} {
    global fsImage
    if {![info exists fsImage]} {
	return
    }
    set device [dict get $fsImage device]
    catch {harness::unmountImage [dict get $fsImage mount]}
    # The bdi of a loop device outlives its attachment.
    catch {writeFile /sys/block/$device/bdi/min_ratio [dict get $fsImage share]}
    file delete [dict get $fsImage image]
    unset fsImage
}

harness::atCleanup ::unmountFsImage

# otherWriter --
#
#	What another program does right before a timed run of the beside
#	row: writes bytes into a file of the file system and leaves them
#	unwritten (dd without any sync).  Records in fsUnwritten how much
#	of the system's data was added to what is not written out yet, in
#	bytes, as the kernel counts it (nr_dirty in /proc/vmstat): that is
#	what the run finds.

proc otherWriter {mount bytes} {
    set before [dirtyBytes]
    exec dd if=/dev/zero of=[file join $mount other-writer] bs=1M \
	count=[expr {$bytes >> 20}] status=none
    lappend ::fsUnwritten [expr {[dirtyBytes] - $before}]
}

proc dirtyBytes {} {
    regexp -line {^nr_dirty (\d+)$} [readFile /proc/vmstat] -> pages
    expr {$pages * 4096}
}

# unwrittenSize --
#
#	How much the other program may leave unwritten, in bytes: the
#	-unwritten option, or less where that would reach the kernel's
#	limit above which it starts writing out in the background (where
#	the row says so).

proc unwrittenSize {} {
    regexp -line {^nr_dirty_background_threshold (\d+)$} [readFile /proc/vmstat] -> pages
    set limit [expr {$pages * 4096 * 95 / 100}]
    set wanted [expr {$::opt(-unwritten) << 20}]
    expr {min($wanted, $limit >> 20 << 20)}
}

proc gibText {bytes} {
    set gib [expr {$bytes / double(1 << 30)}]
    if {$gib == round($gib)} {
	return [format %dGiB [expr {round($gib)}]]
    }
    format %.2fGiB $gib
}

# fsRun --
#
#	One timed run of a side (setup or cpsync) of a row on the mounted
#	image: into a new empty directory of the file system, after the
#	other program's write when unwritten is not 0; every file of the run
#	is deleted afterwards and the file system synced, so that every run
#	finds it in the same state.  Returns seconds.

proc fsRun {side mount dist unwritten} {
    set place [file join $mount $side[incr ::fsRunCount]]
    file mkdir $place
    set before {}
    if {$unwritten} {
	set before [list otherWriter $mount $unwritten]
    }
    if {$side eq "setup"} {
	lassign [installRun $dist -home $place -before $before] seconds summary
	if {$summary ne "Installation successfully completed!"} {
	    error "Install on the image at $mount ended with: $summary"
	}
    } else {
	set seconds [cpSyncRun $dist $place $before]
    }
    file delete -force $place [file join $mount other-writer]
    exec sync -f $mount
    return $seconds
}

# fsRow --
#
#	One row on the mounted image: an uncounted warm-up pair, then the
#	given number of pairs, each side leading in turn.  Returns the
#	seconds of setup's runs and of cp+sync's.

proc fsRow {mount dist runs unwritten} {
    fsRun setup $mount $dist $unwritten
    fsRun cpsync $mount $dist $unwritten
    set ::fsUnwritten {}
    set times [dict create setup {} cpsync {}]
    for {set i 0} {$i < $runs} {incr i} {
	set order [expr {$i % 2 ? {cpsync setup} : {setup cpsync}}]
	foreach side $order {
	    dict lappend times $side [fsRun $side $mount $dist $unwritten]
	}
    }
    return $times
}

# measureFileSystems --
#
#	Every row of every file system of -filesystems, in fsRows: a list of
#	dicts with the file system (fs) and the row's label, and either the
#	times (setup, cpsync, and for the row beside another writer the
#	unwritten data it found) or why the row was not measured (missing).
#	With -unwritten 0 there is no row beside another writer.

proc measureFileSystems {} {
    global opt work fsTrees fsBesideTree fsRows fsNotes
    set fsRows {}
    set fsNotes [dict create]
    if {![llength $opt(-filesystems)]} {
	return
    }
    set dists [dict create]
    foreach {tree sizes} $fsTrees {
	set dir [file join $work dist-$tree]
	note "file systems: generating the $tree distribution"
	set started [clock milliseconds]
	makeDistribution $dir $sizes
	note "  [expr {([clock milliseconds] - $started) / 1000}] s"
	dict set dists $tree $dir
    }
    set unwritten [unwrittenSize]
    set besideLabel "$fsBesideTree beside [gibText $unwritten]-unwritten"
    if {$unwritten < ($opt(-unwritten) << 20)} {
	append besideLabel " (scaled down from [gibText [expr {$opt(-unwritten) << 20}]]:\
	    the kernel writes out more in the background)"
    }
    foreach fileSystem $opt(-filesystems) {
	set rows [lmap {tree sizes} $fsTrees {list $tree $tree 0}]
	if {$unwritten > 0} {
	    lappend rows [list $fsBesideTree $besideLabel $unwritten]
	}
	set why [fsUnavailable $fileSystem]
	if {$why eq "" && [catch {mountFsImage $fileSystem} message]} {
	    set why "the image could not be made or mounted: $message"
	}
	if {$why ne ""} {
	    foreach row $rows {
		lassign $row tree label
		lappend fsRows [dict create fs $fileSystem label $label missing $why]
	    }
	    continue
	}
	try {
	    dict set fsNotes $fileSystem [dict get $::fsImage notes]
	    set mount [dict get $::fsImage mount]
	    foreach row $rows {
		lassign $row tree label bytes
		note "file systems: $fileSystem $label, a warm-up pair and then\
		    $opt(-fsruns) x Install and cp -r with sync -f"
		set started [clock milliseconds]
		set times [fsRow $mount [dict get $dists $tree] $opt(-fsruns) $bytes]
		note "  [expr {([clock milliseconds] - $started) / 1000}] s"
		set entry [dict create fs $fileSystem label $label {*}$times]
		if {$bytes} {
		    dict set entry unwritten [median $::fsUnwritten]
		}
		lappend fsRows $entry
	    }
	} finally {
	    unmountFsImage
	}
    }
    foreach tree [dict keys $dists] {
	file delete -force [dict get $dists $tree]
    }
}

proc range {values} {
    format (%.3f-%.3f) [tcl::mathfunc::min {*}$values] [tcl::mathfunc::max {*}$values]
}

# fileSystemLines --
#
#	The table's lines of these rows: the medians, then each row as
#	"setup/cp+sync <file system> <tree> <ratio>", the ratio last, and
#	the verdicts.

proc fileSystemLines {} {
    global opt fsRows fsNotes fsImageSize
    if {![info exists fsRows] || ![llength $fsRows]} {
	return {}
    }
    set lines {}
    lappend lines "Install against cp -r + sync -f on file systems of their own ($fsImageSize\
	images on loop devices with direct I/O)"
    lappend lines [format "  %-6s %-58s %8s %15s %8s %15s" fs tree setup "(min-max)" \
	cp+sync "(min-max)"]
    foreach row $fsRows {
	if {[dict exists $row missing]} {
	    continue
	}
	set s [dict get $row setup]
	set c [dict get $row cpsync]
	set label [dict get $row label]
	if {[dict exists $row unwritten]} {
	    append label " ([gibText [expr {entier([dict get $row unwritten]) >> 20 << 20}]] found)"
	}
	lappend lines [format "  %-6s %-58s %7.3fs %15s %7.3fs %15s" [dict get $row fs] \
	    $label [median $s] [range $s] [median $c] [range $c]]
    }
    lappend lines "  medians of $opt(-fsruns) interleaved pairs after a warm-up pair; beside:\
	a dd into the same file system right before each run of either side\
	(found: the median of what it added to the system's unwritten data)"
    dict for {fileSystem notes} $fsNotes {
	foreach text $notes {
	    lappend lines "  $fileSystem: $text"
	}
    }
    lappend lines ""
    set durable {}
    set beside {}
    foreach row $fsRows {
	set name "setup/cp+sync [dict get $row fs] [dict get $row label]"
	if {[dict exists $row missing]} {
	    lappend lines "  $name not measured: [dict get $row missing]"
	    continue
	}
	set r [ratio [median [dict get $row setup]] [median [dict get $row cpsync]]]
	lappend lines [format "  %s %.2f" $name $r]
	if {[dict exists $row unwritten]} {
	    lappend beside [verdict $r 0.5]
	}
	lappend durable [verdict $r 1.0]
    }
    foreach {what results limit} [list "every row" $durable 1.0 "beside another writer" $beside 0.5] {
	if {[llength $results]} {
	    set met [llength [lsearch -all -exact $results met]]
	    lappend lines "  goal, $what <= $limit: $met of [llength $results] met"
	}
    }
    return $lines
}
