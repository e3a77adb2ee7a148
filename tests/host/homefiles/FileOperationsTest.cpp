// The operations on single files (FileOperations.h): setup copyfile,
// readfile, writefile, fingerprint and savecopy.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Fixture.h"

namespace homefilesTest {

// ---------------------------------------------------------------------------
// setup copyfile

TEST_F(HomeFiles, CopyFileKeepsContentAndTimes) {
    // None of these modes has a bit that the tests' umask takes away, so source and copy can be
    // compared as they are. The two large sizes end in 3 odd bytes (5 MiB + 3 is 5242883), so a
    // copy made in pieces has to get a short last piece right.
    struct Case {
        const char *name;
        std::string content;
        mode_t mode;
    } cases[] = {
        {"empty", "", 0640},
        {"text", "one line\n", 0600},
        {"program", "#!/bin/sh\nexit 0\n", 0750},
        {"readonly", "read only\n", 0440},
        {"large", pattern(5 * 1024 * 1024 + 3), 0640},
        {"larger than a piece of writeback", pattern(9 * 1024 * 1024 + 3), 0640},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string source = path(c.name);
        // The case's name serves as the file name too, so it has to be unique and free of slashes.
        // Spaces do no harm, since the command is passed as separate words.
        std::string target = path(std::string(c.name) + ".copy");
        writeFile(source, c.content, c.mode);
        ASSERT_EQ(TCL_OK, run({"setup", "copyfile", source, target})) << result_;
        EXPECT_EQ("", result_);
        EXPECT_EQ(describe(source, false)[""], describe(target, false)[""]);
    }
}

// With a trailer, the new file is the source's content and the trailer's
// bytes, made whole before it takes the target's place: a new file with a
// time of its own and the source's mode.
TEST_F(HomeFiles, CopyFileWithATrailerAppendsItsBytes) {
    const std::string content = pattern(200 * 1024);
    // The explicit length is needed because the literal has a zero byte inside, where a plain
    // conversion would stop after 10 characters. 14 is the 13 characters written here plus the
    // literal's own closing zero, so the trailer ends in a zero byte as well.
    const std::string trailer("\n# trailer\0\xff\n", 14);
    writeFile(path("source"), content, 0644);
    writeFile(path("target"), "the old file\n", 0600);
    // The trailer goes in as a byte array object. As a string object it would be taken for UTF-8,
    // which the byte 0xff can never be part of.
    ASSERT_EQ(TCL_OK, runObjects({Tcl_NewStringObj("setup", -1),
                                  Tcl_NewStringObj("copyfile", -1),
                                  Tcl_NewStringObj(path("source").c_str(), -1),
                                  Tcl_NewStringObj(path("target").c_str(), -1),
                                  Tcl_NewByteArrayObj(
                                      reinterpret_cast<const unsigned char *>(trailer.data()),
                                      static_cast<int>(trailer.size()))}))
        << result_;
    EXPECT_EQ(content + trailer, readFile(path("target")));
    // The old target's 0600 plays no part: the mode comes from the source, less the umask.
    EXPECT_EQ(octal(0644 & ~testUmask), octal(modeOf(path("target"))));
    struct stat info;
    ASSERT_EQ(0, stat(path("target").c_str(), &info));
    EXPECT_NE(oldTime.tv_sec, info.st_mtim.tv_sec);
    EXPECT_EQ(std::vector<std::string>{}, temporaries(dir_));
}

TEST_F(HomeFiles, CopyFileReplacesWhatIsAtTheTarget) {
    makeOutside();
    writeFile(path("source"), "new\n", 0644);
    // Longer, read-only old content: the copy must be the new content only.
    writeFile(path("file"), "old content, longer than the new one\n", 0444);
    // A link at the target is replaced, not written through, a link to a
    // directory too.
    makeLink(path("outside/file"), path("link"));
    // A rename onto this name replaces the link itself. Code that followed the link would instead
    // put a file into the directory outside, which the comparison with the snapshot below would
    // show.
    makeLink(path("outside"), path("dirlink"));
    // Neither is a second name of the old file written through.
    writeFile(path("hard"), "must stay too\n");
    ASSERT_EQ(0, link(path("hard").c_str(), path("hardlink").c_str()));
    // What killed runs left beside the target goes, links at those names
    // removed and never followed; what merely looks similar stays.
    plantStaleTemporaries("file");
    plantStaleTemporaries("link");
    plantLookAlikes("file");
    // The snapshot is taken after all the planting and before the first copy, so any difference
    // later is the work of copyfile.
    std::map<std::string, std::string> outside = describe(path("outside"), false);

    for (const char *target : {"file", "link", "dirlink", "hardlink"}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(TCL_OK, run({"setup", "copyfile", path("source"), path(target)})) << result_;
        // The source's 0644 lets others read, which the umask forbids for the copy. The source is
        // therefore described with the umask given, unlike in the first test, whose modes the
        // umask leaves alone.
        EXPECT_EQ(describe(path("source"), false, testUmask)[""],
                  describe(path(target), false)[""]);
    }
    EXPECT_EQ(outside, describe(path("outside"), false));
    EXPECT_EQ("must stay too\n", readFile(path("hard")));
    // The list has to be exact: each target is still there once, "hard" has survived the
    // replacement of its second name, and no planted temporary remains.
    std::vector<std::string> expected{"dirlink", "file", "hard", "hardlink", "link",
                                      "outside", "source"};
    // A file set aside for the target, as a replacement killed between
    // its two renames leaves it (where a file cannot be renamed over
    // another), is the program's own: it goes once the target is whole.
    for (const std::string &name : lookAlikes("file"))
        if (name != "file" + setAsideMark + "abcdefghijklmnopqrstuvwx")
            expected.push_back(name);
    // The names are compared as a list, so the look-alikes appended above must be sorted in among
    // the others first.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, names(dir_));
    EXPECT_EQ("not a temporary of file", readFile(path("file.new")));
}

// /proc gives the kernel's copy nothing: the content must come by read().
TEST_F(HomeFiles, CopyFileReadsWhatTheKernelCannotCopy) {
    ASSERT_EQ(TCL_OK, run({"setup", "copyfile", "/proc/version", path("version")})) << result_;
    EXPECT_EQ(readFile("/proc/version"), readFile(path("version")));
    // Without this check, two empty strings would pass the comparison above.
    EXPECT_NE("", readFile(path("version")));
}

// Opening the target for writing with truncation would empty the source before it was read. "file"
// is the same path twice; "second" is another path to the same inode, which comparing the path
// strings would not reveal.
TEST_F(HomeFiles, CopyFileOntoItselfLeavesTheFile) {
    writeFile(path("file"), "same\n", 0640);
    ASSERT_EQ(0, link(path("file").c_str(), path("second").c_str()));
    for (const char *target : {"file", "second"}) {
        ASSERT_EQ(TCL_OK, run({"setup", "copyfile", path("file"), path(target)})) << result_;
        EXPECT_EQ("same\n", readFile(path("file")));
    }
}

// Links on the way to the source are resolved and the copy is a regular file, equal to what stands
// at the end of the chain. For "chain" that takes two steps: to "relative", then to real/file.
TEST_F(HomeFiles, CopyFileFollowsSourceLinks) {
    makeDirectory(path("real"));
    writeFile(path("real/file"), "the content\n", 0640);
    makeLink("real", path("dirlink"));
    makeLink("real/file", path("relative"));
    makeLink(path("real/file"), path("absolute"));
    makeLink("relative", path("chain"));
    // A relative link inside a linked directory is relative to that
    // directory.
    makeLink("file", path("real/sibling"));
    // For dirlink/sibling the link text is just "file". The test's own directory has no such
    // entry, so resolving the text from there would fail; only real/file is right.
    for (const char *source : {"relative", "absolute", "chain", "dirlink/sibling"}) {
        SCOPED_TRACE(source);
        std::string target = path("copy");
        ASSERT_EQ(TCL_OK, run({"setup", "copyfile", path(source), target})) << result_;
        EXPECT_EQ(describe(path("real/file"), false)[""],
                  describe(target, false)[""]);
        // With the copy removed, each round starts without a target, and a round that wrote
        // nothing cannot pass on the file of the round before.
        ASSERT_EQ(0, unlink(target.c_str()));
    }
}

// Every source or target that copyfile must refuse is set up here, along with "old", a good target
// that has to outlive the refusals. The whole directory is described before and after each run, so
// a stray temporary fails the test just as a changed target does.
TEST_F(HomeFiles, CopyFileFailsWithoutTouchingTheTarget) {
    writeFile(path("file"), "content\n");
    makeDirectory(path("directory"));
    makeLink("nowhere", path("dangling"));
    makeLink("loop2", path("loop1"));
    makeLink("loop1", path("loop2"));
    ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0644));
    makeLink("directory", path("dirlink"));
    writeFile(path("old"), "old\n", 0600);

    // The message shows which side failed: trouble with the source names the source alone, a
    // directory at the target names the target alone, and a target that cannot be created names
    // both paths.
    struct Case {
        const char *source;
        const char *target;
        const char *message;  // %s: the directory of the test
    } cases[] = {
        {"missing", "old", "could not read \"%s/missing\": no such file or directory"},
        {"dangling", "old", "could not read \"%s/dangling\": no such file or directory"},
        {"loop1", "old", "could not read \"%s/loop1\": too many levels of symbolic links"},
        {"fifo", "old", "\"%s/fifo\" is not a regular file"},
        {"directory", "old", "\"%s/directory\" is not a regular file"},
        {"dirlink", "old", "\"%s/dirlink\" is not a regular file"},
        {"file", "directory", "\"%s/directory\" is a directory"},
        {"file", "nodir/target",
         "error copying \"%s/file\" to \"%s/nodir/target\": no such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
        std::map<std::string, std::string> before = describe(dir_, false);
        // Opening a fifo for reading normally blocks until a writer comes, and none comes here.
        // The deadline keeps such a mistake from hanging the test run.
        Deadline deadline(10);
        ASSERT_EQ(TCL_ERROR, run({"setup", "copyfile", path(c.source), path(c.target)}));
        char expected[512];
        // Both arguments are passed for every row. A format with a single %s uses the first, and
        // printf functions ignore arguments left over.
        std::snprintf(expected, sizeof expected, c.message, dir_.c_str(), dir_.c_str());
        EXPECT_EQ(expected, result_);
        EXPECT_EQ(before, describe(dir_, false));
    }
    // Refusals by the system come with a POSIX error code, as in Tcl's own
    // file commands.
    run({"setup", "copyfile", path("dangling"), path("old")});
    EXPECT_EQ("POSIX ENOENT {no such file or directory}", errorCode());
}

// ---------------------------------------------------------------------------
// setup readfile

TEST_F(HomeFiles, ReadFileGivesTheBytesAsTheyAre) {
    // The bytes mix sequences that are valid UTF-8 with some that are not, and hold a CR LF pair
    // and a zero byte. Any decoding, line end translation or handling as a C string on the way
    // would change them. The length comes from sizeof, less the closing zero, since strlen would
    // stop too early.
    const char raw[] = "*rtpName: Zo\xeb \xc3\x98rsted\r\n\xff\xfe\x00\x80 \xe6\x9d\x8e\n";
    const std::string bytes(raw, sizeof raw - 1);
    writeFile(path("defaults"), bytes, 0600);
    makeLink("defaults", path("link"));
    writeFile(path("empty"), "");
    // The limit is inclusive: a file of exactly that many bytes is still read, and an empty file
    // passes even a limit of 0.
    struct Case {
        const char *name;
        long limit;
        std::string content;
    } cases[] = {
        {"defaults", 4096, bytes},
        {"defaults", static_cast<long>(bytes.size()), bytes},
        {"link", 100, bytes},
        {"empty", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.limit));
        // A start value that no case expects tells an empty file that was read from a result that
        // was never set.
        std::string got = "<not read>";
        ASSERT_EQ(TCL_OK, readBytes(path(c.name), c.limit, got)) << result_;
        EXPECT_EQ(c.content, got);
    }
    // Generated files report no size: their end is found by reading.
    std::string version;
    ASSERT_EQ(TCL_OK, readBytes("/proc/version", 1 << 20, version)) << result_;
    EXPECT_EQ(readFile("/proc/version"), version);
}

TEST_F(HomeFiles, ReadFileRefusesWhatIsNotASmallRegularFile) {
    // One byte over the limit of 100 used below, the smallest excess there is.
    writeFile(path("large"), std::string(101, 'x'));
    ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0644));
    makeLink("fifo", path("fifolink"));
    makeLink("/dev/zero", path("zero"));
    makeLink("nowhere", path("dangling"));
    makeDirectory(path("directory"));
    int server = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string socketPath = path("socket");
    // sun_path is a short array of fixed size, and the test's directory may have a long name. The
    // strict comparison leaves room for the closing zero that strcpy writes.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(0, bind(server, reinterpret_cast<struct sockaddr *>(&address), sizeof address));
    ASSERT_EQ(0, listen(server, 1));

    struct Case {
        std::string path;
        long limit;
        std::string message;  // %s: the path
        std::string errorCode;
    } cases[] = {
        {path("fifo"), 100, "\"%s\" is not a regular file", "NONE"},
        {path("fifolink"), 100, "\"%s\" is not a regular file", "NONE"},
        {path("zero"), 100, "\"%s\" is not a regular file", "NONE"},
        {"/dev/null", 100, "\"%s\" is not a regular file", "NONE"},
        {path("socket"), 100, "\"%s\" is not a regular file", "NONE"},
        {path("directory"), 100, "\"%s\" is not a regular file", "NONE"},
        {path("large"), 100, "\"%s\" is larger than 100 bytes", "NONE"},
        {path("large"), 0, "\"%s\" is larger than 0 bytes", "NONE"},
        // A size of 0 says nothing for a generated file: the read bound
        // must catch it.
        {"/proc/self/maps", 10, "\"%s\" is larger than 10 bytes", "NONE"},
        {path("missing"), 100, "couldn't open \"%s\": no such file or directory",
         "POSIX ENOENT {no such file or directory}"},
        {path("dangling"), 100, "couldn't open \"%s\": no such file or directory",
         "POSIX ENOENT {no such file or directory}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string ignored;
        // Rows refused by the command itself have no system error to report. Starting from NONE
        // keeps a code left by an earlier command from being taken for this row's.
        run({"set", "::errorCode", "NONE"});
        {
            // A fifo may block and /dev/zero never ends, so a missing check would show up as a
            // hang. The inner block confines the deadline to the read itself.
            Deadline deadline(5);
            ASSERT_EQ(TCL_ERROR, readBytes(c.path, c.limit, ignored));
        }
        char expected[512];
        std::snprintf(expected, sizeof expected, c.message.c_str(), c.path.c_str());
        EXPECT_EQ(expected, result_);
        EXPECT_EQ(c.errorCode, errorCode());
    }
    close(server);

    // The limit itself is refused here. The file has 101 bytes and would fit under 2147483647, the
    // largest 32-bit int, so that row can only fail because of the limit's value.
    for (const char *limit : {"-1", "2147483647", "many"}) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(TCL_ERROR, run({"setup", "readfile", path("large"), limit}));
    }
}

TEST_F(HomeFiles, ReadFileFailsOnAnUnreadableFile) {
    // The other user must be able to search the directory, so that the refusal comes from the
    // file's own mode. Root ignores mode bits, which is why the read runs under another user id at
    // all.
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
    writeFile(path("secret"), "secret\n", 0000);
    int code;
    std::string result, code_;
    {
        AsUnprivilegedUser user;
        if (user.failed())
            GTEST_SKIP() << "cannot take the effective user id 65534";
        // Code, result and error code are copied out inside the block, and the checks wait until
        // the user id has been given back.
        code = run({"setup", "readfile", path("secret"), "100"});
        result = result_;
        code_ = errorCode();
    }
    EXPECT_EQ(TCL_ERROR, code);
    EXPECT_EQ("couldn't open \"" + path("secret") + "\": permission denied", result);
    EXPECT_EQ("POSIX EACCES {permission denied}", code_);
}

// ---------------------------------------------------------------------------
// setup writefile

TEST_F(HomeFiles, WriteFileReplacesTheFileWhole) {
    makeOutside();
    const char raw[] = "*rtpName: Zo\xc3\xab\n\x00\xff\n";
    const std::string bytes(raw, sizeof raw - 1);
    writeFile(path("old"), "old content, longer than the new one\n", 0600);
    writeFile(path("shared"), "old\n", 0644);
    writeFile(path("setid"), "old\n", 04755);
    makeLink(path("outside/file"), path("link"));
    makeLink("nowhere", path("dangling"));
    makeLink(path("outside"), path("dirlink"));
    writeFile(path("hard"), "second name\n");
    ASSERT_EQ(0, link(path("hard").c_str(), path("hardlink").c_str()));
    plantStaleTemporaries("old");
    plantLookAlikes("old");
    std::map<std::string, std::string> outside = describe(path("outside"), false);
    // A regular file at the path hands its permission bits on, even those the umask would take
    // (0644 stays 0644), but not its set-ID bits (04755 becomes 0755). Where there is nothing, or
    // only a link, the file counts as new and gets 0666 less the umask, here 0640.
    struct Case {
        const char *name;
        mode_t mode;
    } cases[] = {
        {"old", 0600},     // the user's mode stays, umask or not
        {"shared", 0644},
        {"setid", 0755},
        {"new", 0640},     // 0666 less the umask
        {"dangling", 0640},
        {"dirlink", 0640},
        {"link", 0640},    // never the mode of the file it led to (0644)
        {"hardlink", 0644},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(TCL_OK, writeBytes(path(c.name), bytes)) << result_;
        EXPECT_EQ("", result_);
        struct stat info;
        // lstat looks at the name itself. With stat, a link that had been written through would
        // pass for a regular file.
        ASSERT_EQ(0, lstat(path(c.name).c_str(), &info));
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // The mask 07777 keeps the set-ID and sticky bits in the comparison, so a set-ID bit
        // carried over to "setid" would fail here.
        EXPECT_EQ(octal(c.mode), octal(info.st_mode & 07777));
        EXPECT_EQ(bytes, readFile(path(c.name)));
    }
    EXPECT_EQ(outside, describe(path("outside"), false));
    EXPECT_EQ("second name\n", readFile(path("hard")));
    // The file set aside for "old" goes, as with copyfile.
    std::vector<std::string> expected;
    for (const std::string &name : lookAlikes("old"))
        if (name != "old" + setAsideMark + "abcdefghijklmnopqrstuvwx")
            expected.push_back(name);
    for (const char *name : {"old", "shared", "setid", "new", "dangling", "dirlink",
                             "link", "hardlink", "hard", "outside"})
        expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, names(dir_));
    EXPECT_EQ("not a temporary of old", readFile(path("old.new")));

    // Text from the script, made bytes by "encoding convertto".
    ASSERT_EQ(TCL_OK, eval("setup writefile [list " + path("text") +
                           "] [encoding convertto utf-8 \"Zo\\u00eb \\u674e\\u534e\\n\"]"))
        << result_;
    EXPECT_EQ("Zo\xc3\xab \xe6\x9d\x8e\xe5\x8d\x8e\n", readFile(path("text")));
    // Empty data makes an empty file; it does not remove the file.
    ASSERT_EQ(TCL_OK, writeBytes(path("text"), "")) << result_;
    EXPECT_EQ("", readFile(path("text")));
}

TEST_F(HomeFiles, WriteFileFailsWithoutTouchingThePath) {
    makeDirectory(path("directory"));
    writeFile(path("directory/inside"), "inside\n");
    makeLink("directory", path("dirlink"));
    // A directory at the path is refused by the command itself and leaves the error code at NONE.
    // A missing parent directory is the system's refusal and carries its POSIX code.
    struct Case {
        const char *name;
        std::string message;
        std::string errorCode;
    } cases[] = {
        {"directory", "\"" + path("directory") + "\" is a directory", "NONE"},
        {"missing/file",
         "error writing \"" + path("missing/file") + "\": no such file or directory",
         "POSIX ENOENT {no such file or directory}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> before = describe(dir_, false);
        run({"set", "::errorCode", "NONE"});
        ASSERT_EQ(TCL_ERROR, writeBytes(path(c.name), "data\n"));
        EXPECT_EQ(c.message, result_);
        EXPECT_EQ(c.errorCode, errorCode());
        EXPECT_EQ(before, describe(dir_, false));
    }
}

// Makes what is mounted in this new mount namespace stay in it.  Changing
// the propagation of "/" fails in a chroot, whose root is no mount point
// (as on a freshly made test machine): there the mounts are taken as they
// are, provided that none of them is shared.
static bool mountsStayHere() {
    // A new mount namespace starts as a copy of the old one, and shared mounts in it still pass
    // new mounts back. MS_REC makes every mount below "/" private as well. Source and type mean
    // nothing for a change of propagation, hence the nulls.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        return true;
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mountinfo, line))
        if (line.find(" shared:") != std::string::npos)
            return false;
    return true;
}

// A full disk, on a small file system of its own in a mount namespace of
// the child's own (which takes root).
TEST_F(HomeFiles, WriteFileOnAFullDiskLeavesTheOldFile) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system takes root";
    std::string small = path("small");
    makeDirectory(small);
    // The values run on from 77, so sharedMounts is 78 and noTmpfs 79, well clear of the check
    // numbers 1 to 6 and within the 8 bits of an exit status.
    enum { passed, noNamespace = 77, sharedMounts, noTmpfs };
    // The child has its own copy of the test's state, so a failed expectation in it would not
    // reach the parent. It reports by exit status instead, one number for each check.
    int status = inChild([&]() {
        if (unshare(CLONE_NEWNS) != 0)
            return static_cast<int>(noNamespace);
        if (!mountsStayHere())
            return static_cast<int>(sharedMounts);
        if (mount("homefiles-test", small.c_str(), "tmpfs", 0, "size=128k") != 0)
            return static_cast<int>(noTmpfs);
        std::string file = small + "/.RTPdefaults";
        if (writeBytes(file, "*rtpName: old\n") != TCL_OK)
            return 1;
        // 512 KiB cannot fit on a file system of 128 KiB, so the write runs out of space after it
        // has begun. The old file must outlast that, which takes writing the new content beside it
        // first.
        if (writeBytes(file, pattern(512 * 1024)) != TCL_ERROR)
            return 2;
        if (result_ != "error writing \"" + file + "\": no space left on device")
            return 3;
        if (readFile(file) != "*rtpName: old\n")
            return 4;
        if (names(small) != std::vector<std::string>{".RTPdefaults"})
            return 5;
        // The space is free again: the next write succeeds.
        if (writeBytes(file, "*rtpName: new\n") != TCL_OK ||
            readFile(file) != "*rtpName: new\n")
            return 6;
        return static_cast<int>(passed);
    });
    // A child killed by a signal has no exit status to read, so this comes before the switch.
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    // GTEST_SKIP returns from the test, so no case falls through to the next. Any other status
    // goes on to the comparison below.
    switch (WEXITSTATUS(status)) {
    case noNamespace:
        GTEST_SKIP() << "no mount namespace of its own (unshare refused)";
    case sharedMounts:
        GTEST_SKIP() << "the mounts here are shared and \"/\" cannot be made private";
    case noTmpfs:
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    }
    EXPECT_EQ(passed, WEXITSTATUS(status)) << "the check that failed, by number";
    // The tmpfs was mounted in the child's namespace only and went away with it, so nothing has to
    // be unmounted. A file found here would mean that the child wrote to the real directory.
    EXPECT_EQ(std::vector<std::string>{}, names(small));
}

// ---------------------------------------------------------------------------
// setup fingerprint

// Size and CRC-32, the trailer's bytes counted after the file's: the
// standard check value, one with the top bit set, and a large file.
TEST_F(HomeFiles, FingerprintIsSizeAndCrc32) {
    writeFile(path("check"), "123456789");
    writeFile(path("check-head"), "12345");
    writeFile(path("empty"), "");
    writeFile(path("large"), std::string(3 * 1024 * 1024 + 1, 'a'));
    // "12345" with the trailer "6789" must give the same result as "123456789" in one file, which
    // shows that size and checksum both run on across the seam. The empty file shows the CRC
    // padded to eight digits, and the large one has 3 * 1048576 + 1 = 3145729 bytes.
    struct Case {
        const char *name;
        const char *trailer;  // or null
        const char *fingerprint;
    } cases[] = {
        {"check", nullptr, "9 cbf43926"},
        {"check-head", "6789", "9 cbf43926"},
        {"empty", nullptr, "0 00000000"},
        {"empty", "a", "1 e8b7be43"},
        {"large", nullptr, "3145729 369549e7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without a trailer the word is left out altogether, so the short form of the command is
        // tested too.
        if (c.trailer)
            ASSERT_EQ(TCL_OK, run({"setup", "fingerprint", path(c.name), c.trailer})) << result_;
        else
            ASSERT_EQ(TCL_OK, run({"setup", "fingerprint", path(c.name)})) << result_;
        EXPECT_EQ(c.fingerprint, result_);
    }
    ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0644));
    ASSERT_EQ(TCL_ERROR, run({"setup", "fingerprint", path("fifo")}));
    EXPECT_EQ("\"" + path("fifo") + "\" is not a regular file", result_);
}

// ---------------------------------------------------------------------------
// setup savecopy

TEST_F(HomeFiles, SaveCopyKeepsTheUsersFileUnderANewName) {
    const std::string content = "the user's own\n" + pattern(70000);
    writeFile(path("help"), content, 0640);
    std::vector<std::string> saved;
    // Three copies in a row will usually fall within one second, where the time alone no longer
    // gives each a name of its own.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(TCL_OK, run({"setup", "savecopy", path("help")})) << result_;
        saved.push_back(result_);
    }
    for (const std::string &copy : saved) {
        SCOPED_TRACE(copy);
        // The command returns the full path of the copy; the directory and the slash after it are
        // cut off here.
        const std::string name = copy.substr(dir_.size() + 1);
        // help.saved-YYYYMMDD-HHMMSS, and -2, -3 for more in one second.
        ASSERT_GE(name.size(), std::string("help.saved-20261215-142311").size());
        // "help.saved-" has 11 characters, so the date is at 11 to 18, the dash at 19 and the time
        // at 20 to 25. The length check above makes these positions valid; a suffix such as -2 may
        // follow from 26 on.
        EXPECT_EQ("help.saved-", name.substr(0, 11));
        EXPECT_TRUE(std::all_of(name.begin() + 11, name.begin() + 19, ::isdigit));
        EXPECT_EQ('-', name[19]);
        EXPECT_TRUE(std::all_of(name.begin() + 20, name.begin() + 26, ::isdigit));
        EXPECT_EQ(content, readFile(copy));
        EXPECT_EQ(octal(0640), octal(modeOf(copy)));
    }
    // A set drops duplicates, so a size of 3 proves that no copy took the name of another.
    EXPECT_EQ(3u, std::set<std::string>(saved.begin(), saved.end()).size());
    EXPECT_EQ(content, readFile(path("help")));

    makeOutside();
    makeLink(path("outside/file"), path("link"));
    ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0644));
    makeDirectory(path("directory"));
    std::map<std::string, std::string> before = describe(dir_, false);
    // Unlike copyfile, savecopy does not follow a link at the path, even one that leads to a
    // regular file.
    for (const char *name : {"link", "fifo", "directory"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(TCL_ERROR, run({"setup", "savecopy", path(name)}));
        EXPECT_EQ("\"" + path(name) + "\" is not a regular file", result_);
    }
    ASSERT_EQ(TCL_ERROR, run({"setup", "savecopy", path("missing")}));
    EXPECT_EQ("could not read \"" + path("missing") + "\": no such file or directory", result_);
    // The snapshot already includes the three saved copies, so it also shows that no refused call
    // left a further one.
    EXPECT_EQ(before, describe(dir_, false));
}

} // namespace homefilesTest
