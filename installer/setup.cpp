// setup: the per-user installer of kivo.
//
// Runs the installer script built into the program.  The command line is
// ignored.

#include "installer/BuiltinLibrary.h"
#include "installer/main.h"

int main(int, char *argv[]) {
    return runProgram(argv[0], builtinLibrary::text("setup", "setupproc"));
}
