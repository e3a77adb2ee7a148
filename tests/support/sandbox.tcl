# sandbox.tcl --
#
# Where the program runs and what it may do there: throwaway home
# directories in the work root (never the real home), runs as an
# unprivileged user where file permissions must hold, runs that do not see
# some files (Tcl and Tk hidden in a private mount namespace), and runs
# that may write no file beyond a size.  The -prefix commands here go to
# start (see processes.tcl) or are run directly.
#
# Provides: freshHome, isRoot, unprivilegedPrefix, canRunUnprivileged,
# handOver, openWorkRoot, foreignHome, notTheUsers, hidingPrefix, canHide,
# fileSizeLimitPrefix, canLimitFileSize, fuseMount, mountTwice, unmountAll,
# canMountTwice.
# Needs: nothing beyond harness.tcl.

namespace eval harness {
    # The mount points mountTwice made, for unmountAll.
    variable fuseMounts {}
    atCleanup unmountAll
}

# harness::freshHome --
#
#	Makes an empty throwaway directory, a home by default, and returns
#	its path.

proc harness::freshHome {{name home}} {
    set home [workPath $name]
    file mkdir $home
    return $home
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
    openWorkRoot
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

# harness::openWorkRoot --
#
#	Lets other users through the work root (search, not listing), so that
#	a program run as the user of unprivileged runs reaches the homes and
#	distributions made there.

proc harness::openWorkRoot {} {
    variable workRoot
    file attributes $workRoot -permissions 0711
}

# harness::foreignHome --
#
#	For runs in which root installs for a user (HOME that user's home):
#	a home that belongs, with the given directories in it, to the user of
#	unprivileged runs, and beside it a directory that only root may enter
#	(mode 0700) holding root's file "secret", whose text begins with
#	"root's secret".  The work root is opened (see openWorkRoot).  Returns
#	the home's path and the directory's.

proc harness::foreignHome {args} {
    set base [freshHome foreign]
    file mkdir $base/home $base/root-only
    foreach dir $args {
	file mkdir $base/home/$dir
    }
    handOver $base/home
    file attributes $base/root-only -permissions 0700
    writeFile $base/root-only/secret "root's secret, for root alone\n"
    file attributes $base/root-only/secret -permissions 0600
    openWorkRoot
    list $base/home $base/root-only
}

# harness::notTheUsers --
#
#	The entries below a directory, as "./path uid:gid" and sorted, that do
#	not belong to the user and group of unprivileged runs.  The directory
#	must hold still while it is looked at: find tests an entry's owner and
#	prints it with two separate lstat calls, so an entry renamed away
#	between the two, and made again, is listed with the ids it has then.
#	find says so and fails, and so does this, with find's complaint.

proc harness::notTheUsers {dir} {
    set errors [workPath find.err]
    if {[catch {sh "cd [shQuote $dir] && find . -mindepth 1\
	    \\( ! -uid 65534 -o ! -gid 65534 \\) -printf '%p %U:%G\\n'\
	    2>[shQuote $errors]"} found]} {
	error "listing the owners below $dir failed: [readFile $errors]"
    }
    lsort [lsearch -all -inline -not [split $found \n] ""]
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

# harness::fileSizeLimitPrefix --
#
#	The -prefix for runs that may write no file beyond the given number
#	of bytes: the signal that would end the program is ignored, so its
#	writes fail as they do on a full disk.  Needs prlimit (see
#	canLimitFileSize).

proc harness::fileSizeLimitPrefix {bytes} {
    list prlimit --fsize=$bytes sh -c {trap "" XFSZ; exec "$@"} limited
}

proc harness::canLimitFileSize {} {
    expr {[auto_execok prlimit] ne ""}
}

# harness::fuseMount, harness::mountTwice, harness::unmountAll,
# harness::canMountTwice --
#
#	A home on a file server, on this machine: fuseMount mounts the
#	directory dir with bindfs (FUSE) on a new directory of the work root
#	and returns it.  Two workstations that mount one home from a server:
#	mountTwice mounts dir twice so and returns the paths of the two
#	mounts.  Both show the same files, while a flock taken through one is
#	not seen through the other, as one taken on an NFS or SFTP home is not
#	seen by the other machines.  unmountAll unmounts them all, also those
#	a program still uses (lazily); cleanupAll calls it.  canMountTwice is
#	empty where mounts can be made (bindfs, /dev/fuse, and root or
#	fusermount), else why not.

proc harness::fuseMount {dir {name fuse}} {
    variable fuseMounts
    set mount [freshHome $name]
    sh "bindfs [shQuote $dir] [shQuote $mount]"
    lappend fuseMounts $mount
    return $mount
}

proc harness::mountTwice {dir} {
    lmap side {a b} {fuseMount $dir mount-$side}
}

proc harness::unmountAll {} {
    variable fuseMounts
    foreach mount $fuseMounts {
	catch {sh "fusermount -u -z [shQuote $mount]"}
    }
    set fuseMounts {}
}

proc harness::canMountTwice {} {
    if {[auto_execok bindfs] eq ""} {
	return "bindfs is not installed"
    }
    set dir [freshHome fuse-probe]
    if {[catch {mountTwice $dir} problem]} {
	unmountAll
	return "bindfs cannot mount here: $problem"
    }
    unmountAll
    return ""
}
