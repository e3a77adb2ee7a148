// Not a test of the program: the cases statuses.test has the host tests'
// main (tests/host/TestMain.cpp) run, with --gtest_filter choosing them,
// to see its exit status for each outcome.

#include <gtest/gtest.h>

TEST(Fixture, Passes) { EXPECT_EQ(2, 1 + 1); }

TEST(Fixture, Fails) { EXPECT_EQ(3, 1 + 1); }

TEST(Fixture, Skips) { GTEST_SKIP() << "the fixture's own skip"; }
