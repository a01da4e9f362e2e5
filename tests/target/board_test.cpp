// The binary we ship on the kernel it ships for: each scenario runs twice,
// the x86-64 updater in the host sandbox and the static armhf updater on the
// emulated ARMv7 board (devsim run --target armhf), from identical appliances
// and packages. Both must end identically; a difference names the first
// field that differs.

#include "tests/device/harness.h"
#include "tests/target/board_build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <unistd.h>

using vumo::device::Appliance;
using vumo::device::RunOptions;

namespace {

std::string ReadHostFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The board runs of this test program go to one session: one boot serves
// them all (DEVSIM_BOARD_SESSIONS=0: each run boots its own, as before).
class BoardSessionEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        const char *sessions = getenv("DEVSIM_BOARD_SESSIONS");
        char dir[] = "/var/tmp/devsim-board-session.XXXXXX";
        if (getenv("DEVSIM_BOARD_SESSION") || (sessions && std::string(sessions) == "0") || !mkdtemp(dir))
            return;
        dir_ = dir;
        setenv("DEVSIM_BOARD_SESSION", dir, 1);
    }
    void TearDown() override
    {
        if (dir_.empty())
            return;
        vumo::device::RunCommand({std::string(BUILD_DIR) + "/devsim/libexec/devsim-board", "stop", dir_});
        vumo::device::RunCommand({"/bin/rm", "-rf", dir_});
        unsetenv("DEVSIM_BOARD_SESSION");
    }

private:
    std::string dir_;
};
testing::Environment *const kBoardSession = testing::AddGlobalTestEnvironment(new BoardSessionEnvironment);

// Everything a run leaves that the appliance's owner or its next boot sees,
// in the order a reader of a difference wants it.
using Outcome = std::vector<std::pair<std::string, std::string>>;

std::string Join(const std::vector<std::string> &lines)
{
    std::string s;
    for (const auto &l : lines)
        s += l + "\n";
    return s;
}

Outcome Observe(Appliance &a, int status, const std::string &profile)
{
    Outcome o;
    o.emplace_back("exit status", std::to_string(status));
    o.emplace_back("progress bytes", a.Progress());
    o.emplace_back("message file", a.Message());
    o.emplace_back("update log", Join(a.UpdateLogTexts()));
    std::string syslog;
    for (const auto &l : a.SysLog())
        syslog += std::to_string(l.priority) + " " + vumo::device::ScrubLine(l.text) + "\n";
    o.emplace_back("system log", syslog);
    std::string fis;
    for (const auto &e : a.Fis())
        fis += e.name + " " + std::to_string(e.flash_base) + " " + std::to_string(e.size) + " " +
               std::to_string(e.data_length) + " " + std::to_string(e.crc32) + "\n";
    o.emplace_back("FIS directory", fis);
    for (const char *img : {"nor.img", "nand3.img", "nand4.img", "nand5.img"})
        o.emplace_back(std::string("flash image ") + img, ReadHostFile(a.dir() + "/flash/" + img));
    const std::string vol = profile == "ubifs" ? "-t ubifs ubi0:patch" : profile == "emmc" ? "/dev/sda4" : "";
    if (!vol.empty()) {
        a.Exec({"/bin/sh", "-c",
                "mkdir -p /tmp/.b && /bin/mount -o ro " + vol +
                    " /tmp/.b && cd /tmp/.b && for f in *; do /usr/bin/cksum \"$f\"; done; cd /; "
                    "/bin/umount /tmp/.b"});
        o.emplace_back("boot volume", a.LastStdout());
    }
    const int boot = a.BootCheck();
    o.emplace_back("boot-check", std::to_string(boot) + "\n" + a.LastStdout());
    return o;
}

std::string Shorten(const std::string &s)
{
    if (s.size() <= 2000 && s.find('\0') == std::string::npos)
        return s;
    return "(" + std::to_string(s.size()) + " bytes)";
}

// "" when identical, else the first differing field with both values.
std::string FirstDifference(const Outcome &host, const Outcome &board)
{
    for (size_t i = 0; i < host.size() && i < board.size(); ++i) {
        if (host[i].second == board[i].second)
            continue;
        const std::string &h = host[i].second, &b = board[i].second;
        size_t at = 0;
        while (at < h.size() && at < b.size() && h[at] == b[at])
            ++at;
        return host[i].first + " differs at byte " + std::to_string(at) + "\n--- host:\n" + Shorten(h) +
               "\n--- board:\n" + Shorten(b);
    }
    return host.size() == board.size() ? "" : "different fields observed";
}

// The package built and run on the host, or with the armhf updater on the
// board when one is given: the run's exit status, -1 when the package could
// not be built.
int PackageAndRun(Appliance &a, const std::string &armhf, std::vector<std::string> package,
                  const std::vector<std::string> &faults, const std::vector<std::string> &args)
{
    if (!armhf.empty()) {
        package.push_back("--updater");
        package.push_back(armhf);
    }
    if (a.Package(package) != 0)
        return -1;
    RunOptions opt{.faults = faults};
    if (!armhf.empty())
        opt.target = "armhf";
    return a.Run(args, opt);
}

struct Scenario {
    const char *name;
    const char *profile;
    std::vector<std::string> sets; // devsim create --set
    std::vector<std::string> package; // devsim package options
    std::vector<std::string> args;
    std::vector<std::string> faults;
    int status; // how the host run ends
};
void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

class BoardTest : public testing::TestWithParam<Scenario> {};

TEST_P(BoardTest, BoardAndHostEndIdentically)
{
    REQUIRE_ARMHF_UPDATER();
    const Scenario &s = GetParam();
    Outcome outcome[2];
    for (int board = 0; board < 2; ++board) {
        SCOPED_TRACE(board ? "board" : "host");
        Appliance a(s.profile, s.sets);
        ASSERT_TRUE(a.ok()) << a.error();
        const int status = PackageAndRun(a, board ? armhf : "", s.package, s.faults, s.args);
        ASSERT_EQ(status, s.status) << a.LastStderr();
        outcome[board] = Observe(a, status, s.profile);
    }
    EXPECT_EQ(FirstDifference(outcome[0], outcome[1]), "");
}

const char *const kFail3[] = {"fail:write:mtd2:1", "fail:write:mtd2:2", "fail:write:mtd2:3"};
const std::vector<std::string> kRamdiskWritesFail(std::begin(kFail3), std::end(kFail3));

// Check mode (-d) is for a network install: no /initrd.
const std::vector<std::string> kNetworkInstall = {"initrd=no"};
const std::vector<std::string> kCheckMode = {"-d", "/volume1/upd@te"};

// The worn page of rd.gz (worn for the whole run, on the host as on the
// board) is one only the new, larger ramdisk reaches, so the roll-back, which
// writes the old one, is not hit by it again.
const std::vector<std::string> kLargerRamdisk = {"--image", "rd.bin=4000000"};

INSTANTIATE_TEST_SUITE_P(
    Profiles, BoardTest,
    testing::Values(Scenario{"RedbootUpdate", "redboot", {}, {}, {}, {}, 0},
                    Scenario{"RedbootRollBack", "redboot", {}, {}, {}, kRamdiskWritesFail, 20},
                    Scenario{"RedbootCheckMode", "redboot", kNetworkInstall, {}, kCheckMode, {}, 0},
                    Scenario{"EmmcUpdate", "emmc", {}, {}, {}, {}, 0},
                    Scenario{"EmmcRollBack", "emmc", {}, {}, {}, kRamdiskWritesFail, 20},
                    Scenario{"EmmcCheckMode", "emmc", kNetworkInstall, {}, kCheckMode, {}, 0},
                    Scenario{"UbifsUpdate", "ubifs", {}, {}, {}, {}, 0},
                    Scenario{"UbifsWriteFailure", "ubifs", {}, kLargerRamdisk, {}, {"wear:write:mtd4:31:0"}, 16},
                    Scenario{"UbifsCheckMode", "ubifs", kNetworkInstall, {}, kCheckMode, {}, 0}),
    [](const testing::TestParamInfo<Scenario> &i) { return std::string(i.param.name); });

// NAND as it is: factory bad blocks and worn blocks, each case run by the
// host's stand-in tools and by Debian's mtd-utils on the board's nandsim,
// from the same fault strings. Host and board must agree on the exit
// status, boot-check, which images (old or new) the raw partitions hold and
// the blocks marked bad; each row also states the outcome the updater owes:
// new images where the good blocks suffice and a failing block can be
// marked, a refusal before any erase where they do not, old images where the
// marking itself fails, never an unbootable appliance.
struct NandCase {
    const char *name;
    std::vector<std::string> create; // "--bad-block=mtdN:K"
    std::vector<std::string> package;
    std::vector<std::string> faults;
    int status;
    bool bootable;
    const char *images; // "new" or "old": what zImage and rd.gz hold
    const char *bad; // "mtd3:2 mtd4:5": the blocks marked bad afterwards
};
void PrintTo(const NandCase &c, std::ostream *os) { *os << c.name; }

// The raw partitions as inspect shows them: "zImage new 2", "rd.gz old none".
std::string NandState(Appliance &a)
{
    a.Devsim("inspect");
    std::istringstream in(a.LastStdout());
    std::map<std::string, std::string> held, bad;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first, second, third;
        words >> first >> second >> third;
        if (first == "NAND" && third.rfind("size=", 0) == 0)
            words >> bad[second];
        else if ((first == "zImage" || first == "rd.gz" || first == "vendor") && !held.count(first))
            held[first] = second == "factory" ? "old" : second[0] == '(' ? "none" : "new";
    }
    std::string out;
    for (const char *part : {"zImage", "rd.gz", "vendor"})
        out += std::string(part) + " " + held[part] + " " + bad[part].substr(bad[part].find('=') + 1) + "\n";
    return out;
}

class BoardNandTest : public testing::TestWithParam<NandCase> {};

TEST_P(BoardNandTest, HostAndBoardToolsAgree)
{
    REQUIRE_ARMHF_UPDATER();
    const NandCase &c = GetParam();
    // the state each side ends with: status, boot-check, the raw partitions
    std::string end[2];
    for (int board = 0; board < 2; ++board) {
        SCOPED_TRACE(board ? "board" : "host");
        Appliance a("ubifs", c.create);
        ASSERT_TRUE(a.ok()) << a.error();
        const int status = PackageAndRun(a, board ? armhf : "", c.package, c.faults, {});
        ASSERT_GE(status, 0) << a.LastStderr();
        ASSERT_NE(status, 125) << a.LastStderr();
        const int boot = a.BootCheck();
        end[board] = "status " + std::to_string(status) + "\nboot-check " + std::to_string(boot) + "\n" + NandState(a);
    }
    EXPECT_EQ(end[0], end[1]) << "host and board differ";
    std::string bad[2]; // zImage's and rd.gz's, as inspect lists them
    std::istringstream refs(c.bad);
    for (std::string one; refs >> one;)
        bad[one[3] - '3'] += (bad[one[3] - '3'].empty() ? "" : ",") + one.substr(5);
    const std::string images = c.images;
    const std::string want = "status " + std::to_string(c.status) + "\nboot-check " + (c.bootable ? "0" : "1") +
                             "\nzImage " + images + " " + (bad[0].empty() ? "none" : bad[0]) + "\nrd.gz " + images +
                             " " + (bad[1].empty() ? "none" : bad[1]) + "\nvendor " + images + " none\n";
    EXPECT_EQ(end[0], want) << "the outcome the updater owes";
}

// the new zImage (about 15 blocks) needs 31 of the partition's 32: two bad
// blocks leave 30
const std::vector<std::string> kTwoBadAtTheEnd = {"--bad-block=mtd3:31", "--bad-block=mtd3:32"};
const std::vector<std::string> kZImageOf31Blocks = {"--image", "zImage=4063232"};

INSTANTIATE_TEST_SUITE_P(
    NandCases, BoardNandTest,
    testing::Values(NandCase{"NoBadBlock", {}, {}, {}, 0, true, "new", ""},
                    NandCase{"FactoryBadBlocksInTheImages",
                             {"--bad-block=mtd3:5", "--bad-block=mtd4:10"},
                             {},
                             {},
                             0,
                             true,
                             "new",
                             "mtd3:5 mtd4:10"},
                    NandCase{"FactoryBadBlockPastTheImage", {"--bad-block=mtd3:25"}, {}, {}, 0, true, "new", "mtd3:25"},
                    NandCase{
                        "TooFewGoodBlocks", kTwoBadAtTheEnd, kZImageOf31Blocks, {}, 16, true, "old", "mtd3:31 mtd3:32"},
                    NandCase{"BlockFailsToErase", {}, {}, {"wear:erase:mtd4:5"}, 0, true, "new", ""},
                    NandCase{"FirstPageWornMarkingFails", {}, {}, {"wear:write:mtd4:5:0"}, 16, true, "old", "mtd4:5"},
                    NandCase{"MiddlePageWorn", {}, {}, {"wear:write:mtd4:5:10"}, 0, true, "new", "mtd4:5"},
                    NandCase{"BitFlipsCorrectedByEcc", {}, {}, {"ecc:read:mtd4:1"}, 0, true, "new", ""}),
    [](const testing::TestParamInfo<NandCase> &i) { return std::string(i.param.name); });

// A FAT target volume (mounted umask=022: root's, 0755 throughout, no modes
// to set, no hard links) on the kernel the appliance ships. A roll-back that
// fails keeps its partition backup on the volume; the next run settles it,
// installs the new images and stages the archive by moving it into place.
// The host's kernel may have no FAT, so the board places the package and
// reports what the volume holds after each run.
const char kFatRun[] =
    "[ ! -d /pkg ] || { cp -R /pkg /volume1/upd@te && rm -rf /pkg; } || exit 99;"
    " /volume1/upd@te/updater -x; rc=$?; awk '$2 == \"/volume1\" { print \"volume1 \" $3 }' /proc/mounts;"
    " cd /volume1 || exit 99;"
    " for d in . mtdb@ckup VumoUpgradePackages; do [ ! -d $d ] || echo \"$d: $(ls -a $d | tr '\\n' ' ')\"; done;"
    " xz -cd upd@te/hda1.tgz | cmp -s - VumoUpgrade.tar && echo archive staged; exit $rc";

TEST(BoardFatVolume, KeptBackupSettledAndArchiveStaged)
{
    REQUIRE_ARMHF_UPDATER();
    Appliance a("redboot", {"volume.volume1=192,vfat"});
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_EQ(a.Package({"--packages", "--into", a.RootPath("/pkg"), "--updater", armhf}), 0) << a.LastStderr();
    // The kernel's FIS entry cannot be written; the roll-back then cannot
    // erase the kernel's partition either.
    RunOptions opt{.faults = {"fail:setfisentry:any:1", "fail:setfisentry:any:2", "fail:setfisentry:any:3",
                              "fail:erase:mtd1:7", "fail:erase:mtd1:8", "fail:erase:mtd1:9"}};
    opt.target = "armhf";
    opt.program = "/bin/sh";
    EXPECT_EQ(a.Run({"-c", kFatRun}, opt), 20) << a.LastStderr();
    EXPECT_EQ(a.LastStdout(), "volume1 vfat\n.: . .. mtdb@ckup upd@te \n"
                              "mtdb@ckup: . .. .manifest .unfinished mtd_FIS Directory mtd_RedBoot "
                              "mtd_RedBoot Config mtd_rd.gz mtd_vendor mtd_zImage \n");
    EXPECT_NE(a.BootCheck(), 0);

    opt.faults.clear();
    EXPECT_EQ(a.Run({"-c", kFatRun}, opt), 0) << a.LastStderr();
    EXPECT_EQ(a.LastStdout(), "volume1 vfat\n.: . .. VumoUpgrade.tar VumoUpgradePackages upd@te \n"
                              "VumoUpgradePackages: . .. base.pkg \narchive staged\n");
    EXPECT_EQ(a.ProgressRecord(), "R:0");
    EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
    for (const char *part : {"zImage", "rd.gz", "vendor"})
        EXPECT_THAT(a.LastStdout(), testing::HasSubstr(std::string(part) + " holds image v5.1-1001"));
}

// Every directory of the appliance, every file with its size and time of change.
std::string Snapshot(const std::string &dir)
{
    return vumo::device::RunCommand(
               {"/bin/sh", "-c",
                "cd '" + dir +
                    "' && find . ! -name .lock \\( -type d -printf '%p/\\n' \\) -o -printf '%p %s %T@\\n' | sort"})
        .out;
}

// A board that cannot do its work: exit 125, the reason said, and the
// appliance exactly as it was. Each run boots a board of its own here, as
// `devsim run --target armhf` does outside a session.
TEST(BoardBadInput, ReportedAndTheApplianceLeftAsItWas)
{
    DEVICE_REQUIRE_ROOT();
    const char *shared = getenv("DEVSIM_BOARD_SESSION");
    const std::string session = shared ? shared : "";
    unsetenv("DEVSIM_BOARD_SESSION");
    const std::string armhf = BoardBuild() + "/updater/updater";
    if (access(armhf.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no armhf build at " << armhf;
    Appliance a("redboot");
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_EQ(a.Package({"--updater", armhf}), 0) << a.LastStderr();
    const std::string junk = a.dir() + "/devsim.conf";
    const std::string nor = a.dir() + "/flash/nor.img";
    struct Case {
        const char *name;
        const char *kernel; // DEVSIM_BOARD_KERNEL
        int timeout;
        bool noFlashImage;
        const char *reason;
    };
    const Case cases[] = {
        {"missing kernel", "/nonexistent/vmlinuz", 0, false, "board: no kernel"},
        {"unbootable kernel", junk.c_str(), 0, false, "the board did not boot"},
        {"time limit", nullptr, 2, false, "did not finish within 2 s"},
        {"crash inside", nullptr, 0, true, "crash inside the board: the flash simulator did not start"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.noFlashImage) {
            ASSERT_EQ(rename(nor.c_str(), (nor + ".away").c_str()), 0);
        }
        const std::string before = Snapshot(a.dir());
        if (c.kernel)
            setenv("DEVSIM_BOARD_KERNEL", c.kernel, 1);
        RunOptions opt{.timeout = c.timeout};
        opt.target = "armhf";
        EXPECT_EQ(a.Run({}, opt), 125);
        unsetenv("DEVSIM_BOARD_KERNEL");
        EXPECT_NE(a.LastStderr().find(c.reason), std::string::npos) << a.LastStderr();
        EXPECT_EQ(Snapshot(a.dir()), before);
        if (c.noFlashImage) {
            ASSERT_EQ(rename((nor + ".away").c_str(), nor.c_str()), 0);
        }
    }
    if (!session.empty())
        setenv("DEVSIM_BOARD_SESSION", session.c_str(), 1);
}

} // namespace

// qualify on the board: the quick plan on the UBIFS profile, whose raw NAND
// is the kernel's nandsim. Its fail trials are laid on erase blocks; bit
// flips, power cuts and write faults the board cannot set up are left out,
// named in the report and skipped in JUnit, never counted as passed.
TEST(BoardQualify, QuickPlanOnTheBoardsNand)
{
    REQUIRE_ARMHF_UPDATER();
    Appliance maker("ubifs", {});
    ASSERT_TRUE(maker.ok()) << maker.error();
    char work[] = "/var/tmp/devsim-board-qualify.XXXXXX";
    ASSERT_NE(mkdtemp(work), nullptr);
    const std::string pkg = std::string(work) + "/pkg", junit = std::string(work) + "/junit.xml";
    ASSERT_EQ(maker.Package({"--into", pkg, "--updater", armhf}), 0) << maker.LastStderr();
    const auto r = vumo::device::RunCommand({vumo::device::DevsimPath(), "qualify", pkg, "--target", "armhf",
                                             "--faults", "quick", "--profiles", "ubifs", "--jobs", "2", "--work",
                                             std::string(work) + "/q", "--junit", junit});
    // the NAND has no spare blocks to move to: a bad erase block may brick
    // it, which fails qualify; the board itself must have run every trial
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.out << r.err;
    const std::string summary = ReadHostFile(std::string(work) + "/q/report/summary.txt");
    EXPECT_NE(summary.find("quick fault plan on the armhf board"), std::string::npos) << summary;
    EXPECT_NE(summary.find("left out (not run, not counted):\nubifs         bitflip"), std::string::npos) << summary;
    int fails = -1, errors = 0;
    std::istringstream lines(summary);
    for (std::string line; std::getline(lines, line);) {
        char profile[32], kind[16];
        int trials = 0, counts[6] = {};
        if (sscanf(line.c_str(), "%31s %15s %d %d %d %d %d %d %d", profile, kind, &trials, &counts[0], &counts[1],
                   &counts[2], &counts[3], &counts[4], &counts[5]) == 9 &&
            std::string(kind) == "fail")
            fails = trials;
    }
    EXPECT_GT(fails, 0) << summary;
    const std::string json = ReadHostFile(std::string(work) + "/q/report/report.json");
    for (size_t at = 0; (at = json.find("\"outcome\": \"error\"", at)) != std::string::npos; ++at)
        ++errors;
    EXPECT_EQ(errors, 0) << "every trial set up on the board";
    EXPECT_NE(json.find("\"target\": \"armhf\""), std::string::npos);
    EXPECT_EQ(vumo::device::RunCommand({"/usr/bin/xmllint", "--noout", "--schema", QUALIFY_JUNIT_XSD, junit}).status,
              0);
    EXPECT_NE(ReadHostFile(junit).find("<skipped message=\"the board's NAND"), std::string::npos);
    vumo::device::RunCommand({"/bin/rm", "-rf", work});
}

// A board that cannot start is an appliance that could not be set up: 125.
TEST(BoardQualify, NoBoardIs125)
{
    DEVICE_REQUIRE_ROOT();
    const std::string armhf = BoardBuild() + "/updater/updater";
    if (access(armhf.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no armhf build at " << armhf;
    Appliance maker("redboot", {});
    ASSERT_TRUE(maker.ok()) << maker.error();
    char work[] = "/var/tmp/devsim-board-qualify.XXXXXX";
    ASSERT_NE(mkdtemp(work), nullptr);
    const std::string pkg = std::string(work) + "/pkg";
    ASSERT_EQ(maker.Package({"--into", pkg, "--updater", armhf}), 0) << maker.LastStderr();
    const auto r = vumo::device::RunCommand(
        {"/usr/bin/env", "DEVSIM_BOARD_KERNEL=/nonexistent", vumo::device::DevsimPath(), "qualify", pkg, "--target",
         "armhf", "--faults", "none", "--profiles", "redboot", "--work", std::string(work) + "/q"});
    EXPECT_EQ(r.status, 125) << r.out << r.err;
    vumo::device::RunCommand({"/bin/rm", "-rf", work});
}
