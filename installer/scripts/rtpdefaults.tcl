# rtpdefaults.tcl --
#
# The participant defaults, ~/.RTPdefaults: the installation step that makes
# sure they exist, how the file is read and written, and the dialog that
# asks for them when it is missing.

# InstallRTPdefaults --
#
#	Makes sure the participant defaults exist, asking the user when the
#	file is missing or empty.  "created" is logged only for a file that
#	is really there afterwards, with content: the dialog may have been
#	closed through the window manager, or the file may not have been
#	writable.
#
# Arguments:
#	log	the progress log's text widget
#
# Results:
#	1 when the file exists, 0 when it is still missing or empty.

proc InstallRTPdefaults {log} {
    set ok 1
    $log insert end "Checking ~/.RTPdefaults ..."
    ShowLog $log
    if {[RTPdefaultsUnreachable]} {
	# Neither there nor missing: asking would write answers nowhere.
	$log insert end "failed (~/.RTPdefaults not created)\n"
	LogFailureReason $log
	set ok 0
    } elseif {[CheckRTPdefaults]} {
	$log insert end "done\n"
    } elseif {[RTPdefaultsExist]} {
	$log insert end "created\n"
    } else {
	$log insert end "failed (~/.RTPdefaults not created)\n"
	LogFailureReason $log
	set ok 0
    }
    ShowLog $log
    return $ok
}

# RTPdefaultsUnreachable --
#
#	True when whether ~/.RTPdefaults is there cannot be told: looking at
#	it fails for another cause than a link the installer does not follow
#	(a home whose connection dropped, a directory on the way it may not
#	search).  The failure's reason stays to be logged.

proc RTPdefaultsUnreachable {} {
    TakeFailureReason
    if {![catch {setup filetype ~/.RTPdefaults -follow} type options]} {
	return 0
    }
    expr {[lrange [dict get $options -errorcode] 0 1] ne {POSIX ELOOP}}
}

# CheckRTPdefaults --
#
#	Makes sure the user's participant defaults are known: reads
#	~/.RTPdefaults when it exists, otherwise asks for the values.  An
#	empty file counts as missing (see RTPdefaultsExist).
#
# Results:
#	1 when the file exists (read or not), 0 when the user was asked.  The
#	result does not tell whether a file was written.

proc CheckRTPdefaults {} {
    if {[RTPdefaultsExist]} {
	ParseRTPdefaults
	return 1
    }
    Notice stdout ".no RTPdefaults file found ..."
    QueryRTPdefaults
    return 0
}

# RTPdefaultsExist --
#
#	True when ~/.RTPdefaults holds the participant's answers: something
#	is there, a link followed as "setup readfile" follows it, and it does
#	not read as empty.  A link that leads nowhere, or that the installer
#	does not follow, counts as missing, and the file written in its place
#	replaces it.  So does an empty file: it holds no answers, and it is
#	what a machine that went down while the file was being written may
#	leave.  A file that cannot be read counts as there; ParseRTPdefaults
#	reports it.

proc RTPdefaultsExist {} {
    if {[catch {setup filetype ~/.RTPdefaults -follow} type] || $type eq ""} {
	return 0
    }
    expr {[catch {setup readfile ~/.RTPdefaults $::rtpDefaultsLimit} data]
	  || [string length $data] > 0}
}

# ParseRTPdefaults --
#
#	Reads ~/.RTPdefaults into rtpName, rtpEmail and rtpPhone.  A line
#	sets a variable when its key and a colon stand anywhere in it; the
#	value is what follows the line's first colon, without leading white
#	space.  Later lines override earlier ones; variables without a line
#	keep their values.  Lines end at a line feed, a carriage return or
#	both.  The file is UTF-8 whatever the locale; bytes that are not UTF-8
#	(older files in Latin-1) are taken as Latin-1 characters.  Anything
#	that is not a readable regular file of a sensible size is reported on
#	standard error, as a file that cannot be read.

proc ParseRTPdefaults {} {
    global rtpName rtpEmail rtpPhone
    if {[catch {setup readfile ~/.RTPdefaults $::rtpDefaultsLimit} data]} {
	Notice stderr "cannot open ~/.RTPdefaults"
	return
    }
    set text [encoding convertfrom utf-8 $data]
    foreach line [split [string map {\r\n \n \r \n} $text] \n] {
	set start [expr {[string first : $line] + 1}]
	set value [string trimleft [string range $line $start end] " \t\n\r"]
	if {[string match *rtpName:* $line]} {
	    set rtpName $value
	}
	if {[string match *rtpEmail:* $line]} {
	    set rtpEmail $value
	}
	if {[string match *rtpPhone:* $line]} {
	    set rtpPhone $value
	}
    }
}

# QueryRTPdefaults --
#
#	Asks for the participant defaults in the modal dialog
#	.queryRTPdefaults and returns once the dialog is gone: after Ok with a
#	name (the file is then written) or when the window manager closed it.
#	The entries are tied to rtpName, rtpEmail and rtpPhone, so a dialog
#	shown again offers the values entered before.

proc QueryRTPdefaults {} {
    set w .queryRTPdefaults

    # 1. Create the dialog, owned by the main window.

    toplevel $w
    wm title $w "Please enter RTP default values ..."
    wm transient $w .

    # 2. Fill it: the question, the three fields and the buttons.

    frame $w.f0 -relief groove -borderwidth 2
    frame $w.f0.f1
    frame $w.f0.f2
    frame $w.f0.f3
    frame $w.f4
    frame $w.f5
    label $w.f0.f1.l1 -text "Name:" -width 10
    label $w.f0.f2.l2 -text "Email:" -width 10
    label $w.f0.f3.l3 -text "Fon:" -width 10
    label $w.f5.l4 -bitmap questhead
    label $w.f5.l5 -wraplength 200 -justify left -text "Could not find a\
	.RTPdefaults file in your  home directory! Please enter RTP\
	participant infos for generating  a new .RTPdefaults file!"
    entry $w.f0.f1.name -textvariable rtpName -width 30
    entry $w.f0.f2.email -textvariable rtpEmail -width 30
    entry $w.f0.f3.phone -textvariable rtpPhone -width 20
    button $w.f4.ok -text "Ok" -command [list QueryRTPdefaultsOK $w]
    button $w.f4.cancel -text "Cancel" -command exit

    # 3. Lay it out, top to bottom.

    pack $w.f5 $w.f0 $w.f4 -side top -padx 5 -pady 5
    pack $w.f5.l4 $w.f5.l5 -side left -padx 5 -pady 5
    pack $w.f0.f1 $w.f0.f2 $w.f0.f3 -side top -anchor w
    pack $w.f0.f1.l1 $w.f0.f1.name -side left -anchor w
    pack $w.f0.f2.l2 $w.f0.f2.email -side left -anchor w
    pack $w.f0.f3.l3 $w.f0.f3.phone -side left -anchor w
    # Packed from the right: Ok ends up left of Cancel.
    pack $w.f4.cancel $w.f4.ok -side right -padx 5

    # 4. Place it in the middle of the screen, take the input and wait
    #    until it is gone.  A grab needs a viewable window.

    centerScreen $w
    tkwait visibility $w
    grab set $w
    tkwait window $w
    # The dialog is gone by now; releasing its grab is only tidying up.
    catch {grab release $w}
}

# QueryRTPdefaultsOK --
#
#	The dialog's Ok button: writes the file and closes the dialog, unless
#	the name is missing.
#
# Arguments:
#	w	the dialog

proc QueryRTPdefaultsOK {w} {
    global rtpName
    if {$rtpName eq ""} {
	# The box holds the grab while it is open and hands it back to the
	# dialog afterwards.  It belongs to the dialog, so that window
	# managers keep it above the dialog rather than above the main
	# window, under the dialog.
	tk_messageBox -icon info -type ok -parent $w \
	    -message "You have to specify at least a participant name!"
	return
    }
    WriteRTPdefaults
    destroy $w
}

# WriteRTPdefaults --
#
#	Writes ~/.RTPdefaults from rtpName, rtpEmail and rtpPhone, one line
#	for each value that is not empty, in UTF-8 whatever the locale.  The
#	file is replaced whole or not at all.  Failures are reported on
#	standard error.

proc WriteRTPdefaults {} {
    set text ""
    foreach key {rtpName rtpEmail rtpPhone} {
	upvar #0 $key value
	if {[info exists value] && $value ne ""} {
	    # A value pasted with line breaks must not add lines of its own;
	    # the variable keeps what was entered.
	    set line [string map {\r\n " " \n " " \r " "} $value]
	    append text "*$key: $line\n"
	}
    }
    if {[catch {setup writefile ~/.RTPdefaults [encoding convertto utf-8 $text]} \
	    message options]} {
	Notice stderr [WriteFailureNotice $options ~/.RTPdefaults]
    }
}

# WriteFailureNotice --
#
#	The standard-error line for a file that could not be written: "cannot
#	open" when the file could not even be made, "cannot write" when making
#	it failed part way (a full disk, a size limit).

proc WriteFailureNotice {options path} {
    set code [dict get $options -errorcode]
    if {[lindex $code 0] eq "POSIX"
	    && [lindex $code 1] in {ENOSPC EFBIG EDQUOT EIO}} {
	return "cannot write $path"
    }
    return "cannot open $path"
}
