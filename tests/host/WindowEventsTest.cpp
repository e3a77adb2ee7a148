// setup handlewindowevents against a real Tk on the suite's display: events put
// in Tk's queue as X would deliver them, and the bindings they reach.

#include "installer/WindowEvents.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <tk.h>

#include "host/Tcl.h"

namespace {

class WindowEvents : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr)
            GTEST_SKIP() << "needs an X display (DISPLAY is unset; ctest runs the suite under "
                            "xvfb-run)";
        Tcl_FindExecutable(nullptr);
        interp_ = Tcl_CreateInterp();
        Tcl::init(interp_, "setup");
        ASSERT_EQ(TCL_OK, Tcl_Init(interp_)) << Tcl_GetStringResult(interp_);
        ASSERT_EQ(TCL_OK, Tk_Init(interp_)) << Tcl_GetStringResult(interp_);
        windowEvents::registerCommand(Tcl::instance());
    }
    void TearDown() override {
        if (interp_ == nullptr)
            return;
        Tcl_Eval(interp_, "destroy .");
        Tcl::init(nullptr, nullptr);
        Tcl_DeleteInterp(interp_);
    }
    std::string eval(const char *script) {
        EXPECT_EQ(TCL_OK, Tcl_Eval(interp_, script)) << Tcl_GetStringResult(interp_);
        return Tcl_GetStringResult(interp_);
    }

    Tcl_Interp *interp_ = nullptr;
};

// Each binding notes its event in ::seen; the events are queued as X
// delivers them, behind whatever is queued already.
const char queueEvents[] = R"(
    set ::seen {}
    focus -force .
    update
    foreach {event name} {
        <KeyPress> key <KeyRelease> keyup <ButtonPress> button
        <ButtonRelease> buttonup <Motion> motion <Enter> enter <Leave> leave
        <Expose> expose <Configure> configure <FocusOut> focusout
    } {
        bind . $event [list lappend ::seen $name]
    }
    event generate . <ButtonPress-1> -when tail
    event generate . <KeyPress-a> -when tail
    event generate . <Expose> -when tail
    event generate . <Motion> -x 5 -y 5 -when tail
    event generate . <Enter> -when tail
    event generate . <Configure> -when tail
    event generate . <KeyRelease-a> -when tail
    event generate . <ButtonRelease-1> -when tail
    event generate . <Leave> -when tail
    event generate . <FocusOut> -when tail
    after idle {lappend ::seen idle}
    after 0 {lappend ::seen timer}
)";

TEST_F(WindowEvents, UserInputWaitsAndEverythingElseIsHandled) {
    eval(queueEvents);
    EXPECT_EQ("", eval("setup handlewindowevents"));
    EXPECT_EQ("expose configure focusout idle", eval("set ::seen"));
    // The input is still there, in its order, for the event loop; so is
    // the timer.
    eval("set ::seen {}; update");
    EXPECT_EQ("button key motion enter keyup buttonup leave timer", eval("set ::seen"));
}

// Two buttons without their class bindings: each binding notes the
// button and its event in ::seen.  The keyboard focus is on .b.
const char twoButtons[] = R"(
    set ::seen {}
    button .b -text b
    button .c -text c
    pack .b .c
    foreach w {.b .c} {
        bindtags $w $w
        foreach {event name} {
            <ButtonPress> press <ButtonRelease> release <Motion> motion
            <Enter> enter <Leave> leave <KeyPress> key
        } {
            bind $w $event [list lappend ::seen $w-$name]
        }
    }
    focus -force .b
    update
)";

// Input on both buttons, queued as X delivers it: 256 is Button1Mask, a
// pointer button held.
const char inputOnTwoButtons[] = R"(
    set ::seen {}
    event generate .c <ButtonPress-1> -when tail
    event generate .b <ButtonPress-1> -when tail
    event generate .c <Motion> -x 2 -y 2 -when tail
    event generate .b <Motion> -x 2 -y 2 -when tail
    event generate .c <Leave> -state 256 -when tail
    event generate .c <Leave> -when tail
    event generate .b <Enter> -when tail
    event generate .b <KeyPress-a> -when tail
    event generate .c <ButtonRelease-1> -when tail
    event generate .b <ButtonRelease-1> -when tail
)";

TEST_F(WindowEvents, TheInputWindowsInputAndFreeCrossingsAreHandledNow) {
    eval(twoButtons);
    ASSERT_EQ(".b", eval("focus"));
    eval(inputOnTwoButtons);
    EXPECT_EQ("", eval("setup handlewindowevents -input .b"));
    EXPECT_EQ(".b-press .b-motion .c-leave .b-enter .b-key .b-release", eval("set ::seen"));
    // The rest waits, in its order: .c's crossing with a button held too.
    eval("set ::seen {}; update");
    EXPECT_EQ(".c-press .c-motion .c-leave .c-release", eval("set ::seen"));
}

TEST_F(WindowEvents, KeysWaitWhileTheInputWindowHasNoFocus) {
    eval(twoButtons);
    eval("focus -force .c; update");
    ASSERT_EQ(".c", eval("focus"));
    eval(inputOnTwoButtons);
    eval("setup handlewindowevents -input .b");
    EXPECT_EQ(".b-press .b-motion .c-leave .b-enter .b-release", eval("set ::seen"));
    eval("set ::seen {}; update");
    EXPECT_EQ(".c-press .c-motion .c-leave .c-key .c-release", eval("set ::seen"));
}

TEST_F(WindowEvents, AMissingInputWindowIsNone) {
    eval(twoButtons);
    eval(inputOnTwoButtons);
    EXPECT_EQ("", eval("setup handlewindowevents -input .nowhere"));
    EXPECT_EQ("", eval("set ::seen"));
}

TEST_F(WindowEvents, ChecksItsArgumentsAndNeedsNoMainWindow) {
    for (const char *call : {"setup handlewindowevents now",
                             "setup handlewindowevents -input",
                             "setup handlewindowevents -window .b"}) {
        EXPECT_EQ(TCL_ERROR, Tcl_Eval(interp_, call)) << call;
        EXPECT_EQ(std::string("wrong # args: should be \"setup handlewindowevents ?-input window?\""),
                  Tcl_GetStringResult(interp_));
    }
    eval("destroy .");
    EXPECT_EQ("", eval("setup handlewindowevents"));
    EXPECT_EQ("", eval("setup handlewindowevents -input .b"));
}

} // namespace
