// The host tests' main: GoogleTest's own run, then what it skipped told
// plainly, so that a skipped test is never taken for a passed one.
//
// After the run, every skipped test is listed with the message of its
// GTEST_SKIP ("skipped: Suite.Name: message").  The exit status is
//	1	a test failed, or SETUP_NO_SKIPS=1 is set and a test was
//		skipped (the strict mode CI runs in: there every test must run)
//	77	no test ran: every selected test was skipped (CTest's
//		SKIP_RETURN_CODE, so ctest shows the run as skipped)
//	0	otherwise

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

enum { passed = 0, failed = 1, nothingRan = 77 };

bool strict() {
    const char *value = std::getenv("SETUP_NO_SKIPS");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// The message the test's GTEST_SKIP gave.
std::string skipMessage(const testing::TestResult &result) {
    for (int i = 0; i < result.total_part_count(); ++i) {
        const testing::TestPartResult &part = result.GetTestPartResult(i);
        if (part.skipped())
            return part.message();
    }
    return "";
}

void listSkipped() {
    const testing::UnitTest &run = *testing::UnitTest::GetInstance();
    for (int s = 0; s < run.total_test_suite_count(); ++s) {
        const testing::TestSuite &suite = *run.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const testing::TestInfo &test = *suite.GetTestInfo(t);
            if (test.should_run() && test.result()->Skipped())
                std::printf("skipped: %s.%s: %s\n", suite.name(), test.name(),
                            skipMessage(*test.result()).c_str());
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    bool anyFailed = RUN_ALL_TESTS() != 0;
    const testing::UnitTest &run = *testing::UnitTest::GetInstance();
    int skipped = run.skipped_test_count();
    listSkipped();
    if (anyFailed)
        return failed;
    if (skipped > 0 && strict()) {
        std::printf("%d skipped test(s) fail the run: SETUP_NO_SKIPS=1 wants every test run\n",
                    skipped);
        return failed;
    }
    if (run.test_to_run_count() == skipped)
        return nothingRan;
    return passed;
}
