# install.tcl --
#
# An installation run: the Install button, the run's steps in order, and
# what each step copies from the distribution directory into the home
# directory.

# Install --
#
#	The Install button: installs the user's resources from the
#	distribution directory, made current first, into the home directory and
#	reports every step in the log.  A run that succeeded is not repeated;
#	after a failed one every step runs again, continuing the same log.
#
#	"completed" is 1 while a run is under way and gets the run's outcome
#	at the end; "installing" keeps any Install that comes meanwhile (the
#	dialog waits in the event loop) from starting a run of its own, also
#	the presses queued up while the run held the program busy, and the
#	Install button is disabled for as long (see HoldInstallButton).  An
#	Exit or a close of the main window that comes during the run is
#	recorded, shown on the Exit button, and takes effect once the run is
#	over, when its outcome is known.  The main window shows the busy
#	cursor meanwhile.
#
# Arguments:
#	log	the progress log's text widget

proc Install {log} {
    global completed installing exitRequested closeRequested
    if {$completed || $installing} {
	return
    }
    set installing 1
    set completed 1
    # The record of installed files is planned afresh by each run.
    set ::runRecord {}
    HoldInstallButton 1
    UseDistributionDirectory
    ShowBusy $log 1
    if {[catch {InstallSteps $log} ok]} {
	# Whatever breaks off a run makes it a failed run.
	Notice stderr "setup: $::errorInfo"
	catch {$log insert end "Installation stopped by an error: $ok\n"}
	set ok 0
    }
    catch {setup unlockinstallation}
    set completed $ok
    catch {
	if {$completed} {
	    $log insert end "\nInstallation successfully completed!"
	} else {
	    $log insert end "\nInstallation failed ..."
	}
	ShowLog $log
    }
    catch {ShowBusy $log 0}
    HandleQueuedInput
    set installing 0
    if {$closeRequested} {
	exit
    }
    if {$exitRequested} {
	Exit
    }
    HoldInstallButton 0
}

# HandleQueuedInput --
#
#	Handles the input that arrived while a run kept the program busy, with
#	"installing" still set and the Install button disabled: clicks on
#	Install made during the run, space and Return on it, must not start
#	another one once it is over, and an Exit is only recorded.  Other
#	buttons keep their effect, in the order the user pressed them.

proc HandleQueuedInput {} {
    catch update
}

# HoldInstallButton --
#
#	Takes the Install button out of use while a run lasts (held 1), and
#	gives it back afterwards (held 0).  A disabled button takes no click
#	and no space; Return on it calls Install, which "installing" turns
#	away.  Tk's space on a button invokes it 100 ms later, from a timer,
#	which may still be pending when a run starts: a second space, or a
#	space followed by a click.  It is dropped, together with the sunken
#	look it gave the button, so that it cannot start another run once
#	this one is over.

proc HoldInstallButton {held} {
    set button .f2.install
    if {$held} {
	DropPendingInvocations $button
	$button configure -state disabled \
	    -relief [lindex [$button configure -relief] 3]
    } else {
	$button configure -state normal
    }
}

# DropPendingInvocations --
#
#	Cancels the invocations of a button that Tk's space binding has
#	scheduled and not yet made (tk::ButtonInvoke in Tk's button.tcl).

proc DropPendingInvocations {button} {
    foreach id [after info] {
	lassign [after info $id] script
	if {[lrange $script 0 1] eq [list ::tk::ButtonInvokeEnd $button]} {
	    after cancel $id
	}
    }
}

# InstallSteps --
#
#	The steps of one run, under the lock that keeps other installations
#	out of the home directory.
#
# Arguments:
#	log	the progress log's text widget
#
# Results:
#	1 when every step succeeded, 0 otherwise.

proc InstallSteps {log} {
    if {[catch {setup homedirectory} reason]} {
	$log insert end "Checking ~/.kivorc/ directory ..."
	$log insert end "could not determine the home directory ($reason)\n"
	return 0
    }
    if {[catch {setup lockinstallation ~/.kivorc.lock} message options]} {
	set code [dict get $options -errorcode]
	if {[lrange $code 0 1] eq {KIVO BUSY}} {
	    # Lines of the log's width.
	    $log insert end "Could not lock: another installation is running\n"
	    $log insert end [LockHolderLine [lindex $code 2]]
	} elseif {[lrange $code 0 1] eq {KIVO NOTFILE}} {
	    # The lock file, or the record of its holder beside it.
	    lassign $code - - kind name
	    if {$name eq ""} {
		set name ~/.kivorc.lock
	    }
	    $log insert end "Could not lock $name: it is a $kind\n"
	} else {
	    $log insert end "Could not lock ~/.kivorc.lock\n"
	    LogFailureReason $log
	}
	return 0
    }
    if {![MakeResourceDirectory $log]} {
	return 0
    }
    set ok 1
    foreach step {
	ReplaceHelpFiles CopyResourceFiles InstallResourceFile
	InstallRTPdefaults MakeSdrDirectories InstallSdrPlugin
    } {
	TakeFailureReason
	if {![$step $log]} {
	    set ok 0
	}
    }
    return $ok
}

# LockHolderLine --
#
#	The log's line on the installation that holds the lock, from the
#	holder's details of a KIVO BUSY error (see "setup lockinstallation"):
#	where it runs, since when, and what the user can do; empty when
#	nothing is known of it.  It fits the log's width of 50 characters: a
#	host is named without its domain, and a long name is cut.
#
# Arguments:
#	holder	the dict of the holder's details, or empty

proc LockHolderLine {holder} {
    if {![dict exists $holder machine]} {
	return ""
    }
    set since ""
    # The time comes from the holder's record, which anyone who may write
    # the home can change: one that cannot be shown is left out.
    if {[dict exists $holder since]} {
	catch {
	    set started [dict get $holder since]
	    set format [expr {[clock format $started -format %Y%m%d]
		eq [clock format [clock seconds] -format %Y%m%d] ? "%H:%M" : "%b %d"}]
	    set since " since [clock format $started -format $format]"
	}
    }
    if {[dict get $holder machine] eq "this"} {
	return "By process [dict get $holder pid]$since: wait until it ends\n"
    }
    set rest "$since; if stopped, retry in [dict get $holder takeover] s"
    set host "another machine"
    if {[dict exists $holder host] && [dict get $holder host] ne ""} {
	# Its own name, without the domain.
	set host [lindex [split [dict get $holder host] .] 0]
    }
    set room [expr {50 - [string length "On $rest"]}]
    if {[string length $host] > $room} {
	set host "[string range $host 0 $room-2]~"
    }
    return "On $host$rest\n"
}

# UseDistributionDirectory --
#
#	Makes the distribution directory, whose files Install copies by their
#	names, the current directory.  That is the directory the program was
#	started in, as a user does from the unpacked distribution.  A user who
#	starts it by its path from elsewhere (from the home directory, say)
#	means the directory that holds the program: it is taken instead when
#	the current directory holds none of the distribution's files and it
#	holds some.  A current directory with any of them stays the
#	distribution, whatever it lacks.

proc UseDistributionDirectory {} {
    if {[HoldsDistributionFiles .] || [catch {setup programdirectory} directory]
	    || ![HoldsDistributionFiles $directory]} {
	return
    }
    catch {cd $directory}
}

# HoldsDistributionFiles --
#
#	True when a directory holds any of the entries Install copies, be it
#	only a name: a link that leads nowhere counts.

proc HoldsDistributionFiles {directory} {
    foreach name {
	help telep_bg telep_fg logo.gif kivo.ini_new
	sdr2.plugin.S22.whiteboard.udp.kivo.kivo
    } {
	if {![catch {file lstat [file join $directory $name] status}]} {
	    return 1
	}
    }
    return 0
}

# MakeResourceDirectory --
#
#	Finds or creates ~/.kivorc; nothing else can be installed without it.
#
# Arguments:
#	log	the progress log's text widget
#
# Results:
#	1 when the directory is there, 0 when the run cannot go on.

proc MakeResourceDirectory {log} {
    $log insert end "Checking ~/.kivorc/ directory ..."
    ShowLog $log
    if {[IsDirectoryToMake ~/.kivorc]} {
	$log insert end "found\n"
	return 1
    }
    $log insert end "not found\n"
    $log insert end "Creating ~/.kivorc/ directory ... "
    if {[catch {setup makedirectories ~/.kivorc}]} {
	# No line end, as ever: the reason, where there is one, and then the
	# summary begin lines of their own.
	$log insert end "could not create ~/.kivorc/"
	set reason [TakeFailureReason]
	if {$reason ne ""} {
	    $log insert end "\n[ReasonLine $log $reason]"
	}
	return 0
    }
    $log insert end "done\n"
    return 1
}

# IsDirectoryToMake --
#
#	True when path leads to a directory as "setup makedirectories" would
#	find it: links on the way and at the last name followed where the
#	installer follows them.

proc IsDirectoryToMake {path} {
    expr {![catch {setup filetype $path -follow} type] && $type eq "directory"}
}

# ReplaceHelpFiles --
#
#	Replaces ~/.kivorc/help by the distribution's help directory, so that
#	help files the distribution no longer has do not stay behind.  The
#	new tree is copied first, beside the old one, and takes the old one's
#	place in one step; the old one is deleted last.  So a run broken off
#	at any moment leaves a whole help directory, and the installed help
#	is given up only once its replacement is in place.  Whatever else
#	stands at ~/.kivorc/help goes the same way: a symbolic link is
#	removed, never what it points to, and a plain file, which may be the
#	user's, is first saved beside it.
#
# Arguments:
#	log	the progress log's text widget
#
# Results:
#	1 on success, 0 when a step failed.

proc ReplaceHelpFiles {log} {
    set help ~/.kivorc/help
    set ok 1
    $log insert end "Checking ~/.kivorc/help/ directory ..."
    ShowLog $log
    # A run killed in the middle of a replacement may have left the
    # installed help aside.
    catch {setup recoverdirectory $help}
    # A directory itself: a link there is replaced like anything else.
    if {![catch {setup filetype $help} type] && $type eq "directory"} {
	$log insert end "found\n"
    } else {
	$log insert end "not found\n"
	if {![SaveUserFile $log $help]} {
	    set ok 0
	}
    }

    $log insert end "Copying help files ..."
    set copying [$log index "end - 1 char linestart"]
    ShowLog $log
    set placed 0
    set progress [list ShowCopyProgress $log]
    set reason ""
    if {$ok && [catch {setup stagedirectory help $help -progress $progress} staged]} {
	set reason [TakeFailureReason]
    } elseif {$ok} {
	if {[catch {setup replacedirectory $staged $help} old]} {
	    set reason [TakeFailureReason]
	    catch {setup removetree $staged -progress $progress}
	} else {
	    set placed 1
	    if {$old ne "" && [catch {setup removetree $old -progress $progress}]} {
		# Reported where a failed deletion of the old help belongs:
		# before the copy.
		set line "Deleting help directory failed.\n"
		set removal [TakeFailureReason]
		if {$removal ne ""} {
		    # The old help, whatever name it was moved to.
		    append line [ReasonLine $log [lreplace $removal 0 0 $help]] \n
		}
		$log insert $copying $line
		set ok 0
	    }
	}
    }
    ClearCopyProgress $log
    if {$placed} {
	$log insert end "done\n"
    } else {
	$log insert end "failed\n"
	if {$reason ne ""} {
	    $log insert end "[ReasonLine $log $reason]\n"
	}
	set ok 0
    }
    ShowLog $log
    return $ok
}

# SaveUserFile --
#
#	Saves a copy of the regular file at path, which the installer is
#	about to replace by a directory, and says so in the log.  Anything
#	else there (nothing, a link, a named pipe) holds nothing to save.
#
# Results:
#	1 when there was nothing to save or the copy was made, 0 otherwise.

proc SaveUserFile {log path} {
    if {[catch {setup filetype $path} type] || $type ne "file"} {
	return 1
    }
    return [SaveCopyAndLog $log $path "your file"]
}

# SaveCopyAndLog --
#
#	Saves a copy of the user's file at path beside it and says so in the
#	log, or that it could not.
#
# Arguments:
#	log	the progress log's text widget
#	path	the file
#	whose	how the log names the file before its path ("your file")
#
# Results:
#	1 when the copy was made, 0 otherwise.

proc SaveCopyAndLog {log path whose} {
    if {[catch {setup savecopy $path} saved]} {
	$log insert end "Could not save $whose $path\n"
	LogFailureReason $log
	return 0
    }
    $log insert end "Saved $whose $path as $saved\n"
    return 1
}

# CopyResourceFiles --
#
#	Copies the telepointer pictures and the logo into ~/.kivorc,
#	replacing earlier copies.
#
# Arguments:
#	log	the progress log's text widget
#
# Results:
#	1 on success, 0 when a copy failed.

proc CopyResourceFiles {log} {
    set ok 1
    foreach name {telep_bg telep_fg logo.gif} {
	if {[InstallFile $log $name] ne "installed"} {
	    $log insert end "Could not create ~/.kivorc/$name\n"
	    LogReason $log $::fileFailureReason
	    set ok 0
	} else {
	    $log insert end "Copying $name to ~/.kivorc/$name\n"
	}
	ShowLog $log
    }
    return $ok
}

# InstallResourceFile --
#
#	Installs ~/.kivorc/kivo.ini, which kivo reads as a Tcl script: the
#	distribution's template followed by the resource path, made whole and
#	put in place in one step, so that no moment shows a resource file
#	without its path.  Without a template the installed file keeps its
#	content and gets the resource path once.  A file the user changed
#	and whose copy could not be saved is left as it is.
#
# Arguments:
#	log	the progress log's text widget
#
# Results:
#	1 on success, 0 when a step failed.

proc InstallResourceFile {log} {
    set outcome [InstallFile $log kivo.ini]
    if {$outcome ne "installed"} {
	$log insert end "Could not create ~/.kivorc/kivo.ini\n"
	LogReason $log $::fileFailureReason
	ShowLog $log
	if {$outcome eq "failed"} {
	    UpdateResourcePath $log
	}
	return 0
    }
    $log insert end "Copying kivo.ini to ~/.kivorc/kivo.ini\n"
    ShowLog $log
    $log insert end "Updating ~/.kivorc/kivo.ini\n"
    ShowLog $log
    return 1
}

# ResourcePathLines --
#
#	The lines that give kivo its resource path: the path written as one
#	Tcl word, quoted where the home directory's name needs it, in the
#	bytes the system knows the directory by (what the system encoding
#	gives back).

proc ResourcePathLines {} {
    set path [list "[file nativename ~]/.kivorc/"]
    encoding convertto [encoding system] \
	"\n# kivo resource path\nset rsc_path\t\t\t$path\n"
}

# UpdateResourcePath --
#
#	Gives the installed ~/.kivorc/kivo.ini the current resource path once,
#	whatever earlier runs appended: their lines are taken out first.  A
#	missing file becomes one that holds just the resource path.
#
# Arguments:
#	log	the progress log's text widget

proc UpdateResourcePath {log} {
    set ini ~/.kivorc/kivo.ini
    if {[catch {setup readfile $ini $::resourceFileLimit} content options]} {
	if {[lrange [dict get $options -errorcode] 0 1] ne {POSIX ENOENT}} {
	    $log insert end "Could not open ~/.kivorc/kivo.ini\n"
	    LogFailureReason $log
	    ShowLog $log
	    return
	}
	set content ""
    }
    $log insert end "Updating ~/.kivorc/kivo.ini\n"
    # Bytes, one character each, so that no encoding changes them.
    set text [encoding convertfrom iso8859-1 $content]
    regsub -all {\n?# kivo resource path\nset rsc_path\t\t\t[^\n]*\n} $text {} text
    set content [encoding convertto iso8859-1 $text][ResourcePathLines]
    if {[catch {setup writefile $ini $content}]} {
	$log insert end "Could not write ~/.kivorc/kivo.ini\n"
	LogFailureReason $log
    }
    ShowLog $log
}

# MakeSdrDirectories --
#
#	Finds or creates ~/.sdr and its plug-in folder ~/.sdr/plugins.
#
# Arguments:
#	log	the progress log's text widget
#
# Results:
#	1 on success, 0 when a directory could not be created.

proc MakeSdrDirectories {log} {
    set ok 1
    $log insert end "Checking ~/.sdr directory ..."
    if {[IsDirectoryToMake ~/.sdr]} {
	$log insert end "found\n"
    } else {
	$log insert end "Creating ~/.sdr/ directory ... "
	if {[catch {setup makedirectories ~/.sdr}]} {
	    # No line end: the next check continues this line, and the
	    # reason follows that check's line.
	    $log insert end "could not create ~/.sdr/"
	    set sdrReason [TakeFailureReason]
	    set ok 0
	} else {
	    $log insert end "done\n"
	}
    }
    ShowLog $log

    $log insert end "Checking ~/.sdr/plugins directory ..."
    if {[IsDirectoryToMake ~/.sdr/plugins]} {
	$log insert end "found\n"
    } else {
	$log insert end "not found\n"
	$log insert end "Creating ~/.sdr/plugins directory ... "
	if {[catch {setup makedirectories ~/.sdr/plugins}]} {
	    $log insert end "failed\n"
	    if {[info exists sdrReason] && $sdrReason ne ""} {
		# The plug-in folder failed for the same reason.
		TakeFailureReason
	    } else {
		LogFailureReason $log
	    }
	    set ok 0
	} else {
	    $log insert end "done\n"
	}
    }
    if {[info exists sdrReason] && $sdrReason ne ""} {
	$log insert end "[ReasonLine $log $sdrReason]\n"
    }
    return $ok
}

# InstallSdrPlugin --
#
#	Copies the whiteboard's plug-in into sdr's plug-in folder.
#
# Arguments:
#	log	the progress log's text widget
#
# Results:
#	1 on success, 0 when the copy failed.

proc InstallSdrPlugin {log} {
    set ok 1
    # A line about the user's changed plug-in comes before the step's.
    set outcome [InstallFile $log plugin]
    $log insert end "Installing sdr 2 plugin ..."
    if {$outcome ne "installed"} {
	$log insert end "failed (could not copy plugin file)\n"
	LogReason $log $::fileFailureReason
	set ok 0
    } else {
	$log insert end "done\n"
    }
    ShowLog $log
    return $ok
}

# Installed files --
#
#	A re-run must not silently replace what the user changed in an
#	installed file.  ~/.kivorc/installed-files records what runs put at
#	each path: lines of the path as the script writes it, the size in
#	bytes and the CRC-32, a path on more than one line when more than one
#	content of it is the installer's own.  Before a file is replaced, it
#	is compared with that record and with what the run is about to
#	install: a file that is neither was changed by the user, and is saved
#	beside it first.
#
#	The record is written before the run replaces its first file, once
#	for all five: each path with what the run installs there and, while
#	the file there is still the installer's own, what it holds now.  So a
#	run killed at any moment leaves every file holding something the
#	record names, or the user's content, which the record does not.
#	Once each file has been dealt with, the record is written again with
#	what each path holds, when that differs: after a run that installs
#	what is installed already, or into a home without a record, the one
#	write is all there is.  The record is written only when its text
#	changes.

# InstalledFile --
#
#	The distribution's file and the installed file, followed by the
#	trailer the installed file gets after the distribution's content
#	when there is one, of one of the files a run installs, by the name
#	its step gives it: telep_bg, telep_fg, logo.gif, kivo.ini (the
#	template followed by the resource path) or plugin.

proc InstalledFile {name} {
    set plugin sdr2.plugin.S22.whiteboard.udp.kivo.kivo
    switch -- $name {
	telep_bg - telep_fg - logo.gif {list ./$name ~/.kivorc/$name}
	kivo.ini {list ./kivo.ini_new ~/.kivorc/kivo.ini [ResourcePathLines]}
	plugin {list ./$plugin ~/.sdr/plugins/$plugin}
	default {error "no installed file $name"}
    }
}

# The files a run installs, in the order its steps install them.
set installedFileNames {telep_bg telep_fg logo.gif kivo.ini plugin}

# InstallFile --
#
#	Replaces the installed file by the distribution's file, as
#	InstalledFile names them, first saving the user's changes; the first
#	call of a run records what the run is about to install, the last what
#	it installed (see above).
#
# Arguments:
#	log	the progress log's text widget
#	name	the file's name, as InstalledFile takes it
#
# Results:
#	"installed" on success; "unsaved" when the user's changed file could
#	not be saved, and so was left as it is; "failed" when the file could
#	not be installed.

proc InstallFile {log name} {
    global runRecord
    if {![dict exists $runRecord pending]} {
	PlanRecord
    }
    set trailer [lassign [InstalledFile $name] source target]
    set new [dict get $runRecord new $name]
    set outcome installed
    set ::fileFailureReason ""
    if {![KeepUserChanges $log $target $new [dict get $runRecord planned $target]]} {
	set outcome unsaved
    } elseif {[catch {setup copyfile $source $target {*}$trailer}]} {
	set outcome failed
	# Taken now: writing the record may fail, or read nothing, too.
	set ::fileFailureReason [TakeFailureReason]
    }
    # What the path holds now, as far as it is the installer's own.
    if {$outcome eq "installed" && $new ne ""} {
	dict set runRecord final $target [list $new]
    } else {
	dict set runRecord final $target [dict get $runRecord kept $target]
    }
    dict set runRecord pending [lsearch -all -inline -exact -not \
	[dict get $runRecord pending] $name]
    if {[llength [dict get $runRecord pending]] == 0} {
	WriteInstalledRecord [dict get $runRecord final]
    }
    return $outcome
}

# PlanRecord --
#
#	Called before a run replaces its first file: makes the run's copies
#	ahead (setup stagecopies), reads the record, sets
#	in runRecord what each installed file is to get ("new", by name: its
#	fingerprint, empty when the source cannot be read), what of the file
#	there now is the installer's own ("kept", by path: its fingerprint
#	when the record names it or it is what the run installs, else
#	nothing), the record as the run starts ("planned": each path with
#	both) and the names still to install ("pending"); then writes the
#	planned record.

proc PlanRecord {} {
    global runRecord installedFileNames
    # A run killed while it replaced one of them in two steps may have
    # left the old one aside (setup recoverfile).
    foreach path [list $::installedRecord {*}[lmap name $installedFileNames {
	lindex [InstalledFile $name] 1
    }]] {
	catch {setup recoverfile $path}
    }
    # Each file's new copy is made and synced now, all of them at once, so
    # that the steps only rename them into place.
    setup stagecopies [lmap name $installedFileNames {InstalledFile $name}]
    set record [ReadInstalledRecord]
    set runRecord [dict create pending $installedFileNames new {} kept {} \
		       planned {} final {}]
    foreach name $installedFileNames {
	set trailer [lassign [InstalledFile $name] source target]
	if {[catch {setup fingerprint $source {*}$trailer} new]} {
	    set new ""
	}
	set kept {}
	if {![catch {setup filetype $target} type] && $type eq "file"
		&& ![catch {setup fingerprint $target} current]
		&& ($current eq $new || ($current in [RecordedAt $record $target]))} {
	    set kept [list $current]
	}
	set planned $kept
	if {$new ne "" && $new ni $planned} {
	    lappend planned $new
	}
	dict set runRecord new $name $new
	dict set runRecord kept $target $kept
	dict set runRecord planned $target $planned
	dict set record $target $planned
    }
    dict set runRecord final $record
    WriteInstalledRecord $record
}

# RecordedAt --
#
#	The fingerprints a record (a dict as ReadInstalledRecord gives it)
#	holds for a path.

proc RecordedAt {record path} {
    if {[dict exists $record $path]} {
	return [dict get $record $path]
    }
    return {}
}

# KeepUserChanges --
#
#	Saves the file at target beside it when the user changed it: when it
#	is none of the installer's own contents at target (the fingerprints
#	given, what the record names and what this run is about to install).
#	Logs a line when it saved a copy or could not.
#
# Arguments:
#	log	the progress log's text widget
#	target	the installed file
#	new	the fingerprint of what is about to be installed, or empty
#		when that is not known: the source cannot be read, so the
#		replacement will fail and the file stays as it is
#	own	the fingerprints of the installer's own contents at target
#
# Results:
#	1 when target may be replaced, 0 when the user's file had to be
#	saved and could not be.

proc KeepUserChanges {log target new own} {
    if {$new eq ""} {
	# Nothing will replace the file.
	return 1
    }
    if {[catch {setup filetype $target} type] || $type ne "file"} {
	# Nothing, or nothing that holds the user's data: a link is
	# replaced, never what it points to.
	return 1
    }
    if {![catch {setup fingerprint $target} current] && $current in $own} {
	return 1
    }
    return [SaveCopyAndLog $log $target "your changed"]
}

# ReadInstalledRecord --
#
#	The record of installed files as a dict from path to the list of its
#	fingerprints; empty when there is none or it cannot be read.  Lines
#	that are not of the record's form are passed over.

proc ReadInstalledRecord {} {
    set record [dict create]
    if {[catch {setup readfile $::installedRecord $::installedRecordLimit} data]} {
	return $record
    }
    foreach line [split [encoding convertfrom utf-8 $data] \n] {
	if {![catch {llength $line} words] && $words == 3
		&& [string is entier -strict [lindex $line 1]]
		&& [regexp {^[0-9a-f]{8}$} [lindex $line 2]]} {
	    set print [lrange $line 1 2]
	    if {$print ni [RecordedAt $record [lindex $line 0]]} {
		dict lappend record [lindex $line 0] $print
	    }
	}
    }
    return $record
}

# WriteInstalledRecord --
#
#	Writes the record (a dict as ReadInstalledRecord gives it), unless
#	the file holds it already.  A record that cannot be written costs at
#	most a saved copy too many on the next run, so a failure is not
#	reported.

proc WriteInstalledRecord {record} {
    set text ""
    dict for {file prints} $record {
	foreach print $prints {
	    append text [list $file {*}$print] \n
	}
    }
    set data [encoding convertto utf-8 $text]
    if {![catch {setup readfile $::installedRecord $::installedRecordLimit} old]
	    && $old eq $data} {
	return
    }
    catch {setup writefile $::installedRecord $data}
}

# Failure reasons --
#
#	A failed step is followed in the log by why it failed, in the user's
#	terms: the file (~/... in the home, or the distribution's name) and
#	the system's message, as "setup failurereason" gives them.

# TakeFailureReason --
#
#	The reason of the last command that failed on a path, as {path
#	message}, or empty; forgets it, so that a later failure without a
#	reason of its own does not show this one.

proc TakeFailureReason {} {
    if {[catch {setup failurereason} reason]} {
	return ""
    }
    return $reason
}

# LogFailureReason --
#
#	Logs the reason of the failure just logged, where there is one.

proc LogFailureReason {log} {
    LogReason $log [TakeFailureReason]
}

# LogReason --
#
#	Logs a reason that TakeFailureReason gave, where there is one.

proc LogReason {log reason} {
    if {$reason ne ""} {
	$log insert end "[ReasonLine $log $reason]\n"
    }
}

# ReasonLine --
#
#	The log line of a reason, indented, that fits the log's width: the
#	path as the script wrote it ("./" left off a distribution file), or
#	its last name where that is too long, or the message alone.

proc ReasonLine {log reason} {
    lassign $reason path message
    regsub {^\./} $path {} path
    set width [$log cget -width]
    foreach line [list "  $path: $message" "  [file tail $path]: $message"] {
	if {[string length $line] <= $width} {
	    return $line
	}
    }
    return "  $message"
}
