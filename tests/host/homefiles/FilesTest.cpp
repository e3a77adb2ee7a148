// The building blocks that copies of files, alone and in a staged tree,
// and whole writes share (Files.h): the modes a copy gets, and a copy or
// write that fails half way, which leaves nothing behind.

#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "Fixture.h"

namespace homefilesTest {

// ---------------------------------------------------------------------------
// Installed modes

// Set-ID and sticky bits never reach the user's copy, the umask always
// does; a directory stays open to its owner.  The same rules for a file
// copied alone and for the files of a tree put in place.
TEST_F(HomeFiles, CopiesGetTheUsersModes) {
    struct Case {
        mode_t source;
        mode_t umask;
        mode_t file;       // setup copyfile and files in a staged tree
        mode_t directory;  // directories in a staged tree
    } cases[] = {
        {04755, 022, 0755, 0755},
        {02775, 022, 0755, 0755},
        {06777, 000, 0777, 0777},
        {01777, 022, 0755, 0755},
        {0666, 022, 0644, 0744},
        {0666, 002, 0664, 0764},
        {0777, 077, 0700, 0700},
        {0555, 022, 0555, 0755},
        {0500, 027, 0500, 0700},
        {0444, 000, 0444, 0744},
        {0000, 022, 0000, 0700},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("source " + octal(c.source) + ", umask " + octal(c.umask));
        run({"file", "delete", "-force", path("source"), path("file"), path("tree"),
             path("copy")});
        writeFile(path("source"), "content\n", c.source);
        makeDirectory(path("tree"));
        writeFile(path("tree/file"), "content\n", c.source);
        makeDirectory(path("tree/dir"));
        writeFile(path("tree/dir/inner"), "inner\n", 0644);
        ASSERT_EQ(0, chmod(path("tree/dir").c_str(), c.source));
        umask(c.umask);
        int fileCode = run({"setup", "copyfile", path("source"), path("file")});
        std::string fileResult = result_;
        int treeCode = stageAndReplace(path("tree"), path("copy"));
        std::string treeResult = result_;
        umask(testUmask);
        ASSERT_EQ(TCL_OK, fileCode) << fileResult;
        ASSERT_EQ(TCL_OK, treeCode) << treeResult;
        EXPECT_EQ(octal(c.file), octal(modeOf(path("file"))));
        EXPECT_EQ(octal(c.file), octal(modeOf(path("copy/file"))));
        EXPECT_EQ(octal(c.directory), octal(modeOf(path("copy/dir"))));
        EXPECT_EQ("inner\n", readFile(path("copy/dir/inner")));
    }
}

// ---------------------------------------------------------------------------
// Copies and writes that fail half way

TEST_F(HomeFiles, UnreadableSourcesFailAndLeaveNothing) {
    // The unprivileged user works in a directory of its own.
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
    std::string work = path("work");
    makeDirectory(work, 0777);
    writeFile(work + "/secret", "secret\n", 0000);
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
        AsUnprivilegedUser user;
        if (user.failed())
            GTEST_SKIP() << "cannot take the effective user id 65534";
        fileCode = run({"setup", "copyfile", work + "/secret", work + "/old"});
        fileResult = result_;
        treeCode = run({"setup", "stagedirectory", tree, work + "/copy"});
        treeResult = result_;
    }
    EXPECT_EQ(TCL_ERROR, fileCode);
    EXPECT_EQ("couldn't open \"" + work + "/secret\": permission denied", fileResult);
    EXPECT_EQ("old\n", readFile(work + "/old"));
    EXPECT_EQ(TCL_ERROR, treeCode);
    EXPECT_EQ("error copying \"" + tree + "/sub/secret\" to \"" + work +
                  "/copy/sub/secret\": permission denied",
              treeResult);
    EXPECT_FALSE(exists(work + "/copy"));
    EXPECT_EQ(std::vector<std::string>{}, temporaries(work));
}

// A write that fails half way (a file size limit stands in for a full
// disk) leaves the target as it was and no temporary.
TEST_F(HomeFiles, AFailedWriteLeavesTheTargetAndNoTemporary) {
    const std::string big = pattern(512 * 1024);
    writeFile(path("big"), big, 0644);
    makeDirectory(path("tree"));
    writeFile(path("tree/big"), big);
    writeFile(path("file"), "old\n", 0644);
    makeDirectory(path("staged"));
    struct Case {
        std::vector<std::string> command;
        std::string message;
    } cases[] = {
        {{"setup copyfile", path("big"), path("file")},
         "error copying \"" + path("big") + "\" to \"" + path("file") + "\": file too large"},
        {{"setup stagedirectory", path("tree"), path("copy")},
         "error copying \"" + path("tree/big") + "\" to \"" + path("copy/big") +
             "\": file too large"},
        {{"setup stagedirectory", path("tree"), path("staged")},
         "error copying \"" + path("tree/big") + "\" to \"" + path("staged/big") +
             "\": file too large"},
        {{"setup writefile", path("file")}, "error writing \"" + path("file") + "\": file too large"},
    };
    std::map<std::string, std::string> before = describe(dir_, false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command[0]);
        std::vector<Tcl_Obj *> words = objectsOf(c.command);
        if (c.command[0] == "setup writefile")
            words.push_back(Tcl_NewByteArrayObj(
                reinterpret_cast<const unsigned char *>(big.data()),
                static_cast<int>(big.size())));
        int code;
        {
            FileSizeLimit limit(64 * 1024);
            code = runObjects(words);
        }
        EXPECT_EQ(TCL_ERROR, code);
        EXPECT_EQ(c.message, result_);
        EXPECT_EQ("POSIX EFBIG {file too large}", errorCode());
        EXPECT_EQ(before, describe(dir_, false));
    }
}

} // namespace homefilesTest
