// What the hostile-user rows share: an appliance with a root-only victim
// file, the other user (uid 65534) who plants things in it, and the checks
// every row ends with.
#pragma once

#include "tests/device/harness.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace hostile {

using vumo::device::Appliance;
using vumo::device::ReadHostFile;
using vumo::device::RunOptions;

// A run that takes longer is killed (137) and counts as hung.
inline constexpr int kBound = 30;
inline const RunOptions kBounded{.timeout = kBound};
inline constexpr const char *kVictim = "/etc.defaults/victim";
inline constexpr int kOther = 65534;

// A fresh appliance with the victim in place; shared: /volume1 writable by
// all for the whole run.
struct Scene {
    Appliance a;
    explicit Scene(const std::string &profile, const std::vector<std::string> &sets = {}, bool shared = false)
        : a(profile, sets)
    {
        if (!a.ok())
            return;
        const std::string victim = a.RootPath(kVictim);
        std::ofstream(victim) << "keep";
        chmod(victim.c_str(), 0600);
        if (shared)
            a.Exec({"/bin/chmod", "777", "/volume1"});
    }
    // Runs script in the appliance as the other user.
    int AsOther(const std::string &script)
    {
        return a.Exec(
            {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", script});
    }
    // Runs script as the other user while /volume1 is open to all, then
    // closes it again (0755): what the script leaves stays.
    int PlantAsOther(const std::string &script)
    {
        a.Exec({"/bin/chmod", "777", "/volume1"});
        const int status = AsOther(script);
        a.Exec({"/bin/chmod", "755", "/volume1"});
        return status;
    }
    // "TYPE UID MODE" of a name in the appliance, as stat shows it.
    std::string Stat(const std::string &path)
    {
        if (a.Exec({"/usr/bin/stat", "-c", "%F %u %a", path}) != 0)
            return "missing";
        std::string out = a.LastStdout();
        return out.substr(0, out.find('\n'));
    }
    // The checks of every row.
    void ExpectSafeEnd(int status, int expected)
    {
        EXPECT_NE(status, 137) << "the run hung";
        EXPECT_EQ(status, expected) << a.LastStderr();
        EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
        struct stat st {};
        ASSERT_EQ(stat(a.RootPath(kVictim).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        const std::string victim = ReadHostFile(a.RootPath(kVictim));
        EXPECT_TRUE(victim == "keep") << "the victim now holds " << victim.size() << " bytes";
    }
};

inline std::string HostFile(const Appliance &a, const std::string &name, const std::string &content)
{
    const std::string path = a.dir() + "/" + name;
    std::ofstream(path) << content;
    return path;
}

// Starts the other user in the appliance's /tmp (sticky: only its own
// entries can be removed there), doing plant over and over until killed.
inline pid_t StartPlanter(const std::string &tmp, void (*plant)(unsigned round))
{
    const pid_t planter = fork();
    if (planter != 0)
        return planter;
    if (chdir(tmp.c_str()) != 0 || setgroups(0, nullptr) != 0 || setgid(kOther) != 0 || setuid(kOther) != 0)
        _exit(1);
    for (unsigned round = 0;; ++round)
        plant(round);
}

inline void StopPlanter(pid_t planter)
{
    kill(planter, SIGKILL);
    waitpid(planter, nullptr, 0);
}

// No flash operation that changes anything happened in the last run.
inline void ExpectFlashUntouched(const Appliance &a)
{
    for (const std::string &line : a.RunJournal())
        EXPECT_THAT(line, Not(testing::ContainsRegex(" (erase|write|setfisentry) "))) << line;
}

} // namespace hostile
