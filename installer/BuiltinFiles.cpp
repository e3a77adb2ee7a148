#include "installer/BuiltinFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tcl.h>
#include <zlib.h>

#include "installer/PackedFiles.h"

namespace {

// A directory given with its length, without a trailing separator.
struct Directory {
    const char *path;
    std::size_t length;
};

// The directories whose files are served, with their groups in
// PackedFiles.h.  The encoding directory keeps the name of the Tcl
// library's, so that `encoding dirs` reads as usual; it is the
// filesystem's whole, while of the library directories only the files
// served are.
const char encodingPath[] = SETUP_TCL_ENCODING_DIR;
const char tclPath[] = SETUP_TCL_SCRIPT_DIR;
const char tkPath[] = SETUP_TK_SCRIPT_DIR;
const char encodingGroup[] = "encoding";
const struct {
    const char *group;
    Directory directory;
    bool whole;  // the directory and every path below it are the filesystem's
} directories[] = {
    {encodingGroup, {encodingPath, sizeof encodingPath - 1}, true},
    {"tcl", {tclPath, sizeof tclPath - 1}, false},
    {"tk", {tkPath, sizeof tkPath - 1}, false},
};

// The part of a path below a directory: "" for the directory itself, null
// for a path outside it.  Paths are compared as written: Tcl's encoding
// loader and its autoloader join a directory (of the encoding search path,
// of auto_path: the library directories as the program names them) and a
// file name, so the paths they ask for begin with the directory exactly as
// it was given to Tcl.
const char *below(const char *path, const Directory &directory) {
    if (std::strncmp(path, directory.path, directory.length) != 0)
        return nullptr;
    const char *rest = path + directory.length;
    if (*rest == '\0')
        return rest;
    if (*rest != '/')
        return nullptr;
    return rest + 1;
}

// The file served in a group by a name, or null.
const PackedFile *findFile(const char *group, const char *name) {
    for (const PackedFile *file = packedFiles; file->group; ++file) {
        if (std::strcmp(file->group, group) == 0 && std::strcmp(file->name, name) == 0)
            return file;
    }
    return nullptr;
}

// What the filesystem holds at a path.
struct Node {
    bool claimed;    // the path is the filesystem's, whether or not it exists
    bool directory;  // the encoding directory
    const PackedFile *file;  // a file, null for none
};

Node lookUp(Tcl_Obj *path) {
    const char *text = Tcl_GetString(path);
    for (const auto &entry : directories) {
        const char *name = below(text, entry.directory);
        if (name == nullptr)
            continue;
        if (*name == '\0')
            return entry.whole ? Node{true, true, nullptr} : Node{false, false, nullptr};
        const PackedFile *file = findFile(entry.group, name);
        if (file != nullptr || entry.whole)
            return Node{true, false, file};
    }
    return Node{false, false, nullptr};
}

bool exists(const Node &node) {
    return node.directory || node.file != nullptr;
}

// ---------------------------------------------------------------------------
// A read-only channel on one file's content, inflated when the file is
// opened and freed when it is closed.

struct TextReader {
    char *text;
    std::size_t size;
    std::size_t position;
};

int readText(ClientData instance, char *buffer, int toRead, int *errorCode) {
    TextReader *reader = static_cast<TextReader *>(instance);
    std::size_t count = std::min(reader->size - reader->position,
                                 static_cast<std::size_t>(toRead));
    std::memcpy(buffer, reader->text + reader->position, count);
    reader->position += count;
    *errorCode = 0;
    return static_cast<int>(count);
}

// Tcl opens the channel for reading only and so never writes to it.
int refuseOutput(ClientData, const char *, int, int *errorCode) {
    *errorCode = EBADF;
    return -1;
}

int closeText(ClientData instance, Tcl_Interp *) {
    TextReader *reader = static_cast<TextReader *>(instance);
    Tcl_Free(reader->text);
    Tcl_Free(reinterpret_cast<char *>(reader));
    return 0;
}

// The text is always there to be read: there is no event source to watch.
void watchNothing(ClientData, int) {}

int noHandle(ClientData, int, ClientData *) {
    return TCL_ERROR;
}

const Tcl_ChannelType textChannelType = {
    "builtin",            // typeName
    TCL_CHANNEL_VERSION_5,
    closeText,            // closeProc
    readText,             // inputProc
    refuseOutput,         // outputProc
    nullptr,              // seekProc
    nullptr,              // setOptionProc
    nullptr,              // getOptionProc
    watchNothing,         // watchProc
    noHandle,             // getHandleProc
    nullptr,              // close2Proc
    nullptr,              // blockModeProc
    nullptr,              // flushProc
    nullptr,              // handlerProc
    nullptr,              // wideSeekProc
    nullptr,              // threadActionProc
    nullptr,              // truncateProc
};

// The content of a file, in memory from Tcl_Alloc, or null when its data
// do not inflate to its size, which would be a fault of the build.
char *inflated(const PackedFile &file) {
    char *text = Tcl_Alloc(file.size + 1);
    uLongf size = file.size;
    if (uncompress(reinterpret_cast<Bytef *>(text), &size,
                   reinterpret_cast<const Bytef *>(file.data), file.packedSize) != Z_OK ||
        size != file.size) {
        Tcl_Free(text);
        return nullptr;
    }
    return text;
}

Tcl_Channel openText(const PackedFile &file, char *text) {
    static unsigned channelCount = 0;
    TextReader *reader =
        reinterpret_cast<TextReader *>(Tcl_Alloc(sizeof(TextReader)));
    *reader = TextReader{text, file.size, 0};
    char name[32];
    std::snprintf(name, sizeof name, "builtin%u", ++channelCount);
    return Tcl_CreateChannel(&textChannelType, name, reader, TCL_READABLE);
}

// ---------------------------------------------------------------------------
// The filesystem: the encoding directory with its tables, and the library
// scripts served on demand, nothing else.

int isOwnPath(Tcl_Obj *path, ClientData *clientData) {
    if (!lookUp(path).claimed)
        return -1;
    *clientData = nullptr;
    return TCL_OK;
}

Tcl_Obj *separator(Tcl_Obj *) {
    return Tcl_NewStringObj("/", 1);
}

int statNode(Tcl_Obj *path, Tcl_StatBuf *buffer) {
    Node node = lookUp(path);
    if (!exists(node)) {
        errno = ENOENT;
        return -1;
    }
    std::memset(buffer, 0, sizeof *buffer);
    if (node.directory) {
        buffer->st_mode = S_IFDIR | 0555;
        buffer->st_nlink = 2;
    } else {
        buffer->st_mode = S_IFREG | 0444;
        buffer->st_nlink = 1;
        buffer->st_size = static_cast<off_t>(node.file->size);
    }
    return 0;
}

int accessNode(Tcl_Obj *path, int mode) {
    Node node = lookUp(path);
    if (!exists(node)) {
        errno = ENOENT;
        return -1;
    }
    if (mode & W_OK) {
        errno = EROFS;
        return -1;
    }
    if ((mode & X_OK) && !node.directory) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

Tcl_Channel openNode(Tcl_Interp *interp, Tcl_Obj *path, int mode, int) {
    Node node = lookUp(path);
    int error = 0;
    if (node.directory)
        error = EISDIR;
    else if ((mode & O_ACCMODE) != O_RDONLY || (mode & (O_CREAT | O_TRUNC)))
        error = EROFS;
    else if (!exists(node))
        error = ENOENT;
    char *text = error == 0 ? inflated(*node.file) : nullptr;
    if (error == 0 && text == nullptr)
        error = EIO;
    if (error != 0) {
        errno = error;
        if (interp != nullptr)
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't open \"%s\": %s",
                                                   Tcl_GetString(path),
                                                   Tcl_PosixError(interp)));
        return nullptr;
    }
    return openText(*node.file, text);
}

// Whether a node is of the types a glob asks for.
bool matchesTypes(bool directory, const Tcl_GlobTypeData *types) {
    if (types == nullptr)
        return true;
    int wanted = directory ? TCL_GLOB_TYPE_DIR : TCL_GLOB_TYPE_FILE;
    if (types->type != 0 && (types->type & wanted) == 0)
        return false;
    // Nothing here is writable or hidden; only directories can be entered.
    int refused = TCL_GLOB_PERM_W | TCL_GLOB_PERM_HIDDEN;
    if (!directory)
        refused |= TCL_GLOB_PERM_X;
    return (types->perm & refused) == 0;
}

int matchNodes(Tcl_Interp *, Tcl_Obj *result, Tcl_Obj *path,
               const char *pattern, Tcl_GlobTypeData *types) {
    // Asked for the mount points of other filesystems below the path: the
    // filesystem's paths hold none.
    if (types != nullptr && (types->type & TCL_GLOB_TYPE_MOUNT))
        return TCL_OK;
    Node node = lookUp(path);
    if (!exists(node))
        return TCL_OK;
    if (pattern == nullptr) {
        // Asked about the path itself.
        if (matchesTypes(node.directory, types))
            Tcl_ListObjAppendElement(nullptr, result, path);
        return TCL_OK;
    }
    if (!node.directory || !matchesTypes(false, types))
        return TCL_OK;
    for (const PackedFile *file = packedFiles; file->group; ++file) {
        if (std::strcmp(file->group, encodingGroup) != 0 ||
            !Tcl_StringMatch(file->name, pattern))
            continue;
        Tcl_Obj *fileName = Tcl_NewStringObj(file->name, -1);
        Tcl_IncrRefCount(fileName);
        Tcl_ListObjAppendElement(nullptr, result, Tcl_FSJoinToPath(path, 1, &fileName));
        Tcl_DecrRefCount(fileName);
    }
    return TCL_OK;
}

const Tcl_Filesystem filesystem = {
    "builtin",                // typeName
    sizeof(Tcl_Filesystem),   // structureLength
    TCL_FILESYSTEM_VERSION_1,
    isOwnPath,                // pathInFilesystemProc
    nullptr,                  // dupInternalRepProc
    nullptr,                  // freeInternalRepProc
    nullptr,                  // internalToNormalizedProc
    nullptr,                  // createInternalRepProc
    nullptr,                  // normalizePathProc
    nullptr,                  // filesystemPathTypeProc
    separator,                // filesystemSeparatorProc
    statNode,                 // statProc
    accessNode,               // accessProc
    openNode,                 // openFileChannelProc
    matchNodes,               // matchInDirectoryProc
    nullptr,                  // utimeProc
    nullptr,                  // linkProc
    nullptr,                  // listVolumesProc
    nullptr,                  // fileAttrStringsProc
    nullptr,                  // fileAttrsGetProc
    nullptr,                  // fileAttrsSetProc
    nullptr,                  // createDirectoryProc
    nullptr,                  // removeDirectoryProc
    nullptr,                  // deleteFileProc
    nullptr,                  // copyFileProc
    nullptr,                  // renameFileProc
    nullptr,                  // copyDirectoryProc
    statNode,                 // lstatProc
    nullptr,                  // loadFileProc
    nullptr,                  // getCwdProc
    nullptr,                  // chdirProc
};

} // namespace

namespace builtinFiles {

void serve() {
    Tcl_FSRegister(nullptr, &filesystem);
    Tcl_Obj *searchPath = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(searchPath);
    Tcl_ListObjAppendElement(nullptr, searchPath,
                             Tcl_NewStringObj(encodingPath, sizeof encodingPath - 1));
    Tcl_SetEncodingSearchPath(searchPath);
    Tcl_DecrRefCount(searchPath);
}

} // namespace builtinFiles
