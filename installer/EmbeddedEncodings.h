// The encoding tables of the Tcl library the program is built with
// (encoding/*.enc), compiled into the program.

#ifndef INSTALLER_EMBEDDEDENCODINGS_H
#define INSTALLER_EMBEDDEDENCODINGS_H

#include <cstddef>

struct EmbeddedEncoding {
    const char *name;  // the encoding's name, its file name without ".enc"
    const char *text;  // the file's content
    std::size_t size;  // its length in bytes
};

// Sorted by name; the table ends with an entry whose name is null.
extern const EmbeddedEncoding embeddedEncodings[];

#endif
