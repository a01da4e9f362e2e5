#pragma once

// One appliance per test, made, packaged and ready to run, stated in one
// line:
//
//   TEST(FlashUpdate, LockedChip) {
//       DEVICE_FIXTURE(a, {.sets = {"locked=yes"}, .package = {"--bad-hda1"}});
//       EXPECT_EQ(a.Run({"-x"}), 26);
//   }
//
// DEVICE_FIXTURE skips the test without root and stops it when the appliance
// cannot be made. Every failure reported while the fixture lives names its
// appliance directory.

#include "tests/device/harness.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vumo::device {

struct Setup {
    std::string profile = "redboot";
    std::vector<std::string> sets; // devsim create --set KEY=VALUE
    std::vector<std::string> package; // devsim package options
    bool packaged = true; // false: no package (the test makes its own)
    RunOptions run; // what Run uses when it is given no options
};

class Fixture : public Appliance {
public:
    explicit Fixture(const Setup &setup = {});
    bool ready() const { return ok(); }
    std::string failure() const { return "appliance " + dir() + ": " + error(); }
    int Run(const std::vector<std::string> &args = {}) { return Appliance::Run(args, setup_.run); }
    int Run(const std::vector<std::string> &args, const RunOptions &options) { return Appliance::Run(args, options); }

private:
    Setup setup_;
    testing::ScopedTrace where_;
};

} // namespace vumo::device

#define DEVICE_FIXTURE(name, ...)                                                                                    \
    DEVICE_REQUIRE_ROOT();                                                                                           \
    ::vumo::device::Fixture name{::vumo::device::Setup __VA_ARGS__};                                                 \
    ASSERT_TRUE(name.ready()) << name.failure()
