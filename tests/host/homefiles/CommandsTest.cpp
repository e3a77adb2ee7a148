// What every command shares: the checks of its arguments, and the reason
// a failure gives; and setup homedirectory.

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "Fixture.h"

namespace homefilesTest {

// ---------------------------------------------------------------------------
// Arguments

TEST_F(HomeFiles, CommandsCheckTheirArguments) {
    // These commands need at least one argument, so the bare name is already a usage error. A
    // command that can run without arguments belongs in the loop below instead, where a bare call
    // would succeed.
    struct Case {
        const char *command;
        const char *usage;
    } cases[] = {
        {"setup copyfile", "setup copyfile source target ?trailer?"},
        {"setup stagecopies", "setup stagecopies copies"},
        {"setup makedirectories", "setup makedirectories path"},
        {"setup stagedirectory", "setup stagedirectory source target ?-progress script?"},
        {"setup replacedirectory", "setup replacedirectory staged target"},
        {"setup recoverdirectory", "setup recoverdirectory target"},
        {"setup savecopy", "setup savecopy path"},
        {"setup removetree", "setup removetree path ?-progress script?"},
        {"setup readfile", "setup readfile path limit"},
        {"setup writefile", "setup writefile path data"},
        {"setup lockinstallation", "setup lockinstallation path"},
        {"setup filetype", "setup filetype path ?-follow?"},
        {"setup recoverfile", "setup recoverfile target"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(TCL_ERROR, run({c.command}));
        EXPECT_EQ(std::string("wrong # args: should be \"") + c.usage + "\"", result_);
    }
    // With no arguments to leave out, one word too many provokes the error, and the usage to
    // expect is the command's own name.
    for (const char *command :
         {"setup unlockinstallation", "setup homedirectory", "setup failurereason"}) {
        EXPECT_EQ(TCL_ERROR, run({command, "extra"}));
        EXPECT_EQ(std::string("wrong # args: should be \"") + command + "\"", result_);
    }
    // The number of words is right here, so the option's name is what gets judged.
    EXPECT_EQ(TCL_ERROR, run({"setup", "stagedirectory", "help", "copy", "-command", "x"}));
    EXPECT_EQ("bad option \"-command\": must be -progress", result_);
    EXPECT_EQ(TCL_ERROR, run({"setup", "filetype", "help", "-nofollow"}));
    EXPECT_EQ("bad option \"-nofollow\": must be -follow", result_);
    // A correct option followed by a surplus word is a matter of count, so the usage is given and
    // not the message about a bad option.
    EXPECT_EQ(TCL_ERROR, run({"setup", "filetype", "help", "-follow", "extra"}));
    EXPECT_EQ("wrong # args: should be \"setup filetype path ?-follow?\"", result_);
    // The argument is a list of copies: {a b} has its source and target, {a} has a source only,
    // and the message quotes just the element at fault.
    EXPECT_EQ(TCL_ERROR, run({"setup", "stagecopies", "{a b} {a}"}));
    EXPECT_EQ("bad copy \"a\": must be source target ?trailer?", result_);
    // An option that is known but lacks its script gets the usage, not "bad option".
    EXPECT_EQ(TCL_ERROR, run({"setup", "removetree", "help", "-progress"}));
    EXPECT_EQ("wrong # args: should be \"setup removetree path ?-progress script?\"", result_);
}

// ---------------------------------------------------------------------------
// setup homedirectory

TEST_F(HomeFiles, HomeDirectoryIsHomeOrAFailure) {
    // The system encoding belongs to the whole process, and the rows below change it. The name is
    // copied because the next run overwrites result_.
    ASSERT_EQ(TCL_OK, run({"encoding", "system"}));
    std::string savedEncoding = result_;
    // HOME is given as raw bytes and the result expected in UTF-8. The byte e9 is a whole
    // character in iso8859-1 and comes back as c3 a9; in utf-8 it starts a sequence that never
    // ends, so the command fails. Characters special to Tcl must come back unchanged, neither
    // substituted nor quoted.
    struct Case {
        const char *encoding;
        const char *home;  // null: unset
        int code;
        std::string result;
    } cases[] = {
        {"utf-8", nullptr, TCL_ERROR, "HOME is empty or not set"},
        {"utf-8", "", TCL_ERROR, "HOME is empty or not set"},
        {"utf-8", ".", TCL_ERROR, "HOME is not an absolute path"},
        {"utf-8", "home/user", TCL_ERROR, "HOME is not an absolute path"},
        {"utf-8", "~user", TCL_ERROR, "HOME is not an absolute path"},
        {"utf-8", "/home/caf\xe9", TCL_ERROR, "HOME cannot be represented in this locale"},
        {"utf-8", "/home/x\xc3", TCL_ERROR, "HOME cannot be represented in this locale"},
        {"iso8859-1", "/home/caf\xe9", TCL_OK, "/home/caf\xc3\xa9"},
        {"utf-8", "/home/caf\xc3\xa9", TCL_OK, "/home/caf\xc3\xa9"},
        {"utf-8", "/home/my home [1] {x} $y;\\", TCL_OK, "/home/my home [1] {x} $y;\\"},
        {"iso8859-1", "/", TCL_OK, "/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.encoding) + " " + (c.home ? c.home : "(unset)"));
        ASSERT_EQ(TCL_OK, run({"encoding", "system", c.encoding}));
        // setenv puts the bytes in the environment as they stand, whereas an assignment to
        // ::env(HOME) would pass through Tcl's conversion to the system encoding. Unset and empty
        // are separate rows with the same message.
        if (c.home)
            setenv("HOME", c.home, 1);
        else
            unsetenv("HOME");
        // Tcl leaves errorCode alone when a command succeeds, so without this a row that succeeds
        // would still show the code of a failing row before it.
        run({"set", "::errorCode", "NONE"});
        int code = run({"setup", "homedirectory"});
        EXPECT_EQ(c.code, code);
        EXPECT_EQ(c.result, result_);
        EXPECT_EQ(c.code == TCL_OK ? "NONE" : "KIVO HOME", errorCode());
    }
    run({"encoding", "system", savedEncoding});

    // What the script did to ::env since counts.
    ASSERT_EQ(TCL_OK, run({"set", "::env(HOME)", "/from/the/script"}));
    // The last row left HOME as "/", so getting the new value shows that HOME is looked up at each
    // call and not kept from an earlier one.
    ASSERT_EQ(TCL_OK, run({"setup", "homedirectory"})) << result_;
    EXPECT_EQ("/from/the/script", result_);
    ASSERT_EQ(TCL_OK, run({"unset", "::env(HOME)"}));
    EXPECT_EQ(TCL_ERROR, run({"setup", "homedirectory"}));
    EXPECT_EQ("HOME is empty or not set", result_);
}

} // namespace homefilesTest

namespace homefilesTest {

// ---------------------------------------------------------------------------
// setup failurereason

// Each failing command notes the path its failure concerns, as the caller
// wrote it, with the system's message as the C library words it or a
// refusal in a few words; the note is given once.  Where writing a copy
// fails, the target is named; where its source cannot be read, the
// source.
TEST_F(HomeFiles, FailureReasonNamesThePathAndTheSystemsMessage) {
    // Five bytes, chosen to exceed both limits used below: the 2 given to setup readfile and the 4
    // of the FileSizeLimit.
    ASSERT_EQ(TCL_OK, writeBytes("~/source", "data\n")) << result_;
    ASSERT_EQ(0, mkdir(path("directory").c_str(), 0700));
    ASSERT_EQ(0, mkfifo(path("pipe").c_str(), 0600));
    struct Case {
        std::vector<std::string> words;
        // A Tcl list of two elements, the path and the message; the braces are there because the
        // message contains spaces.
        const char *reason;
    } cases[] = {
        {{"setup copyfile", "~/missing", "~/target"}, "~/missing {No such file or directory}"},
        {{"setup copyfile", "~/source", "~/directory"}, "~/directory {a directory}"},
        {{"setup copyfile", "~/pipe", "~/target"}, "~/pipe {not a regular file}"},
        {{"setup copyfile", "~/source", "~/nowhere/target"},
         "~/nowhere/target {No such file or directory}"},
        {{"setup readfile", "~/source", "2"}, "~/source {too large}"},
        {{"setup makedirectories", "~/source/sub"}, "~/source/sub {File exists}"},
        {{"setup stagedirectory", "~/missing", "~/help"}, "~/missing {No such file or directory}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words[1]);
        // The failure comes first, since it leaves the note that the next command collects.
        ASSERT_EQ(TCL_ERROR, runObjects(objectsOf(c.words)));
        ASSERT_EQ(TCL_OK, run({"setup", "failurereason"}));
        EXPECT_EQ(c.reason, result_);
        // Asking when nothing is noted is no error: the command succeeds with an empty result.
        // This also means that no row can see the note of the row before it.
        ASSERT_EQ(TCL_OK, run({"setup", "failurereason"}));
        EXPECT_EQ("", result_) << "given once";
    }
    // A copy that fails while it is written names the file written.
    FileSizeLimit limit(4);
    // The source can be read in full, but its fifth byte does not fit in the target, so the reason
    // names the target. The wording is the system's, unlike the "too large" of setup readfile.
    ASSERT_EQ(TCL_ERROR, run({"setup", "copyfile", "~/source", "~/target"}));
    ASSERT_EQ(TCL_OK, run({"setup", "failurereason"}));
    EXPECT_EQ("~/target {File too large}", result_);
}

} // namespace homefilesTest
