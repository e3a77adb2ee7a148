// The CopyFile and CopyDirectory commands against a real interpreter and
// real files in a throwaway directory.

#include "installer/FileCopy.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/Tcl.h"

namespace {

// A fixed time well in the past, with nanoseconds, so that a copy given the
// current time instead cannot match it by accident.
const struct timespec oldTime = {1000000000, 123456789};

// Content in which every 4-byte word differs from its neighbours, so a
// block copied to the wrong offset shows.
std::string pattern(std::size_t length) {
    // The text starts as zero bytes and the loop sets them one by one, so a length of 0 gives an
    // empty string.
    std::string text(length, '\0');
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < length; ++i) {
        // This is a linear congruential generator whose unsigned arithmetic wraps modulo 2^32,
        // with a fixed seed, so equal lengths give equal text in every call. The top byte is taken
        // because the low bits of such a generator repeat after few steps. From 12345 the first
        // state is 3554416254, which gives the byte 0xD3.
        state = state * 1103515245u + 12345u;
        text[i] = static_cast<char>(state >> 24);
    }
    return text;
}

// Sets up a file through one descriptor: content first, then permissions, then times. A failing
// ASSERT leaves only this helper; the failure is recorded, but the calling test goes on.
void writeFile(const std::string &path, const std::string &content,
               mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(static_cast<ssize_t>(content.size()),
              write(fd, content.data(), content.size()));
    // The mode given to open is cut by the umask and counts only for a new file, while fchmod sets
    // it exactly. It comes after the write because writing can clear a setuid bit such as that of
    // 04755; the open descriptor is not affected by a mode like 0444.
    ASSERT_EQ(0, fchmod(fd, mode));
    struct timespec times[2] = {oldTime, oldTime};
    // The times are set last, since a later write would move the modification time to the present.
    ASSERT_EQ(0, futimens(fd, times));
    close(fd);
}

std::string readFile(const std::string &path) {
    std::string content;
    int fd = open(path.c_str(), O_RDONLY);
    // The reason is returned as if it were content, so that a comparison with the expected text
    // fails and shows why the file could not be opened.
    if (fd < 0)
        return "<unreadable: " + std::string(std::strerror(errno)) + ">";
    char buffer[65536];
    ssize_t count;
    // Reads until nothing more comes rather than trusting a size from stat, which is 0 for files
    // in /proc.
    while ((count = read(fd, buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<std::size_t>(count));
    close(fd);
    return content;
}

// Makes one directory, whose parent must exist and whose name must be free. The chmod gives the
// exact mode whatever the umask is, which mkdir alone would not.
void makeDirectory(const std::string &path, mode_t mode = 0755) {
    ASSERT_EQ(0, mkdir(path.c_str(), 0700)) << path << ": " << std::strerror(errno);
    ASSERT_EQ(0, chmod(path.c_str(), mode));
}

// The contents are stored as given and need not lead anywhere, so dangling links and loops can be
// made. Relative contents are resolved from the directory holding the link, not from the working
// directory.
void makeLink(const std::string &contents, const std::string &path) {
    ASSERT_EQ(0, symlink(contents.c_str(), path.c_str())) << path;
}

// Because lstat looks at the name itself, a dangling link counts as existing.
bool exists(const std::string &path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// What a tree holds, keyed by path below its root: type, permissions, and
// for files the modification time and content.  Links are followed in the
// source and must not occur in a copy, which is described with lstat.
std::map<std::string, std::string> describe(const std::string &root,
                                            bool followLinks) {
    // Walks the tree with a list of paths still to visit, beginning with "", the key of the root
    // itself; a nested file gets a key such as "/a/b/c/deep.txt". When links are followed, the
    // tree must hold no link to a directory containing it, or the walk would go round until the
    // system refuses the path.
    std::map<std::string, std::string> tree;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        std::string relative = pending.back();
        pending.pop_back();
        std::string path = root + relative;
        struct stat info;
        // With links followed, a dangling link ends up here; without, only a path that lstat
        // cannot reach does, such as a root that does not exist.
        if ((followLinks ? stat(path.c_str(), &info) : lstat(path.c_str(), &info)) != 0) {
            tree[relative] = "missing";
            continue;
        }
        char mode[16];
        // The mask keeps the setuid, setgid and sticky bits along with the permissions, so 04755
        // becomes "4755" and 0644 becomes "0644".
        std::snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777);
        if (S_ISDIR(info.st_mode)) {
            // No time is recorded for a directory, so a difference in directory times does not
            // make two trees unequal.
            tree[relative] = std::string("directory ") + mode;
            // The tests run as root, who reads read-only directories too.
            DIR *directory = opendir(path.c_str());
            if (directory == nullptr)
                continue;
            while (struct dirent *entry = readdir(directory)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..")
                    pending.push_back(relative + "/" + name);
            }
            closedir(directory);
        } else if (S_ISREG(info.st_mode)) {
            // A file of mode 0644 from writeFile holding "old" reads "file 0644
            // 1000000000.123456789 old". One string comparison thus covers type, mode, time and
            // content.
            tree[relative] = std::string("file ") + mode + " " +
                             std::to_string(info.st_mtim.tv_sec) + "." +
                             std::to_string(info.st_mtim.tv_nsec) + " " +
                             readFile(path);
        } else {
            tree[relative] = S_ISLNK(info.st_mode) ? "link" : "other";
        }
    }
    return tree;
}

// Lists a single level, hidden names included. The order of readdir is unspecified, so the list is
// sorted to be comparable with a fixed one.
std::vector<std::string> names(const std::string &directory) {
    std::vector<std::string> list;
    if (DIR *handle = opendir(directory.c_str())) {
        while (struct dirent *entry = readdir(handle)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                list.push_back(name);
        }
        closedir(handle);
    }
    std::sort(list.begin(), list.end());
    return list;
}

// Each test gets a fresh interpreter with the two commands and an empty
// directory of its own.
class FileCopy : public ::testing::Test {
protected:
    // Tcl wants this call before the first interpreter is created; once for the whole suite is
    // enough.
    static void SetUpTestSuite() { Tcl_FindExecutable(nullptr); }

    void SetUp() override {
        interp_ = Tcl_CreateInterp();
        // This has to precede registerCommands, which is handed Tcl::instance().
        Tcl::init(interp_, "setup");
        fileCopy::registerCommands(Tcl::instance());
        char pattern[] = "/tmp/filecopy-test.XXXXXX";
        // mkdtemp writes the final name over the X's, hence a local array rather than a constant
        // string. The directory gets mode 0700, which matters to the test that changes its user.
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
    }
    void TearDown() override {
        // The deletion runs as a Tcl command, so it must come while the interpreter still exists.
        run({"file", "delete", "-force", dir_});
        Tcl::init(nullptr, nullptr);
        Tcl_DeleteInterp(interp_);
    }

    // Runs one command, each word taken literally; keeps its result.
    int run(std::initializer_list<std::string> words) {
        // The words go to Tcl as ready-made objects, so spaces, dollar signs and brackets in a
        // path are not parsed. New objects start with a reference count of 0; the reference taken
        // here keeps them alive through the call and is given back below.
        std::vector<Tcl_Obj *> objects;
        for (const std::string &word : words) {
            objects.push_back(Tcl_NewStringObj(word.c_str(), -1));
            Tcl_IncrRefCount(objects.back());
        }
        int code = Tcl_EvalObjv(interp_, static_cast<int>(objects.size()),
                                objects.data(), TCL_EVAL_GLOBAL);
        // The result is copied at once, because the interpreter's string lasts only until its
        // result changes.
        result_ = Tcl_GetStringResult(interp_);
        for (Tcl_Obj *object : objects)
            Tcl_DecrRefCount(object);
        return code;
    }
    // Reads the global variable in which Tcl keeps the code of the latest error, so it tells
    // something only right after a failing run. An unset variable gives an empty string.
    std::string errorCode() {
        const char *code = Tcl_GetVar(interp_, "errorCode", TCL_GLOBAL_ONLY);
        return code ? code : "";
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // A tree with what an installation directory holds: nested and empty
    // directories, an empty and a large file, a read-only directory with a
    // file in it, hidden and oddly named files.
    void makeTree(const std::string &root) {
        makeDirectory(root);
        writeFile(root + "/index.html", "<html>index</html>\n");
        writeFile(root + "/empty", "");
        // The size is 3145745 bytes, no multiple of a usual block size, so the copy has to handle
        // a partial block at the end.
        writeFile(root + "/large.bin", pattern(3 * 1024 * 1024 + 17), 0640);
        writeFile(root + "/.hidden", "hidden\n", 0600);
        writeFile(root + "/~tilde", "a name, not a home directory\n");
        // The literal is split before the "e" because that letter is a hexadecimal digit and would
        // otherwise be read as part of the \x9f escape.
        writeFile(root + "/gr\xc3\xbc\xc3\x9f" "e with space", "utf-8 name\n");
        writeFile(root + "/run.sh", "#!/bin/sh\n", 0755);
        makeDirectory(root + "/a");
        makeDirectory(root + "/a/b");
        makeDirectory(root + "/a/b/c", 0700);
        writeFile(root + "/a/b/c/deep.txt", "deep\n", 0444);
        makeDirectory(root + "/emptydir", 0750);
        makeDirectory(root + "/readonly");
        writeFile(root + "/readonly/inside", "inside\n");
        // The directory is closed to writing only after its file is in place, since an
        // unprivileged user could not create the file afterwards. A copier faces the same order.
        ASSERT_EQ(0, chmod((root + "/readonly").c_str(), 0555));
    }

    Tcl_Interp *interp_ = nullptr;
    std::string dir_;
    // Holds the result or error message of the latest run only; a test that needs an earlier one
    // must save it before the next command.
    std::string result_;
};

// ---------------------------------------------------------------------------
// CopyFile

TEST_F(FileCopy, CopyFileKeepsContentPermissionsAndTimes) {
    struct Case {
        const char *name;
        std::string content;
        mode_t mode;
    } cases[] = {
        {"empty", "", 0644},
        {"text", "one line\n", 0600},
        {"program", "#!/bin/sh\nexit 0\n", 0755},
        {"readonly", "read only\n", 0444},
        {"setuid", "kept like file copy keeps it\n", 04755},
        {"large", pattern(5 * 1024 * 1024 + 3), 0640},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string source = path(c.name);
        std::string target = path(std::string(c.name) + ".copy");
        writeFile(source, c.content, c.mode);
        ASSERT_EQ(TCL_OK, run({"CopyFile", source, target})) << result_;
        EXPECT_EQ("", result_);
        // The key "" picks the description of the file itself, so mode, modification time and
        // content are compared but not the name.
        EXPECT_EQ(describe(source, false)[""], describe(target, false)[""]);
    }
}

TEST_F(FileCopy, CopyFileReplacesWhatIsAtTheTarget) {
    writeFile(path("source"), "new\n", 0644);
    // Longer, read-only old content: the copy must be the new content only.
    writeFile(path("file"), "old content, longer than the new one\n", 0444);
    // A link at the target is replaced, not written through.
    writeFile(path("linked"), "must stay\n");
    makeLink("linked", path("link"));
    // Neither is a second name of the old file written through.
    writeFile(path("hard"), "must stay too\n");
    // Both names share one inode, so writing into the old file instead of replacing it would
    // change what "hard" reads.
    ASSERT_EQ(0, link(path("hard").c_str(), path("hardlink").c_str()));
    // Copies a killed run left half made beside its targets are taken over;
    // a link there is replaced, not written through either.
    writeFile(path("file.new"), "left by a killed run");
    makeLink("linked", path("link.new"));

    for (const char *target : {"file", "link", "hardlink"}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(TCL_OK, run({"CopyFile", path("source"), path(target)})) << result_;
        // The source's mode 0644 is expected even at "file", which had 0444 before: nothing of the
        // replaced file carries over.
        EXPECT_EQ(describe(path("source"), false)[""],
                  describe(path(target), false)[""]);
    }
    EXPECT_EQ("must stay\n", readFile(path("linked")));
    EXPECT_EQ("must stay too\n", readFile(path("hard")));
    // No temporary file is left beside the targets, nor any old one.
    EXPECT_EQ((std::vector<std::string>{"file", "hard", "hardlink", "link",
                                        "linked", "source"}),
              names(dir_));
}

// /proc gives the kernel's copy nothing: the content must come by read().
TEST_F(FileCopy, CopyFileReadsWhatTheKernelCannotCopy) {
    ASSERT_EQ(TCL_OK, run({"CopyFile", "/proc/version", path("version")})) << result_;
    EXPECT_EQ(readFile("/proc/version"), readFile(path("version")));
    // Without this check two empty strings would satisfy the comparison above.
    EXPECT_NE("", readFile(path("version")));
}

TEST_F(FileCopy, CopyFileOntoItselfLeavesTheFile) {
    writeFile(path("file"), "same\n", 0640);
    // The second name is a different path to the same inode, so comparing path strings would not
    // reveal that source and target are one file.
    ASSERT_EQ(0, link(path("file").c_str(), path("second").c_str()));
    for (const char *target : {"file", "second"}) {
        ASSERT_EQ(TCL_OK, run({"CopyFile", path("file"), path(target)})) << result_;
        EXPECT_EQ("same\n", readFile(path("file")));
    }
}

TEST_F(FileCopy, CopyFileFollowsSourceLinks) {
    makeDirectory(path("real"));
    // The unusual mode 0604 would not match a copy that got some default mode, or the mode of a
    // link.
    writeFile(path("real/file"), "the content\n", 0604);
    makeLink("real", path("dirlink"));
    makeLink("real/file", path("relative"));
    makeLink(path("real/file"), path("absolute"));
    // This takes two steps to the content: chain leads to relative, which leads to real/file.
    makeLink("relative", path("chain"));
    // A relative link inside a linked directory is relative to that
    // directory.
    makeLink("file", path("real/sibling"));
    for (const char *source : {"relative", "absolute", "chain", "dirlink/sibling"}) {
        SCOPED_TRACE(source);
        std::string target = path("copy");
        ASSERT_EQ(TCL_OK, run({"CopyFile", path(source), target})) << result_;
        EXPECT_EQ(describe(path("real/file"), false)[""],
                  describe(target, false)[""]);
        // The copy is removed so that the next source starts without a target and cannot pass on
        // the result of the previous one.
        ASSERT_EQ(0, unlink(target.c_str()));
    }
}

TEST_F(FileCopy, CopyFileFailsWithoutTouchingTheTarget) {
    writeFile(path("file"), "content\n");
    makeDirectory(path("directory"));
    makeLink("nowhere", path("dangling"));
    // The two links lead to each other, which the system reports as too many levels of symbolic
    // links.
    makeLink("loop2", path("loop1"));
    makeLink("loop1", path("loop2"));
    // Nothing ever writes to this fifo, so a plain blocking open for reading would hang the test;
    // the copier has to refuse it by its type.
    ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0644));
    makeLink("directory", path("dirlink"));
    writeFile(path("old"), "old\n", 0600);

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
        {"file", "dirlink", "\"%s/dirlink\" is a directory"},
        {"file", "nodir/target",
         "error copying \"%s/file\" to \"%s/nodir/target\": no such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
        // The whole test directory is described, without following links, so a changed target and
        // a leftover temporary file would both show, and the link loop is merely recorded as
        // "link".
        std::map<std::string, std::string> before = describe(dir_, false);
        ASSERT_EQ(TCL_ERROR, run({"CopyFile", path(c.source), path(c.target)}));
        char expected[512];
        // The directory is passed twice for the message that names source and target; formats with
        // a single %s ignore the extra argument.
        std::snprintf(expected, sizeof expected, c.message, dir_.c_str(), dir_.c_str());
        EXPECT_EQ(expected, result_);
        EXPECT_EQ(before, describe(dir_, false));
    }
    // Refusals by the system come with a POSIX error code, as in Tcl's own
    // file commands.
    run({"CopyFile", path("dangling"), path("old")});
    EXPECT_EQ("POSIX ENOENT {no such file or directory}", errorCode());
}

TEST_F(FileCopy, CommandsCheckTheirArguments) {
    for (const char *command : {"CopyFile", "CopyDirectory"}) {
        EXPECT_EQ(TCL_ERROR, run({command, path("only")}));
        EXPECT_EQ(std::string("wrong # args: should be \"") + command +
                      " source target\"",
                  result_);
    }
}

// ---------------------------------------------------------------------------
// CopyDirectory

TEST_F(FileCopy, CopyDirectoryCopiesTheWholeTree) {
    makeTree(path("tree"));
    ASSERT_EQ(TCL_OK, run({"CopyDirectory", path("tree"), path("copy")})) << result_;
    EXPECT_EQ("", result_);
    std::map<std::string, std::string> source = describe(path("tree"), true);
    EXPECT_EQ(source, describe(path("copy"), false));
    // Nothing slipped through: the description has every entry.
    EXPECT_EQ(15u, source.size());
}

TEST_F(FileCopy, CopyDirectoryMakesTheDirectoriesLeadingToTheTarget) {
    makeTree(path("tree"));
    ASSERT_EQ(TCL_OK, run({"CopyDirectory", path("tree"), path("new/deeper/copy")}))
        << result_;
    EXPECT_EQ(describe(path("tree"), true), describe(path("new/deeper/copy"), false));

    // A file where one of them should be stops the copy there.
    writeFile(path("blocker"), "in the way\n");
    // The error names "blocker", the part of the path that is in the way, and not the target or
    // the "sub" below it.
    ASSERT_EQ(TCL_ERROR, run({"CopyDirectory", path("tree"), path("blocker/sub/copy")}));
    EXPECT_EQ("can't create directory \"" + path("blocker") +
                  "\": file already exists",
              result_);
    EXPECT_EQ("in the way\n", readFile(path("blocker")));
}

TEST_F(FileCopy, CopyDirectoryFollowsLinks) {
    makeDirectory(path("outside"));
    writeFile(path("outside/file"), "outside\n", 0600);
    makeDirectory(path("outside/sub"));
    writeFile(path("outside/sub/nested"), "nested\n");
    makeDirectory(path("tree"));
    writeFile(path("tree/file"), "inside\n");
    makeLink("file", path("tree/relative-file"));
    makeLink(path("outside/file"), path("tree/absolute-file"));
    // The link is resolved from inside the tree, so ".." is the test directory and the link leads
    // to its "outside".
    makeLink("../outside", path("tree/relative-dir"));
    makeLink(path("outside/sub"), path("tree/absolute-dir"));
    // The same directory reached twice, side by side, is no loop.
    makeLink("relative-dir", path("tree/again"));
    // The source given to the command is itself a link, so the root must be followed as well as
    // the entries below it.
    makeLink("tree", path("treelink"));

    ASSERT_EQ(TCL_OK, run({"CopyDirectory", path("treelink"), path("copy")})) << result_;
    // Where the source has links the copy has what they lead to; a link
    // left in the copy would be described as "link".
    EXPECT_EQ(describe(path("tree"), true), describe(path("copy"), false));
}

TEST_F(FileCopy, CopyDirectoryFailsAndLeavesNothing) {
    // The case's name doubles as the name of its source tree. The lambdas capture nothing, which
    // lets them convert to a plain function pointer, and get the tree as their argument. In "link
    // to the parent", ".." is resolved from a/b and so leads to a, which contains the link.
    struct Case {
        const char *name;
        void (*arrange)(const std::string &tree);
        const char *message;  // %s: the source tree
    } cases[] = {
        {"dangling link",
         [](const std::string &t) { makeLink("nowhere", t + "/a/b/dangling"); },
         "\"%s/a/b/dangling\" is neither a regular file nor a directory"},
        {"fifo",
         [](const std::string &t) { ASSERT_EQ(0, mkfifo((t + "/a/fifo").c_str(), 0644)); },
         "\"%s/a/fifo\" is neither a regular file nor a directory"},
        {"link loop",
         [](const std::string &t) { makeLink("loop", t + "/a/b/c/loop"); },
         "\"%s/a/b/c/loop\" is neither a regular file nor a directory"},
        {"link to the parent",
         [](const std::string &t) { makeLink("..", t + "/a/b/up"); },
         "\"%s/a/b/up\" leads back to a directory that contains it"},
        {"absolute link to the root",
         [](const std::string &t) { makeLink(t, t + "/a/b/c/root"); },
         "\"%s/a/b/c/root\" leads back to a directory that contains it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string tree = path(c.name);
        makeTree(tree);
        // The bad entry is added after makeTree because it goes into directories that makeTree
        // creates.
        c.arrange(tree);
        // All cases copy to the same target, which works only because each failure leaves nothing
        // there; a leftover would make the next case fail with another message.
        ASSERT_EQ(TCL_ERROR, run({"CopyDirectory", tree, path("copy")}));
        char expected[512];
        std::snprintf(expected, sizeof expected, c.message, tree.c_str());
        EXPECT_EQ(expected, result_);
        EXPECT_FALSE(exists(path("copy")));
    }
}

TEST_F(FileCopy, CopyDirectoryNeedsADirectoryAsSource) {
    writeFile(path("file"), "a file\n");
    makeLink("nowhere", path("dangling"));
    makeLink("file", path("filelink"));
    struct Case {
        const char *source;
        const char *message;
    } cases[] = {
        {"missing", "could not read \"%s/missing\": no such file or directory"},
        {"dangling", "could not read \"%s/dangling\": no such file or directory"},
        {"file", "\"%s/file\" is not a directory"},
        {"filelink", "\"%s/filelink\" is not a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        // The directory "new" does not exist beforehand, so its absence afterwards shows that a
        // bad source is refused before the way to the target is made.
        ASSERT_EQ(TCL_ERROR, run({"CopyDirectory", path(c.source), path("new/copy")}));
        char expected[512];
        std::snprintf(expected, sizeof expected, c.message, dir_.c_str());
        EXPECT_EQ(expected, result_);
        // Not even the directories that would lead to it are made.
        EXPECT_FALSE(exists(path("new")));
    }
}

TEST_F(FileCopy, CopyDirectoryLeavesAnExistingTargetAlone) {
    makeTree(path("tree"));
    makeDirectory(path("directory"));
    writeFile(path("directory/mine"), "mine\n");
    writeFile(path("file"), "a file\n");
    // As a target, a dangling link is a taken name although stat would report nothing there.
    makeLink("nowhere", path("dangling"));
    for (const char *target : {"directory", "file", "dangling"}) {
        SCOPED_TRACE(target);
        std::map<std::string, std::string> before = describe(dir_, false);
        ASSERT_EQ(TCL_ERROR, run({"CopyDirectory", path("tree"), path(target)}));
        EXPECT_EQ("\"" + path(target) + "\" already exists", result_);
        EXPECT_EQ(before, describe(dir_, false));
    }
}

TEST_F(FileCopy, CopyDirectoryIntoItselfFails) {
    makeTree(path("tree"));
    // Taken before the copy, so a partly made "inside" would appear as an extra key in the
    // comparison at the end.
    std::map<std::string, std::string> before = describe(path("tree"), false);
    ASSERT_EQ(TCL_ERROR, run({"CopyDirectory", path("tree"), path("tree/inside")}));
    // The message names first the path met in the source and then the copy; here the two are the
    // same, as the target lies directly in the tree.
    EXPECT_EQ("\"" + path("tree/inside") + "\" leads into the copy \"" +
                  path("tree/inside") + "\"",
              result_);
    EXPECT_EQ(before, describe(path("tree"), false));
}

// ---------------------------------------------------------------------------
// Paths as Tcl gives them

TEST_F(FileCopy, PathsMayStartFromHomeOrBeRelative) {
    makeTree(path("tree"));
    writeFile(path("file"), "file\n", 0600);
    const char *home = std::getenv("HOME");
    // The value is copied because setting ::env(HOME) changes the process's environment, after
    // which the old pointer may no longer hold it. Later, home is only tested for null, to tell an
    // unset variable from an empty one.
    std::string oldHome = home ? home : "";
    ASSERT_EQ(TCL_OK, run({"set", "::env(HOME)", dir_}));
    // Codes and results are kept and checked only after HOME is restored; an ASSERT at this point
    // would return early and leave the changed HOME to the tests that follow.
    int fileCode = run({"CopyFile", "~/file", "~/file.copy"});
    std::string fileResult = result_;
    int treeCode = run({"CopyDirectory", "~/tree", "~/.kivorc/help"});
    std::string treeResult = result_;
    if (home)
        run({"set", "::env(HOME)", oldHome});
    else
        run({"unset", "::env(HOME)"});

    ASSERT_EQ(TCL_OK, fileCode) << fileResult;
    ASSERT_EQ(TCL_OK, treeCode) << treeResult;
    EXPECT_EQ(describe(path("file"), false)[""], describe(path("file.copy"), false)[""]);
    EXPECT_EQ(describe(path("tree"), true), describe(path(".kivorc/help"), false));

    ASSERT_EQ(TCL_OK, run({"cd", dir_}));
    // These are EXPECTs so that a failure still reaches the "cd" below, which takes the process
    // out of the directory before TearDown deletes it.
    EXPECT_EQ(TCL_OK, run({"CopyFile", "file", "relative.copy"})) << result_;
    EXPECT_EQ(TCL_OK, run({"CopyDirectory", "./tree", "relative-tree"})) << result_;
    run({"cd", "/"});
    EXPECT_EQ("file\n", readFile(path("relative.copy")));
    EXPECT_EQ(describe(path("tree"), true), describe(path("relative-tree"), false));
}

// ---------------------------------------------------------------------------
// Sources the copier may not read.  Root reads everything, so as root the
// test runs the commands with the effective user and group "nobody".

class AsUnprivilegedUser {
public:
    AsUnprivilegedUser() {
        // A process that is not root is already bound by permissions, so nothing is switched and
        // failed() stays false.
        if (geteuid() != 0)
            return;
        // The group goes first: once the effective user is no longer root, the process may not
        // take on an arbitrary group.
        switched_ = setegid(65534) == 0 && seteuid(65534) == 0;
        failed_ = !switched_;
    }
    ~AsUnprivilegedUser() {
        // A real user of root with another effective user is the mark of a switch to undo; a run
        // started by an ordinary user has both ids nonzero and is left alone. The user is restored
        // before the group, so that the group is changed with root's rights.
        if (geteuid() != 0 && getuid() == 0) {
            EXPECT_EQ(0, seteuid(0));
            EXPECT_EQ(0, setegid(0));
        }
    }
    bool failed() const { return failed_; }

private:
    bool switched_ = false;
    bool failed_ = false;
};

TEST_F(FileCopy, UnreadableSourcesFailAndLeaveNothing) {
    // The unprivileged user works in a directory of its own.
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
    std::string work = path("work");
    makeDirectory(work, 0777);
    writeFile(work + "/secret", "secret\n", 0000);
    // The target is writable by everyone, so the refusal can only be due to the source.
    writeFile(work + "/old", "old\n", 0666);
    std::string tree = work + "/tree";
    makeDirectory(tree);
    // Read-only directories copied before the failure must go too.
    for (const char *name : {"/ro1", "/ro2", "/ro3", "/ro4"}) {
        makeDirectory(tree + name);
        writeFile(tree + name + "/file", "file\n");
        ASSERT_EQ(0, chmod((tree + name).c_str(), 0555));
    }
    makeDirectory(tree + "/sub");
    writeFile(tree + "/sub/secret", "secret\n", 0000);

    int fileCode, treeCode;
    std::string fileResult, treeResult;
    {
        // The block limits the change of user to the two commands. Its end restores root before
        // the checks, also when the test is skipped, and root can then read and look up everything
        // below.
        AsUnprivilegedUser user;
        if (user.failed())
            GTEST_SKIP() << "cannot take the effective user id 65534";
        fileCode = run({"CopyFile", work + "/secret", work + "/old"});
        fileResult = result_;
        treeCode = run({"CopyDirectory", tree, work + "/copy"});
        treeResult = result_;
    }
    EXPECT_EQ(TCL_ERROR, fileCode);
    EXPECT_EQ("couldn't open \"" + work + "/secret\": permission denied", fileResult);
    EXPECT_EQ("old\n", readFile(work + "/old"));
    EXPECT_EQ(TCL_ERROR, treeCode);
    EXPECT_EQ("error copying \"" + tree + "/sub/secret\" to \"" + work +
                  "/copy/sub/secret\": permission denied",
              treeResult);
    // An unprivileged user cannot remove files from a directory of mode 0555, so the copier has to
    // make its copied directories writable again before it can clear them away.
    EXPECT_FALSE(exists(work + "/copy"));
}

} // namespace
