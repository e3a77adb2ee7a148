// Script-bound objects, `new`, `delete`, matchers and staged scripts,
// against a real Tcl interpreter.

#include "host/TclObject.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/Tcl.h"

namespace {

Tcl_Interp *attachedInterp() { return Tcl::instance().interp(); }

// A test object.  "ping" answers "pong"; "eval script" runs the script from
// inside the object's own command and then answers with the object's name,
// so it reads the object after the script may have deleted it; "vanish"
// destroys the object outright from inside its command.
class Probe : public TclObject {
public:
    explicit Probe(const char *name = nullptr, bool *destroyed = nullptr)
        : TclObject(name), destroyed_(destroyed) {}
    ~Probe() override {
        if (destroyed_ != nullptr)
            *destroyed_ = true;
    }

    int command(int argc, const char *argv[]) override {
        Tcl_Interp *interp = attachedInterp();
        if (argc == 2 && std::strcmp(argv[1], "ping") == 0) {
            Tcl_SetResult(interp, const_cast<char *>("pong"), TCL_STATIC);
            return TCL_OK;
        }
        if (argc == 3 && std::strcmp(argv[1], "eval") == 0) {
            int code = Tcl_EvalEx(interp, argv[2], -1, 0);
            if (code == TCL_OK)
                Tcl::instance().setResult(name());
            return code;
        }
        if (argc == 2 && std::strcmp(argv[1], "vanish") == 0) {
            delete this;
            return TCL_OK;
        }
        return TclObject::command(argc, argv);
    }

    void bound() override { ++boundCalls; }

    // Appends the name to the global list "notified".
    void notify() override {
        Tcl_SetVar(attachedInterp(), "notified", name(),
                   TCL_GLOBAL_ONLY | TCL_APPEND_VALUE | TCL_LIST_ELEMENT);
    }

    int boundCalls = 0;

private:
    bool *destroyed_;
};

// Makes anonymous probes.
class ProbeMatcher : public Matcher {
public:
    using Matcher::Matcher;
    TclObject *match(const char *) override { return new Probe(); }
};

// Makes a probe named by the id, or a fixed name without one.
class NamingMatcher : public Matcher {
public:
    NamingMatcher(const char *className, const char *fixedName)
        : Matcher(className), fixedName_(fixedName) {}
    TclObject *match(const char *id) override {
        return new Probe(id != nullptr ? id : fixedName_);
    }

private:
    const char *fixedName_;
};

// Makes nothing, but remembers what it was asked and leaves a result
// behind, as a matcher that evaluates scripts may.
class DecliningMatcher : public Matcher {
public:
    using Matcher::Matcher;
    TclObject *match(const char *id) override {
        asked = true;
        hadId = id != nullptr;
        lastId = id != nullptr ? id : "";
        Tcl_SetResult(attachedInterp(), const_cast<char *>("stale"),
                      TCL_STATIC);
        return nullptr;
    }
    void forget() {
        asked = hadId = false;
        lastId.clear();
    }

    bool asked = false;
    bool hadId = false;
    std::string lastId;
};

// The matchers live as long as the process, as matchers must.  Within the
// registry the later ones come first: the declining "Probe" matcher is
// asked before the one that makes probes, and "newer" before "older".
const std::string longClassName(300, 'L');
ProbeMatcher probeMatcher("Probe");
DecliningMatcher decliningProbeMatcher("Probe");
DecliningMatcher nothingMatcher("Nothing");
NamingMatcher namedMatcher("named", "unnamed");
NamingMatcher olderTwinMatcher("twin", "older");
NamingMatcher newerTwinMatcher("twin", "newer");
ProbeMatcher longMatcher(longClassName.c_str());

// Attaches a fresh interpreter for each test.  It is done in the
// constructor so that members of derived fixtures are constructed while
// attached; failures reported through tkerror collect in "reports".
class AttachedInterpreter : public ::testing::Test {
protected:
    AttachedInterpreter() {
        Tcl_FindExecutable(nullptr);
        interp_ = Tcl_CreateInterp();
        Tcl::init(interp_, "setup");
        run("proc tkerror {report} {lappend ::reports $report}");
    }
    ~AttachedInterpreter() override {
        Tcl::init(nullptr, nullptr);
        Tcl_DeleteInterp(interp_);
    }

    int run(const std::string &script) {
        return Tcl_EvalEx(interp_, script.c_str(), -1, TCL_EVAL_GLOBAL);
    }
    std::string result() const { return Tcl_GetStringResult(interp_); }
    std::string global(const char *name) const {
        const char *value = Tcl_GetVar(interp_, name, TCL_GLOBAL_ONLY);
        return value != nullptr ? value : "";
    }
    bool hasCommand(const std::string &name) const {
        Tcl_CmdInfo info;
        return Tcl_GetCommandInfo(interp_, name.c_str(), &info) != 0;
    }
    void detach() { Tcl::init(nullptr, nullptr); }
    void reattach() { Tcl::init(interp_, "setup"); }

    Tcl_Interp *interp_;
};

// With the `delete` and `new` commands bound, as a program that binds its
// objects has them.
class ScriptCommands : public AttachedInterpreter {
protected:
    ScriptCommands() {
        decliningProbeMatcher.forget();
        nothingMatcher.forget();
    }

    // Runs "new ...", expecting an object, and returns it.
    TclObject *create(const std::string &words) {
        EXPECT_EQ(run("new " + words), TCL_OK) << result();
        return TclObject::lookup(result().c_str());
    }

    DeleteCommand deleteCommand{"delete"};
    CreateCommand createCommand{"new"};
};

// ------------------------------------------------------------- TclObject

using TclObjectTest = AttachedInterpreter;
using TclObjectDeathTest = AttachedInterpreter;

TEST_F(TclObjectDeathTest, AnonymousNamesCountFromZeroNamedOnesDoNotCount) {
    // The counter is process-wide, so the names are taken in a process of
    // their own, where no other test has made objects yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TclObject first;
            TclObject named("named");
            TclObject second;
            TclObject third;
            std::fprintf(stderr, "names: %s %s %s %s\n", first.name(),
                         named.name(), second.name(), third.name());
            std::fflush(stderr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "names: _o0 named _o1 _o2\n");
}

TEST_F(TclObjectTest, RenameWhileAttachedReplacesTheCommand) {
    Probe probe("first");
    // The bound() run during construction is the base class's.
    EXPECT_EQ(probe.boundCalls, 0);
    EXPECT_TRUE(hasCommand("first"));

    probe.setName("second");
    EXPECT_FALSE(hasCommand("first"));
    ASSERT_EQ(run("second ping"), TCL_OK);
    EXPECT_EQ(result(), "pong");
    EXPECT_EQ(probe.boundCalls, 1);
    EXPECT_EQ(TclObject::lookup("second"), &probe);
    EXPECT_EQ(TclObject::lookup("first"), nullptr);

    // A rename to the object's own name text is safe.
    probe.setName(probe.name());
    EXPECT_STREQ(probe.name(), "second");
    EXPECT_TRUE(hasCommand("second"));
}

TEST_F(TclObjectTest, WhileDetachedNothingIsCreatedUntilBindAll) {
    Probe renamed("first");
    detach();
    Probe constructed("late");
    renamed.setName("second");
    reattach();

    EXPECT_FALSE(hasCommand("late"));
    EXPECT_FALSE(hasCommand("second"));
    EXPECT_EQ(renamed.boundCalls, 0);

    TclObject::bindAll();
    ASSERT_EQ(run("late ping"), TCL_OK) << result();
    ASSERT_EQ(run("second ping"), TCL_OK) << result();
    EXPECT_EQ(constructed.boundCalls, 1);
    EXPECT_EQ(renamed.boundCalls, 1);
}

TEST_F(TclObjectTest, BindAllReplacesExistingCommands) {
    Probe probe("taken");
    ASSERT_EQ(run("proc taken {args} {return script}"), TCL_OK);
    TclObject::bindAll();
    ASSERT_EQ(run("taken ping"), TCL_OK) << result();
    EXPECT_EQ(result(), "pong");
}

TEST_F(TclObjectTest, LookupIsExactAndCaseSensitive) {
    Probe probe("Alpha");
    EXPECT_EQ(TclObject::lookup("Alpha"), &probe);
    EXPECT_EQ(TclObject::lookup("alpha"), nullptr);
    EXPECT_EQ(TclObject::lookup("Alph"), nullptr);
    EXPECT_EQ(TclObject::lookup("Alphabet"), nullptr);
}

TEST_F(TclObjectTest, NotifyAllGoesNewestFirst) {
    Probe a("a"), b("b"), c("c");
    TclObject::notifyAll();
    EXPECT_EQ(global("notified"), "c b a");
}

TEST_F(TclObjectTest, DestructionWhileAttachedRemovesTheCommand) {
    auto probe = std::make_unique<Probe>("gamma");
    ASSERT_TRUE(hasCommand("gamma"));
    probe.reset();
    EXPECT_FALSE(hasCommand("gamma"));
    EXPECT_EQ(TclObject::lookup("gamma"), nullptr);
}

TEST_F(TclObjectTest, UnboundBuiltinsDestroyedWhileAttachedAffectNothing) {
    // As at the installer's exit: made while detached, never bound,
    // destroyed "new" first while an interpreter is attached.
    detach();
    auto deleteCommand = std::make_unique<DeleteCommand>("delete");
    auto createCommand = std::make_unique<CreateCommand>("new");
    reattach();
    EXPECT_FALSE(hasCommand("new"));
    EXPECT_FALSE(hasCommand("delete"));

    createCommand.reset();
    deleteCommand.reset();
    EXPECT_EQ(TclObject::lookup("new"), nullptr);
    EXPECT_EQ(TclObject::lookup("delete"), nullptr);
    ASSERT_EQ(run("set still working"), TCL_OK);
    EXPECT_EQ(result(), "working");
}

// ------------------------------------------------- the default message

using TclObjectMessageTest = ScriptCommands;

TEST_F(TclObjectMessageTest, ComposedFromApplicationClassAndCommand) {
    TclObject *made = create("PROBE");
    ASSERT_NE(made, nullptr);
    const std::string anonymous = made->name();
    TclObject *named = create("named alpha");
    ASSERT_NE(named, nullptr);
    TclObject plain;
    const std::string plainName = plain.name();

    struct Invocation {
        std::string command;
        std::string prefix;
    };
    const Invocation invocations[] = {
        // Made through `new` and anonymous: the class text in quotes.
        {anonymous, "setup: \"PROBE\" (" + anonymous + "): "},
        // Made through `new` but named: the class text does not show.
        {"alpha", "setup: alpha: "},
        // Anonymous without a class.
        {plainName, "setup: " + plainName + ": "},
        // The invoked name counts, and it no longer begins with "_o".
        {"::" + anonymous, "setup: ::" + anonymous + ": "},
    };
    struct Words {
        const char *more;
        const char *ending;
    };
    const Words words[] = {
        {"", "requires additional args"},
        {" frob", "no such method (frob)"},
        {" frob and more", "no such method (frob)"},
    };

    for (const Invocation &invocation : invocations) {
        for (const Words &word : words) {
            std::string script = invocation.command + word.more;
            SCOPED_TRACE(script);
            EXPECT_EQ(run(script), TCL_ERROR);
            EXPECT_EQ(result(), invocation.prefix + word.ending);
        }
    }

    ASSERT_EQ(run("delete " + anonymous), TCL_OK) << result();
    ASSERT_EQ(run("delete alpha"), TCL_OK) << result();
}

TEST_F(TclObjectMessageTest, IsACopyThatOutlivesTheScratchArea) {
    Probe probe("held");
    ASSERT_EQ(run("held frob"), TCL_ERROR);
    // The message was composed where the next formatted text goes.
    ASSERT_TRUE(Tcl::instance().format("%s", "overwritten"));
    EXPECT_EQ(result(), "setup: held: no such method (frob)");
}

TEST_F(TclObjectMessageTest, IsCutAtTheEndOfTheScratchArea) {
    Probe probe("held");
    const std::size_t space = Tcl::instance().bufferSpace();
    const std::string method(2 * Tcl::scratchSize, 'm');
    ASSERT_EQ(run("held " + method), TCL_ERROR);
    const std::string text = result();
    EXPECT_EQ(text.size(), space - 1);
    EXPECT_EQ(text.rfind("setup: held: no such method (mmm", 0), 0u);
}

// ----------------------------------------------------------- new, Matcher

using CreateCommandTest = ScriptCommands;

TEST_F(CreateCommandTest, RecordsTheClassTextAsWritten) {
    struct Case {
        const char *words;
        const char *classText;
        bool hasId;
        const char *id;
    };
    const Case cases[] = {
        {"Probe", "Probe", false, ""},
        {"probe", "probe", false, ""},
        {"PROBE x7", "PROBE/x7", true, "x7"},
        {"pRoBe {}", "pRoBe/", true, ""},
        {"probe {two words}", "probe/two words", true, "two words"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words);
        decliningProbeMatcher.forget();
        TclObject *object = create(c.words);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(std::string(object->name()).rfind("_o", 0), 0u);
        EXPECT_STREQ(object->className(), c.classText);
        // The newer, declining matcher was asked first, with the same id.
        EXPECT_TRUE(decliningProbeMatcher.asked);
        EXPECT_EQ(decliningProbeMatcher.hadId, c.hasId);
        EXPECT_EQ(decliningProbeMatcher.lastId, c.id);
        ASSERT_EQ(run(std::string("delete ") + object->name()), TCL_OK);
    }
}

TEST_F(CreateCommandTest, WithoutAMatchingMatcherSucceedsEmpty) {
    for (const char *words : {"nothing", "nothing id", "nosuchclass",
                              "nosuchclass id"}) {
        SCOPED_TRACE(words);
        nothingMatcher.forget();
        EXPECT_EQ(run(std::string("new ") + words), TCL_OK);
        EXPECT_EQ(result(), "");
    }
    // The "nothing" matcher had left a result of its own.
    ASSERT_EQ(run("new nothing"), TCL_OK);
    EXPECT_TRUE(nothingMatcher.asked);
    EXPECT_EQ(result(), "");
}

TEST_F(CreateCommandTest, WrongWordCountsAreBadArgs) {
    for (const char *script : {"new", "new probe id extra"}) {
        SCOPED_TRACE(script);
        EXPECT_EQ(run(script), TCL_ERROR);
        EXPECT_EQ(result(), "create: bad args");
    }
}

TEST_F(CreateCommandTest, TheNewestMatcherThatMakesAnObjectWins) {
    TclObject *object = create("TWIN");
    ASSERT_NE(object, nullptr);
    EXPECT_STREQ(object->name(), "newer");
    ASSERT_EQ(run("delete newer"), TCL_OK);
}

TEST_F(CreateCommandTest, TheResultIsACopyOfTheName) {
    ASSERT_EQ(run("new named first"), TCL_OK);
    TclObject *object = TclObject::lookup("first");
    ASSERT_NE(object, nullptr);
    object->setName("renamed");
    EXPECT_EQ(result(), "first");
    ASSERT_EQ(run("delete renamed"), TCL_OK);
}

TEST_F(CreateCommandTest, LongClassNamesAndIdsAreRecordedWhole) {
    std::string lower(longClassName.size(), 'l');
    std::string id(500, 'i');
    ASSERT_EQ(run("new " + lower + " " + id), TCL_OK);
    const std::string name = result();
    TclObject *object = TclObject::lookup(name.c_str());
    ASSERT_NE(object, nullptr);
    const std::string classText = lower + "/" + id;
    EXPECT_EQ(object->className(), classText);

    ASSERT_EQ(run(name + " frob"), TCL_ERROR);
    EXPECT_EQ(result(), "setup: \"" + classText + "\" (" + name +
                            "): no such method (frob)");
    ASSERT_EQ(run("delete " + name), TCL_OK);
}

// ----------------------------------------------------------------- delete

using DeleteCommandTest = ScriptCommands;

TEST_F(DeleteCommandTest, FailuresLeaveEverythingInPlace) {
    struct Case {
        const char *script;
        const char *message;
    };
    const Case cases[] = {
        {"delete", "delete: bad args"},
        {"delete gamma extra", "delete: bad args"},
        {"delete nosuchobject", "delete: no such object"},
        {"delete GAMMA", "delete: no such object"},
        {"delete new", "delete: cannot delete built-in object"},
        {"delete delete", "delete: cannot delete built-in object"},
    };
    bool destroyed = false;
    new Probe("gamma", &destroyed);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(run(c.script), TCL_ERROR);
        EXPECT_EQ(result(), c.message);
    }
    EXPECT_FALSE(destroyed);

    // Both built-in commands still work.
    ASSERT_EQ(run("delete [new named delta]"), TCL_OK) << result();
    EXPECT_EQ(TclObject::lookup("delta"), nullptr);
    ASSERT_EQ(run("delete gamma"), TCL_OK) << result();
    EXPECT_TRUE(destroyed);
}

TEST_F(DeleteCommandTest, DestroysTheObjectAndItsCommand) {
    bool destroyed = false;
    new Probe("gamma", &destroyed);
    ASSERT_EQ(run("delete gamma"), TCL_OK) << result();
    EXPECT_EQ(result(), "");
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(hasCommand("gamma"));
    EXPECT_EQ(TclObject::lookup("gamma"), nullptr);
}

TEST_F(DeleteCommandTest, ObjectDeletedWhileItsCommandRuns) {
    // "victim eval" reads the victim after its script returns; "check"
    // records what the script sees right after the delete.
    const std::string check =
        "set ::seen [list [info commands victim] [catch {delete victim} m] $m]";
    struct Case {
        const char *what;
        std::string script;
    };
    const Case cases[] = {
        {"from its own command", "victim eval {delete victim; " + check + "}"},
        {"from a command it runs",
         "victim eval {other eval {delete victim; " + check + "}}"},
        {"from its own command, nested",
         "victim eval {victim eval {delete victim; " + check + "}}"},
    };
    Probe other("other");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bool destroyed = false;
        new Probe("victim", &destroyed);
        run("unset -nocomplain ::seen");

        ASSERT_EQ(run(c.script), TCL_OK) << result();
        EXPECT_EQ(result(), "victim");
        EXPECT_EQ(global("seen"), "{} 1 {delete: no such object}");
        EXPECT_TRUE(destroyed);
        EXPECT_FALSE(hasCommand("victim"));
        EXPECT_EQ(TclObject::lookup("victim"), nullptr);
    }
}

TEST_F(DeleteCommandTest, ObjectDestroyingItselfOutright) {
    bool destroyed = false;
    new Probe("victim", &destroyed);
    ASSERT_EQ(run("victim vanish"), TCL_OK) << result();
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(hasCommand("victim"));
    EXPECT_EQ(TclObject::lookup("victim"), nullptr);
}

// ---------------------------------------------------------- StagedScript

using StagedScriptTest = AttachedInterpreter;

TEST_F(StagedScriptTest, RunAllRunsTheLevelsInOrder) {
    struct Record {
        int level;
        const char *script;
    };
    struct Case {
        const char *what;
        std::vector<Record> records; // in order of construction
        const char *trace;
    };
    const Case cases[] = {
        {"levels 0, 2 and 5",
         {{5, "lappend ::trace five"},
          {0, "lappend ::trace zero"},
          {2, "lappend ::trace two"}},
         "zero two five"},
        {"only level 3, newest first",
         {{3, "lappend ::trace older"}, {3, "lappend ::trace newer"}},
         "newer older"},
        {"below 0 never runs",
         {{-1, "lappend ::trace negative"}, {1, "lappend ::trace one"}},
         "one"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<StagedScript>> records;
        for (const Record &record : c.records)
            records.push_back(
                std::make_unique<StagedScript>(record.level, record.script));
        run("unset -nocomplain ::trace");

        StagedScript::runAll();
        EXPECT_EQ(global("trace"), c.trace);
    }
    EXPECT_EQ(global("reports"), "");
}

TEST_F(StagedScriptTest, RunLevelReportsWhetherAHigherLevelExists) {
    StagedScript three(3, "lappend ::trace three");
    for (int level = 0; level < 3; ++level) {
        SCOPED_TRACE(level);
        EXPECT_TRUE(StagedScript::runLevel(level));
    }
    EXPECT_EQ(global("trace"), "");
    EXPECT_FALSE(StagedScript::runLevel(3));
    EXPECT_EQ(global("trace"), "three");
    EXPECT_FALSE(StagedScript::runLevel(4));
    EXPECT_EQ(global("trace"), "three");
}

TEST_F(StagedScriptTest, RunAllBindsObjectsBeforeTheFirstLevel) {
    detach();
    Probe probe("early");
    reattach();
    StagedScript first(0, "lappend ::trace [early ping]");

    StagedScript::runAll();
    EXPECT_EQ(global("trace"), "pong");
    EXPECT_EQ(probe.boundCalls, 1);
    EXPECT_EQ(global("reports"), "");
}

} // namespace
