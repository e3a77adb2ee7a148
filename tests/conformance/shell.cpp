// The conformance suite's test shell: the program exactly as setup starts
// (see installer/main.h), with the script named on the command line in place
// of the installer script:
//	conformance-shell SCRIPT
// The script is sourced where setup evaluates its installer script, after
// the start-up and before the event loop; it ends the process with exit.

#include <cstdio>
#include <string>

#include "installer/main.h"

namespace {

// The command that sources a file, its path written as one Tcl word: every
// character that Tcl's parser would take as special is escaped.
std::string sourceCommand(const char *path) {
    std::string command = "source ";
    for (const char *c = path; *c; ++c) {
        if (*c == '\n') {
            command += "\\n";
            continue;
        }
        if (std::string(" \t;$[]{}\\\"").find(*c) != std::string::npos)
            command += '\\';
        command += *c;
    }
    return command;
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SCRIPT\n", argv[0]);
        return 2;
    }
    return runProgram(argv[0], sourceCommand(argv[1]).c_str());
}
