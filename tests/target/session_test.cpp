// One boot of the emulated ARM board serves a sequence of runs (a board
// session): whatever a run did to the board, crashed it or hung it, the next
// run of the session must find what a freshly booted board gives it, and a
// qualification fed to sessions must reach the verdicts it reaches booting
// a board per run.

#include "tests/device/harness.h"
#include "tests/target/board_build.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <unistd.h>

using vumo::device::Appliance;
using vumo::device::RunCommand;
using vumo::device::RunOptions;

namespace {

// A session of this test's own, ended with it.
class Session {
public:
    Session()
    {
        char dir[] = "/var/tmp/devsim-board-session.XXXXXX";
        if (mkdtemp(dir))
            dir_ = dir;
    }
    ~Session()
    {
        RunCommand({std::string(BUILD_DIR) + "/devsim/libexec/devsim-board", "stop", dir_});
        RunCommand({"/bin/rm", "-rf", dir_});
    }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

// DEVSIM_BOARD_SESSION for one run: the session's, or none (a board of its own).
int RunIn(const std::string &session, Appliance &a, const std::vector<std::string> &args, const RunOptions &opt)
{
    if (session.empty())
        unsetenv("DEVSIM_BOARD_SESSION");
    else
        setenv("DEVSIM_BOARD_SESSION", session.c_str(), 1);
    const int status = a.Run(args, opt);
    unsetenv("DEVSIM_BOARD_SESSION");
    return status;
}

RunOptions Shell(int timeout = 120)
{
    RunOptions opt;
    opt.program = "/bin/sh";
    opt.target = "armhf";
    opt.timeout = timeout;
    return opt;
}

// What a run finds of the board: the flash and the disks byte for byte
// (their first 2 MiB, where the change below writes: whole disks take
// minutes on the emulated board), a mounted volume by its files (its
// superblock holds the time it was mounted), the NAND's chip, its UBIFS
// volume, the board's programs, what is mounted, the processes (listed
// before a pipeline of the probe's own starts), /tmp.
const char kProbe[] =
    "cd /; for d in /dev/mtd[0-9]* $(for b in /dev/*; do [ -b $b ] && echo $b; done); do"
    " v=$(awk -v d=$d '$1 == d { print $2 }' /proc/mounts);"
    " if [ -n \"$v\" ]; then echo \"$d $v: $(ls -a $v | tr '\\n' ' ')\";"
    " else echo \"$d $(head -c 2097152 < $d | /usr/bin/cksum)\"; fi; done; cat /proc/mtd; mkdir -p /tmp/u;"
    " /bin/mount -o ro -t ubifs ubi0:patch /tmp/u 2>/dev/null && ls -a /tmp/u && /bin/umount /tmp/u;"
    " rmdir /tmp/u; ls -a /tmp /mnt /usr/libexec/devsim 2>&1; /usr/bin/cksum /usr/bin/cksum;"
    " cut -d' ' -f1,2,3 /proc/mounts | sort;"
    " for p in /proc/[0-9]*; do c=$(tr '\\0' ' ' < $p/cmdline); [ -n \"$c\" ] && echo \"$c\"; done >/tmp/ps;"
    " sed 's|/share/[^/ ]*|/share/RUN|g' /tmp/ps | sort";

// Everything a run can change: the first block of every flash partition
// erased, the start of every disk wiped, a file in the UBIFS volume and in
// /tmp, the board's own programs in /usr (the board shares them between
// runs) written over in place and added to, something left mounted, a
// process left running.
const char kChangeEverything[] =
    "for d in /dev/mtd[0-9]*; do /usr/vumo/bin/flash_erase -q $d 0 1; done;"
    " echo leak >> /usr/bin/cksum; echo leak > /usr/libexec/devsim/leak;"
    " for b in /dev/*; do [ -b $b ] && dd if=/dev/zero of=$b bs=65536 count=16 2>/dev/null; done;"
    " mkdir -p /tmp/u && /bin/mount -t ubifs ubi0:patch /tmp/u 2>/dev/null && echo leak > /tmp/u/leak"
    " && /bin/umount /tmp/u; echo leak > /tmp/leak; mkdir -p /mnt/leak && /bin/mount -t tmpfs leak /mnt/leak;"
    " (sleep 1000 &) ; exit 0";

struct FirstRun {
    const char *name;
    const char *profile;
    const char *script; // the session's first run
    std::vector<std::string> faults;
    int timeout;
    bool noFlashImage; // the flash simulator cannot start: the set-up fails
    int status; // how the first run ends (125: the board failed)
};
void PrintTo(const FirstRun &r, std::ostream *os) { *os << r.name; }

class SessionTest : public testing::TestWithParam<FirstRun> {};

// The probe's view after the row's first run in the session equals its view
// on a board booted for it alone.
TEST_P(SessionTest, NextRunFindsAFreshBoard)
{
    REQUIRE_ARMHF_UPDATER();
    const FirstRun &r = GetParam();
    Session session;
    ASSERT_FALSE(session.dir().empty());
    {
        Appliance first(r.profile);
        ASSERT_TRUE(first.ok()) << first.error();
        const std::string nor = first.dir() + "/flash/nor.img";
        if (r.noFlashImage) {
            ASSERT_EQ(rename(nor.c_str(), (nor + ".away").c_str()), 0);
        }
        RunOptions opt = Shell(r.timeout);
        opt.faults = r.faults;
        EXPECT_EQ(RunIn(session.dir(), first, {"-c", r.script}, opt), r.status) << first.LastStderr();
    }
    std::string seen[2];
    for (int alone = 0; alone < 2; ++alone) {
        SCOPED_TRACE(alone ? "a board of its own" : "the session's next run");
        Appliance a(r.profile);
        ASSERT_TRUE(a.ok()) << a.error();
        ASSERT_EQ(RunIn(alone ? "" : session.dir(), a, {"-c", kProbe}, Shell()), 0) << a.LastStderr();
        seen[alone] = a.LastStdout();
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_NE(seen[1].find("/dev/mtd"), std::string::npos) << seen[1];
    EXPECT_NE(seen[1].find("/bin/sh -c"), std::string::npos) << seen[1];
}

const char kHang[] = "sleep 1000";
// the kernel stops: what a driver's crash does to the board
const char kPanic[] = "echo c > /proc/sysrq-trigger; sleep 30";

INSTANTIATE_TEST_SUITE_P(
    Runs, SessionTest,
    testing::Values(FirstRun{"RedbootChangesEverything", "redboot", kChangeEverything, {}, 120, false, 0},
                    FirstRun{"EmmcChangesEverything", "emmc", kChangeEverything, {}, 120, false, 0},
                    FirstRun{
                        "UbifsChangesEverything", "ubifs", kChangeEverything, {"fail:erase:mtd4:3"}, 120, false, 0},
                    FirstRun{"UbifsHangs", "ubifs", kHang, {}, 20, false, 125},
                    FirstRun{"RedbootPanicsTheKernel", "redboot", kPanic, {}, 120, false, 125},
                    FirstRun{"RedbootSetUpFails", "redboot", "true", {}, 120, true, 125}),
    [](const testing::TestParamInfo<FirstRun> &i) { return std::string(i.param.name); });

std::string ReadHostFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// qualify's trials, as the report lists them, without their times.
std::string Verdicts(const std::string &report)
{
    const std::string json = ReadHostFile(report + "/report.json");
    const size_t from = json.find("\"trials\": [");
    if (from == std::string::npos)
        return "";
    return std::regex_replace(json.substr(from), std::regex("\"seconds\": [0-9.]+"), "");
}

// A slice of the RedBoot quick plan, fed to two sessions and run with a
// board booted per run: the same verdicts, trial for trial.
TEST(SessionQualify, SameVerdictsAsABootPerRun)
{
    REQUIRE_ARMHF_UPDATER();
    Appliance maker("redboot");
    ASSERT_TRUE(maker.ok()) << maker.error();
    char work[] = "/var/tmp/devsim-board-verdicts.XXXXXX";
    ASSERT_NE(mkdtemp(work), nullptr);
    const std::string pkg = std::string(work) + "/pkg";
    ASSERT_EQ(maker.Package({"--into", pkg, "--updater", armhf}), 0) << maker.LastStderr();
    std::string verdicts[2];
    for (int sessions = 0; sessions < 2; ++sessions) {
        const std::string q = std::string(work) + "/q" + std::to_string(sessions);
        const auto r = RunCommand({"/usr/bin/env", std::string("DEVSIM_BOARD_SESSIONS=") + (sessions ? "1" : "0"),
                                   vumo::device::DevsimPath(), "qualify", pkg, "--target", "armhf", "--faults", "quick",
                                   "--profiles", "redboot", "--jobs", "2", "--shard", "1/12", "--work", q});
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.out << r.err;
        verdicts[sessions] = Verdicts(q + "/report");
    }
    EXPECT_NE(verdicts[0].find("\"outcome\""), std::string::npos) << verdicts[0];
    EXPECT_EQ(verdicts[0].find("\"outcome\": \"error\""), std::string::npos) << verdicts[0];
    EXPECT_EQ(verdicts[1], verdicts[0]);
    RunCommand({"/bin/rm", "-rf", work});
}

} // namespace
