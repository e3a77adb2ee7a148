#include "installer/BuiltinFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tcl.h>

#include "installer/BuiltinEncodings.h"
#include "installer/BuiltinScripts.h"

namespace {

// A directory given with its length, without a trailing separator.
struct Directory {
    const char *path;
    std::size_t length;
};

// The directory the encoding tables appear in.  It keeps the name of the Tcl
// library's encoding directory, so that `encoding dirs` reads as usual.
const char encodingPath[] = SETUP_TCL_ENCODING_DIR;
const Directory encodingDirectory = {encodingPath, sizeof encodingPath - 1};
const char tclPath[] = SETUP_TCL_SCRIPT_DIR;
const char tkPath[] = SETUP_TK_SCRIPT_DIR;
// The library directories whose scripts are served, with their groups in
// BuiltinScripts.h.
const struct {
    const char *group;
    Directory directory;
} libraries[] = {
    {"tcl", {tclPath, sizeof tclPath - 1}},
    {"tk", {tkPath, sizeof tkPath - 1}},
};
const char suffix[] = ".enc";
const std::size_t suffixLength = sizeof suffix - 1;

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

// The table a file name in the encoding directory names ("euc-jp.enc"), or
// null.
const BuiltinEncoding *findTable(const char *fileName) {
    std::size_t length = std::strlen(fileName);
    if (length <= suffixLength ||
        std::strcmp(fileName + length - suffixLength, suffix) != 0)
        return nullptr;
    std::size_t nameLength = length - suffixLength;
    for (const BuiltinEncoding *table = builtinEncodings; table->name;
         ++table) {
        if (std::strncmp(table->name, fileName, nameLength) == 0 &&
            table->name[nameLength] == '\0')
            return table;
    }
    return nullptr;
}

// The library script served at a path, or null.
const BuiltinScript *findScript(const char *path) {
    for (const auto &library : libraries) {
        const char *name = below(path, library.directory);
        if (name == nullptr || *name == '\0')
            continue;
        for (const BuiltinScript *script = builtinScripts; script->group;
             ++script) {
            if (script->onDemand && std::strcmp(script->group, library.group) == 0 &&
                std::strcmp(script->name, name) == 0)
                return script;
        }
    }
    return nullptr;
}

// What the filesystem holds at a path.
struct Node {
    bool claimed;    // the path is the filesystem's, whether or not it exists
    bool directory;  // the encoding directory
    const char *text;  // a file's content, null for none
    std::size_t size;
};

Node lookUp(Tcl_Obj *path) {
    const char *text = Tcl_GetString(path);
    if (const char *name = below(text, encodingDirectory)) {
        if (*name == '\0')
            return Node{true, true, nullptr, 0};
        const BuiltinEncoding *table = findTable(name);
        return table ? Node{true, false, table->text, table->size}
                     : Node{true, false, nullptr, 0};
    }
    if (const BuiltinScript *script = findScript(text))
        return Node{true, false, script->text, script->size};
    return Node{false, false, nullptr, 0};
}

bool exists(const Node &node) {
    return node.directory || node.text != nullptr;
}

// ---------------------------------------------------------------------------
// A read-only channel on one file's text.

struct TextReader {
    const char *text;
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
    Tcl_Free(static_cast<char *>(instance));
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

Tcl_Channel openText(const Node &file) {
    static unsigned channelCount = 0;
    TextReader *reader =
        reinterpret_cast<TextReader *>(Tcl_Alloc(sizeof(TextReader)));
    *reader = TextReader{file.text, file.size, 0};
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
        buffer->st_size = static_cast<off_t>(node.size);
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
    if (error != 0) {
        errno = error;
        if (interp != nullptr)
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't open \"%s\": %s",
                                                   Tcl_GetString(path),
                                                   Tcl_PosixError(interp)));
        return nullptr;
    }
    return openText(node);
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
    for (const BuiltinEncoding *table = builtinEncodings; table->name;
         ++table) {
        Tcl_Obj *fileName = Tcl_ObjPrintf("%s%s", table->name, suffix);
        Tcl_IncrRefCount(fileName);
        if (Tcl_StringMatch(Tcl_GetString(fileName), pattern))
            Tcl_ListObjAppendElement(nullptr, result,
                                     Tcl_FSJoinToPath(path, 1, &fileName));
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
                             Tcl_NewStringObj(encodingDirectory.path,
                                              encodingDirectory.length));
    Tcl_SetEncodingSearchPath(searchPath);
    Tcl_DecrRefCount(searchPath);
}

} // namespace builtinFiles
