// The directories on the way to a target (Directories.h): the links among
// them, followed only when the process's user or root owns them; those
// that are missing, made; and paths as Tcl's file commands take them,
// with what is made beside a target spelt as the caller spelt the target.

#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "Fixture.h"

namespace homefilesTest {

// ---------------------------------------------------------------------------
// Links on the way to a target

// Root installing into another user's home: a link that user put on the
// way to a target is not followed, whatever the command; root's own link
// is.
TEST_F(HomeFiles, LinksOfAnotherUserOnTheWayAreNotFollowed) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a link of another user";
    makeOutside();
    makeTree(path("tree"));
    writeFile(path("source"), "source\n");
    makeDirectory(path("home"));
    makeLink(path("outside"), path("home/theirs"));
    ASSERT_EQ(0, lchown(path("home/theirs").c_str(), 65534, 65534));
    makeLink(path("outside"), path("home/mine"));
    std::map<std::string, std::string> outside = describe(path("outside"), false);
    const std::vector<std::vector<std::string>> commands = {
        {"setup copyfile", path("source"), path("home/theirs/file")},
        {"setup stagedirectory", path("tree"), path("home/theirs/copy")},
        {"setup replacedirectory", path("home/theirs/copy" + temporaryMark + "Ab12Cd34Ef56Gh78Ij90Kl12"),
         path("home/theirs/copy")},
        {"setup stagedirectory", path("tree"), path("home/theirs/sub/help")},
        {"setup makedirectories", path("home/theirs/new/deeper")},
        {"setup removetree", path("home/theirs/other")},
        {"setup savecopy", path("home/theirs/file")},
    };
    for (const std::vector<std::string> &command : commands) {
        SCOPED_TRACE(command[0]);
        EXPECT_EQ(TCL_ERROR, runObjects(objectsOf(command)));
        EXPECT_NE(std::string::npos, result_.find("too many levels of symbolic links")) << result_;
        EXPECT_EQ(outside, describe(path("outside"), false));
    }
    ASSERT_EQ(TCL_OK, run({"setup", "makedirectories", path("home/mine/made")})) << result_;
    EXPECT_TRUE(exists(path("outside/made")));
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
