# writelog.tcl --
#
# Every write the device of an image receives, recorded, and the device
# rebuilt as it stood at each cache flush: the instants a power cut can
# pick.  A file system may keep writes in any order until it flushes the
# device's cache; what it relies on is on the disk at the flush that
# follows.  The image is served through writelog (tests/support/writelog.c,
# a FUSE file system of one file) to a loop device, which turns the file
# system's cache flushes and FUA writes into fsync of that file; writelog
# logs each write and each fsync as it answers it.  Replaying the log
# onto a copy of the image made before it was served gives, at each flush
# marker, the device as it stood then (see replayStates).  Needs root, a
# loop device and FUSE, and writelog built (SETUP_WRITELOG).
#
# Provides: writeLogUnavailable, logWrites, loggedFlushes, endLogging,
# replayStates.
# Needs: images (the image and its copies in the store), sandbox (isRoot),
# processes (stop, processRunning).

namespace eval harness {
    # The logged images, each a dict (see logWrites), for the cleanup.
    variable loggedImages {}
    require images sandbox processes
    # A program whose home is on a logged image must end before the image
    # is unmounted, and the loop device let go of the served file before
    # writelog is unmounted.
    atCleanup {
	stop
	foreach logged $loggedImages {
	    catch {endLogging $logged}
	}
    }
}

# harness::writeLogUnavailable --
#
#	Empty when writes can be logged here, else why not.

proc harness::writeLogUnavailable {} {
    if {![info exists ::env(SETUP_WRITELOG)] || $::env(SETUP_WRITELOG) eq ""} {
	return "writelog was not built: the build found no libfuse3\
	    (libfuse3-dev; configure again once it is installed)"
    }
    if {![isRoot]} {
	return "logging the writes of an image needs root"
    }
    if {![file exists /dev/fuse] || [auto_execok fusermount] eq ""} {
	return "logging the writes of an image needs FUSE (/dev/fuse,\
	    fusermount)"
    }
    imagesUnavailable
}

# harness::logWrites --
#
#	Makes an image of the given file system (see makeImage), keeps a copy
#	of it as it is made (the base), serves it through writelog with its
#	log in the store, attaches the served file to a loop device (with
#	direct I/O where the loop driver takes it) and mounts it.  Returns a
#	dict: image, base, log, served (writelog's mount point), server (its
#	process), mount (the file system's).

proc harness::logWrites {fileSystem} {
    variable loggedImages
    set image [makeImage $fileSystem]
    set logged [dict create image $image \
	base [copyImage $image $fileSystem-base] \
	log [storePath $fileSystem-writes].log \
	served [workPath writelog]]
    set served [dict get $logged served]
    file mkdir $served
    set errors $served.err
    dict set logged server [exec $::env(SETUP_WRITELOG) serve $image \
	[dict get $logged log] $served 2>$errors &]
    lappend loggedImages $logged
    waitUntil {![catch {sh "mountpoint -q [shQuote $served]"}]
	|| ![processRunning [dict get $logged server]]} 10000 \
	"writelog to mount $served"
    if {![processRunning [dict get $logged server]]} {
	error "writelog could not serve $image: [readFile $errors]"
    }
    set file [dict get $logged served]/image
    if {[catch {mountImage $file {} --direct-io=on} mount]} {
	set mount [mountImage $file]
    }
    dict set logged mount $mount
    lset loggedImages end $logged
    return $logged
}

# harness::loggedFlushes --
#
#	How many flushes of the device the log holds so far.

proc harness::loggedFlushes {logged} {
    exec $::env(SETUP_WRITELOG) flushes [dict get $logged log]
}

# harness::endLogging --
#
#	Unmounts the file system of a logged image, detaches its loop device
#	and ends writelog, waiting until it has: the log is then complete,
#	and the store holds no file open.

proc harness::endLogging {logged} {
    variable loggedImages
    if {[dict exists $logged mount]} {
	catch {unmountImage [dict get $logged mount]}
    }
    set served [dict get $logged served]
    waitUntil {[catch {sh "mountpoint -q [shQuote $served]"}]
	|| ![catch {sh "fusermount -u [shQuote $served]"}]} 10000 \
	"writelog to be unmounted from $served"
    waitUntil {![processRunning [dict get $logged server]]} 10000 \
	"writelog to end"
    set loggedImages [lmap other $loggedImages {
	if {[dict get $other served] eq $served} continue
	set other
    }]
}

# harness::replayStates --
#
#	Rebuilds, from the complete log of a logged image, each state of its
#	device: the base with every write logged before a flush marker.  For
#	each, in order, sets the caller's variables named copyVar (a clone of
#	the state, in the store, which the script may change and must
#	delete), firstVar and lastVar (the first and the last flush marker,
#	counted from 1, that the state stands for: no write lies between
#	them; lastVar is "end" for the writes after the last flush) and
#	evaluates the script in the caller's frame; the next state is built
#	meanwhile.  Once the log is replayed whole, the work file must be the
#	image as it was left: a log that missed a write fails here.  Returns
#	the number of flush markers and of states.

proc harness::replayStates {logged copyVar firstVar lastVar script} {
    upvar 1 $copyVar copy $firstVar first $lastVar last
    set work [copyImage [dict get $logged base] replay-work]
    set replay [open |[list $::env(SETUP_WRITELOG) replay \
	[dict get $logged log] $work 2>@1] r+]
    set states 0
    try {
	while {[gets $replay line] >= 0} {
	    switch -- [lindex $line 0] {
		state {
		    lassign $line - first last
		    set copy [copyImage $work state-$first]
		    puts $replay next
		    flush $replay
		    incr states
		    uplevel 1 $script
		}
		done {
		    if {[catch {sh "cmp -s [shQuote $work]\
			    [shQuote [dict get $logged image]]"}]} {
			error "the log replayed whole does not make the image"
		    }
		    return [list [lindex $line 1] $states]
		}
		default {
		    error "writelog replay: $line"
		}
	    }
	}
	error "writelog replay ended before the end of the log"
    } finally {
	catch {close $replay}
	file delete $work
    }
}
