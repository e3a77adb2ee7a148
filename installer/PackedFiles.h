// The library files that Tcl reads on demand, compiled into the program
// compressed: the scripts of the Tcl and Tk libraries that the start-up does
// not evaluate, and the encoding tables of the Tcl library.  The build
// generates the source that defines them (cmake/EmbedFiles.cpp); the program
// serves them to Tcl (BuiltinFiles.h).

#ifndef INSTALLER_PACKEDFILES_H
#define INSTALLER_PACKEDFILES_H

#include <cstddef>

struct PackedFile {
    const char *group;  // "tcl", "tk" or "encoding": the library directory
    const char *name;   // file name relative to that directory
    const char *data;   // the content as one zlib stream (RFC 1950)
    std::size_t packedSize;  // the stream's length in bytes
    std::size_t size;        // the content's length in bytes
};

// The table ends with an entry whose group is null.
extern const PackedFile packedFiles[];

#endif
