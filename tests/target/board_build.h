// What the board's tests share: where the armhf build lies, and the skip
// (or, in CI, the failure) when it is missing.
#pragma once

#include "tests/device/harness.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

inline std::string BoardBuild()
{
    const char *env = getenv("DEVSIM_BOARD_BUILD");
    if (env && *env)
        return env;
    std::string build = BUILD_DIR;
    return build.substr(0, build.rfind('/')) + "/build-armhf";
}

// The armhf updater in const std::string armhf, or the test skipped; CI
// builds the board's tree before this label and insists on it.
#define REQUIRE_ARMHF_UPDATER()                                                                                        \
    DEVICE_REQUIRE_ROOT();                                                                                             \
    const std::string armhf = BoardBuild() + "/updater/updater";                                                       \
    if (access(armhf.c_str(), X_OK) != 0) {                                                                            \
        if (getenv("DEVSIM_BOARD_REQUIRED"))                                                                           \
            FAIL() << "no armhf updater at " << armhf;                                                                 \
        GTEST_SKIP() << "no armhf build at " << armhf << " (see README: running an update on the board)";              \
    }
