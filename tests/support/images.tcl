# images.tcl --
#
# File systems in image files, mounted through loop devices, for tests of
# what a power cut leaves on the disk.  The loop device writes what the
# file system sends it into the image file, so the image file holds what
# the device held: what the file system had written out, nothing of what
# was still only in memory.  A copy of the image taken while the device
# writes must hold one instant of it, not the start of one write and the
# end of another: the images lie on a file system of their own that can
# clone a file (the store, XFS with reflinks, in an image file of the work
# root), and a copy is a clone, which the store makes while no write to
# the image is under way.  A copy is then recovered as a reboot would (the
# file system checked, or its log replayed at mount) and mounted on its
# own.  Everything here needs root (see imagesUnavailable).
#
# Provides: imagesUnavailable, imageFileSystems, makeImage, mountImage,
# imageDevice, unmountImage, syncImage, copyImage, recoverCopy.
# Needs: sandbox (isRoot), processes (stop: a program whose home is on an
# image must end before the image is unmounted).

namespace eval harness {
    # The mounts made here, each as its mount point and loop device, for
    # the cleanup, which unmounts them the last made first: the store
    # last.
    variable imageMounts {}
    # The size of each kind of image the tests make: XFS refuses less than
    # 300 MB.  The images and their copies are sparse, so only what the
    # file system writes takes room.  makeImage also makes btrfs images,
    # of a size given (the benchmarks'), which the tests do not use.
    variable imageSizes [dict create ext4 64M xfs 300M]
    # Where the images and their copies lie (see imageStore), once made.
    variable store ""
    require sandbox processes
    atCleanup {
	stop
	# What is still busy after unmountImage's wait (a process that
	# has let go of a file of the store, but not yet been reaped) is
	# unmounted lazily, so that the work root can go.
	foreach mount [lreverse $imageMounts] {
	    lassign $mount mountPoint device
	    if {[catch {unmountImage $mountPoint}]} {
		catch {sh "umount -l [shQuote $mountPoint]"}
		catch {sh "losetup -d [shQuote $device]"}
	    }
	}
	set imageMounts {}
	set store ""
    }
}

# harness::imagesUnavailable --
#
#	Empty when images can be mounted here, else why not: mounting needs
#	root and a loop device.

proc harness::imagesUnavailable {} {
    if {![isRoot]} {
	return "mounting file-system images needs root"
    }
    variable workRoot
    set probe [file join $workRoot loop-probe.img]
    sh "truncate -s 1M [shQuote $probe]"
    if {[catch {sh "losetup --find --show [shQuote $probe]"} device]} {
	file delete $probe
	return "no loop device can be attached: $device"
    }
    sh "losetup -d [shQuote $device]"
    file delete $probe
    return ""
}

proc harness::imageFileSystems {} {
    variable imageSizes
    dict keys $imageSizes
}

# harness::imageStore --
#
#	The mount point of the store, the file system the images and their
#	copies lie on, made at the first call: XFS with reflinks, in a
#	sparse image file of the work root, so that copyImage can clone.

proc harness::imageStore {} {
    variable store
    if {$store eq ""} {
	set image [workPath store].img
	sh "truncate -s 4G [shQuote $image]"
	sh "mkfs.xfs -q -f -m reflink=1 [shQuote $image]"
	set store [mountImage $image]
    }
    return $store
}

# harness::storePath --
#
#	A path in the store that no other has, like workPath's.

proc harness::storePath {name} {
    file join [imageStore] [file tail [workPath $name]]
}

# harness::makeImage --
#
#	Makes an image file holding an empty file system of the given kind
#	(ext4, xfs or btrfs) and returns its path.  An image of the tests'
#	size of its kind lies in the store, where copyImage can clone it; one
#	of a size given (as truncate takes it: the benchmarks', larger than
#	the store) lies in the work root.  ext4 initialises its inode tables
#	and journal at once, not in the background after mounting, so that
#	only what the tests do is written to a mounted image.

proc harness::makeImage {fileSystem {size ""}} {
    variable imageSizes
    if {$size eq ""} {
	set size [dict get $imageSizes $fileSystem]
	set image [storePath $fileSystem].img
    } else {
	set image [workPath $fileSystem].img
    }
    sh "truncate -s [shQuote $size] [shQuote $image]"
    switch -- $fileSystem {
	ext4 {
	    sh "mkfs.ext4 -q -F -b 4096\
		-E lazy_itable_init=0,lazy_journal_init=0 [shQuote $image]"
	}
	xfs {
	    sh "mkfs.xfs -q -f [shQuote $image]"
	}
	btrfs {
	    sh "mkfs.btrfs -q -f [shQuote $image]"
	}
	default {
	    error "makeImage: unknown file system $fileSystem"
	}
    }
    return $image
}

# harness::mountImage --
#
#	Attaches an image to a free loop device, with the given further
#	options of losetup (--direct-io=on, say), and mounts it, with the
#	given mount options, on a new directory of the work root, which it
#	returns.  The cleanup unmounts it and detaches the device, should the
#	test not do so itself.

proc harness::mountImage {image {options {}} {attach {}}} {
    variable imageMounts
    set mountPoint [workPath mnt]
    file mkdir $mountPoint
    set device [exec -ignorestderr losetup --find --show {*}$attach $image]
    set command "mount"
    if {[llength $options]} {
	append command " -o [shQuote [join $options ,]]"
    }
    if {[catch {sh "$command [shQuote $device] [shQuote $mountPoint]"} message]} {
	sh "losetup -d [shQuote $device]"
	error "could not mount $image: $message"
    }
    lappend imageMounts [list $mountPoint $device]
    return $mountPoint
}

# harness::imageDevice --
#
#	The loop device (/dev/loopN) of what mountImage mounted.

proc harness::imageDevice {mountPoint} {
    variable imageMounts
    set index [lsearch -index 0 -exact $imageMounts $mountPoint]
    if {$index < 0} {
	error "imageDevice: $mountPoint is not mounted here"
    }
    lindex $imageMounts $index 1
}

# harness::unmountImage --
#
#	Unmounts what mountImage mounted and detaches its loop device.

proc harness::unmountImage {mountPoint} {
    variable imageMounts
    set index [lsearch -index 0 -exact $imageMounts $mountPoint]
    if {$index < 0} {
	error "unmountImage: $mountPoint is not mounted here"
    }
    set device [lindex $imageMounts $index 1]
    # A process that has just ended may hold the mount a moment longer.
    waitUntil {![catch {sh "umount [shQuote $mountPoint]"}]} 10000 \
	"$mountPoint to be unmounted"
    set imageMounts [lreplace $imageMounts $index $index]
    catch {sh "losetup -d [shQuote $device]"}
}

# harness::syncImage --
#
#	Writes everything of the mounted file system out to its image.

proc harness::syncImage {mountPoint} {
    sh "sync -f [shQuote $mountPoint]"
}

# harness::copyImage --
#
#	Copies an image of the store, mounted or not, as it is on its device
#	this instant, and returns the copy's path.  The copy is a clone: the
#	store takes the image's locks, which every write of the loop device
#	to it takes too, writes out what of it is still in memory, and shares
#	its blocks with the copy, all before the next write goes in.  Only
#	what is written to one of them later takes room.

proc harness::copyImage {image name} {
    set copy [storePath $name].img
    sh "cp --reflink=always [shQuote $image] [shQuote $copy]"
    return $copy
}

# harness::recoverCopy --
#
#	Recovers a copy of an image the way the machine would on its next
#	start, and mounts it: ext4 is checked and repaired with e2fsck
#	first; XFS replays its log when it is mounted (xfs_repair refuses a
#	file system whose log holds changes), and mounts beside the original
#	only without its check for a second file system of the same UUID.
#	Returns the mount point and what the recovery said; fails when the
#	check could not repair the file system or the mount failed.

proc harness::recoverCopy {copy fileSystem} {
    set said ""
    set options {}
    switch -- $fileSystem {
	ext4 {
	    # 0: clean; 1: errors corrected (a replayed journal counts).
	    if {[catch {exec e2fsck -fy $copy 2>@1} said failure]} {
		lassign [dict get $failure -errorcode] kind - code
		if {$kind ne "CHILDSTATUS" || $code > 1} {
		    error "e2fsck could not repair $copy (status $code): $said"
		}
	    }
	}
	xfs {
	    set options {nouuid}
	}
    }
    list [mountImage $copy $options] $said
}
