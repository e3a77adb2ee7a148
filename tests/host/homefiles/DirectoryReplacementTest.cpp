// Replacing an installed directory (DirectoryReplacement.h): setup
// stagedirectory, replacedirectory and recoverdirectory.

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "Fixture.h"

namespace homefilesTest {

// ---------------------------------------------------------------------------
// setup stagedirectory, then setup replacedirectory

TEST_F(HomeFiles, StageAndReplacePutTheWholeTreeAtTheTarget) {
    makeTree(path("tree"));
    ASSERT_EQ(TCL_OK, stageAndReplace(path("tree"), path("copy"))) << result_;
    // Nothing stood there.
    EXPECT_EQ("", result_);
    std::map<std::string, std::string> source = describe(path("tree"), true, testUmask);
    EXPECT_EQ(source, describe(path("copy"), false));
    // Nothing slipped through: the description has every entry.
    EXPECT_EQ(15u, source.size());
    EXPECT_EQ((std::vector<std::string>{"copy", "tree"}), names(dir_));
}

// ---------------------------------------------------------------------------
// setup stagedirectory

TEST_F(HomeFiles, StageDirectoryNeedsADirectoryAsSource) {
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
        ASSERT_EQ(TCL_ERROR, run({"setup", "stagedirectory", path(c.source), path("new/copy")}));
        char expected[512];
        std::snprintf(expected, sizeof expected, c.message, dir_.c_str());
        EXPECT_EQ(expected, result_);
        // Not even the directories that would lead to it are made.
        EXPECT_FALSE(exists(path("new")));
    }
}

// Whatever stands at the target, a link or an empty directory too, stays
// as it is while the tree is staged beside it: a directory is never copied
// or moved over anything (replacedirectory exchanges the two whole).
TEST_F(HomeFiles, StageDirectoryLeavesWhatIsAtTheTarget) {
    makeTree(path("tree"));
    makeDirectory(path("directory"));
    writeFile(path("directory/mine"), "mine\n");
    makeDirectory(path("emptydir"));
    writeFile(path("file"), "a file\n");
    makeLink("nowhere", path("dangling"));
    makeLink("tree", path("dirlink"));
    for (const char *target : {"directory", "emptydir", "file", "dangling", "dirlink"}) {
        SCOPED_TRACE(target);
        std::map<std::string, std::string> before = describe(dir_, false);
        ASSERT_EQ(TCL_OK, run({"setup", "stagedirectory", path("tree"), path(target)})) << result_;
        std::string staged = result_;
        EXPECT_TRUE(isTemporaryName(staged, path(target))) << staged;
        EXPECT_EQ(describe(path("tree"), true, testUmask), describe(staged, false));
        ASSERT_EQ(TCL_OK, run({"setup", "removetree", staged})) << result_;
        EXPECT_EQ(before, describe(dir_, false));
    }
}

// ---------------------------------------------------------------------------
// setup replacedirectory

// What stands at the target, whatever it is, changes places with the
// staged directory in one step; a link goes as a link, and nothing it
// leads to is touched.
TEST_F(HomeFiles, ReplaceDirectoryExchangesWhateverIsAtTheTarget) {
    makeOutside();
    makeTree(path("tree"));
    std::map<std::string, std::string> outside = describe(path("outside"), false);
    struct Case {
        const char *name;
        void (*arrange)(const std::string &at, const std::string &outside);
    } cases[] = {
        {"nothing", [](const std::string &, const std::string &) {}},
        {"directory",
         [](const std::string &at, const std::string &) {
             makeDirectory(at);
             writeFile(at + "/old.html", "old\n");
         }},
        {"file", [](const std::string &at, const std::string &) { writeFile(at, "a file\n"); }},
        {"dangling link",
         [](const std::string &at, const std::string &) { makeLink("nowhere", at); }},
        {"link to a file",
         [](const std::string &at, const std::string &o) { makeLink(o + "/file", at); }},
        {"link to a directory",
         [](const std::string &at, const std::string &o) { makeLink(o, at); }},
        {"named pipe",
         [](const std::string &at, const std::string &) {
             ASSERT_EQ(0, mkfifo(at.c_str(), 0644));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(path("help"), path("outside"));
        bool wasThere = exists(path("help"));
        std::map<std::string, std::string> before = describe(path("help"), false);
        ASSERT_EQ(TCL_OK, run({"setup", "stagedirectory", path("tree"), path("help")})) << result_;
        std::string staged = result_;
        ASSERT_EQ(TCL_OK, run({"setup", "replacedirectory", staged, path("help")})) << result_;
        std::string displaced = result_;
        EXPECT_EQ(describe(path("tree"), true, testUmask), describe(path("help"), false));
        if (wasThere) {
            EXPECT_EQ(staged, displaced);
            EXPECT_EQ(before, describe(displaced, false));
        } else {
            EXPECT_EQ("", displaced);
        }
        ASSERT_EQ(TCL_OK, run({"setup", "removetree", displaced.empty() ? path("help") : displaced}));
        ASSERT_EQ(TCL_OK, run({"setup", "removetree", path("help")}));
        EXPECT_EQ(outside, describe(path("outside"), false));
        EXPECT_EQ((std::vector<std::string>{"outside", "tree"}), names(dir_));
    }
}

TEST_F(HomeFiles, ReplaceDirectoryTakesOnlyAStagedDirectoryBesideTheTarget) {
    writeFile(path("file"), "a file\n");
    makeDirectory(path("directory"));
    makeLink("directory", path("dirlink"));
    makeDirectory(path("elsewhere"));
    makeDirectory(path("elsewhere/staged"));

    struct Case {
        std::string staged;
        std::string message;
    } cases[] = {
        {path("missing"), "could not read \"" + path("missing") + "\": no such file or directory"},
        {path("file"), "\"" + path("file") + "\" is not a directory"},
        {path("dirlink"), "\"" + path("dirlink") + "\" is not a directory"},
        {path("elsewhere/staged"),
         "\"" + path("elsewhere/staged") + "\" is not beside \"" + path("new") + "\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.staged);
        std::map<std::string, std::string> before = describe(dir_, false);
        ASSERT_EQ(TCL_ERROR, run({"setup", "replacedirectory", c.staged, path("new")}));
        EXPECT_EQ(c.message, result_);
        EXPECT_EQ(before, describe(dir_, false));
    }
}

// ---------------------------------------------------------------------------
// setup recoverdirectory

// Where the file system cannot exchange two names, the installed directory
// moves aside under a name of its own kind for a moment; a run killed then
// leaves no target, and the next run puts the directory back.  Once a new
// directory is in place, such leftovers go.
TEST_F(HomeFiles, RecoverDirectoryPutsBackWhatAKilledRunSetAside) {
    const std::string aside = "help" + setAsideMark + "Ab12Cd34Ef56Gh78Ij90Kl12";
    const std::string other = "help" + setAsideMark + "Zz12Cd34Ef56Gh78Ij90Kl12";
    makeDirectory(path(aside));
    writeFile(path(aside + "/old.html"), "installed help\n");
    plantLookAlikes("help");
    std::map<std::string, std::string> installed = describe(path(aside), false);

    ASSERT_EQ(TCL_OK, run({"setup", "recoverdirectory", path("help")})) << result_;
    EXPECT_EQ("1", result_);
    EXPECT_EQ(installed, describe(path("help"), false));

    // With something at the target, nothing moves.
    makeDirectory(path(other));
    ASSERT_EQ(TCL_OK, run({"setup", "recoverdirectory", path("help")})) << result_;
    EXPECT_EQ("0", result_);
    EXPECT_TRUE(exists(path(other)));
    EXPECT_EQ(installed, describe(path("help"), false));

    makeTree(path("tree"));
    ASSERT_EQ(TCL_OK, run({"setup", "stagedirectory", path("tree"), path("help")})) << result_;
    ASSERT_EQ(TCL_OK, run({"setup", "replacedirectory", result_, path("help")})) << result_;
    ASSERT_EQ(TCL_OK, run({"setup", "removetree", result_})) << result_;
    std::vector<std::string> expected = lookAlikes("help");
    // A look-alike of the set-aside kind with a random part of the right
    // form is a leftover, and goes too.
    expected.erase(std::remove(expected.begin(), expected.end(),
                               "help" + setAsideMark + "abcdefghijklmnopqrstuvwx"),
                   expected.end());
    for (const char *name : {"help", "tree"})
        expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, names(dir_));

    ASSERT_EQ(TCL_OK, run({"setup", "removetree", path("help")}));
    ASSERT_EQ(TCL_OK, run({"setup", "recoverdirectory", path("help")})) << result_;
    EXPECT_EQ("0", result_);
}

// A run killed while it removes a directory set aside, then a run killed
// between its two renames: recovery must put back the whole directory
// the second run set aside, never what is left of the first.  So what a
// removal stopped part way leaves is under a disposable name of the
// target, which the next staging sweeps.
TEST_F(HomeFiles, AHalfRemovedDirectorySetAsideIsNeverPutBack) {
    const std::string aside = "help" + setAsideMark + "Ab12Cd34Ef56Gh78Ij90Kl12";
    // Large enough that the removal is still going when the progress
    // script is first called, 25 ms in: 20,000 files take some 200 ms.
    makeDirectory(path(aside));
    for (int chapter = 0; chapter < 40; ++chapter) {
        std::string folder = aside + "/chapter" + std::to_string(chapter);
        makeDirectory(path(folder));
        for (int page = 0; page < 500; ++page)
            writeFile(path(folder + "/page" + std::to_string(page)), "old page\n");
    }
    makeTree(path("help"));
    std::map<std::string, std::string> installed = describe(path("help"), false);

    ASSERT_EQ(TCL_OK, eval("proc stop {done total} {error \"stopped at $done\"}"));
    ASSERT_EQ(TCL_ERROR, run({"setup", "removetree", path(aside), "-progress", "stop"}));
    std::vector<std::string> left = names(dir_);
    ASSERT_EQ(2u, left.size()) << "the removal was not stopped part way: " << result_;
    std::string rest = left[0] == "help" ? left[1] : left[0];
    EXPECT_TRUE(isTemporaryName(rest, "help")) << rest;
    EXPECT_FALSE(names(path(rest)).empty());

    const std::string second = "help" + setAsideMark + "Zz12Cd34Ef56Gh78Ij90Kl12";
    ASSERT_EQ(0, std::rename(path("help").c_str(), path(second).c_str()));
    ASSERT_EQ(TCL_OK, run({"setup", "recoverdirectory", path("help")})) << result_;
    EXPECT_EQ("1", result_);
    EXPECT_EQ(installed, describe(path("help"), false));
}

} // namespace homefilesTest
