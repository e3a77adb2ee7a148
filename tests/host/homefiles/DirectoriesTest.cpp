// The directories on the way to a target (Directories.h): the links among
// them and at the last name, followed only when the process's user or
// root owns them and they have one name, by every command; what setup
// filetype finds there; those that are missing, made; and paths as Tcl's
// file commands take them, with what is made beside a target spelt as the
// caller spelt the target.

#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Fixture.h"

namespace homefilesTest {

// ---------------------------------------------------------------------------
// Links on the way to a target

// Links not to be followed: one of another user's (root installing into
// that user's home; made only as root) and a second name of a link (a
// hard link to it, which, made of one of root's links, passes the owner
// rule).  Each stands on the way to a target and at a target's last name.
class LinksNotFollowed : public HomeFiles {
protected:
    void SetUp() override {
        HomeFiles::SetUp();
        makeOutside();
        // What a staged copy or a recovery through the link would move.
        makeDirectory(path("outside/copy" + temporaryMark + "Ab12Cd34Ef56Gh78Ij90Kl12"));
        makeDirectory(path("outside/copy" + setAsideMark + "Ab12Cd34Ef56Gh78Ij90Kl12"));
        makeDirectory(path("home"));
        makeLink(path("outside"), path("linked-dir"));
        makeSecondName(path("linked-dir"), path("home/second-dir"));
        makeLink(path("outside/file"), path("linked-file"));
        makeSecondName(path("linked-file"), path("home/second-file"));
        ways_ = {"second-dir"};
        lastNames_ = {"second-file"};
        if (geteuid() == 0) {
            makeLink(path("outside"), path("home/theirs-dir"));
            ASSERT_EQ(0, lchown(path("home/theirs-dir").c_str(), 65534, 65534));
            makeLink(path("outside/file"), path("home/theirs-file"));
            ASSERT_EQ(0, lchown(path("home/theirs-file").c_str(), 65534, 65534));
            ways_.push_back("theirs-dir");
            lastNames_.push_back("theirs-file");
        }
    }

    // Runs a command of the tables below; the lock command without the
    // lock the fixture holds, which is taken again afterwards.
    int runRow(const std::vector<std::string> &words) {
        bool lock = words[0] == "setup lockinstallation";
        if (lock)
            withoutTheLock();
        int code = runObjects(objectsOf(words));
        std::string result = result_;
        if (lock) {
            EXPECT_EQ(TCL_OK, run({"setup", "lockinstallation", top_ + "/installation.lock"}))
                << result_;
        }
        result_ = result;
        return code;
    }

    std::vector<std::string> ways_;
    std::vector<std::string> lastNames_;
};

const char *const loopMessage = "too many levels of symbolic links";

// On the way to a target, every command refuses such a link: nothing
// outside is read, written, locked or moved, and nothing is made here.
TEST_F(LinksNotFollowed, OnTheWayEveryCommandRefuses) {
    makeTree(path("tree"));
    writeFile(path("source"), "source\n");
    std::map<std::string, std::string> outside = describe(path("outside"), false);
    for (const std::string &way : ways_) {
        const std::string on = path("home/" + way);
        const std::vector<std::vector<std::string>> commands = {
            {"setup copyfile", path("source"), on + "/file"},
            {"setup copyfile", on + "/file", path("copy")},
            {"setup stagedirectory", path("tree"), on + "/copy"},
            {"setup stagedirectory", path("tree"), on + "/sub/help"},
            {"setup replacedirectory", on + "/copy" + temporaryMark + "Ab12Cd34Ef56Gh78Ij90Kl12",
             on + "/copy"},
            {"setup makedirectories", on + "/new/deeper"},
            {"setup removetree", on + "/other"},
            {"setup savecopy", on + "/file"},
            {"setup readfile", on + "/file", "100"},
            {"setup fingerprint", on + "/file"},
            {"setup writefile", on + "/file", "data"},
            {"setup lockinstallation", on + "/lock"},
            {"setup filetype", on + "/file"},
            {"setup filetype", on + "/file", "-follow"},
        };
        std::vector<std::string> here = names(dir_);
        for (const std::vector<std::string> &command : commands) {
            SCOPED_TRACE(way + ": " + command[0] + " " + command[1]);
            EXPECT_EQ(TCL_ERROR, runRow(command));
            EXPECT_NE(std::string::npos, result_.find(loopMessage)) << result_;
            EXPECT_EQ(outside, describe(path("outside"), false));
            EXPECT_EQ(here, names(dir_));
        }
        // recoverdirectory says whether it put a directory back.
        SCOPED_TRACE(way + ": setup recoverdirectory");
        ASSERT_EQ(TCL_OK, run({"setup", "recoverdirectory", on + "/copy"})) << result_;
        EXPECT_EQ("0", result_);
        EXPECT_EQ(outside, describe(path("outside"), false));
    }
}

// At a target's last name: what reads follows no such link, what writes
// replaces it, never writing through it.
TEST_F(LinksNotFollowed, AtTheLastNameReadsRefuseAndWritesReplace) {
    std::map<std::string, std::string> outside = describe(path("outside"), false);
    for (const std::string &last : lastNames_) {
        const std::string at = path("home/" + last);
        struct Row {
            std::vector<std::string> command;
            std::string result;  // found in the result
        } rows[] = {
            {{"setup readfile", at, "100"}, loopMessage},
            {{"setup fingerprint", at}, loopMessage},
            {{"setup copyfile", at, path("copy")}, loopMessage},
            {{"setup filetype", at, "-follow"}, loopMessage},
            {{"setup savecopy", at}, "\"" + at + "\" is not a regular file"},
            {{"setup lockinstallation", at}, "\"" + at + "\" is a symbolic link"},
        };
        for (const Row &row : rows) {
            SCOPED_TRACE(last + ": " + row.command[0]);
            EXPECT_EQ(TCL_ERROR, runRow(row.command));
            EXPECT_NE(std::string::npos, result_.find(row.result)) << result_;
            EXPECT_FALSE(exists(path("copy")));
        }
        ASSERT_EQ(TCL_OK, run({"setup", "filetype", at})) << result_;
        EXPECT_EQ("link", result_);

        // Replaced by a file of the default mode, not the mode of the file
        // it led to (0644).
        SCOPED_TRACE(last + ": setup writefile");
        ASSERT_EQ(TCL_OK, writeBytes(at, "new\n")) << result_;
        EXPECT_EQ("new\n", readFile(at));
        EXPECT_EQ(octal(0666 & ~testUmask), octal(modeOf(at)));
        EXPECT_EQ(outside, describe(path("outside"), false));
    }
}

// The user's own links, with one name, lead where they always did, on the
// way and, for what reads, at the last name: ~/.RTPdefaults kept among
// the user's dot files, say.
TEST_F(HomeFiles, OwnLinksAreFollowed) {
    makeOutside();
    makeDirectory(path("home"));
    makeLink(path("outside"), path("home/mine"));
    makeDirectory(path("dotfiles"));
    writeFile(path("dotfiles/RTPdefaults"), "*rtpName: Ann Lee\n", 0600);
    makeLink("dotfiles/RTPdefaults", path(".RTPdefaults"));
    ASSERT_EQ(TCL_OK, run({"setup", "makedirectories", path("home/mine/made")})) << result_;
    EXPECT_TRUE(exists(path("outside/made")));
    std::string bytes;
    ASSERT_EQ(TCL_OK, readBytes("~/.RTPdefaults", 100, bytes)) << result_;
    EXPECT_EQ("*rtpName: Ann Lee\n", bytes);
    ASSERT_EQ(TCL_OK, run({"setup", "fingerprint", path("home/mine/file")})) << result_;
    EXPECT_EQ("19 ", result_.substr(0, 3));
    ASSERT_EQ(TCL_OK, run({"setup", "filetype", "~/.RTPdefaults", "-follow"})) << result_;
    EXPECT_EQ("file", result_);
}

// ---------------------------------------------------------------------------
// setup filetype: what the commands find at a path

TEST_F(HomeFiles, FileTypeFindsWhatTheCommandsFind) {
    makeDirectory(path("directory"));
    writeFile(path("directory/file"), "inside\n");
    writeFile(path("file"), "file\n");
    ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0644));
    makeLink("directory", path("dirlink"));
    makeLink("file", path("filelink"));
    makeLink("dirlink", path("chain"));
    makeLink("nowhere", path("dangling"));
    makeLink("loop2", path("loop1"));
    makeLink("loop1", path("loop2"));
    makeLink("/dev/null", path("devlink"));
    makeLink(path("directory"), path("seconded"));
    makeSecondName(path("seconded"), path("second"));
    struct Case {
        std::string path;
        std::string type;      // without -follow
        std::string followed;  // with it
    } cases[] = {
        {"missing", "", ""},
        {"missing/deeper", "", ""},
        {"file", "file", "file"},
        {"directory", "directory", "directory"},
        {"fifo", "fifo", "fifo"},
        {"dirlink", "link", "directory"},
        {"filelink", "link", "file"},
        {"chain", "link", "directory"},
        {"dangling", "link", ""},
        {"devlink", "link", "characterSpecial"},
        {"loop1", "link", "error: too many levels of symbolic links"},
        {"second", "link", "error: too many levels of symbolic links"},
        {"chain/file", "file", "file"},
        {"file/deeper", "error: not a directory", "error: not a directory"},
        {"second/file", "error: too many levels of symbolic links",
         "error: too many levels of symbolic links"},
    };
    for (const Case &c : cases) {
        for (bool follow : {false, true}) {
            SCOPED_TRACE(c.path + (follow ? " -follow" : ""));
            int code = follow ? run({"setup", "filetype", path(c.path), "-follow"})
                              : run({"setup", "filetype", path(c.path)});
            const std::string &expected = follow ? c.followed : c.type;
            if (expected.compare(0, 5, "error") == 0) {
                EXPECT_EQ(TCL_ERROR, code);
                EXPECT_EQ(0u, result_.find("could not read \"" + path(c.path) + "\"")) << result_;
                EXPECT_NE(std::string::npos, result_.find(expected.substr(5))) << result_;
            } else {
                EXPECT_EQ(TCL_OK, code) << result_;
                EXPECT_EQ(expected, result_);
            }
        }
    }
    ASSERT_EQ(TCL_ERROR, run({"setup", "filetype", path("loop1"), "-follow"}));
    EXPECT_EQ("POSIX ELOOP {too many levels of symbolic links}", errorCode());
}

// ---------------------------------------------------------------------------
// The directories leading to a target

TEST_F(HomeFiles, StageDirectoryMakesTheDirectoriesLeadingToTheTarget) {
    makeTree(path("tree"));
    ASSERT_EQ(TCL_OK, stageAndReplace(path("tree"), path("new/deeper/copy"))) << result_;
    EXPECT_EQ(describe(path("tree"), true, testUmask),
              describe(path("new/deeper/copy"), false));

    // A file where one of them should be stops the copy there.
    writeFile(path("blocker"), "in the way\n");
    ASSERT_EQ(TCL_ERROR, run({"setup", "stagedirectory", path("tree"), path("blocker/sub/copy")}));
    EXPECT_EQ("can't create directory \"" + path("blocker") +
                  "\": file already exists",
              result_);
    EXPECT_EQ("in the way\n", readFile(path("blocker")));
}

// ---------------------------------------------------------------------------
// Paths as Tcl gives them

TEST_F(HomeFiles, PathsMayStartFromHomeOrBeRelative) {
    makeTree(path("tree"));
    writeFile(path("file"), "file\n", 0600);
    ASSERT_EQ(TCL_OK, run({"setup", "copyfile", "~/file", "~/file.copy"})) << result_;
    ASSERT_EQ(TCL_OK, stageAndReplace("~/tree", "~/.kivorc/help")) << result_;
    ASSERT_EQ(TCL_OK, run({"setup", "writefile", "~/.RTPdefaults", "data"})) << result_;
    std::string bytes;
    ASSERT_EQ(TCL_OK, readBytes("~/.RTPdefaults", 100, bytes)) << result_;
    EXPECT_EQ("data", bytes);
    EXPECT_EQ(describe(path("file"), false)[""], describe(path("file.copy"), false)[""]);
    EXPECT_EQ(describe(path("tree"), true, testUmask), describe(path(".kivorc/help"), false));
    ASSERT_EQ(TCL_OK, run({"setup", "removetree", "~/.kivorc"})) << result_;
    EXPECT_FALSE(exists(path(".kivorc")));

    ASSERT_EQ(TCL_OK, run({"cd", dir_}));
    EXPECT_EQ(TCL_OK, run({"setup", "copyfile", "file", "relative.copy"})) << result_;
    EXPECT_EQ(TCL_OK, stageAndReplace("./tree", "relative-tree")) << result_;
    run({"cd", "/"});
    EXPECT_EQ("file\n", readFile(path("relative.copy")));
    EXPECT_EQ(describe(path("tree"), true, testUmask), describe(path("relative-tree"), false));
}

TEST_F(HomeFiles, StagedDirectoriesAreNamedAsTheCallerNamesTheTarget) {
    makeTree(path("tree"));
    makeDirectory(path(".kivorc"));
    makeDirectory(path(".kivorc/help"));
    writeFile(path(".kivorc/help/old.html"), "old help\n");
    std::map<std::string, std::string> old = describe(path(".kivorc/help"), false);

    // Named from HOME and relative to the current directory, the result
    // names the staged directory the same way.
    ASSERT_EQ(TCL_OK, run({"setup", "stagedirectory", path("tree"), "~/.kivorc/help"})) << result_;
    std::string staged = result_;
    EXPECT_TRUE(isTemporaryName(staged, "~/.kivorc/help")) << staged;
    EXPECT_EQ(old, describe(path(".kivorc/help"), false));
    std::string stagedPath = path(staged.substr(2));
    EXPECT_EQ(describe(path("tree"), true, testUmask), describe(stagedPath, false));

    ASSERT_EQ(TCL_OK, run({"cd", path(".kivorc")}));
    ASSERT_EQ(TCL_OK, run({"setup", "stagedirectory", path("tree"), "help/"})) << result_;
    std::string relative = result_;
    EXPECT_TRUE(isTemporaryName(relative, "help")) << relative;
    // Staging again takes the place of the staging before: that one is a
    // temporary of the same target.
    EXPECT_FALSE(exists(stagedPath));

    ASSERT_EQ(TCL_OK, run({"setup", "replacedirectory", relative, "help"})) << result_;
    std::string displaced = result_;
    run({"cd", "/"});
    EXPECT_EQ(relative, displaced);
    EXPECT_EQ(describe(path("tree"), true, testUmask), describe(path(".kivorc/help"), false));
    EXPECT_EQ(old, describe(path(".kivorc/" + displaced), false));
}

} // namespace homefilesTest
