// Directory trees: setup stagedirectory, replacedirectory,
// recoverdirectory, removetree and makedirectories, and the progress
// scripts of the copies and removals.

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "Fixture.h"

namespace homeFilesTest {
namespace {

// Defines the progress script "record", which keeps each call's numbers as
// "done/total" in the list ::calls, and, given a condition on done and
// total, fails with "stopped at done/total" where it holds.
void defineRecorder(Tcl_Interp *interp, const std::string &failWhen = "0") {
    std::string script = "set ::calls {}\n"
                         "proc record {done total} {\n"
                         "    lappend ::calls $done/$total\n"
                         "    if {" + failWhen + "} {error \"stopped at $done/$total\"}\n"
                         "}";
    ASSERT_EQ(TCL_OK, Tcl_Eval(interp, script.c_str())) << Tcl_GetStringResult(interp);
}

std::vector<std::string> recordedCalls(Tcl_Interp *interp) {
    std::vector<std::string> calls;
    Tcl_Obj *list = Tcl_GetVar2Ex(interp, "::calls", nullptr, TCL_GLOBAL_ONLY);
    int count = 0;
    Tcl_Obj **items = nullptr;
    if (list != nullptr && Tcl_ListObjGetElements(interp, list, &count, &items) == TCL_OK)
        for (int i = 0; i < count; ++i)
            calls.push_back(Tcl_GetString(items[i]));
    return calls;
}

// Whether the calls count up from "0/total" to "total/total" after calls
// with the total 0, never down.
::testing::AssertionResult countsUpTo(const std::vector<std::string> &calls,
                                      long total) {
    long done = 0;
    long shownTotal = 0;
    for (const std::string &call : calls) {
        long d = 0;
        long t = 0;
        if (std::sscanf(call.c_str(), "%ld/%ld", &d, &t) != 2 ||
            (t != 0 && t != total) || (t < shownTotal) ||
            (t == shownTotal && d < done) || (t > shownTotal && d != 0) || d > total)
            return ::testing::AssertionFailure() << "at " << call;
        done = d;
        shownTotal = t;
    }
    if (calls.empty() || calls.back() != std::to_string(total) + "/" + std::to_string(total))
        return ::testing::AssertionFailure() << "the last call is not " << total << "/" << total;
    return ::testing::AssertionSuccess();
}

} // namespace

// ---------------------------------------------------------------------------
// setup stagedirectory, setup replacedirectory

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

TEST_F(HomeFiles, StageDirectoryFollowsLinks) {
    makeDirectory(path("outside"));
    writeFile(path("outside/file"), "outside\n", 0600);
    makeDirectory(path("outside/sub"));
    writeFile(path("outside/sub/nested"), "nested\n");
    makeDirectory(path("tree"));
    writeFile(path("tree/file"), "inside\n");
    makeLink("file", path("tree/relative-file"));
    makeLink(path("outside/file"), path("tree/absolute-file"));
    makeLink("../outside", path("tree/relative-dir"));
    makeLink(path("outside/sub"), path("tree/absolute-dir"));
    // The same directory reached twice, side by side, is no loop.
    makeLink("relative-dir", path("tree/again"));
    makeLink("tree", path("treelink"));

    ASSERT_EQ(TCL_OK, run({"setup", "stagedirectory", path("treelink"), path("copy")})) << result_;
    // Where the source has links the copy has what they lead to; a link
    // left in the copy would be described as "link".
    EXPECT_EQ(describe(path("tree"), true, testUmask), describe(result_, false));
}

TEST_F(HomeFiles, StageDirectoryFailsAndLeavesNothing) {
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
        c.arrange(tree);
        Deadline deadline(30);
        ASSERT_EQ(TCL_ERROR, run({"setup", "stagedirectory", tree, path("copy")}));
        char expected[512];
        std::snprintf(expected, sizeof expected, c.message, tree.c_str());
        EXPECT_EQ(expected, result_);
        EXPECT_FALSE(exists(path("copy")));
        EXPECT_EQ(std::vector<std::string>{}, temporaries(dir_));
    }
}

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

TEST_F(HomeFiles, StageDirectoryIntoItselfFails) {
    makeTree(path("tree"));
    std::map<std::string, std::string> before = describe(path("tree"), false);
    ASSERT_EQ(TCL_ERROR, run({"setup", "stagedirectory", path("tree"), path("tree/inside")}));
    EXPECT_EQ("\"" + path("tree/inside") + "\" leads into the copy \"" +
                  path("tree/inside") + "\"",
              result_);
    EXPECT_EQ(before, describe(path("tree"), false));
}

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

// ---------------------------------------------------------------------------
// setup removetree

TEST_F(HomeFiles, RemoveTreeRemovesWithoutFollowingLinks) {
    makeOutside();
    struct Case {
        const char *name;
        void (*arrange)(const std::string &at, const std::string &outside);
    } cases[] = {
        {"nothing", [](const std::string &, const std::string &) {}},
        {"file", [](const std::string &at, const std::string &) { writeFile(at, "x", 0444); }},
        {"link to a file",
         [](const std::string &at, const std::string &o) { makeLink(o + "/file", at); }},
        {"link to a directory",
         [](const std::string &at, const std::string &o) { makeLink(o, at); }},
        {"dangling link",
         [](const std::string &at, const std::string &) { makeLink("nowhere", at); }},
        {"fifo",
         [](const std::string &at, const std::string &) { ASSERT_EQ(0, mkfifo(at.c_str(), 0644)); }},
        {"tree with links and closed directories",
         [](const std::string &at, const std::string &o) {
             makeDirectory(at);
             makeLink(o, at + "/dirlink");
             makeLink(o + "/file", at + "/filelink");
             makeDirectory(at + "/ro");
             writeFile(at + "/ro/file", "x", 0000);
             makeLink(o, at + "/ro/dirlink");
             makeDirectory(at + "/ro/closed");
             writeFile(at + "/ro/closed/file", "x");
             makeDirectory(at + "/ro/closed/deeper");
             ASSERT_EQ(0, chmod((at + "/ro/closed").c_str(), 0000));
             ASSERT_EQ(0, chmod((at + "/ro").c_str(), 0555));
             ASSERT_EQ(0, chmod(at.c_str(), 0500));
         }},
    };
    std::map<std::string, std::string> outside = describe(path("outside"), false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(path("target"), path("outside"));
        Deadline deadline(10);
        ASSERT_EQ(TCL_OK, run({"setup", "removetree", path("target")})) << result_;
        EXPECT_EQ("", result_);
        EXPECT_EQ((std::vector<std::string>{"outside"}), names(dir_));
        EXPECT_EQ(outside, describe(path("outside"), false));
    }
}

// Without root's privileges: a read-only directory the user copied or made
// does not stop its removal; a directory of someone else's does, and then
// the path is gone and the rest under a temporary name.
TEST_F(HomeFiles, RemoveTreeOpensTheUsersOwnDirectoriesOnly) {
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
    std::string work = path("work");
    makeDirectory(work, 0777);
    std::string source = path("source");
    makeDirectory(source);
    makeDirectory(source + "/ro");
    writeFile(source + "/ro/file", "file\n");
    makeDirectory(source + "/ro/inner", 0555);
    writeFile(source + "/file", "file\n", 0444);
    ASSERT_EQ(0, chmod((source + "/ro").c_str(), 0555));

    struct Outcome {
        int code;
        std::string result;
        bool gone;
    };
    std::vector<Outcome> outcomes;
    std::string foreign;
    {
        AsUnprivilegedUser user;
        if (user.failed())
            GTEST_SKIP() << "cannot take the effective user id 65534";
        // Copied from the distribution: installed open to its owner.
        int code = stageAndReplace(source, work + "/copy");
        outcomes.push_back({code, result_, true});
        EXPECT_EQ(octal(0750), octal(modeOf(work + "/copy/ro")));
        EXPECT_EQ(octal(0750), octal(modeOf(work + "/copy/ro/inner")));
        code = run({"setup", "removetree", work + "/copy"});
        outcomes.push_back({code, result_, !exists(work + "/copy")});
        // Closed by the user afterwards.
        ASSERT_EQ(0, mkdir((work + "/own").c_str(), 0700));
        for (const char *name : {"/a", "/b", "/c"}) {
            ASSERT_EQ(0, mkdir((work + "/own" + name).c_str(), 0700));
            writeFile(work + "/own" + name + "/file", "x");
        }
        ASSERT_EQ(0, chmod((work + "/own/a").c_str(), 0000));
        ASSERT_EQ(0, chmod((work + "/own/b").c_str(), 0300));
        ASSERT_EQ(0, chmod((work + "/own/c").c_str(), 0500));
        ASSERT_EQ(0, chmod((work + "/own").c_str(), 0500));
        code = run({"setup", "removetree", work + "/own"});
        outcomes.push_back({code, result_, !exists(work + "/own")});
        ASSERT_EQ(0, mkdir((work + "/mixed").c_str(), 0700));
    }
    // A directory of root's inside the user's tree, open or read-only.
    for (mode_t mode : {0755, 0555}) {
        SCOPED_TRACE(octal(mode));
        std::string foreignDir = work + "/mixed/root";
        makeDirectory(foreignDir);
        writeFile(foreignDir + "/file", "root's\n");
        ASSERT_EQ(0, chmod(foreignDir.c_str(), mode));
        int code;
        std::string result;
        {
            AsUnprivilegedUser user;
            code = run({"setup", "removetree", work + "/mixed"});
            result = result_;
        }
        EXPECT_EQ(TCL_ERROR, code);
        EXPECT_EQ("error deleting \"" + work + "/mixed\": " +
                      (mode == 0755 ? "permission denied" : "not owner"),
                  result);
        EXPECT_FALSE(exists(work + "/mixed"));
        std::vector<std::string> left = temporaries(work);
        ASSERT_EQ(1u, left.size());
        EXPECT_EQ("root's\n", readFile(work + "/" + left[0] + "/root/file"));
        // Removed again, what is left of a temporary keeps its name, which
        // the next replacement of the target looks for.
        {
            AsUnprivilegedUser user;
            code = run({"setup", "removetree", work + "/" + left[0]});
        }
        EXPECT_EQ(TCL_ERROR, code);
        EXPECT_EQ(left, temporaries(work));
        ASSERT_EQ(0, rename((work + "/" + left[0]).c_str(), (work + "/mixed").c_str()));
        run({"file", "delete", "-force", foreignDir});
    }
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(TCL_OK, outcomes[i].code) << outcomes[i].result;
        EXPECT_TRUE(outcomes[i].gone);
    }
    EXPECT_EQ(std::vector<std::string>{"mixed"}, names(work));
}

// ---------------------------------------------------------------------------
// Progress scripts of setup stagedirectory and setup removetree

TEST_F(HomeFiles, StageDirectoryCountsTheFilesItCopies) {
    // 9 regular files, and 3 more that links lead to.
    makeTree(path("tree"));
    makeDirectory(path("outside"));
    writeFile(path("outside/one"), "1\n");
    writeFile(path("outside/two"), "2\n");
    makeLink("index.html", path("tree/linked-file"));
    makeLink(path("outside"), path("tree/a/linked-dir"));
    plantStaleTemporaries("help");
    defineRecorder(interp_);
    ASSERT_EQ(TCL_OK, run({"setup", "stagedirectory", path("tree"), path("help"), "-progress", "record"}))
        << result_;
    EXPECT_EQ(describe(path("tree"), true, testUmask), describe(result_, false));
    EXPECT_TRUE(countsUpTo(recordedCalls(interp_), 12));
}

// The script is called every few hundredths of a second, not for every
// file: a tree of many small files is not slowed down by it.
TEST_F(HomeFiles, ProgressScriptsAreNotCalledForEachFile) {
    const int files = 500;
    makeDirectory(path("tree"));
    for (int i = 0; i < files; ++i)
        writeFile(path("tree/page" + std::to_string(i)), "page\n");
    defineRecorder(interp_);
    ASSERT_EQ(TCL_OK, run({"setup", "stagedirectory", path("tree"), path("help"), "-progress", "record"}))
        << result_;
    std::string staged = result_;
    std::vector<std::string> calls = recordedCalls(interp_);
    EXPECT_TRUE(countsUpTo(calls, files));
    EXPECT_LT(calls.size(), static_cast<std::size_t>(files / 10));

    defineRecorder(interp_);
    ASSERT_EQ(TCL_OK, run({"setup", "removetree", staged, "-progress", "record"})) << result_;
    calls = recordedCalls(interp_);
    EXPECT_LT(calls.size(), static_cast<std::size_t>(files / 10));
    ASSERT_FALSE(calls.empty());
    // Files and links removed, with no total.
    EXPECT_EQ(std::to_string(files) + "/0", calls.back());
    EXPECT_FALSE(exists(staged));
}

TEST_F(HomeFiles, AFailingProgressScriptStopsTheCommand) {
    struct Case {
        const char *name;
        const char *failWhen;  // on the numbers of the call
        const char *message;
    } cases[] = {
        {"when the total is known", "$total > 0", "stopped at 0/9"},
        {"at the end, the copy made", "$done == 9", "stopped at 9/9"},
    };
    makeTree(path("tree"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        defineRecorder(interp_, c.failWhen);
        EXPECT_EQ(TCL_ERROR,
                  run({"setup", "stagedirectory", path("tree"), path("help"), "-progress", "record"}));
        EXPECT_EQ(c.message, result_);
        EXPECT_EQ((std::vector<std::string>{"tree"}), names(dir_));
    }

    // A script that breaks off without an error of its own.
    ASSERT_EQ(TCL_OK, eval("proc breakOff {args} {return -code break}"));
    EXPECT_EQ(TCL_ERROR,
              run({"setup", "stagedirectory", path("tree"), path("help"), "-progress", "breakOff"}));
    EXPECT_EQ("progress script ended with code 3", result_);
    EXPECT_EQ((std::vector<std::string>{"tree"}), names(dir_));

    // The tree at the path is gone, renamed to be removed, whatever the
    // script does.
    defineRecorder(interp_, "1");
    ASSERT_EQ(TCL_OK, stageAndReplace(path("tree"), path("help"))) << result_;
    EXPECT_EQ(TCL_ERROR, run({"setup", "removetree", path("help"), "-progress", "record"}));
    EXPECT_EQ("stopped at 9/0", result_);
    EXPECT_FALSE(exists(path("help")));
}

} // namespace homeFilesTest
