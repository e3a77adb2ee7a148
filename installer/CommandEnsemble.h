// The name under which the installer's commands written in C++ reach its
// script.
//
// They are the subcommands of one ensemble, as Tcl's own "file" is, named
// in lower case, so that a reader of the script tells them apart from the
// script's procedures at a glance: "setup copyfile ...", "setup
// handlewindowevents", "setup monitors".  Each unit's header documents its
// subcommands; they are created with Tcl::createSubcommand.

#ifndef INSTALLER_COMMANDENSEMBLE_H
#define INSTALLER_COMMANDENSEMBLE_H

constexpr char commandEnsemble[] = "setup";

#endif
