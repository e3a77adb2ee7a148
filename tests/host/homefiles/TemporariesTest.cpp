// What the replacing commands make beside their targets (Temporaries.h):
// the removal of the temporaries that killed runs left, the names that
// only look like them, and the installation lock that removal needs.

#include <algorithm>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Fixture.h"

namespace homefilesTest {

// ---------------------------------------------------------------------------
// Leftovers of killed runs

TEST_F(HomeFiles, StageDirectoryRemovesStaleTemporariesOfItsTarget) {
    makeOutside();
    makeTree(path("tree"));
    std::map<std::string, std::string> outside = describe(path("outside"), false);
    plantStaleTemporaries("help");
    plantLookAlikes("help");
    ASSERT_EQ(TCL_OK, run({"setup", "stagedirectory", path("tree"), path("help")})) << result_;
    std::string staged = result_;
    EXPECT_EQ(outside, describe(path("outside"), false));
    std::vector<std::string> expected = lookAlikes("help");
    expected.push_back("outside");
    expected.push_back("tree");
    expected.push_back(staged.substr(dir_.size() + 1));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, names(dir_));
}

// A name of the temporaries' form that another user made is not one of
// this program's: it stays.
TEST_F(HomeFiles, StaleTemporariesOfAnotherUserStay) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a file of another user";
    makeTree(path("tree"));
    const std::string foreign = "help" + temporaryMark + "Ab12Cd34Ef56Gh78Ij90Kl12";
    makeDirectory(path(foreign));
    writeFile(path(foreign + "/notes"), "another user's notes\n");
    ASSERT_EQ(0, lchown(path(foreign).c_str(), 65534, 65534));
    ASSERT_EQ(0, lchown(path(foreign + "/notes").c_str(), 65534, 65534));
    std::map<std::string, std::string> before = describe(path(foreign), false);
    ASSERT_EQ(TCL_OK, run({"setup", "stagedirectory", path("tree"), path("help")})) << result_;
    ASSERT_EQ(TCL_OK, run({"setup", "removetree", result_})) << result_;
    EXPECT_EQ(before, describe(path(foreign), false));
}

// A copy killed half way (here by SIGXFSZ at a file size limit) leaves the
// target as it was and its temporary beside it; the next run of the same
// command removes that temporary and completes.
TEST_F(HomeFiles, AKilledRunLeavesTheTargetAndTheNextRunClearsUp) {
    const std::string big = pattern(1024 * 1024);
    writeFile(path("big"), big, 0644);
    makeDirectory(path("tree"));
    writeFile(path("tree/small"), "small\n");
    writeFile(path("tree/big"), big);
    writeFile(path("file"), "old file\n", 0644);
    writeFile(path("written"), "old written\n", 0644);
    struct Case {
        const char *target;
        std::vector<std::string> command;
        const char *before;  // the target's content, or null for none
    } cases[] = {
        {"file", {"setup copyfile", path("big"), path("file")}, "old file\n"},
        {"copy", {"setup stagedirectory", path("tree"), path("copy")}, nullptr},
        {"written", {"setup writefile", path("written")}, "old written\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        auto runCommand = [&]() {
            std::vector<Tcl_Obj *> words = objectsOf(c.command);
            if (c.command[0] == "setup writefile")
                words.push_back(Tcl_NewByteArrayObj(
                    reinterpret_cast<const unsigned char *>(big.data()),
                    static_cast<int>(big.size())));
            return runObjects(words);
        };
        int status = inChild([&]() {
            struct rlimit limit = {64 * 1024, 64 * 1024};
            struct rlimit noCore = {0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            setrlimit(RLIMIT_FSIZE, &limit);
            runCommand();
            return 0;
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        ASSERT_EQ(SIGXFSZ, WTERMSIG(status));
        if (c.before)
            EXPECT_EQ(c.before, readFile(path(c.target)));
        else
            EXPECT_FALSE(exists(path(c.target)));
        ASSERT_EQ(1u, temporaries(dir_).size());
        EXPECT_TRUE(isTemporaryName(temporaries(dir_)[0], c.target)) << temporaries(dir_)[0];

        ASSERT_EQ(TCL_OK, runCommand()) << result_;
        // A staged tree is a temporary until it is put in place.
        if (c.command[0] == "setup stagedirectory") {
            ASSERT_EQ(TCL_OK, run({"setup", "replacedirectory", result_, path(c.target)}))
                << result_;
        }
        EXPECT_EQ(std::vector<std::string>{}, temporaries(dir_));
        EXPECT_EQ(big, readFile(c.before ? path(c.target) : path("copy/big")));
    }
}

// ---------------------------------------------------------------------------
// The sweep without the installation lock

// Without the lock, another installer's temporary in the making could be
// swept: a command that sweeps without it is the program's own fault, and
// stops the program before the sweep removes anything.  The death tests
// run in the "fast" style: the child is forked at the command, so that it
// works on this test's files, which the test looks at afterwards.
using HomeFilesDeathTest = HomeFiles;

TEST_F(HomeFilesDeathTest, SweepingWithoutTheLockStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "fast");
    withoutTheLock();
    makeOutside();
    writeFile(path("source"), "source\n");
    writeFile(path("file"), "the user's\n");
    makeDirectory(path("tree"));
    makeDirectory(path("help"));
    const std::string staged = path("help" + temporaryMark + "Staged0Staged0Staged0Sta");
    makeDirectory(staged);
    plantStaleTemporaries("file");
    plantStaleTemporaries("help");
    makeDirectory(path("help" + setAsideMark + "Ab12Cd34Ef56Gh78Ij90Kl12"));
    const std::vector<std::vector<std::string>> commands = {
        {"setup copyfile", path("source"), path("file")},
        {"setup writefile", path("file"), "data\n"},
        {"setup savecopy", path("file")},
        {"setup stagedirectory", path("tree"), path("help")},
        // Sweeps the directories set aside once the staged one is in place.
        {"setup replacedirectory", staged, path("help")},
    };
    const std::vector<std::string> before = names(dir_);
    for (const std::vector<std::string> &command : commands) {
        SCOPED_TRACE(command[0]);
        EXPECT_DEATH(runObjects(objectsOf(command)),
                     "^setup: BUG: Temporaries\\.cpp:[0-9]+: "
                     "temporaries swept without the installation lock\n$");
        EXPECT_EQ(before, names(dir_));
    }
}

} // namespace homefilesTest
