// The interpreter wrapper against a real Tcl interpreter (and, for the
// option database, a real Tk main window on the test display).

#include "host/Tcl.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// After GoogleTest: X11, which tk.h includes, defines a macro None.
#include <tk.h>

namespace {

// Each test attaches a fresh interpreter to the process-wide wrapper.
class TclWrapper : public ::testing::Test {
protected:
    void SetUp() override {
        interp_ = Tcl_CreateInterp();
        Tcl::init(interp_, "setup");
        // tkerror records what it is given and answers with a marker.
        run("proc tkerror {report} {lappend ::reports $report; return logged}");
    }
    void TearDown() override {
        Tcl::init(nullptr, nullptr);
        Tcl_DeleteInterp(interp_);
    }

    void run(const char *script) {
        ASSERT_EQ(TCL_OK, Tcl_Eval(interp_, script)) << Tcl_GetStringResult(interp_);
    }
    std::string global(const char *name) {
        const char *value = Tcl_GetVar(interp_, name, TCL_GLOBAL_ONLY);
        return value ? value : "<unset>";
    }
    std::vector<std::string> reports() {
        std::vector<std::string> list;
        int count = 0;
        const char **items = nullptr;
        const char *value = Tcl_GetVar(interp_, "reports", TCL_GLOBAL_ONLY);
        if (value && Tcl_SplitList(interp_, value, &count, &items) == TCL_OK) {
            list.assign(items, items + count);
            Tcl_Free(reinterpret_cast<char *>(items));
        }
        return list;
    }

    Tcl_Interp *interp_ = nullptr;
};

// A command that records how far the scratch position has advanced when it
// runs, which tells whether the text being evaluated was copied into the
// scratch area or onto the heap.
int recordScratchUse(ClientData clientData, Tcl_Interp *, int, const char **) {
    Tcl &wrapper = Tcl::instance();
    *static_cast<std::size_t *>(clientData) =
        Tcl::scratchSize - wrapper.bufferSpace();
    return TCL_OK;
}

// A script of exactly the given length that calls "probe" first.
std::string probeScript(std::size_t length) {
    std::string script = "probe\n#";
    script.append(length - script.size(), 'x');
    return script;
}

TEST_F(TclWrapper, DetachedUntilAnInterpreterIsAttached) {
    Tcl::init(nullptr, nullptr);
    EXPECT_TRUE(Tcl::instance().detached());
    Tcl::init(interp_, "setup");
    EXPECT_FALSE(Tcl::instance().detached());
    EXPECT_STREQ("setup", Tcl::instance().application());
    EXPECT_EQ(interp_, Tcl::instance().interp());
}

TEST_F(TclWrapper, ShortTextsUseTheScratchAreaLongOnesTheHeap) {
    struct Case {
        std::size_t length;
        std::size_t scratchUsed;  // while the text runs
    } cases[] = {
        {8190, 8191},  // 8191 bytes with the terminator fit in 8192
        {8191, 0},     // 8192 bytes do not: n must be less than the space
        {20000, 0},
        {10, 11},
    };
    for (const Case &c : cases) {
        std::size_t used = 12345;
        Tcl::instance().createCommand("probe", recordScratchUse, &used, nullptr);
        Tcl::instance().evalCopy(probeScript(c.length).c_str());
        EXPECT_EQ(c.scratchUsed, used) << "text of " << c.length;
        EXPECT_EQ(std::size_t(Tcl::scratchSize), Tcl::instance().bufferSpace())
            << "the scratch position is restored after " << c.length;
    }
    EXPECT_TRUE(reports().empty());
}

// "nest script" evaluates the script through the wrapper while the outer
// text is still being worked on.
int evaluateNested(ClientData clientData, Tcl_Interp *, int argc,
                   const char **argv) {
    std::size_t *outerUse = static_cast<std::size_t *>(clientData);
    *outerUse = Tcl::scratchSize - Tcl::instance().bufferSpace();
    if (argc == 2)
        Tcl::instance().evalCopy(argv[1]);
    return TCL_OK;
}

TEST_F(TclWrapper, NestedEvaluationUsesTheSpaceBehindTheOuterText) {
    std::size_t outerUse = 0;
    std::size_t innerUse = 0;
    Tcl::instance().createCommand("nest", evaluateNested, &outerUse, nullptr);
    Tcl::instance().createCommand("probe", recordScratchUse, &innerUse, nullptr);
    const char outer[] =
        "nest {probe; set ::inner [expr {6 * 7}]}; set ::after [list $::inner done]";
    const char inner[] = "probe; set ::inner [expr {6 * 7}]";
    Tcl::instance().evalCopy(outer);
    EXPECT_EQ(sizeof outer, outerUse);
    EXPECT_EQ(sizeof outer + sizeof inner, innerUse);
    // The outer text went on running after the nested evaluation.
    EXPECT_EQ("42 done", global("after"));
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(std::size_t(Tcl::scratchSize), Tcl::instance().bufferSpace());
}

TEST_F(TclWrapper, FailuresAreReportedWithTheScriptTextUnchanged) {
    const char *scripts[] = {
        "nosuchcommand; set ::ran \"[incr ::count] $undefined\"",
        "error {it [broke]}; set ::ran 1",
        "nosuch {unbalanced \"quote ${x} [y",
        "break",
        "return -code 5 odd; set ::ran 1",
        "nosuch \\\n continued line $::env(HOME)",
    };
    for (const char *script : scripts) {
        run("set ::reports {}");
        Tcl::instance().evalCopy(script);
        ASSERT_EQ(1u, reports().size()) << script;
        EXPECT_EQ(std::string("setup: ") + script, reports()[0]);
        EXPECT_STREQ("logged", Tcl::instance().result());
    }
    EXPECT_EQ("<unset>", global("ran"));
    EXPECT_EQ("<unset>", global("count"));
}

TEST_F(TclWrapper, ASucceedingScriptIsNotReported) {
    Tcl::instance().evalCopy("set ::ok [string toupper done]");
    EXPECT_EQ("DONE", global("ok"));
    EXPECT_TRUE(reports().empty());
}

TEST_F(TclWrapper, AMissingOrFailingTkerrorIsNotFatal) {
    run("rename tkerror {}");
    Tcl::instance().evalCopy("nosuchcommand");
    run("proc tkerror {report} {error {tkerror broke too}}");
    Tcl::instance().evalCopy("nosuchcommand");
    Tcl::instance().evalCopy("set ::later 1");
    EXPECT_EQ("1", global("later"));
}

TEST_F(TclWrapper, SetResultKeepsItsOwnCopy) {
    char text[] = "first";
    Tcl::instance().setResult(text);
    std::strcpy(text, "later");
    EXPECT_STREQ("first", Tcl::instance().result());
}

// ---------------------------------------------------------------------------
// The parts of the wrapper the installer does not call (Tcl.h): formatted
// commands, fatal(), detached() and the option database.  Their suites
// are the CTest test host.idle's (tests/host/CMakeLists.txt).

using TclFormattedCommand = TclWrapper;
using TclFatal = TclWrapper;

TEST(TclDetached, IsDetachedBeforeInit) {
    // A fresh process: nothing has attached the wrapper yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(Tcl::instance().detached() ? 0 : 3),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(TclFormattedCommand, FormatStaysInsideTheScratchArea) {
    std::string longText(Tcl::scratchSize + 500, 'y');
    EXPECT_FALSE(Tcl::instance().format("%s", longText.c_str()));
    EXPECT_EQ(std::size_t(Tcl::scratchSize - 1), std::strlen(Tcl::instance().buffer()));
    EXPECT_TRUE(Tcl::instance().format("set ::n %d", 7));
    EXPECT_STREQ("set ::n 7", Tcl::instance().buffer());
    EXPECT_EQ(std::size_t(Tcl::scratchSize), Tcl::instance().bufferSpace());
}

// A formatted command of the given length: "set ::v xxx...".
void formatCommand(std::size_t length) {
    std::string command = "set ::v ";
    command.append(length - command.size(), 'x');
    ASSERT_TRUE(Tcl::instance().format("%s", command.c_str()));
}

TEST_F(TclFormattedCommand, FormattedCommandBelowTheLimitIsEvaluated) {
    formatCommand(1022);
    Tcl::instance().eval();
    EXPECT_EQ(std::string(1014, 'x'), global("v"));
    EXPECT_EQ(std::size_t(Tcl::scratchSize), Tcl::instance().bufferSpace());
}

TEST_F(TclFormattedCommand, FormattedCommandAtTheLimitBails) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Tcl_Interp *interp = Tcl_CreateInterp();
            Tcl::init(interp, "setup");
            formatCommand(1023);
            Tcl::instance().eval();
        },
        "^bailing in Tcl::eval\n$");
}

TEST_F(TclFatal, FatalReportsTheScriptAndResultAndExitsWithOne) {
    Tcl::instance().setResult("it went wrong");
    EXPECT_EXIT(Tcl::instance().fatal("source x"), ::testing::ExitedWithCode(1),
                "^setup: \"source x\": it went wrong\n$");
}

// The option database needs a Tk main window, and so a display.
class TclResources : public TclWrapper {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr)
            GTEST_SKIP() << "needs an X display (DISPLAY is unset; ctest runs the suite under "
                            "xvfb-run)";
        TclWrapper::SetUp();
        ASSERT_EQ(TCL_OK, Tcl_Init(interp_)) << Tcl_GetStringResult(interp_);
        // An application named "setup" has a main window of class Setup,
        // the one window the wrapper's entries ("Setup.name") apply to.
        Tcl_SetVar(interp_, "argv0", "setup", TCL_GLOBAL_ONLY);
        ASSERT_EQ(TCL_OK, Tk_Init(interp_)) << Tcl_GetStringResult(interp_);
        Tcl::instance().setMainWindow(Tk_MainWindow(interp_));
    }
    void TearDown() override {
        if (interp_ == nullptr)
            return;
        Tcl::instance().setMainWindow(nullptr);
        Tcl_Eval(interp_, "destroy .");
        TclWrapper::TearDown();
    }
    std::string mainWindowOption(const char *name) {
        std::string script = "set ::value [option get . ";
        script.append(name).append(" {}]");
        run(script.c_str());
        return global("value");
    }
};

TEST_F(TclResources, LookupUsesTheNameAndTheClassSetup) {
    struct Case {
        const char *entry;   // option database entry
        const char *name;    // looked up
        const char *value;   // expected, or null for none
    } cases[] = {
        {"*margin 12", "margin", "12"},
        {"*Setup fromClass", "anything", "fromClass"},
        {"*blank {}", "blank", nullptr},
        {"*margin 12", "unknown", nullptr},
    };
    for (const Case &c : cases) {
        run((std::string("option clear; option add ") + c.entry).c_str());
        const char *value = Tcl::instance().resource(c.name);
        if (c.value == nullptr) {
            EXPECT_EQ(nullptr, value) << c.entry << " / " << c.name;
        } else {
            ASSERT_NE(nullptr, value) << c.entry << " / " << c.name;
            EXPECT_STREQ(c.value, value);
        }
    }
}

TEST_F(TclResources, EntriesGoUnderTheClassAtTheirPriorities) {
    run("set ::class [winfo class .]");
    ASSERT_EQ("Setup", global("class"));
    Tcl::instance().setDefaultResource("colour", "low");
    EXPECT_EQ("low", mainWindowOption("colour"));
    run("option add Setup.colour middle 50");
    EXPECT_EQ("middle", mainWindowOption("colour"));
    Tcl::instance().setResource("colour", "high");
    EXPECT_EQ("high", mainWindowOption("colour"));
    run("option add Setup.colour top 70");
    EXPECT_EQ("top", mainWindowOption("colour"));
}

TEST_F(TclResources, AnEmptyApplicationNameHasNoResources) {
    Tcl::init(interp_, "");
    run("option add *margin 12");
    Tcl::instance().setResource("colour", "red");
    EXPECT_EQ(nullptr, Tcl::instance().resource("margin"));
    EXPECT_EQ("", mainWindowOption("colour"));
}

} // namespace
