// The encoding tables of the Tcl library the program is built with
// (encoding/*.enc), compiled into the program.  The build generates the
// source that defines them (cmake/BuiltinEncodings.cmake).

#ifndef INSTALLER_BUILTINENCODINGS_H
#define INSTALLER_BUILTINENCODINGS_H

#include <cstddef>

struct BuiltinEncoding {
    const char *name;  // the encoding's name, its file name without ".enc"
    const char *text;  // the file's content
    std::size_t size;  // its length in bytes
};

// Sorted by name; the table ends with an entry whose name is null.
extern const BuiltinEncoding builtinEncodings[];

#endif
