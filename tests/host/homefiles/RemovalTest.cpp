// Removing files, links and trees without following a link (Removal.h),
// through setup removetree (DirectoryReplacement.h's removeTree).

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "Fixture.h"

namespace homefilesTest {

// ---------------------------------------------------------------------------
// setup removetree

TEST_F(HomeFiles, RemoveTreeRemovesWithoutFollowingLinks) {
    makeOutside();
    // The lambdas capture nothing, which lets them convert to plain function pointers; the paths
    // they work on therefore come in as arguments.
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
             // The entries are made before any directory is closed, since without root's
             // privileges nothing could be added to a closed one.
             makeDirectory(at);
             makeLink(o, at + "/dirlink");
             makeLink(o + "/file", at + "/filelink");
             makeDirectory(at + "/ro");
             writeFile(at + "/ro/file", "x", 0000);
             makeLink(o, at + "/ro/dirlink");
             makeDirectory(at + "/ro/closed");
             writeFile(at + "/ro/closed/file", "x");
             makeDirectory(at + "/ro/closed/deeper");
             // With mode 0000 the owner can neither list, search nor change the directory, yet it
             // holds a file and a subdirectory that must go first.
             ASSERT_EQ(0, chmod((at + "/ro/closed").c_str(), 0000));
             ASSERT_EQ(0, chmod((at + "/ro").c_str(), 0555));
             ASSERT_EQ(0, chmod(at.c_str(), 0500));
         }},
    };
    // Taken once, before the first case, so damage done through a link in one case also shows in
    // those after it.
    std::map<std::string, std::string> outside = describe(path("outside"), false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(path("target"), path("outside"));
        // Opening a fifo for reading can wait forever for a writer, so a removal that opened its
        // target might hang instead of failing.
        Deadline deadline(10);
        ASSERT_EQ(TCL_OK, run({"setup", "removetree", path("target")})) << result_;
        EXPECT_EQ("", result_);
        // This shows that no temporary is left either, and the next case finds the path free.
        EXPECT_EQ((std::vector<std::string>{"outside"}), names(dir_));
        EXPECT_EQ(outside, describe(path("outside"), false));
    }
}

// Without root's privileges: a read-only directory the user copied or made
// does not stop its removal; a directory of someone else's does, and then
// the path is gone and the rest under a temporary name.
TEST_F(HomeFiles, RemoveTreeOpensTheUsersOwnDirectoriesOnly) {
    // The unprivileged user needs search permission here to reach the work directory, and write
    // permission there to create, rename and remove entries.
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
        // This step installs and removes nothing, so gone is simply true.
        outcomes.push_back({code, result_, true});
        // The source's 0555 gains the owner's write bit and loses all access for others, which
        // gives 0750.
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
        // Each directory lacks something different: a all access, b (0300) the right to be listed,
        // c (0500) the right to have its entries unlinked. The parent's 0500 then keeps even
        // emptied ones from being removed until it is opened.
        ASSERT_EQ(0, chmod((work + "/own/a").c_str(), 0000));
        ASSERT_EQ(0, chmod((work + "/own/b").c_str(), 0300));
        ASSERT_EQ(0, chmod((work + "/own/c").c_str(), 0500));
        ASSERT_EQ(0, chmod((work + "/own").c_str(), 0500));
        code = run({"setup", "removetree", work + "/own"});
        outcomes.push_back({code, result_, !exists(work + "/own")});
        // Made while the user id is switched, so the user owns this directory and only the one put
        // inside it later is foreign.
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
        // Unlinking in a directory without write permission gives EACCES, "permission denied";
        // changing the mode of someone else's directory gives EPERM, which Tcl words as "not
        // owner".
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
        // The old name makes foreignDir a valid path again. Deleting that directory then leaves an
        // empty tree, still the user's, for the next mode.
        ASSERT_EQ(0, rename((work + "/" + left[0]).c_str(), (work + "/mixed").c_str()));
        run({"file", "delete", "-force", foreignDir});
    }
    // Index 0 is the installation of the copy, 1 its removal and 2 the removal of the closed tree.
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(TCL_OK, outcomes[i].code) << outcomes[i].result;
        EXPECT_TRUE(outcomes[i].gone);
    }
    // The last pass of the loop above leaves the emptied tree under its own name.
    EXPECT_EQ(std::vector<std::string>{"mixed"}, names(work));
}

} // namespace homefilesTest
