// The simulated appliance itself: creation, the sandbox around a run, bad
// input, and that nothing is left behind on the host.
#include "tests/device/harness.h"

#include <gtest/gtest.h>

using namespace vumo::device;

TEST(Devsim, RunHelpPrintsUpdaterUsage) {
    DEVICE_REQUIRE_ROOT();
    Appliance a;
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_EQ(a.Package(), 0) << a.LastStderr();
    EXPECT_EQ(a.Run({"-h"}), 0) << a.LastStderr();
    EXPECT_NE(a.LastStdout().find("updater [-h]"), std::string::npos) << a.LastStdout();
}
