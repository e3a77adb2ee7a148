# library.tcl --
#
# Lets the Tcl and Tk 8.6 script libraries that are compiled into the program
# start without reading a file.  The start-up evaluates this script first,
# right after creating the interpreter.  The C++ side has already set
# ::builtin::tclDir and ::builtin::tkDir to the directories the libraries were
# built from, and provides these commands for a library file, given as a
# group, "tcl" or "tk", and a name relative to its directory:
#	::builtin::evaluate	evaluates its built-in text in the current
#				context, or does nothing when the program has none
#	::builtin::releaseTexts	lets the built-in texts leave memory once the
#				libraries have been evaluated (they are read
#				back from the program file should one be needed)
#
# The library directories keep their real names.  What a script asks for
# there after start-up is what Tcl reads on demand, through the autoloader
# and its indexes: the program serves those files at their paths (see
# BuiltinFiles.h); anything else there is looked for on disk as usual.

namespace eval ::builtin {
    # The Tk scripts that the start-up evaluates itself, in its own order;
    # ::builtin::source leaves them alone so that none runs twice.
    variable startupScripts {}
    # Set while a report travels through tkerror and bgerror; see bindTkerror.
    variable reporting 0
}

set ::tcl_library $::builtin::tclDir

# tk.tcl asks for msgcat; serve the built-in module instead of searching the
# package path on disk.
package ifneeded msgcat $::builtin::msgcatVersion \
    [list source [file join $::builtin::tclDir $::builtin::msgcatModule]]

# Tk_Init looks for its library with tcl_findLibrary, which normally lives in
# auto.tcl, is autoloaded from disk and checks that the init script exists
# before it sources it.  This one knows where the library is and sources it
# unconditionally; during Tk_Init source is inert, so nothing is read.  It is
# removed again once Tk is up (see serveLibrary).
proc tcl_findLibrary {basename version patch initScript enVarName varName} {
    upvar #0 $varName library
    set library $::builtin::tkDir
    uplevel #0 [list source [file join $library $initScript]]
}

# ::builtin::libraryFile --
#
#	Splits a path into the group and name of a built-in library file.
#	Returns an empty list for a path outside both library directories.

proc ::builtin::libraryFile {path} {
    variable tclDir
    variable tkDir
    foreach {group dir} [list tk $tkDir tcl $tclDir] {
	if {[string first $dir/ $path] == 0} {
	    return [list $group [string range $path [string length $dir/] end]]
	}
    }
    return {}
}

# ::builtin::source --
#
#	Stands in for source while the Tk library scripts are evaluated:
#	evaluates the built-in text of a library file in the caller's context,
#	as source would, and does nothing for any other file.

proc ::builtin::source {args} {
    variable startupScripts
    lassign [libraryFile [lindex $args end]] group name
    if {$group eq "" || ($group eq "tk" && $name in $startupScripts)} {
	return
    }
    set code [catch {uplevel 1 [list ::builtin::evaluate $group $name]} \
	result options]
    if {$code == 2} {
	# A return at the top of a file ends the file, not the caller.
	return $result
    }
    dict incr options -level
    return -options $options $result
}

# ::builtin::serveLibrary --
#
#	Called after Tk_Init: from now on until the real source comes back,
#	source serves the built-in library.  The start-up has listed the Tk
#	scripts it evaluates itself in startupScripts, by name without ".tcl".

proc ::builtin::serveLibrary {} {
    variable startupScripts
    set startupScripts [lmap name $startupScripts {string cat $name .tcl}]
    rename ::tcl_findLibrary {}
    proc ::source {args} {tailcall ::builtin::source {*}$args}
    # Every namespace import asks auto_import to look through the autoload
    # indexes on disk first; the built-in library needs none of them.
    rename ::auto_import ::builtin::auto_import
    proc ::auto_import {pattern} {}
}

# ::builtin::endServing --
#
#	Called once the Tk library scripts have run: namespace imports may
#	consult the autoload indexes again, and the built-in texts of the
#	libraries, which have all been evaluated now, may leave memory.

proc ::builtin::endServing {} {
    rename ::auto_import {}
    rename ::builtin::auto_import ::auto_import
    ::builtin::releaseTexts
}

# ::builtin::bindTkerror --
#
#	Makes tkerror one command with bgerror, so that reports of failed
#	scripts reach Tk's background-error dialog.  Tk's bgerror first offers
#	the error to tkerror and shows its dialog only when that fails, so the
#	report is refused while it is already on its way through bgerror;
#	otherwise the two would call each other for ever.

proc ::builtin::bindTkerror {} {
    if {[namespace which -command ::bgerror] eq ""} {
	return
    }
    proc ::tkerror {message} {
	upvar #0 ::builtin::reporting reporting
	if {$reporting} {
	    return -code error $message
	}
	set reporting 1
	# The dialog offers the error's stack trace, which a report made
	# without a preceding error does not have.
	if {![info exists ::errorInfo]} {
	    set ::errorInfo $message
	}
	try {
	    ::bgerror $message
	} finally {
	    set reporting 0
	}
    }
}
