// The home opened once (Home.h): every command works below the directory
// opened at start-up, whatever happens to its name afterwards, and setup
// homedirectory says when that home is not one a run may use.

#include <cerrno>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "Fixture.h"
#include "installer/homefiles/Home.h"

namespace homefilesTest {
namespace {

class OpenedHome : public HomeFiles {
protected:
    void TearDown() override {
        homefiles::closeHome();
        HomeFiles::TearDown();
    }
};

// What is done to the home's name after start-up: the home moved aside
// and made anew, or swapped for a link to another directory.  The run
// still writes into the directory it opened, now at home.moved.
TEST_F(OpenedHome, TheRunWorksInTheDirectoryOpenedAtStartUp) {
    for (const char *name : {"made anew", "a link"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(0, homefiles::openHome(dir_));
        ASSERT_EQ(0, rename(dir_.c_str(), (dir_ + ".moved").c_str()));
        if (std::string(name) == "a link") {
            ASSERT_EQ(0, mkdir((top_ + "/elsewhere").c_str(), 0700));
            ASSERT_EQ(0, symlink((top_ + "/elsewhere").c_str(), dir_.c_str()));
        } else {
            ASSERT_EQ(0, mkdir(dir_.c_str(), 0700));
        }
        EXPECT_EQ(TCL_OK, run({"setup", "makedirectories", "~/.sdr/plugins"})) << result_;
        EXPECT_EQ(TCL_OK, writeBytes("~/.RTPdefaults", "rtpName: Ann\n")) << result_;
        EXPECT_EQ(TCL_OK, run({"setup", "homedirectory"})) << result_;
        EXPECT_EQ("rtpName: Ann\n", readFile(dir_ + ".moved/.RTPdefaults"));
        struct stat info;
        EXPECT_EQ(0, stat((dir_ + ".moved/.sdr/plugins").c_str(), &info));
        EXPECT_NE(0, lstat((top_ + "/elsewhere/.RTPdefaults").c_str(), &info));
        EXPECT_NE(0, lstat((dir_ + "/.RTPdefaults").c_str(), &info));
        homefiles::closeHome();
        ASSERT_EQ(0, system(("rm -rf " + dir_ + " " + dir_ + ".moved " + top_ +
                             "/elsewhere && mkdir " + dir_)
                                .c_str()));
    }
}

// A home a run may not use: every path below it fails and nothing is
// made, not the home itself either; setup homedirectory says why.
TEST_F(OpenedHome, AHomeNotToUseFailsEveryStepAndSaysWhy) {
    struct Case {
        const char *name;
        std::string home;
        uid_t expectedOwner;
        const char *message;
        const char *errorCode;
    };
    const uid_t anyone = static_cast<uid_t>(-1);
    std::vector<Case> cases = {
        {"missing at start-up", top_ + "/not-yet", anyone, "HOME: no such file or directory",
         "POSIX ENOENT {no such file or directory}"},
        {"another user's", dir_, geteuid() + 1, "HOME does not belong to the installing user",
         "KIVO HOME"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setenv("HOME", c.home.c_str(), 1);
        EXPECT_NE(0, homefiles::openHome(c.home, c.expectedOwner));
        // Made only now, after start-up.
        mkdir((top_ + "/not-yet").c_str(), 0700);
        EXPECT_EQ(TCL_ERROR, run({"setup", "makedirectories", "~/.kivorc"}));
        EXPECT_EQ(TCL_ERROR, writeBytes("~/.RTPdefaults", "rtpName: Ann\n"));
        EXPECT_EQ(TCL_ERROR, run({"setup", "homedirectory"}));
        EXPECT_EQ(c.message, result_);
        EXPECT_EQ(c.errorCode, errorCode());
        struct stat info;
        EXPECT_NE(0, lstat((c.home + "/.kivorc").c_str(), &info));
        EXPECT_NE(0, lstat((c.home + "/.RTPdefaults").c_str(), &info));
        rmdir((top_ + "/not-yet").c_str());
        homefiles::closeHome();
    }
}

// After start-up, HOME naming another directory, or the home's owner
// changing (root only), leaves no home a run may use.
TEST_F(OpenedHome, AChangeAfterStartUpIsSaid) {
    ASSERT_EQ(0, homefiles::openHome(dir_));
    setenv("HOME", top_.c_str(), 1);
    EXPECT_EQ(TCL_ERROR, run({"setup", "homedirectory"}));
    EXPECT_EQ("HOME changed since the installer started", result_);
    setenv("HOME", (dir_ + "//").c_str(), 1);
    EXPECT_EQ(TCL_OK, run({"setup", "homedirectory"})) << result_;
    if (geteuid() != 0)
        return;
    ASSERT_EQ(0, chown(dir_.c_str(), 65534, 65534));
    EXPECT_EQ(TCL_ERROR, run({"setup", "homedirectory"}));
    EXPECT_EQ("HOME does not belong to the installing user", result_);
}

} // namespace
} // namespace homefilesTest
