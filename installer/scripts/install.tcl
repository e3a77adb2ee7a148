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
	$log insert end "could not create ~/.kivorc/"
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
    if {$ok && ![catch {setup stagedirectory help $help -progress $progress} staged]} {
	if {[catch {setup replacedirectory $staged $help} old]} {
	    catch {setup removetree $staged -progress $progress}
	} else {
	    set placed 1
	    if {$old ne "" && [catch {setup removetree $old -progress $progress}]} {
		# Reported where a failed deletion of the old help belongs:
		# before the copy.
		$log insert $copying "Deleting help directory failed.\n"
		set ok 0
	    }
	}
    }
    ClearCopyProgress $log
    if {$placed} {
	$log insert end "done\n"
    } else {
	$log insert end "failed\n"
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
    # Source, target, and the name the log gives the file.
    foreach {source target name} {
	telep_bg	~/.kivorc/telep_bg	telep_bg
	telep_fg	~/.kivorc/telep_fg	telep_fg
	logo.gif	~/.kivorc/logo.gif	logo.gif
    } {
	if {[InstallFile $log ./$source $target] ne "installed"} {
	    $log insert end "Could not create ~/.kivorc/$name\n"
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
    set outcome [InstallFile $log ./kivo.ini_new ~/.kivorc/kivo.ini [ResourcePathLines]]
    if {$outcome ne "installed"} {
	$log insert end "Could not create ~/.kivorc/kivo.ini\n"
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
	    # No line end: the next check continues this line.
	    $log insert end "could not create ~/.sdr/"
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
	    set ok 0
	} else {
	    $log insert end "done\n"
	}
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
    set plugin sdr2.plugin.S22.whiteboard.udp.kivo.kivo
    set ok 1
    # A line about the user's changed plug-in comes before the step's.
    set outcome [InstallFile $log ./$plugin ~/.sdr/plugins/$plugin]
    $log insert end "Installing sdr 2 plugin ..."
    if {$outcome ne "installed"} {
	$log insert end "failed (could not copy plugin file)\n"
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
#	installed file.  ~/.kivorc/installed-files records what each run put
#	at each path: one line per file, the path as the script writes it,
#	the size in bytes and the CRC-32.  Before a file is replaced, it is
#	compared with that record and with what the run is about to install:
#	a file that is neither was changed by the user, and is saved beside
#	it first.

# InstallFile --
#
#	Replaces the installed file target by the distribution's file source,
#	followed by the bytes of the trailer when one is given, first saving
#	the user's changes; records what it installed.
#
# Arguments:
#	log		the progress log's text widget
#	source		the distribution's file
#	target		the installed file
#	args		nothing, or the trailer
#
# Results:
#	"installed" on success; "unsaved" when the user's changed file could
#	not be saved, and so was left as it is; "failed" when the file could
#	not be installed.

proc InstallFile {log source target args} {
    if {[catch {setup fingerprint $source {*}$args} new]} {
	set new ""
    }
    if {![KeepUserChanges $log $target $new]} {
	return unsaved
    }
    if {[catch {setup copyfile $source $target {*}$args}]} {
	return failed
    }
    if {$new ne ""} {
	RecordInstalled $target $new
    }
    return installed
}

# KeepUserChanges --
#
#	Saves the file at target beside it when the user changed it: when it
#	is neither what the last run recorded there nor what this run is
#	about to install (the source's content and the trailer's bytes).
#	Logs a line when it saved a copy or could not.
#
# Arguments:
#	log	the progress log's text widget
#	target	the installed file
#	new	the fingerprint of what is about to be installed, or empty
#		when that is not known: the source cannot be read, so the
#		replacement will fail and the file stays as it is
#
# Results:
#	1 when target may be replaced, 0 when the user's file had to be
#	saved and could not be.

proc KeepUserChanges {log target new} {
    if {$new eq ""} {
	# Nothing will replace the file.
	return 1
    }
    if {[catch {setup filetype $target} type] || $type ne "file"} {
	# Nothing, or nothing that holds the user's data: a link is
	# replaced, never what it points to.
	return 1
    }
    if {![catch {setup fingerprint $target} current]} {
	if {$current eq $new} {
	    return 1
	}
	set record [ReadInstalledRecord]
	if {[dict exists $record $target] && [dict get $record $target] eq $current} {
	    return 1
	}
    }
    return [SaveCopyAndLog $log $target "your changed"]
}

# ReadInstalledRecord --
#
#	The record of installed files as a dict from path to fingerprint;
#	empty when there is none or it cannot be read.  Lines that are not
#	of the record's form are passed over.

proc ReadInstalledRecord {} {
    set record [dict create]
    if {[catch {setup readfile $::installedRecord $::installedRecordLimit} data]} {
	return $record
    }
    foreach line [split [encoding convertfrom utf-8 $data] \n] {
	if {![catch {llength $line} words] && $words == 3
		&& [string is entier -strict [lindex $line 1]]
		&& [regexp {^[0-9a-f]{8}$} [lindex $line 2]]} {
	    dict set record [lindex $line 0] [lrange $line 1 2]
	}
    }
    return $record
}

# RecordInstalled --
#
#	Records that the file at path now holds what the run put there.  A
#	record that cannot be written costs at most a saved copy too many on
#	the next run, so a failure is not reported.
#
# Arguments:
#	path		the installed file, as the script writes it
#	fingerprint	its size and CRC-32, as setup fingerprint gives them

proc RecordInstalled {path fingerprint} {
    set record [ReadInstalledRecord]
    dict set record $path $fingerprint
    set text ""
    dict for {file print} $record {
	append text [list $file {*}$print] \n
    }
    catch {setup writefile $::installedRecord [encoding convertto utf-8 $text]}
}
