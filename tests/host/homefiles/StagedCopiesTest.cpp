// Copies made ahead (StagedCopies.h): setup stagecopies, and what copyfile
// and unlockinstallation then do with them.

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "Fixture.h"

namespace homefilesTest {

namespace {

// The inode of what is at `path`, a link not followed, or 0.
ino_t inodeOf(const std::string &path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The one temporary of `name` in `directory`, or empty.
std::string temporaryOf(const std::string &directory, const std::string &name) {
    std::string found;
    for (const std::string &entry : temporaries(directory))
        if (isTemporaryName(entry, name))
            found = found.empty() ? entry : "<more than one>";
    return found;
}

} // namespace

// Each copy is made beside its target, whole, and the copyfile of the same
// source and target renames it into place: the installed file is the
// staged one, with what copyfile would have made, and nothing is left.
TEST_F(HomeFiles, StagedCopiesAreWhatCopyFileRenamesIntoPlace) {
    makeDirectory(path("dist"));
    makeDirectory(path("rc"));
    writeFile(path("dist/plain"), pattern(70 * 1024), 0644);
    writeFile(path("dist/template"), "set a 1\n", 0600);
    writeFile(path("rc/plain"), "the old copy\n", 0644);
    std::string copies = "{" + path("dist/plain") + " " + path("rc/plain") + "} {" +
                         path("dist/template") + " " + path("rc/ini") + " {\nset b 2\n}}";
    ASSERT_EQ(TCL_OK, run({"setup", "stagecopies", copies})) << result_;
    std::string plain = temporaryOf(path("rc"), "plain");
    std::string ini = temporaryOf(path("rc"), "ini");
    ASSERT_NE("", plain);
    ASSERT_NE("", ini);
    EXPECT_EQ(pattern(70 * 1024), readFile(path("rc/" + plain)));
    EXPECT_EQ("the old copy\n", readFile(path("rc/plain")));
    ino_t stagedPlain = inodeOf(path("rc/" + plain));
    ino_t stagedIni = inodeOf(path("rc/" + ini));

    ASSERT_EQ(TCL_OK, run({"setup", "copyfile", path("dist/plain"), path("rc/plain")})) << result_;
    EXPECT_EQ(stagedPlain, inodeOf(path("rc/plain")));
    EXPECT_EQ(describe(path("dist/plain"), false, testUmask)[""],
              describe(path("rc/plain"), false)[""]);
    ASSERT_EQ(TCL_OK, run({"setup", "copyfile", path("dist/template"), path("rc/ini"),
                           "\nset b 2\n"}))
        << result_;
    EXPECT_EQ(stagedIni, inodeOf(path("rc/ini")));
    EXPECT_EQ("set a 1\n\nset b 2\n", readFile(path("rc/ini")));
    EXPECT_EQ(octal(0600 & ~testUmask), octal(modeOf(path("rc/ini"))));
    EXPECT_EQ(std::vector<std::string>{}, temporaries(path("rc")));
}

// A staged copy is used only for the copy it was made for, from a source
// as it was: otherwise copyfile copies as ever, and the staged one goes.
// (The file system may give the new copy the staged one's freed inode.)
TEST_F(HomeFiles, AStagedCopyThatNoLongerFitsIsNotInstalled) {
    struct Case {
        const char *name;
        const char *change;  // a script run between staging and copying
        const char *trailer;
        const char *installed;
    } cases[] = {
        {"source rewritten", "set f [open $source w]; puts -nonewline $f new; close $f", "",
         "new"},
        {"source replaced", "file delete $source; set f [open $source w]; puts -nonewline $f "
                            "old; close $f",
         "", "old"},
        {"source's mode changed", "file attributes $source -permissions 0600", "", "old"},
        {"another trailer", "", "+t", "old+t"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string source = path("source");
        std::string target = path("target");
        writeFile(source, "old", 0644);
        ASSERT_EQ(TCL_OK, run({"setup", "stagecopies", "{" + source + " " + target + "}"}))
            << result_;
        ASSERT_NE("", temporaryOf(dir_, "target"));
        ASSERT_EQ(TCL_OK, eval("set source " + source + "\n" + c.change)) << result_;
        std::vector<std::string> words = {"setup copyfile", source, target};
        if (*c.trailer)
            words.push_back(c.trailer);
        ASSERT_EQ(TCL_OK, runObjects(objectsOf(words))) << result_;
        EXPECT_EQ(c.installed, readFile(target));
        if (*c.trailer == '\0') {  // the copy as the source is now: content, mode, times
            EXPECT_EQ(describe(source, false, testUmask)[""], describe(target, false)[""]);
        }
        EXPECT_EQ(std::vector<std::string>{}, temporaries(dir_));
        unlink(target.c_str());
        unlink(source.c_str());
    }
}

// A staged temporary that something else took the place of is neither
// installed nor removed: only a file the program made is.
TEST_F(HomeFiles, AStagedTemporarySwappedForALinkIsNotInstalled) {
    makeOutside();
    writeFile(path("source"), "the copy", 0644);
    ASSERT_EQ(TCL_OK, run({"setup", "stagecopies", "{" + path("source") + " " + path("target") +
                                                        "}"}))
        << result_;
    std::string staged = temporaryOf(dir_, "target");
    ASSERT_NE("", staged);
    ASSERT_EQ(0, unlink(path(staged).c_str()));
    std::string outside = path("outside/file");
    std::string before = readFile(outside);
    makeLink(outside, path(staged));
    ASSERT_EQ(TCL_OK, run({"setup", "copyfile", path("source"), path("target")})) << result_;
    EXPECT_EQ("the copy", readFile(path("target")));
    struct stat info;
    ASSERT_EQ(0, lstat(path("target").c_str(), &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(before, readFile(outside));
}

// Copies no copyfile took are removed when the lock is released, or by the
// next staging, whose own copies stay; a run killed after staging leaves
// them to the next sweep of their target.
TEST_F(HomeFiles, StagedCopiesNotTakenAreRemoved) {
    writeFile(path("a"), "a", 0644);
    writeFile(path("b"), "b", 0644);
    auto stage = [&](const std::string &name) {
        return run({"setup", "stagecopies",
                    "{" + path(name) + " " + path(name + ".copy") + "}"});
    };
    ASSERT_EQ(TCL_OK, stage("a")) << result_;
    ASSERT_EQ(TCL_OK, stage("b")) << result_;
    EXPECT_EQ("", temporaryOf(dir_, "a.copy"));
    EXPECT_NE("", temporaryOf(dir_, "b.copy"));
    ASSERT_EQ(TCL_OK, run({"setup", "unlockinstallation"})) << result_;
    EXPECT_EQ(std::vector<std::string>{}, temporaries(dir_));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), names(dir_));
}

// What cannot be copied now is not staged, and copyfile then fails as
// ever, saying why; nothing is left behind.
TEST_F(HomeFiles, WhatCannotBeStagedIsLeftToCopyFile) {
    makeDirectory(path("dir"));
    writeFile(path("source"), "the copy", 0644);
    struct Case {
        const char *name;
        std::string source;
        std::string target;
        std::string failure;  // of the copyfile that follows, or empty
    } cases[] = {
        {"no source", path("missing"), path("target"),
         "could not read \"" + path("missing") + "\": no such file or directory"},
        {"no directory for the target", path("source"), path("nowhere/target"),
         "error copying \"" + path("source") + "\" to \"" + path("nowhere/target") +
             "\": no such file or directory"},
        {"a directory at the target", path("source"), path("dir"),
         "\"" + path("dir") + "\" is a directory"},
        {"the source itself at the target", path("source"), path("source"), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(TCL_OK, run({"setup", "stagecopies", "{" + c.source + " " + c.target + "}"}))
            << result_;
        EXPECT_EQ(std::vector<std::string>{}, temporaries(dir_));
        EXPECT_EQ(std::vector<std::string>{}, temporaries(path("dir")));
        EXPECT_EQ(c.failure.empty() ? TCL_OK : TCL_ERROR,
                  run({"setup", "copyfile", c.source, c.target}));
        EXPECT_EQ(c.failure, result_);
    }
    EXPECT_EQ("the copy", readFile(path("source")));
    EXPECT_EQ(std::vector<std::string>{}, temporaries(dir_));
}

} // namespace homefilesTest
