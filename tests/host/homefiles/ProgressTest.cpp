// The progress scripts of the long home-directory file commands (Progress.h,
// the Counter of installer/homefiles/): what setup stagedirectory and setup
// removetree report, how often, and a script that fails.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Fixture.h"

namespace homefilesTest {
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
// setup stagedirectory -progress, setup removetree -progress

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

// How many calls of a progress script a command that ran for `elapsed`
// may make: one per interval (Progress.h), besides the first and the last.
std::size_t callsAllowed(std::chrono::steady_clock::duration elapsed) {
    const auto interval = std::chrono::milliseconds(25);
    return static_cast<std::size_t>(elapsed / interval) + 2;
}

// The script is called every few hundredths of a second, not for every
// file: a tree of many small files is not slowed down by it.  How many
// calls that makes depends on how long the command takes, which the
// sync of the staged tree and the machine's load make vary: the bound is
// taken from the time each command took.
TEST_F(HomeFiles, ProgressScriptsAreNotCalledForEachFile) {
    const int files = 500;
    makeDirectory(path("tree"));
    for (int i = 0; i < files; ++i)
        writeFile(path("tree/page" + std::to_string(i)), "page\n");
    defineRecorder(interp_);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(TCL_OK, run({"setup", "stagedirectory", path("tree"), path("help"), "-progress", "record"}))
        << result_;
    auto elapsed = std::chrono::steady_clock::now() - start;
    std::string staged = result_;
    std::vector<std::string> calls = recordedCalls(interp_);
    EXPECT_TRUE(countsUpTo(calls, files));
    EXPECT_LE(calls.size(), callsAllowed(elapsed));

    defineRecorder(interp_);
    start = std::chrono::steady_clock::now();
    ASSERT_EQ(TCL_OK, run({"setup", "removetree", staged, "-progress", "record"})) << result_;
    elapsed = std::chrono::steady_clock::now() - start;
    calls = recordedCalls(interp_);
    EXPECT_LE(calls.size(), callsAllowed(elapsed));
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
    // script does.  Its first call comes at the end of the removal or,
    // when syncing the directories takes longer than the interval
    // between calls, part way through it.
    defineRecorder(interp_, "1");
    ASSERT_EQ(TCL_OK, stageAndReplace(path("tree"), path("help"))) << result_;
    EXPECT_EQ(TCL_ERROR, run({"setup", "removetree", path("help"), "-progress", "record"}));
    int removed = -1;
    char end = 0;
    EXPECT_EQ(1, std::sscanf(result_.c_str(), "stopped at %d/0%c", &removed, &end)) << result_;
    EXPECT_TRUE(removed >= 1 && removed <= 9) << result_;
    EXPECT_FALSE(exists(path("help")));
}

} // namespace homefilesTest
