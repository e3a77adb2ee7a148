// The installer's file operations in the user's home directory: the
// contract of the commands.
//
// They are made in two layers.  The command layer (Commands.h and the
// *Commands.cpp files, with Progress.h, which calls the progress scripts)
// takes the words, spells paths as the caller wrote them, writes every
// message and errorCode; the native layer (every other header here, no Tcl
// in it) does the work on descriptors and reports failures as Failure.h
// says.
//
// The installer writes into a directory it does not own alone: the user's
// other programs, a second installer and whatever a killed run left behind
// share it.  Every command here follows the same rules:
//
// - Nothing is written through a link or into another process's file.  A
//   file or directory is made under a temporary name beside its target,
//   "<target's last name>.kivo-setup-tmp-" and 24 random letters and
//   digits, created exclusively (a file with O_CREAT|O_EXCL|O_NOFOLLOW and
//   mode 0600 until it is finished; a directory with mkdir, which never
//   follows a link), and renamed into place once it is complete.  So a
//   target is replaced whole or not at all, and a run killed half way
//   leaves at most a temporary beside it.
// - What a command writes is on the disk before the name that shows it
//   changes, and the change of name is on the disk before the command
//   returns, so that a power cut, too, leaves the old file or tree or the
//   new one, whole: a replacing command syncs its temporary file before
//   the rename and the directory after it; stagedirectory returns once
//   the staged tree is on the disk (an fsync of each file and directory
//   it wrote, which every file system, a FUSE server too, is told of);
//   replacedirectory syncs the directory after the exchange (after each of
//   its two renames where it cannot exchange), recoverdirectory after its
//   rename, removetree after the removal, makedirectories the parent of
//   each directory it makes.  A failed sync (EIO ...) fails the command;
//   recoverdirectory leaves it to stagedirectory's sync.
// - Trees are made, filled, given their modes and removed relative to open
//   directory descriptors: each directory the program makes is opened
//   right after it is made, without following a link, so a directory
//   swapped for a link meanwhile makes the step fail instead of sending a
//   write, a mode change or a removal elsewhere.
// - Every path, those read, looked at and locked too, is resolved one
//   way: the directories leading to it are opened one name at a time, and
//   a symbolic link among them is followed only when the process's user
//   or root owns it and it has no second name (a hard link to a link):
//   links of the user's own and of the system lead where they always did,
//   while a link another user made (in that user's home, which root may
//   be installing into), or a hard link to one of root's links, fails the
//   step with ELOOP.  The last name is opened in its open directory
//   without following a link.  Where a command reads what a link at the
//   last name leads to ("links followed" below), that link is followed
//   by the same rule, never by the kernel's own lookup of the path.
// - Before a replacing command (copyfile, stagedirectory, writefile,
//   savecopy) makes its temporary, it removes the temporaries of the same
//   target that a killed run left: siblings named exactly as above and
//   owned by the process's user, removed without following a link.  A
//   name the user made (help.setup-backup, say) never matches.  That is
//   safe only because the caller holds the installation lock
//   (lockinstallation) for the whole run, so that no other installer is
//   writing such a temporary at the time: a replacing command, or
//   replacedirectory, run without the lock is a programming error, and
//   the program aborts with a message on standard error.  A run that lost
//   the lock (a run on another machine took it over, its record not
//   renewed for 90 s) removes nothing, and its replacing commands fail
//   with ENOLCK.
// - An installed directory that a replacement sets aside (only where the
//   file system cannot exchange two names, see replacedirectory) is named
//   "<target's last name>.kivo-setup-old-" and 24 letters and digits.  It
//   is removed only once another directory is in place at the target, and
//   only after a rename to a temporary name of the other kind, so that a
//   removal broken off never leaves a part of it for recoverdirectory to
//   put back.
// - Only regular files are read, opened without blocking, and readfile with
//   a size bound; named pipes, devices and sockets are refused.
// - Installed modes are the user's: a copied file gets the source's
//   permission bits (never set-user-ID, set-group-ID or sticky) masked by
//   the process's umask, and a copied directory the same plus read, write
//   and search for its owner, so that the next run can replace it.  Copied
//   files keep the source's access and modification times.
//
// Paths are taken as Tcl's file commands take them ("~" expanded, relative
// paths from the current directory).  Every command returns TCL_OK with the
// result stated below, or TCL_ERROR with a message that names the path the
// way the caller wrote it; where the system refused something, errorCode is
// POSIX ... as with Tcl's own file commands.
//
// setup copyfile source target ?trailer?
//     Replaces whatever non-directory is at target (a link too, which is
//     replaced, never written through) by a copy of source, which must be
//     a readable regular file (links followed, see above); it is checked
//     and opened before the target is touched.  With trailer, a byte array, the new
//     file holds the source's content followed by those bytes, and gets
//     the current time rather than the source's.  A directory at target
//     fails; a link to one is replaced like any link.  A target that is
//     the source itself is left alone.  Result: empty.
//
// setup stagecopies copies
//     Makes ahead of their turn the copies that later copyfile commands
//     make, copies being a list of their words: {source target ?trailer?}
//     each.  Each copy that can be made now (its source readable, its
//     target's directory there) is written into a new temporary beside
//     its target, the target's old temporaries swept first, and then all
//     of them are synced at once: their syncs cost one wait on the disk,
//     not one each.  The copyfile of the same source and target then only
//     renames that temporary into place, when the source has not changed
//     since (its identity, size and times) and the trailer is the same;
//     otherwise it copies as ever.  What cannot be staged is left to
//     copyfile, which fails saying why: this command fails only on words
//     that are not such a list.  The copies no copyfile took are removed
//     by unlockinstallation, or by the next stagecopies; a killed run
//     leaves them to the next sweep.  Under the installation lock, as
//     copyfile.  Result: empty.
//
// setup stagedirectory source target ?-progress script?
//     Copies the directory source, every link in it followed, into a new
//     temporary directory beside target, which itself may exist and is
//     not touched; it fails when the source holds anything but regular
//     files and directories.  The directories leading to target are made
//     as "file mkdir" makes them.  Result: the temporary's path as the
//     caller can pass it back, i.e. target as written with the
//     temporary's suffix appended.  Fails leaving nothing; a killed copy
//     leaves a temporary that the next copy to target removes.  With a
//     progress script (see Progress.h), the files counted are first those
//     of killed runs' temporaries removed, with a total of 0; then, once a
//     walk over source has counted the regular files the copy will meet
//     (links followed), the files copied, from "0 total" to "total total",
//     which is always reported; while the copy is then synced, the script
//     is called again with those numbers as time passes.
//
// setup replacedirectory staged target
//     Puts the staged directory, which must stand beside target, at
//     target in one step: whatever is at target (a directory, a file, a
//     link, which is not followed) changes places with it
//     (renameat2(RENAME_EXCHANGE)).  Where the file system refuses the
//     exchange, what is at target is first set aside under a name of its
//     own (".kivo-setup-old-", above) and the staged directory then renamed
//     to target; should that fail, the old one is moved back.  Once a
//     directory is in place, the directories that killed runs set aside
//     for target are removed.
//     Result: where what stood at target is now, as the caller can pass it
//     to removetree, or empty when nothing stood there.
//     Calling sequence for replacing a directory, with what a kill at
//     each step leaves: installer/homefiles/DirectoryReplacement.h.
//         recoverdirectory target
//         stagedirectory source target  -> staged
//         replacedirectory staged target -> displaced
//         removetree displaced           (when not empty)
//
// setup recoverdirectory target
//     When nothing is at target, renames a directory that a run killed
//     between the two steps of replacedirectory set aside for target back
//     to target.  Result: 1 when it did, 0 otherwise.
//
// setup recoverfile target
//     Where a run was killed while it replaced the file target on a file
//     system that cannot rename over a file (see copyfile and writefile,
//     which then set the old file aside under a name of its own, "-old-",
//     before the new one moves in): puts the old file back when nothing is
//     at target, and removes what was set aside when something is.  Every
//     replacement of target does the same first; a run calls it for the
//     files it reads before it replaces them.  Result: empty.
//
// setup savecopy path
//     Copies the regular file at path (not a link) to a new name beside
//     it, "<name>.saved-YYYYMMDD-HHMMSS" in local time, with "-2", "-3" ...
//     appended when that name is taken; no file is ever overwritten.  The
//     copy keeps the file's content, permission bits and times.  Result:
//     the copy's path as the caller can pass it back.
//
// setup removetree path
//     Removes the file, link or directory tree at path without following
//     any link: a link, at path or inside, is removed, never what it
//     points to.  A directory inside that its owner may not read, write or
//     search is made so first (which succeeds only for the process's own
//     directories).  A directory is renamed to a temporary beside it
//     before its content goes (one set aside by replacedirectory to one
//     of its target's), so path is either whole or gone.  Nothing
//     at path is success; anything that could not be removed fails.
//     With a progress script (see Progress.h), the files counted are the
//     files and links removed, with a total of 0; the count at the end is
//     always reported.  A script that fails stops the removal, and what
//     is left stays under the temporary name.  Result: empty.
//
// setup makedirectories path
//     Makes the directory path and the directories leading to it that are
//     missing, as "file mkdir" does (mode 0777 less the umask), each made
//     in its open parent and opened at once without following a link.
//     Succeeds only when path is a directory afterwards.  Result: empty.
//
// setup readfile path limit
//     The content of the regular file at path (links followed, see above)
//     as a byte array, not decoded.  A named pipe, device or socket is refused
//     before it is opened; a file larger than limit bytes fails with
//     "\"path\" is larger than <limit> bytes", and no more than limit + 1
//     bytes are read.
//
// setup writefile path data
//     Replaces path whole by a new regular file holding exactly the bytes
//     of data (as "encoding convertto" gives them): written to a temporary,
//     then renamed over path.  A link at path is replaced, never
//     written through.  The new file keeps the permission bits of the
//     regular file path named before, opened without following a link;
//     after anything else (a link, whatever it leads to, or nothing) it
//     gets 0666 masked by the umask.  A directory at path fails; a link to
//     one is replaced.  On any failure the
//     temporary is removed and path is as it was.  Result: empty.
//
// setup fingerprint path ?trailer?
//     The size and CRC-32 of the regular file at path (links followed, see
//     above), followed by the bytes of trailer when given, as a list of the size
//     in bytes and eight lower-case hexadecimal digits.  Refuses what
//     readfile refuses, without a size bound.
//
// setup filetype path ?-follow?
//     What stands at path, resolved as the commands above resolve it: the
//     type as "file type" names it (file, directory, link, fifo,
//     characterSpecial, blockSpecial, socket), or empty when nothing is
//     there, a directory on the way missing too.  Without -follow, the
//     entry at the last name itself, as copyfile, savecopy, writefile,
//     replacedirectory and lockinstallation find it (a link is "link");
//     with -follow, what a link there leads to, followed as the links on
//     the way are, as readfile and fingerprint find it, and as
//     makedirectories finds the directory it is to make.  A link that is
//     not to be followed, on the way or at the last name with -follow,
//     fails with ELOOP, as the commands do.  Fails with a message as "file
//     type" gives: "could not read \"path\": ...".
//
// setup lockinstallation path
//     Takes the installation lock: an exclusive flock on path, a regular
//     file opened or created (mode 0600) in its open directory without
//     following a link, held until unlockinstallation or the end of the
//     process; and, for runs on other machines that mount the same home,
//     the record of its holder "path.holder" beside it (mode 0600), which
//     the holder renews every 5 s and removes when it unlocks (Lock.h,
//     LockRecord.h).  A record found there is taken over when its holder
//     ran on this machine and no longer runs, or ran on another and has
//     not renewed it for 90 s by the server's clock.  When another process
//     holds the flock or the record, fails with errorCode KIVO BUSY and a
//     message saying that another installation is running; where the
//     record tells who holds it, errorCode has a third element, a dict:
//     "machine" (this or other), and where the record could be read
//     "host", "pid" and "since" (seconds since 1970, the holder's clock),
//     and for another machine "takeover", the seconds after which its
//     record, not renewed meanwhile, is taken over.  Taking the lock again
//     while holding it is success and changes nothing.  The lock file is
//     never deleted: deleting a lock file lets two processes lock two
//     different files.  When anything but a regular file is at path (a
//     link, which is not followed, a directory, a named pipe ...), fails
//     with errorCode KIVO NOTFILE <kind>, kind being "symbolic link",
//     "directory", "named pipe", "socket" or "device"; at the record's
//     path, KIVO NOTFILE <kind> <record's path, spelt as path>.
//     Where the user may not create or write the file (a read-only home
//     with writable directories in it), an existing one is locked through
//     a read-only descriptor, and failing that the directory that would
//     hold it; no record is made there.  Result: empty.
//
// setup unlockinstallation
//     Removes the copies stagecopies made that no copyfile took, then
//     releases the installation lock, and removes the record when it is
//     still this process's; nothing happens when it is not held.  Result:
//     empty.
//
// setup homedirectory
//     The home directory named by the environment variable HOME at the
//     time of the call, decoded with Tcl's system encoding.  Fails with
//     errorCode KIVO HOME and the message "HOME is empty or not set",
//     "HOME is not an absolute path", or "HOME cannot be represented in
//     this locale" (its bytes do not survive decoding and encoding back
//     with the system encoding, so no Tcl path could name that directory).
//     It fails too when the home opened at start-up (Home.h), below which
//     every command works, cannot be used: "HOME: <the system's message>"
//     (errorCode POSIX ...) when it could not be opened, "HOME does not
//     belong to the installing user" when its owner is not the user the
//     program became, or no longer who it was, and "HOME changed since the
//     installer started" when HOME names another directory now.
//
// setup failurereason
//     Why the last of the commands above that failed on a path failed, in
//     the user's terms, once: a list of the path the failure concerns, as
//     the caller wrote it (the target where writing a copy failed, the
//     source where it could not be read), and the system's message as the
//     C library words it ("No space left on device", "Permission
//     denied") or a few words for a refusal ("not a regular file", "too
//     large").  Empty when no command has failed on a path since the last
//     call.  A command that fails on its words, a lock another
//     installation holds and the checks of homedirectory leave no reason:
//     their messages say it all.

#ifndef INSTALLER_HOMEFILES_HOMEFILES_H
#define INSTALLER_HOMEFILES_HOMEFILES_H

class Tcl;

namespace homefiles {

// Creates the commands above in the wrapper's interpreter.
void registerCommands(Tcl &wrapper);

} // namespace homefiles

#endif
