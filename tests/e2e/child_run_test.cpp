// The test programs' child process runner: a wait for an event gives up as
// soon as the child's output ends without it.
#include "e2e/child_run.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

TEST(ChildRun, AWaitForAnEventEndsWithTheChildsOutput) {
    // An event of another name, then the end: a start that failed.
    ChildRun run({.argv = {"/bin/sh", "-c", R"(echo '{"evt": "error"}')"}, .env = {}});
    EXPECT_FALSE(run.wait_for_event("ready"));
    EXPECT_TRUE(run.wait_for_event("error"));
    EXPECT_EQ(run.wait_exit(), 0);
}

}  // namespace
}  // namespace e2e
