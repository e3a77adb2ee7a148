// Copying a tree (DirectoryCopy.h), through setup stagedirectory: links
// followed, and what a copy refuses.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "Fixture.h"

namespace homefilesTest {

// ---------------------------------------------------------------------------
// Links in the source

TEST_F(HomeFiles, StageDirectoryFollowsLinks) {
    // This directory stands beside the tree, not in it, so its files can reach the copy only
    // through links.
    makeDirectory(path("outside"));
    writeFile(path("outside/file"), "outside\n", 0600);
    makeDirectory(path("outside/sub"));
    writeFile(path("outside/sub/nested"), "nested\n");
    makeDirectory(path("tree"));
    writeFile(path("tree/file"), "inside\n");
    makeLink("file", path("tree/relative-file"));
    makeLink(path("outside/file"), path("tree/absolute-file"));
    // A relative link is resolved from the directory that holds it, so this one leads from tree up
    // to its sibling. With the links below, nested is reached three times: through
    // relative-dir/sub, absolute-dir and again/sub.
    makeLink("../outside", path("tree/relative-dir"));
    makeLink(path("outside/sub"), path("tree/absolute-dir"));
    // The same directory reached twice, side by side, is no loop.
    makeLink("relative-dir", path("tree/again"));
    // The source named to the command is itself a link, and must be followed as well.
    makeLink("tree", path("treelink"));

    // Nothing is put at the target yet; the result is the name of the staged directory, which is
    // what gets compared with the tree.
    ASSERT_EQ(TCL_OK, run({"setup", "stagedirectory", path("treelink"), path("copy")})) << result_;
    // Where the source has links the copy has what they lead to; a link
    // left in the copy would be described as "link".
    EXPECT_EQ(describe(path("tree"), true, testUmask), describe(result_, false));
}

// ---------------------------------------------------------------------------
// What a copy refuses

TEST_F(HomeFiles, StageDirectoryFailsAndLeavesNothing) {
    // A link that cannot be resolved is refused in the same words as a fifo. A link to a directory
    // above it has a message of its own, since following it would never end: a/b/up leads to a,
    // which contains a/b.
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
        // Each row has a tree of its own, named after the row, because the trees of earlier rows
        // stay in place.
        std::string tree = path(c.name);
        makeTree(tree);
        c.arrange(tree);
        // Opening a fifo that nobody writes to blocks, and a loop of directories has no end, so a
        // copy that missed either could hang instead of failing.
        Deadline deadline(30);
        ASSERT_EQ(TCL_ERROR, run({"setup", "stagedirectory", tree, path("copy")}));
        char expected[512];
        std::snprintf(expected, sizeof expected, c.message, tree.c_str());
        EXPECT_EQ(expected, result_);
        EXPECT_FALSE(exists(path("copy")));
        // A staged copy has a temporary name beside the target, so the target's absence alone
        // would not show that nothing was left.
        EXPECT_EQ(std::vector<std::string>{}, temporaries(dir_));
    }
}

// The copy is staged beside its target, here within the source, so the walk through the tree would
// come upon its own output. The message names the target twice, as the path that leads there and
// as the copy.
TEST_F(HomeFiles, StageDirectoryIntoItselfFails) {
    makeTree(path("tree"));
    std::map<std::string, std::string> before = describe(path("tree"), false);
    ASSERT_EQ(TCL_ERROR, run({"setup", "stagedirectory", path("tree"), path("tree/inside")}));
    EXPECT_EQ("\"" + path("tree/inside") + "\" leads into the copy \"" +
                  path("tree/inside") + "\"",
              result_);
    EXPECT_EQ(before, describe(path("tree"), false));
}

} // namespace homefilesTest
