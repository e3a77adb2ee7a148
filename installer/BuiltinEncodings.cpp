#include "installer/BuiltinEncodings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tcl.h>

#include "installer/EmbeddedEncodings.h"

namespace {

// The directory the tables appear in.  It keeps the name of the Tcl
// library's encoding directory, so that `encoding dirs` reads as usual.
const char directory[] = SETUP_TCL_ENCODING_DIR;
const std::size_t directoryLength = sizeof directory - 1;
const char suffix[] = ".enc";
const std::size_t suffixLength = sizeof suffix - 1;

// The part of a path below the directory: "" for the directory itself, null
// for a path outside it.  Paths are compared as written: Tcl's encoding
// loader joins a directory of the search path and a file name, so the paths
// it asks for begin with the directory exactly as it was given to Tcl.
const char *relativeName(Tcl_Obj *path) {
    const char *text = Tcl_GetString(path);
    if (std::strncmp(text, directory, directoryLength) != 0)
        return nullptr;
    const char *rest = text + directoryLength;
    if (*rest == '\0')
        return rest;
    if (*rest != '/')
        return nullptr;
    return rest + 1;
}

// The table a file name below the directory names ("euc-jp.enc"), or null.
const EmbeddedEncoding *findTable(const char *fileName) {
    std::size_t length = std::strlen(fileName);
    if (length <= suffixLength ||
        std::strcmp(fileName + length - suffixLength, suffix) != 0)
        return nullptr;
    std::size_t nameLength = length - suffixLength;
    for (const EmbeddedEncoding *table = embeddedEncodings; table->name;
         ++table) {
        if (std::strncmp(table->name, fileName, nameLength) == 0 &&
            table->name[nameLength] == '\0')
            return table;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// A read-only channel on one table.

struct TableReader {
    const char *text;
    std::size_t size;
    std::size_t position;
};

int readTable(ClientData instance, char *buffer, int toRead, int *errorCode) {
    TableReader *reader = static_cast<TableReader *>(instance);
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

int closeTable(ClientData instance, Tcl_Interp *) {
    Tcl_Free(static_cast<char *>(instance));
    return 0;
}

// The text is always there to be read: there is no event source to watch.
void watchNothing(ClientData, int) {}

int noHandle(ClientData, int, ClientData *) {
    return TCL_ERROR;
}

const Tcl_ChannelType tableChannelType = {
    "builtin",            // typeName
    TCL_CHANNEL_VERSION_5,
    closeTable,           // closeProc
    readTable,            // inputProc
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

Tcl_Channel openTable(const EmbeddedEncoding &table) {
    static unsigned channelCount = 0;
    TableReader *reader =
        reinterpret_cast<TableReader *>(Tcl_Alloc(sizeof(TableReader)));
    *reader = TableReader{table.text, table.size, 0};
    char name[32];
    std::snprintf(name, sizeof name, "builtin%u", ++channelCount);
    return Tcl_CreateChannel(&tableChannelType, name, reader, TCL_READABLE);
}

// ---------------------------------------------------------------------------
// The filesystem: the directory and its tables, nothing else.

int inDirectory(Tcl_Obj *path, ClientData *clientData) {
    if (relativeName(path) == nullptr)
        return -1;
    *clientData = nullptr;
    return TCL_OK;
}

Tcl_Obj *separator(Tcl_Obj *) {
    return Tcl_NewStringObj("/", 1);
}

int statNode(Tcl_Obj *path, Tcl_StatBuf *buffer) {
    const char *name = relativeName(path);
    const EmbeddedEncoding *table = nullptr;
    if (name == nullptr || (*name != '\0' && (table = findTable(name)) == nullptr)) {
        errno = ENOENT;
        return -1;
    }
    std::memset(buffer, 0, sizeof *buffer);
    if (table == nullptr) {
        buffer->st_mode = S_IFDIR | 0555;
        buffer->st_nlink = 2;
    } else {
        buffer->st_mode = S_IFREG | 0444;
        buffer->st_nlink = 1;
        buffer->st_size = static_cast<off_t>(table->size);
    }
    return 0;
}

int accessNode(Tcl_Obj *path, int mode) {
    Tcl_StatBuf status;
    if (statNode(path, &status) != 0)
        return -1;
    if (mode & W_OK) {
        errno = EROFS;
        return -1;
    }
    if ((mode & X_OK) && !S_ISDIR(status.st_mode)) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

Tcl_Channel openNode(Tcl_Interp *interp, Tcl_Obj *path, int mode, int) {
    const char *name = relativeName(path);
    const EmbeddedEncoding *table = nullptr;
    int error = 0;
    if (name == nullptr)
        error = ENOENT;
    else if (*name == '\0')
        error = EISDIR;
    else if ((mode & O_ACCMODE) != O_RDONLY || (mode & (O_CREAT | O_TRUNC)))
        error = EROFS;
    else if ((table = findTable(name)) == nullptr)
        error = ENOENT;
    if (error != 0) {
        errno = error;
        if (interp != nullptr)
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't open \"%s\": %s",
                                                   Tcl_GetString(path),
                                                   Tcl_PosixError(interp)));
        return nullptr;
    }
    return openTable(*table);
}

// Whether a node of the given mode is of the types a glob asks for.
bool matchesTypes(unsigned mode, const Tcl_GlobTypeData *types) {
    if (types == nullptr)
        return true;
    int wanted = S_ISDIR(mode) ? TCL_GLOB_TYPE_DIR : TCL_GLOB_TYPE_FILE;
    if (types->type != 0 && (types->type & wanted) == 0)
        return false;
    // Nothing here is writable or hidden; only directories can be entered.
    int refused = TCL_GLOB_PERM_W | TCL_GLOB_PERM_HIDDEN;
    if (!S_ISDIR(mode))
        refused |= TCL_GLOB_PERM_X;
    return (types->perm & refused) == 0;
}

int matchTables(Tcl_Interp *, Tcl_Obj *result, Tcl_Obj *path,
                const char *pattern, Tcl_GlobTypeData *types) {
    // Asked for the mount points of other filesystems below the path: the
    // directory holds none.
    if (types != nullptr && (types->type & TCL_GLOB_TYPE_MOUNT))
        return TCL_OK;
    Tcl_StatBuf status;
    if (statNode(path, &status) != 0)
        return TCL_OK;
    if (pattern == nullptr) {
        // Asked about the path itself.
        if (matchesTypes(status.st_mode, types))
            Tcl_ListObjAppendElement(nullptr, result, path);
        return TCL_OK;
    }
    if (!S_ISDIR(status.st_mode) || !matchesTypes(S_IFREG, types))
        return TCL_OK;
    for (const EmbeddedEncoding *table = embeddedEncodings; table->name;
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
    inDirectory,              // pathInFilesystemProc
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
    matchTables,              // matchInDirectoryProc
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

namespace builtinEncodings {

void serve() {
    Tcl_FSRegister(nullptr, &filesystem);
    Tcl_Obj *searchPath = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(searchPath);
    Tcl_ListObjAppendElement(nullptr, searchPath,
                             Tcl_NewStringObj(directory, directoryLength));
    Tcl_SetEncodingSearchPath(searchPath);
    Tcl_DecrRefCount(searchPath);
}

} // namespace builtinEncodings
