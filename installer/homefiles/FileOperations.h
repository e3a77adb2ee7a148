// The operations on single files: copy, save copy, whole write, bounded
// read, fingerprint.
//
// Each reads only a regular file, opened as Files.h's openRegularFile
// opens it, and writes only through replaceFile, so that a target is
// replaced whole or not at all and never written through a link; each
// that writes sweeps the target's temporaries first, under the
// installation lock the caller holds.  Every path is resolved through the
// open directories of Directories.h, and a file that is read through a
// link at its last name only through a link that rule follows ("links
// followed" below).  A Failure names the native path the operation was
// given: the source, or the target where it says so.

#ifndef INSTALLER_HOMEFILES_FILEOPERATIONS_H
#define INSTALLER_HOMEFILES_FILEOPERATIONS_H

#include "installer/homefiles/Failure.h"
#include "installer/homefiles/Files.h"

#include <cstddef>
#include <string>
#include <vector>

namespace homefiles {

// copyFile --
//     Replaces whatever non-directory is at `target` by a copy of the
//     regular file `source` (links followed), which is looked at and
//     opened before the target is touched: a source that cannot be read
//     must not cost the user the old copy.  The copy gets the source's
//     permission bits less the umask and the source's times; with a
//     trailer, the source's content followed by the trailer and the
//     current time.  A target that is the source itself is left alone.
//     Where StagedCopies.h's stageCopies made this copy ahead, from the
//     same source, that copy is renamed into place instead.
// Results:
//     0, or an errno value with Failure: as openRegularPath (no sameness
//     check) on `source`; isDirectory on `target` for a directory there
//     (a link to one is replaced); copying `source` to `target`, with the
//     errno value of replaceFile.
int copyFile(const std::string &source, const std::string &target, const Trailer &trailer,
             Failure &failure);

// writeFile --
//     Replaces `path` whole by a new regular file holding exactly `length`
//     bytes of `data`.  The new file keeps the permission bits of the
//     regular file `path` named before, opened without following a link,
//     or else (a link, nothing ...) gets 0666 less the umask.
// Results:
//     0, or an errno value with Failure: isDirectory for a directory at
//     `path` (a link to one is replaced); changing, with the errno value
//     of replaceFile, write or fchmod.
int writeFile(const std::string &path, const unsigned char *data, std::size_t length,
              Failure &failure);

// readFile --
//     The content of the regular file `path` (links followed), no more
//     than `limit` + 1 bytes read.
// Results:
//     0, or an errno value with Failure: as openRegularPath with the size
//     bound; tooLarge (changing) when the file grew beyond `limit` since
//     the look; changing with read's errno value.
int readFile(const std::string &path, std::size_t limit, std::vector<unsigned char> &content,
             Failure &failure);

// fingerprint --
//     The size and CRC-32 of the content of the regular file `path` (links
//     followed), followed by `trailer`.
// Results:
//     0, or an errno value with Failure: as openRegularPath; changing with
//     read's errno value.
int fingerprint(const std::string &path, const Trailer &trailer, long long &size,
                unsigned long &crc, Failure &failure);

// saveCopy --
//     Copies the regular file `path` (not a link) to a new name beside it,
//     "<name>.saved-YYYYMMDD-HHMMSS" in local time, with "-2", "-3" ...
//     appended when that name is taken (no file is ever overwritten), in
//     `saved`, spelt as `path` is.  The copy keeps the content, permission
//     bits and times.
// Results:
//     0, or an errno value with Failure: looking when the directory
//     holding `path` cannot be opened; as openRegularFile (links not
//     followed); changing with the errno value of lseek or replaceFile
//     (EEXIST when 100 names are taken).
int saveCopy(const std::string &path, std::string &saved, Failure &failure);

} // namespace homefiles

#endif
