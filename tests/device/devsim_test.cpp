// The simulated appliance itself: the sandbox around a run, the profiles'
// devices and volumes, bad input, and that nothing is left on the host.
#include "tests/device/fixtures.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vumo::device;

namespace {

// Loop devices, mounts and processes of the host that still refer to dir,
// and its lock if something still holds it.
std::string LeftBehind(const std::string &dir)
{
    std::string left;
    CommandResult loops = RunCommand({"/usr/sbin/losetup", "-j", dir + "/disk.img"});
    if (!loops.out.empty())
        left += "loop: " + loops.out;
    std::istringstream mounts(ReadHostFile("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(mounts, line))
        if (line.find(" " + dir + "/") != std::string::npos)
            left += "mount: " + line + "\n";
    CommandResult ps = RunCommand({"/usr/bin/pgrep", "-af", dir + "/"});
    if (!ps.out.empty())
        left += "process: " + ps.out;
    // the appliance's lock, held by whatever of a session still lives
    const int lock = open((dir + "/.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (lock >= 0) {
        if (flock(lock, LOCK_EX | LOCK_NB) != 0)
            left += "lock: held\n";
        close(lock);
    }
    return left;
}

// Polls until nothing of dir is left (the namespace goes away
// asynchronously after its init died), or the time is up.
std::string WaitLeftBehind(const std::string &dir)
{
    std::string left;
    for (int i = 0; i < 100; ++i) {
        left = LeftBehind(dir);
        if (left.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return left;
}

int CountLines(const std::string &s)
{
    int n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

} // namespace

TEST(Devsim, RunHelpPrintsUpdaterUsage)
{
    DEVICE_FIXTURE(a, {});
    EXPECT_EQ(a.Run({"-h"}), 0) << a.LastStderr();
    EXPECT_NE(a.LastStdout().find("updater [-h]"), std::string::npos) << a.LastStdout();
    EXPECT_EQ(LeftBehind(a.dir()), "");
}

TEST(Devsim, ProgramExitStatusAndSignalArePassedOn)
{
    DEVICE_FIXTURE(a, {.packaged = false});
    EXPECT_EQ(a.Run({"-c", "exit 23"}, {.program = "/bin/sh"}), 23);
    EXPECT_EQ(a.Run({"-c", "kill -SEGV $$"}, {.program = "/bin/sh"}), 128 + SIGSEGV);
    EXPECT_EQ(a.Run({"100"}, {.program = "/bin/sleep", .timeout = 1}), 128 + SIGKILL);
    EXPECT_EQ(LeftBehind(a.dir()), "");
}

// What the updater sees: its own root, the appliance's devices and volumes
// under their device names, the device tools in place of the host's.
TEST(Devsim, SandboxShowsTheApplianceNotTheHost)
{
    DEVICE_FIXTURE(a, {.sets = {"volume.volumeUSB1=16,ro", "volume.volume1=64,free=20000", "initrd=no"}});
    ASSERT_EQ(a.Run({"-c", "cat /proc/mounts; df -k /volume1 | tail -n 1; ls /initrd 2>&1; "
                           "/sbin/sfdisk -l -uS -N1 /dev/sda; /bin/get_key_value /etc.defaults/vumoinfo.conf unique; "
                           "cd /volume1/upd@te && /usr/bin/cksum -o 3 zImage && head -n 2 checksum.vumo && "
                           "xz -t hda1.tgz && echo archive-ok; ls /dev/mtd5; echo hostfile > /tmp/inside"},
                    {.program = "/bin/sh"}),
              0)
        << a.LastStderr();
    const std::string &out = a.LastStdout();
    EXPECT_NE(out.find("/dev/sda3 /volume1 ext4 rw"), std::string::npos) << out;
    EXPECT_NE(out.find("/dev/sdb1 /volumeUSB1 ext4 ro"), std::string::npos) << out;
    EXPECT_NE(out.find(" 20000 "), std::string::npos) << "free space of /volume1 as set: " << out;
    EXPECT_NE(out.find("cannot access '/initrd'"), std::string::npos) << out;
    EXPECT_NE(out.find("/dev/sda1"), std::string::npos);
    EXPECT_NE(out.find(" 2048 "), std::string::npos);
    EXPECT_NE(out.find(" 530082 "), std::string::npos);
    EXPECT_NE(out.find("\nVS-4012\n"), std::string::npos) << out;
    EXPECT_NE(out.find("archive-ok"), std::string::npos) << out;
    EXPECT_NE(out.find("/dev/mtd5"), std::string::npos) << out;
    // the checksum list carries what the device tool prints for the image
    size_t at = out.find(" zImage\n");
    ASSERT_NE(at, std::string::npos) << out;
    size_t start = out.rfind('\n', at) + 1;
    const std::string crcAndSize = out.substr(start, at - start);
    EXPECT_NE(out.find(crcAndSize + " zImage "), std::string::npos) << "cksum -o 3 and checksum.vumo agree: " << out;
    EXPECT_EQ(ReadHostFile(a.RootPath("/tmp/inside")), "hostfile\n");
    EXPECT_EQ(a.LeftMounted(), std::vector<std::string>{});
    ASSERT_EQ(a.Run({"-c", "mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot"}, {.program = "/bin/sh"}), 0);
    EXPECT_EQ(a.LeftMounted(), std::vector<std::string>{"/dev/sda1 /tmpRoot"});
    EXPECT_FALSE(access("/tmp/inside", F_OK) == 0 && ReadHostFile("/tmp/inside") == "hostfile\n");
}

// Each profile brings the devices its layout needs.
TEST(Devsim, ProfilesProvideTheirBootDevices)
{
    DEVICE_REQUIRE_ROOT();
    struct Case {
        const char *profile;
        const char *script;
        const char *expect;
    } cases[] = {
        {"redboot-raid",
         "blockdev --getsize64 /dev/md0; mkdir -p /tmpRoot && mount /dev/md0 /tmpRoot && "
         "grep md0 /proc/mounts && cat /tmpRoot/etc.defaults/VERSION",
         "2147483648\n/dev/md0 /tmpRoot ext4"},
        {"emmc", "mkdir -p /tmp/bootmnt && /bin/mount  /dev/sda4 /tmp/bootmnt && cd /tmp/bootmnt && ls",
         "checksum.vumo\nlost+found\nrd.gz\nvendor\nzImage\n"},
        {"ubifs",
         "mkdir -p /tmp/bootmnt && /bin/mount -t ubifs ubi0:patch /tmp/bootmnt && grep bootmnt /proc/mounts && "
         "/bin/umount -f /tmp/bootmnt && /bin/mount -t ubifs ubi0:rootfs /tmp/bootmnt && "
         "cat /tmp/bootmnt/etc.defaults/VERSION && stat -c %s /dev/mtd3",
         "ubi0:patch /tmp/bootmnt "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.profile);
        DEVICE_FIXTURE(a, {.profile = c.profile, .packaged = false});
        EXPECT_EQ(a.Exec({"/bin/sh", "-c", c.script}), 0) << a.LastStderr();
        EXPECT_NE(a.LastStdout().find(c.expect), std::string::npos) << a.LastStdout();
        EXPECT_NE(a.ReadSystemFile("/etc.defaults/VERSION").find("buildnumber=\"1000\""), std::string::npos)
            << a.LastStderr();
        EXPECT_EQ(LeftBehind(a.dir()), "");
    }
}

TEST(Devsim, Syscall405FailsWithTheChosenErrno)
{
    DEVICE_FIXTURE(a, {.packaged = false});
    const std::vector<std::string> probe = {"-e", "syscall(405, 1); print $! + 0"};
    ASSERT_EQ(a.Run(probe, {.program = "/usr/bin/perl"}), 0) << a.LastStderr();
    EXPECT_EQ(a.LastStdout(), std::to_string(ENOSYS));
    ASSERT_EQ(a.Run(probe, {.syscall405 = EPERM, .program = "/usr/bin/perl"}), 0) << a.LastStderr();
    EXPECT_EQ(a.LastStdout(), std::to_string(EPERM));
}

TEST(Devsim, KillNineLeavesNothingBehind)
{
    DEVICE_FIXTURE(a, {.packaged = false});
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(DevsimPath().c_str(), "devsim", "run", a.dir().c_str(), "--no-progress", "--program", "/bin/sh", "--",
              "-c", "touch /tmp/started; exec sleep 60", static_cast<char *>(nullptr));
        _exit(127);
    }
    bool started = false;
    for (int i = 0; i < 200 && !started; ++i) {
        started = access(a.RootPath("/tmp/started").c_str(), F_OK) == 0;
        if (!started)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(started);
    EXPECT_NE(LeftBehind(a.dir()), "") << "the run holds loop devices and mounts while it runs";
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_EQ(WaitLeftBehind(a.dir()), "");
    // and the appliance is usable again
    EXPECT_EQ(a.Exec({"/bin/true"}), 0) << a.LastStderr();
}

TEST(Devsim, TwoAppliancesRunAtOnceWithoutInterfering)
{
    DEVICE_FIXTURE(a, {.packaged = false});
    DEVICE_FIXTURE(b, {.packaged = false});
    // each writes its name to its own /tmp and its own volume, waits for the
    // other to be running, then reads its own files back
    auto script = [](const std::string &name) {
        return "echo " + name + " > /tmp/who; echo " + name + " > /volume1/who; sleep 2; cat /tmp/who /volume1/who";
    };
    CommandResult ra, rb;
    std::thread ta([&] {
        ra = RunCommand({DevsimPath(), "run", a.dir(), "--no-progress", "--output", "-", "--program", "/bin/sh", "--",
                         "-c", script("a")});
    });
    std::thread tb([&] {
        rb = RunCommand({DevsimPath(), "run", b.dir(), "--no-progress", "--output", "-", "--program", "/bin/sh", "--",
                         "-c", script("b")});
    });
    ta.join();
    tb.join();
    EXPECT_EQ(ra.status, 0) << ra.err;
    EXPECT_EQ(rb.status, 0) << rb.err;
    EXPECT_EQ(ra.out, "a\na\n");
    EXPECT_EQ(rb.out, "b\nb\n");
    EXPECT_EQ(a.ReadVolumeFile("/volume1/who"), "a\n");
    EXPECT_EQ(b.ReadVolumeFile("/volume1/who"), "b\n");
}

// What a user meets on the command line: bad input is one line and exit 2
// (nothing created or left mounted), help and version answer, and an
// appliance set up from any spelling of yes behaves as the updater reads it.
TEST(Devsim, CommandLineAnswersAndBadInputIsOneLineAndExit2)
{
    DEVICE_FIXTURE(a, {.packaged = false});
    char tmpl[] = "/tmp/devsim-bad.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string fresh = std::string(tmpl) + "/new";
    const std::string made = std::string(tmpl) + "/made"; // built by a line below
    const std::string d = DevsimPath();
    struct Case {
        std::vector<std::string> argv;
        int status = 2;
        std::string says = ""; // in stdout or stderr
        std::string never = ""; // in neither
    };
    const std::vector<Case> cases = {
        {{d}, 2, "devsim --help lists everything"},
        {{d, "frobnicate", a.dir()}},
        {{d, "create"}},
        {{d, "create", fresh, "--profile", "nosuch"}},
        {{d, "create", fresh, "--set", "nosuch=1"}},
        {{d, "create", fresh, "--set", "sda1_sectors=many"}},
        {{d, "create", fresh, "--set", "volume.volume2=big"}},
        {{d, "create", fresh, "--set", "volume.volume1=64,free=64000"}}, // more than it can have
        {{d, "create", fresh, "--set", "initrd=maybe"}},
        {{d, "create", fresh, "--bogus"}},
        {{d, "create", fresh, "--profile", "ubifs", "--bad-block", "mtd5:64"}, 2, "mtd5 has 8 erase blocks"},
        {{d, "create", a.dir()}}, // not empty
        {{d, "run", fresh, "--", "-h"}},
        {{d, "run", a.dir(), "--syscall405", "abc", "--", "-h"}},
        {{d, "run", a.dir(), "--fault", "nonsense", "--", "-h"}},
        {{d, "run", a.dir(), "--fault", "eio:erase:mtd1:1", "--", "-h"},
         2,
         "ACTION:OP:DEV:N[:ARG] with ACTION fail|bitflip|powercut"},
        {{d, "run", a.dir(), "--bogus"}},
        {{d, "exec", a.dir()}},
        {{d, "package", a.dir(), "--set", "nosuchkey=1"}},
        {{d, "package", a.dir(), "--without", "nosuch.img"}},
        {{d, "package", a.dir(), "--corrupt", "zImage:width"}},
        {{d, "package", a.dir(), "--dir", "/"}},
        {{d, "package", a.dir(), "--dir", "/volume1"}},
        {{d, "package", fresh}},
        {{d, "inspect"}},
        {{d, "boot-check", fresh}},
        // help, the help of one command, the version
        {{d, "--help"}, 0, "DEV     mtd0 .. mtd5 or any"},
        {{d, "run", "--help"}, 0, "--fault FAULT", "create DIR"},
        {{d, "--version"}, 0, "devsim 1."},
        // without a bar the program's own output is shown as it comes and
        // kept in the appliance too
        {{d, "run", a.dir(), "--no-progress", "--program", "/bin/sh", "--", "-c", "echo 1+0 records in"},
         0,
         "records in"},
        {{d, "run", a.dir(), "--no-progress", "--program", "/bin/sh", "--", "-c", "echo 2+0 records out >&2; exit 3"},
         3,
         "2+0 records out"},
        {{"/bin/grep", "-c", "records out", a.dir() + "/output.log"}, 0, "1\n"},
        // a user asking the updater for its usage sees it
        {{d, "package", a.dir()}, 0},
        {{d, "run", a.dir(), "--no-progress", "--", "-h"}, 0, "updater [-h]"},
        {{d, "run", a.dir(), "--no-progress", "--output", "-", "--program", "/bin/echo", "--", "live"}, 0, "live\n"},
        // flash operations take their modelled time when asked (one 0.5 s erase)
        {{d, "run", a.dir(), "--no-progress", "--pace", "device", "--program", "/usr/vumo/bin/flash_erase", "--",
          "/dev/mtd3", "0", "1"},
         0},
        // yes in any case, as the updater reads it, even where the profile
        // has no RAID: the appliance gets its /dev/md0
        {{d, "create", made, "--set", "supportraid=Yes", "--set", "initrd=YES", "--set",
          "volume.volume1=64,free=20000"},
         0},
        {{d, "exec", made, "--", "/usr/sbin/blockdev", "--getsize64", "/dev/md0"}, 0, "2147483648"},
        // exec sets the appliance up as run does: the free space comes back
        {{d, "exec", made, "--", "/usr/bin/fallocate", "-l", "4M", "/volume1/taken"}, 0},
        {{d, "exec", made, "--", "/bin/sh", "-c", "df -k /volume1 | tail -n 1"}, 0, " 20000 "},
        // strace -c counts inside the appliance as the README says: its
        // counter crashes on x86-64's unassigned numbers such as the
        // updater's system call 405 unless that call is left untraced
        {{d, "exec", a.dir(), "--", "/usr/bin/strace", "-f", "-c", "--seccomp-bpf", "-o", "/dev/null", "-e",
          "trace=%file,%desc,%process,%memory,%signal,%ipc,%network", "/usr/bin/perl", "-e", "syscall(405, 1)"},
         0},
    };
    for (const auto &c : cases) {
        std::string what;
        for (const auto &s : c.argv)
            what += s + " ";
        SCOPED_TRACE(what);
        CommandResult r = RunCommand(c.argv);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 2 && c.argv.size() > 1) {
            EXPECT_EQ(CountLines(r.err), 1) << r.err;
            EXPECT_EQ(r.err.rfind("devsim: ", 0), 0u) << r.err;
        }
        if (c.status == 2 && c.argv.size() == 1) {
            EXPECT_LE(CountLines(r.err), 8) << "a short usage: " << r.err;
        }
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
        if (!c.never.empty()) {
            EXPECT_EQ((r.out + r.err).find(c.never), std::string::npos) << r.out << r.err;
        }
        EXPECT_NE(access(fresh.c_str(), F_OK), 0) << "nothing created";
    }
    EXPECT_EQ(LeftBehind(a.dir()), "");
    RunCommand({"/bin/rm", "-rf", tmpl});
}

TEST(Devsim, BootCheckTellsAKnownFlashFromABrokenOne)
{
    DEVICE_FIXTURE(a, {.packaged = false});
    EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
    std::vector<FisEntry> fis = a.Fis();
    ASSERT_EQ(fis.size(), 6u);
    EXPECT_EQ(fis[1].name, "zImage");
    // half a kernel: erase zImage's second block from inside the appliance
    ASSERT_EQ(a.Exec({"/usr/vumo/bin/flash_erase", "/dev/mtd1", "65536", "1"}), 0) << a.LastStderr();
    EXPECT_EQ(a.BootCheck(), 1) << a.LastStdout();
    EXPECT_NE(a.LastStdout().find("FAIL  zImage"), std::string::npos) << a.LastStdout();
    EXPECT_NE(a.Journal().size(), 0u);
    ASSERT_EQ(a.Run({"/dev/mtd3", "0", "1"}, {.program = "/usr/vumo/bin/flash_erase"}), 0) << a.LastStderr();
    std::vector<std::string> run = a.RunJournal();
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(run.back(), "mtd3 erase 0x0 65536 ok");
}

namespace {

uint32_t Crc32(const std::string &data)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

std::vector<std::string> Words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string s;
    while (in >> s)
        w.push_back(s);
    return w;
}

} // namespace

// Every VERSION key can be set or left out, images left out, list lines
// corrupted, markers and companions added; the lines that are not
// corrupted verify as the appliance's sampler reads them.
TEST(Devsim, PackageOptionsShapeThePackage)
{
    DEVICE_FIXTURE(a,
                   {.package = {"--set", "buildnumber=2000", "--unset", "extractsize", "--without", "vendor",
                                "--corrupt", "rd.bin:sum", "--no-trailer", "--noflashupdate", "--createvolume", "1024",
                                "--uboot-script", "--packages", "--indexdb", "--vumohdpack", "--image", "zImage=100"}});
    const std::string dir = "/volume1/upd@te/";
    std::string version = a.ReadVolumeFile(dir + "VERSION");
    EXPECT_NE(version.find("buildnumber=\"2000\"\n"), std::string::npos) << version;
    EXPECT_EQ(version.find("extractsize=\""), version.find("packageextractsize=\"") + 7) << version;
    EXPECT_NE(version.find("vumohdpackimgextractsize=\"8\""), std::string::npos) << version;
    std::vector<std::string> names = a.ListDir(dir);
    std::vector<std::string> expect = {"RedBoot.msys", "VERSION",         "checksum.vumo", "createvolume",
                                       "hda1.tgz",     "indexdb.tgz",     "noflashupdate", "packages",
                                       "rd.bin",       "uboot_do_upd.sh", "updater",       "vumohdpack_img.tgz",
                                       "zImage"};
    EXPECT_EQ(names, expect);
    EXPECT_EQ(a.ReadVolumeFile(dir + "createvolume"), "1024\n");

    std::istringstream list(a.ReadVolumeFile(dir + "checksum.vumo"));
    std::string line;
    int entries = 0;
    while (std::getline(list, line)) {
        SCOPED_TRACE(line);
        ASSERT_NE(line[0], '#') << "no trailer asked for";
        std::vector<std::string> w = Words(line);
        ASSERT_EQ(w.size(), 5u);
        std::string data = a.ReadVolumeFile(dir + w[2]);
        const long long size = static_cast<long long>(data.size());
        EXPECT_EQ(w[0], std::to_string(Crc32(data)));
        EXPECT_EQ(w[1], std::to_string(size));
        long long pos = std::stoll(w[3]) - size;
        ASSERT_GE(pos, 0);
        if (pos + 3 >= size)
            pos = pos > 3 ? pos - 4 : (size > 3 ? size - 4 : 0);
        long long sum = 0;
        for (long long i = pos; i < pos + 4 && i < size; ++i)
            sum += static_cast<unsigned char>(data[static_cast<size_t>(i)]);
        EXPECT_EQ(std::stoll(w[4]), w[2] == "rd.bin" ? sum + 1 : sum);
        if (w[2] == "zImage") {
            EXPECT_EQ(size, 100);
        }
        ++entries;
    }
    EXPECT_EQ(entries, 3);
    // the default boot loader image is the one on the flash, so it is skipped
    std::vector<FisEntry> fis = a.Fis();
    ASSERT_FALSE(fis.empty());
    std::string redboot = a.ReadVolumeFile(dir + "RedBoot.msys");
    EXPECT_EQ(redboot.size(), fis[0].data_length);
    EXPECT_EQ(Crc32(redboot), fis[0].crc32);
}

// The appliance's /dev/log: one line per message with its priority, the
// syslog header and tag removed, so tests compare exact texts.
TEST(Devsim, SystemLogIsCapturedWithPriorities)
{
    DEVICE_FIXTURE(a, {.packaged = false});
    ASSERT_EQ(a.Run({"-c", "logger -p user.err -t updater 'updater:123 fail: x [0x0900 y:7]'; "
                           "logger -p user.debug -t other 'plain text'"},
                    {.program = "/bin/sh"}),
              0)
        << a.LastStderr();
    std::vector<SysLogLine> expect = {{3, "updater:123 fail: x [0x0900 y:7]"}, {7, "plain text"}};
    EXPECT_EQ(a.SysLog(), expect);
    EXPECT_TRUE(a.SysLogHas("updater:N fail: x [0x0900 y:7]"));
    EXPECT_FALSE(a.SysLogHas("updater:N fail: x [0x0900 y:7]", 7));
    EXPECT_TRUE(a.SysLogHas("plain text", 7));
    // each run starts a fresh log
    ASSERT_EQ(a.Run({"-c", "true"}, {.program = "/bin/sh"}), 0);
    EXPECT_TRUE(a.SysLog().empty());
    EXPECT_EQ(ScrubLine("flash_update:88 VUMOMTDErasePartition(12): x"), "flash_update:N VUMOMTDErasePartition(12): x");
    EXPECT_EQ(ScrubLine("Could not erase MTD device: /dev/mtd1"), "Could not erase MTD device: /dev/mtd1");
}

// The benchmark's progress log: records written back to back, each by a
// new open and close as the updater writes them, all reach the log in order
// (a watcher that only reads after the fact keeps the last of a burst).
TEST(Devsim, ProgressLogKeepsEveryRecord)
{
    DEVICE_REQUIRE_ROOT();
    Appliance a;
    ASSERT_TRUE(a.ok()) << a.error();
    const std::string script =
        "/usr/libexec/devsim/devsim-helper progress-log /tmp/update.progress /tmp/records & w=$!; "
        "while [ ! -e /tmp/records ]; do kill -0 $w || exit 1; sleep 0.01; done; "
        "i=0; while [ $i -lt 150 ]; do exec 3<>/tmp/update.progress; printf 'P:%d:      ' $i >&3; exec 3>&-; "
        "i=$((i + 1)); done; kill $w; wait $w";
    ASSERT_EQ(a.Run({"-c", script}, {.program = "/bin/sh"}), 0) << a.LastStderr();
    std::istringstream log(ReadHostFile(a.RootPath("/tmp/records")));
    long long stamp = 0, last = 0;
    std::string record;
    int n = 0;
    while (log >> stamp >> record) {
        EXPECT_EQ(record, "P:" + std::to_string(n)) << "record " << n;
        EXPECT_GE(stamp, last) << "record " << n;
        last = stamp;
        ++n;
    }
    EXPECT_EQ(n, 150);
}

TEST(Devsim, InspectShowsFlashProgressAndStagedFiles)
{
    DEVICE_FIXTURE(a, {});
    ASSERT_EQ(a.Run({"-c", "printf 'P:-20:      ' > /tmp/update.progress; echo x > /volume1/VumoUpgrade.tar"},
                    {.program = "/bin/sh"}),
              0);
    ASSERT_EQ(a.Devsim("inspect", {"--json"}), 0) << a.LastStderr();
    const std::string &json = a.LastStdout();
    EXPECT_NE(json.find("{\"name\": \"zImage\", \"flash_base\": 262144"), std::string::npos) << json;
    EXPECT_NE(json.find("\"image\": \"factory\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"progress_record\": \"P:-20\""), std::string::npos) << json;
    EXPECT_NE(json.find("/volume1/VumoUpgrade.tar"), std::string::npos) << json;
    EXPECT_NE(json.find("\"left_behind\": \"\""), std::string::npos) << json;
    // A tool's chatter captured with the log is no log record.
    std::ofstream(a.dir() + "/syslog.log", std::ios::app) << "Dumping data starting at 0x00000000...\n0+1 records in\n";
    ASSERT_EQ(a.Devsim("inspect"), 0) << a.LastStderr();
    EXPECT_NE(a.LastStdout().find("== progress: P:-20"), std::string::npos) << a.LastStdout();
    EXPECT_EQ(a.LastStdout().find("Dumping data"), std::string::npos) << a.LastStdout();
    EXPECT_EQ(a.LastStdout().find("records in"), std::string::npos) << a.LastStdout();
}

TEST(Devsim, BootCheckLooksAtTheBootVolume)
{
    DEVICE_REQUIRE_ROOT();
    struct Case {
        const char *profile, *mount, *fail;
    } cases[] = {
        {"emmc", "/bin/mount /dev/sda4 /m", "FAIL  /dev/sda4: no complete known zImage"},
        {"ubifs", "/bin/mount -t ubifs ubi0:patch /m", "FAIL  ubi0:patch: no complete known zImage"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.profile);
        DEVICE_FIXTURE(a, {.profile = c.profile, .packaged = false});
        EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
        ASSERT_EQ(a.Exec({"/bin/sh", "-c", std::string("mkdir /m && ") + c.mount + " && truncate -s 1000 /m/zImage"}),
                  0)
            << a.LastStderr();
        EXPECT_EQ(a.BootCheck(), 1) << a.LastStdout();
        EXPECT_NE(a.LastStdout().find(c.fail), std::string::npos) << a.LastStdout();
    }
}

// The demo's path: a newer package goes onto the flash, and boot-check and
// inspect recognise the package's images there.
TEST(Devsim, UpdatedFlashHoldsThePackagesImages)
{
    DEVICE_FIXTURE(a, {.package = {"--tag", "demo"}});
    ASSERT_EQ(a.Run(), 0) << a.LastStderr();
    EXPECT_EQ(a.ProgressRecord(), "R:0");
    EXPECT_EQ(a.LeftMounted(), std::vector<std::string>{});
    EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
    EXPECT_NE(a.LastStdout().find("ok    zImage holds image demo"), std::string::npos) << a.LastStdout();
    EXPECT_NE(a.LastStdout().find("ok    RedBoot holds image factory"), std::string::npos) << a.LastStdout();
    ASSERT_EQ(a.Devsim("inspect"), 0);
    const std::string out = a.LastStdout();
    EXPECT_NE(out.find("0x001DC130"), std::string::npos) << "zImage's new data length: " << out;
    // the whole zImage partition erased: 48 blocks of 64 KiB at 0.5 s each
    size_t at = out.find("\n   erase        mtd1 zImage ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(out.find('\n', at + 1) - 11, 11), "24.000000 s") << out;
    EXPECT_NE(out.find("== device time of the last run (modelled): "), std::string::npos) << out;
}

// run --boot-files lists the boot volume from the run's own session, as a
// session of its own (boot-files) lists it afterwards: also where the program
// left the volume mounted read-write and changed it, where a second,
// read-only mount is refused.
TEST(Devsim, RunListsTheBootVolumeAsBootFilesDoes)
{
    DEVICE_REQUIRE_ROOT();
    struct Case {
        const char *profile, *mount, *file; // file: one the listing must show
    } cases[] = {
        {"emmc", "/bin/mount /dev/sda4 /tmp/bm", "zImage"},
        {"ubifs", "/bin/mount -t ubifs ubi0:patch /tmp/bm", "zImage"},
        {"redboot", nullptr, nullptr}, // no boot volume: an empty listing
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.profile);
        DEVICE_FIXTURE(a, {.profile = c.profile, .packaged = false});
        const std::string listing = a.dir() + ".boot-files";
        std::ofstream(listing) << "0 1 left from an earlier run\n";
        const std::string changeIt =
            c.mount ? std::string("mkdir -p /tmp/bm && ") + c.mount + " && echo changed > /tmp/bm/vendor" : "true";
        for (const std::string &script : {std::string("true"), changeIt}) {
            SCOPED_TRACE(script);
            ASSERT_EQ(a.Devsim("run",
                               {"--no-progress", "--boot-files", listing, "--program", "/bin/sh", "--", "-c", script}),
                      0)
                << a.LastStderr();
            const std::string listed = ReadHostFile(listing);
            ASSERT_EQ(a.Devsim("boot-files"), 0) << a.LastStderr();
            EXPECT_EQ(listed, a.LastStdout());
            if (!c.file) {
                EXPECT_EQ(listed, "");
                continue;
            }
            EXPECT_NE(listed.find(std::string(" ") + c.file + "\n"), std::string::npos) << listed;
            if (script != "true") {
                EXPECT_NE(listed.find(" 8 vendor\n"), std::string::npos) << "the changed file: " << listed;
            }
        }
        unlink(listing.c_str());
    }

    DEVICE_FIXTURE(a, {.packaged = false});
    const std::string d = DevsimPath();
    const std::string missing = a.dir() + ".none/listing";
    const struct {
        std::vector<std::string> argv;
    } bad[] = {
        {{d, "run", a.dir(), "--boot-files"}},
        {{d, "run", a.dir(), "--boot-files", missing, "--", "-h"}},
        {{d, "run", a.dir(), "--boot-files", a.dir(), "--", "-h"}},
        {{d, "run", a.dir(), "--boot-files", a.dir() + ".listing", "--target", "armhf", "--", "-h"}},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.argv[3]);
        CommandResult r = RunCommand(b.argv);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(CountLines(r.err), 1) << r.err;
        EXPECT_EQ(r.err.rfind("devsim: run: --boot-files", 0), 0u) << r.err;
    }
    EXPECT_NE(access((a.dir() + ".listing").c_str(), F_OK), 0);
}

// The session's /dev and tools: the nodes have their modes whatever the
// caller's umask, and a tool is copied again when its source or the
// appliance's copy changed (the copying is skipped while neither did).
TEST(Devsim, SessionDevicesAndToolsFollowTheirSources)
{
    DEVICE_FIXTURE(a, {.packaged = false});
    const std::string d = DevsimPath();
    CommandResult r = RunCommand({"/bin/sh", "-c",
                                  "umask 077 && exec \"$0\" exec \"$1\" -- /usr/bin/stat -c '%A %t:%T %n' "
                                  "/dev/null /dev/tty /dev/urandom /dev/stdout /dev/sda3",
                                  d, a.dir()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("crw-rw-rw- 1:3 /dev/null\ncrw-rw-rw- 5:0 /dev/tty\ncrw-rw-rw- 1:9 /dev/urandom\n"
                          "lrwxrwxrwx 0:0 /dev/stdout\nbrw-rw---- 7:",
                          0),
              0u)
        << r.out;

    char tmpl[] = "/tmp/devsim-tools.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string tools = std::string(tmpl) + "/tools";
    const std::string built = d.substr(0, d.rfind('/')) + "/tools";
    ASSERT_EQ(RunCommand({"/bin/cp", "-a", built, tools}).status, 0);
    std::ofstream(tools + "/get_key_value") << "#!/bin/sh\necho other-tool\n";
    const std::vector<std::string> ask = {"--", "/bin/get_key_value", "/etc.defaults/vumoinfo.conf", "unique"};
    auto execWith = [&](const std::string &toolsDir) {
        std::vector<std::string> argv = {"/usr/bin/env"};
        if (!toolsDir.empty())
            argv.push_back("DEVSIM_TOOLS=" + toolsDir);
        argv.insert(argv.end(), {d, "exec", a.dir()});
        argv.insert(argv.end(), ask.begin(), ask.end());
        return RunCommand(argv).out;
    };
    EXPECT_EQ(execWith(""), "VS-4012\n");
    EXPECT_EQ(execWith(tools), "other-tool\n");
    EXPECT_EQ(execWith(""), "VS-4012\n");
    EXPECT_EQ(execWith(""), "VS-4012\n");
    // the appliance's own copy changed (by a program in it): put back
    ASSERT_EQ(a.Exec({"/bin/sh", "-c", "printf '#!/bin/sh\\necho changed\\n' > /usr/bin/get_key_value"}), 0)
        << a.LastStderr();
    EXPECT_EQ(execWith(""), "VS-4012\n");
    RunCommand({"/bin/rm", "-rf", tmpl});
}

// A power cut on any storage stops the whole appliance: the program that
// made the change and every process of the run die at once (the shell does
// not go on after its dd), and from the cut on no storage takes a change,
// not even what the kernel writes back afterwards.
TEST(Devsim, PowerCutStopsTheWholeApplianceOnEveryStorage)
{
    const struct {
        const char *profile, *fault, *device;
    } rows[] = {
        {"redboot", "powercut:write:mtd1:2", "/dev/mtd1 seek=64"},
        {"ubifs", "powercut:write:mtd4:1", "/dev/mtd4 seek=1536"}, // raw NAND, erased pages past the image
        {"emmc", "powercut:write:sda4:2", "/dev/sda4 seek=64"},
        {"ubifs", "powercut:write:ubi0_patch:2", "/dev/ubi0:patch seek=64"},
        {"redboot", "powercut:flush:sda3:1", ""}, // a file on /volume1 and its fsync
    };
    for (const auto &c : rows) {
        SCOPED_TRACE(c.fault);
        DEVICE_FIXTURE(a, {.profile = c.profile, .packaged = false});
        const std::string write = *c.device ? std::string("dd if=/dev/zero of=") + c.device +
                                                  " bs=4096 count=8 oflag=direct conv=notrunc,fsync"
                                            : "dd if=/dev/zero of=/volume1/f bs=4096 count=8 conv=fsync";
        // a child in a session of its own is part of the run as well
        const std::string script = "setsid sh -c 'sleep 0.3; echo late >/tmp/late' & " + write +
                                   " 2>/dev/null; echo after >/tmp/after; dd if=/dev/zero of=/volume1/g bs=4096 "
                                   "count=4 conv=fsync 2>/dev/null; sleep 1";
        EXPECT_EQ(a.Run({"-c", script}, {.faults = {c.fault}, .program = "/bin/sh"}), 128 + SIGKILL) << a.LastStderr();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_NE(access(a.RootPath("/tmp/after").c_str(), F_OK), 0) << "the shell ran on after the cut";
        EXPECT_NE(access(a.RootPath("/tmp/late").c_str(), F_OK), 0) << "a child of the run outlived the cut";
        const std::string journal = ReadHostFile(a.dir() + "/flash/journal.log");
        const size_t cut = journal.find(" powercut", journal.rfind("# devsim run"));
        ASSERT_NE(cut, std::string::npos) << journal;
        std::istringstream after(journal.substr(journal.find('\n', cut) + 1));
        std::string line;
        while (std::getline(after, line)) {
            std::istringstream words(line);
            std::string dev, op, offset, length, result;
            words >> dev >> op >> offset >> length >> result;
            const bool change =
                op == "write" || op == "erase" || op == "flush" || op == "setfisentry" || op == "markbad";
            EXPECT_FALSE(change && result == "ok") << "a change after the cut: " << line;
        }
        EXPECT_EQ(WaitLeftBehind(a.dir()), "");
        // the next session mounts what persisted (the journal replays)
        EXPECT_EQ(a.Exec({"/bin/sh", "-c", "test ! -e /volume1/g"}), 0) << a.LastStderr();
    }
}
