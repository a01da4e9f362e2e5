// What only a watcher sees while the run is under way: a link planted in
// /tmp in the moment between removing a scratch name and creating it anew,
// a check run against a held run lock, the final name of the unpacked
// archive during a failed unpack, and the updater's own work while xz runs.
#include "tests/device/fixtures.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace vumo::device;
using testing::HasSubstr;
using testing::Not;

namespace {

constexpr const char *kUpdater = "/volume1/upd@te/updater";

// Puts the watcher into the appliance as /probe; the shell line that starts
// it with ARGS in the background and waits until its watch is in place.
std::string StartProbe(const Appliance &a, const std::string &args, const std::string &out)
{
    std::filesystem::copy_file(DEVICE_PROBE, a.RootPath("/probe"), std::filesystem::copy_options::overwrite_existing);
    return "/probe " + args + " " + out + " & w=$!; until grep -qx ready " + out +
           " 2>/dev/null; do sleep 0.01; done; ";
}

// The appliance's /usr/bin/xz becomes this shell script.
void StandInXz(const Appliance &a, const std::string &script)
{
    const std::string path = a.dir() + "/usr.upper/bin/xz";
    std::ofstream(path) << "#!/bin/sh\n" << script;
    ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path;
}

// A stand-in xz that writes 300 KB in 3 s. It finds the updater above it
// and reports the updater's CPU time (clock ticks) during the unpacking, and
// its own wall time (ms).
constexpr const char *kSlowXz = R"sh(p=$$; top=
while [ "$p" -gt 1 ]; do [ "$(cat /proc/$p/comm)" = updater ] && top=$p; p=$(cut -d' ' -f4 /proc/$p/stat); done
cpu() { set -- $(cat /proc/$top/stat); echo $((${14} + ${15})); }
c0=$(cpu); t0=$(date +%s%N)
i=0; while [ $i -lt 30 ]; do head -c 10240 /dev/zero; sleep 0.1; i=$((i + 1)); done
echo $(($(cpu) - c0)) $((($(date +%s%N) - t0) / 1000000)) >/.unpack
)sh";

RunOptions Shell() { return {.program = "/bin/sh"}; }

} // namespace

// Every removal of a name in /tmp is held for a moment (strace), and the
// watcher plants a link to the victim in that moment; the scratch names the
// run once took there are not touched at all now.
TEST(WatchedRun, LinkPlantedWhileAScratchNameIsMadeAnewIsNotFollowed)
{
    struct Row {
        const char *profile;
        std::vector<std::string> names; // links before the run, so that their removal opens the window
    };
    for (const Row &row : {Row{"redboot", {"/tmp/imgbuff.tmp"}},
                           Row{"ubifs", {"/tmp/cksum.tmp", "/tmp/checksum.vumo.tmp", "/tmp/mtdImage"}}}) {
        SCOPED_TRACE(row.profile);
        DEVICE_FIXTURE(a, {.profile = row.profile});
        std::ofstream(a.RootPath("/victim")) << "keep";
        for (const std::string &name : row.names) {
            ASSERT_EQ(symlink("/victim", a.RootPath(name).c_str()), 0) << name;
            ASSERT_EQ(lchown(a.RootPath(name).c_str(), 65534, 65534), 0) << name;
        }
        a.Run({"-c", StartProbe(a, "plant /tmp /victim", "/.planted") +
                         "strace -qq -o /dev/null -e trace=unlink,unlinkat "
                         "-e inject=unlink,unlinkat:delay_exit=400000 " + kUpdater + "; rc=$?; kill $w; exit $rc"},
              Shell());
        // These names are no longer the run's (its scratch files are in its
        // private directory): nothing removes them, so the watcher finds no
        // moment to plant in, and the links stay as they were.
        for (const std::string &name : row.names) {
            struct stat st {};
            EXPECT_TRUE(lstat(a.RootPath(name).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << name;
        }
        const std::string victim = ReadHostFile(a.RootPath("/victim"));
        EXPECT_TRUE(victim == "keep") << "the victim was written through the link: " << victim.size() << " bytes";
    }
}

// A check run while an update holds the run lock is refused before it
// writes or mounts anything; the update goes on to its end.
TEST(WatchedRun, CheckRunAgainstAHeldLockWritesNothing)
{
    DEVICE_FIXTURE(a, {.sets = {"initrd=no"}, .packaged = false});
    const std::string script = a.dir() + "/uboot_do_upd.sh";
    std::ofstream(script) << "touch /tmp/first-waits\nwhile [ ! -e /tmp/go ]; do sleep 0.01; done\n";
    ASSERT_EQ(a.Package({"--file", "uboot_do_upd.sh=" + script}), 0) << a.LastStderr();
    EXPECT_EQ(a.Run({"-c", std::string(kUpdater) + " & until [ -e /tmp/first-waits ]; do sleep 0.01; done; " +
                               "strace -f -qq -o /.second -e trace=write,pwrite64,openat,mount,execve -y " + kUpdater +
                               " -d /volume1/upd@te; echo $? >/tmp/second; touch /tmp/go; wait $!"},
                    Shell()),
              0)
        << a.LastStderr();
    EXPECT_EQ(ReadHostFile(a.RootPath("/tmp/second")), "24\n");
    const std::string second = ReadHostFile(a.RootPath("/.second"));
    ASSERT_THAT(second, HasSubstr("/var/run/updater.lock"));
    for (const char *touched : {"/tmp/update.progress", "/tmp/update.message", "/var/log/vumoupdate.log", "mount(",
                                "/bin/mount"})
        EXPECT_EQ(second.find(touched), std::string::npos) << "the check run touched " << touched;
    const auto log = a.UpdateLogTexts();
    EXPECT_EQ(std::count(log.begin(), log.end(), "Start of the update..."), 1);
    EXPECT_THAT(log, Not(testing::Contains(HasSubstr("Failed"))));
    EXPECT_EQ(a.ProgressRecord(), "R:0");
}

// xz writes part of the archive and fails: the final name never appears on
// the target volume, not even for a moment before the clean-up.
TEST(WatchedRun, FailedUnpackNeverShowsTheFinalName)
{
    DEVICE_FIXTURE(a, {.package = {"--noflashupdate"}});
    ASSERT_NO_FATAL_FAILURE(StandInXz(a, "head -c 200000 /dev/zero\nexit 1\n"));
    EXPECT_EQ(a.Run({"-c", StartProbe(a, "watch /volume1", "/.events") + kUpdater + " -x; rc=$?; kill $w; exit $rc"},
                    Shell()),
              26);
    const std::string events = ReadHostFile(a.RootPath("/.events"));
    EXPECT_THAT(events, HasSubstr("CREATE ")) << "the watcher saw nothing";
    EXPECT_THAT(events, Not(testing::ContainsRegex("(CREATE|MOVED_TO) VumoUpgrade\\.tar\n"))) << events;
    EXPECT_FALSE(a.Exists("/volume1/VumoUpgrade.tar"));
}

// While xz runs (3 s of slowly growing output) the updater sleeps: it uses
// little CPU and writes about one progress record per second.
TEST(WatchedRun, UpdaterWaitsWhileXzUnpacks)
{
    DEVICE_FIXTURE(a, {.package = {"--noflashupdate", "--set", "extractsize=300"}});
    ASSERT_NO_FATAL_FAILURE(StandInXz(a, kSlowXz));
    ASSERT_EQ(a.Run({"-x"}, {.recordProgress = true}), 0) << a.LastStderr();
    long ticks = -1, ms = 0;
    std::istringstream(ReadHostFile(a.RootPath("/.unpack"))) >> ticks >> ms;
    ASSERT_GE(ticks, 0) << "the stand-in xz did not report";
    EXPECT_LT(static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)), 0.3);
    int unpacking = 0; // C records below 70: from the start of the staging to the end of xz
    for (const std::string &r : a.ProgressRecords())
        unpacking += r[0] == 'C' && std::stoi(r.substr(2)) < 70;
    EXPECT_LE(unpacking, ms / 1000 + 2) << testing::PrintToString(a.ProgressRecords());
    EXPECT_GE(unpacking, 2) << testing::PrintToString(a.ProgressRecords());
}
