/*
 * Registers the home directory's file operations with the interpreter: a table pairs each
 * subcommand's name with the procedure that carries it out, and one loop hands the rows to the
 * wrapper under the same ensemble. No file is touched here; the work starts when a script calls a
 * subcommand.
 */
#include "installer/homefiles/HomeFiles.h"

#include "host/Tcl.h"
#include "installer/CommandEnsemble.h"
#include "installer/homefiles/Commands.h"

namespace homefiles {

void registerCommands(Tcl &wrapper) {
    // A new command needs a row here besides its procedure. The table lives only for the call, but
    // the names are string literals, so their pointers stay valid afterwards.
    struct Command {
        const char *name;
        Tcl_ObjCmdProc *procedure;
    } const commands[] = {
        {"copyfile", homefiles::copyFileCommand},
        {"stagecopies", homefiles::stageCopiesCommand},
        {"stagedirectory", homefiles::stageDirectoryCommand},
        {"replacedirectory", homefiles::replaceDirectoryCommand},
        {"recoverdirectory", homefiles::recoverDirectoryCommand},
        {"savecopy", homefiles::saveCopyCommand},
        {"removetree", homefiles::removeTreeCommand},
        {"makedirectories", homefiles::makeDirectoriesCommand},
        {"readfile", homefiles::readFileCommand},
        {"fingerprint", homefiles::fingerprintCommand},
        {"writefile", homefiles::writeFileCommand},
        {"filetype", homefiles::fileTypeCommand},
        {"recoverfile", homefiles::recoverFileCommand},
        {"lockinstallation", homefiles::lockInstallationCommand},
        {"unlockinstallation", homefiles::unlockInstallationCommand},
        {"homedirectory", homefiles::homeDirectoryCommand},
        {"failurereason", homefiles::failureReasonCommand},
    };
    for (const Command &command : commands)
        wrapper.createSubcommand(commandEnsemble, command.name, command.procedure, nullptr);
}

} // namespace homefiles
