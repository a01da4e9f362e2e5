#pragma once

// Whole-program tests: the real updater binary runs inside a simulated
// appliance made and driven by the `devsim` command. A test states the
// appliance (profile and --set values), the update package, faults and the
// updater's arguments, runs it, then asserts on what the appliance shows
// afterwards: exit status, progress record, message file, update log,
// captured system-log lines, FIS directory, flash journal, volume contents.
//
// Needs root (loop devices, mounts, namespaces). Start every test with
// DEVICE_REQUIRE_ROOT(); it skips with a clear message otherwise.
//
//   TEST(DriverTest, HelpPrintsUsage) {
//       DEVICE_REQUIRE_ROOT();
//       vumo::device::Appliance a;                 // redboot profile
//       ASSERT_TRUE(a.ok()) << a.error();
//       ASSERT_EQ(a.Package(), 0) << a.LastStderr();
//       EXPECT_EQ(a.Run({"-h"}), 0);
//       EXPECT_NE(a.LastStdout().find("updater [-h]"), std::string::npos);
//       EXPECT_EQ(a.ProgressRecord(), "A:0");
//   }
//
//   vumo::device::Appliance a("redboot", {"sys.minorversion=0", "initrd=no"});
//   a.Package({"--set", "buildnumber=2000", "--unset", "extractsize"});
//   a.Run({}, {.faults = {"fail:erase:mtd1:3:EIO"}, .syscall405 = EPERM});
//   EXPECT_TRUE(a.SysLogHas("updater:N fail to analyze, error = 7, Success"));
//
// Every accessor reads the appliance's files as the last run left them; the
// volume accessors (ReadVolumeFile, Exists, ListDir) mount the appliance for a
// moment through `devsim exec`. See `devsim --help` for the profiles, --set
// keys and package options.

#include <cstdint>
#include <string>
#include <vector>

namespace vumo::device {

// The whole of a file on the host (empty when it cannot be read).
std::string ReadHostFile(const std::string &path);

bool IsRoot();

#define DEVICE_REQUIRE_ROOT()                                                                      \
    do {                                                                                           \
        if (!::vumo::device::IsRoot())                                                             \
            GTEST_SKIP() << "device tests need root: run `ctest -L device` as root";               \
    } while (0)

// Path of the devsim command of this build tree (the DEVSIM environment
// variable overrides it).
std::string DevsimPath();

// Result of a child process: exit status (128 + signal number when killed),
// and what it printed.
struct CommandResult {
    int status = -1;
    std::string out;
    std::string err;
};
// Runs argv[0] with the given arguments, waits, captures stdout and stderr.
CommandResult RunCommand(const std::vector<std::string> &argv);

struct SysLogLine {
    int priority; // LOG_ERR, LOG_DEBUG, ...
    std::string text; // the message without the syslog header and tag; a trailing
                      // newline removed, inner ones written as the two characters \n
    bool operator==(const SysLogLine &) const = default;
};

// "updater:123 text" -> "updater:N text"; other texts are returned unchanged.
std::string ScrubLine(const std::string &text);

struct FisEntry {
    std::string name;
    uint32_t flash_base = 0;
    uint32_t size = 0;
    uint32_t data_length = 0;
    uint32_t crc32 = 0; // zlib CRC-32 of the data over data_length
};

struct RunOptions {
    std::vector<std::string> faults; // mtdsim faults, e.g. "fail:erase:mtd1:3:EIO"
    int syscall405 = 0; // nonzero: system call 405 fails with this errno
    std::string program; // default: the package's updater in /volume1/upd@te
    std::string argv0; // default: the program path
    std::string cwd; // working directory inside the appliance (default "/")
    int timeout = 600; // seconds before the program is killed (status 137); 0: none
    std::string target; // "armhf": on the emulated ARM board (devsim run --target)
    // Every record the program itself writes to the progress file, in order
    // (ProgressRecords): it runs under strace (its children do not), with
    // its path as argv0. A watcher that reads the file instead misses
    // records written faster than it reads them.
    bool recordProgress = false;
};

class Appliance {
public:
    // Creates a fresh appliance in a new temporary directory:
    // `devsim create TMP --profile PROFILE --set S...` (an S of the form
    // "--OPTION=VALUE" is passed as that option). The first appliance
    // of a kind in a test program is made by devsim and kept as a template;
    // later ones are copies of it (a copy takes a tenth of the time).
    explicit Appliance(const std::string &profile = "redboot", const std::vector<std::string> &sets = {});
    ~Appliance(); // removes the directory (the appliance is never left mounted)
    Appliance(const Appliance &) = delete;
    Appliance &operator=(const Appliance &) = delete;

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; } // why creation failed
    const std::string &dir() const { return dir_; }

    // `devsim package DIR OPTIONS...`; returns devsim's exit status.
    int Package(const std::vector<std::string> &options = {});
    // `devsim run DIR [--fault F]... [--syscall405 E] -- ARGS...`; returns the
    // updater's exit status (128 + signal when it was killed).
    int Run(const std::vector<std::string> &args = {}, const RunOptions &options = {});
    // `devsim exec DIR -- ARGV...`; returns the command's exit status.
    int Exec(const std::vector<std::string> &argv);
    // Any devsim subcommand on this appliance: Devsim("inspect", {"--json"}).
    int Devsim(const std::string &subcommand, const std::vector<std::string> &args = {});
    // stdout / stderr of the last Package, Run, Exec or Devsim call.
    const std::string &LastStdout() const { return last_.out; }
    const std::string &LastStderr() const { return last_.err; }

    // The records the last run wrote with RunOptions::recordProgress, in
    // order, each as a reader takes it ("P:20").
    std::vector<std::string> ProgressRecords() const;
    // Raw bytes of /tmp/update.progress ("" when absent).
    std::string Progress() const;
    // The record as a reader takes it: letter and number up to the second ':'
    // ("P:-20"); "" when there is no record.
    std::string ProgressRecord() const;
    // Raw /tmp/update.message.
    std::string Message() const;
    // Raw /var/log/vumoupdate.log, and its texts without the time stamps.
    std::string UpdateLog() const;
    std::vector<std::string> UpdateLogTexts() const;
    // System-log lines of the last run, in order.
    std::vector<SysLogLine> SysLog() const;
    // Texts of the system-log lines, scrubbed with ScrubLine.
    std::vector<std::string> SysLogScrubbed() const;
    // True when a line with this scrubbed text and priority was logged.
    bool SysLogHas(const std::string &scrubbed, int priority = 3 /* LOG_ERR */) const;

    // The FIS directory on the flash chip now (redboot layouts).
    std::vector<FisEntry> Fis() const;
    // The flash journal: one line per MTD operation since the appliance was
    // made ("mtd1 erase 0x0 65536 ok"); comments and each line's modelled
    // time (" time_ns=N") left out. withDisks: the disks' lines and the
    // comments too ("sda4 flush 0x0 0 ok"), as they stand in the file.
    std::vector<std::string> Journal(bool withDisks = false) const;
    // The journal lines written during the last Run.
    std::vector<std::string> RunJournal(bool withDisks = false) const;
    // Contents of a file inside the appliance (any absolute appliance path:
    // "/volume1/VumoUpgrade.tar", "/etc.defaults/VERSION", "/tmpRoot/..." is
    // not mounted). Empty when missing.
    std::string ReadVolumeFile(const std::string &path);
    bool Exists(const std::string &path);
    // A file of the installed system on the system partition (/dev/sda1, /dev/md0
    // or ubi0:rootfs by profile), mounted for the moment: "/.vumo/patch/zImage".
    std::string ReadSystemFile(const std::string &path);
    // Names in a directory of the appliance, sorted ("" entries excluded).
    std::vector<std::string> ListDir(const std::string &path);
    // Host path of a file of the appliance's root directory that is not on a
    // volume (/tmp, /var/log, /etc.defaults, /initrd ...).
    std::string RootPath(const std::string &path) const;

    // Mounts the last run made inside the appliance and did not undo, as
    // "DEVICE MOUNTPOINT" ("/dev/sda1 /tmpRoot"); empty when it cleaned up.
    std::vector<std::string> LeftMounted() const;

    // `devsim boot-check DIR`: 0 bootable, 1 not.
    int BootCheck();

protected:
    // A fresh appliance as above, packaged with `devsim package *PACKAGE`
    // unless that is null (templates are kept packaged too).
    Appliance(const std::string &profile, const std::vector<std::string> &sets,
              const std::vector<std::string> *package);

private:
    void Make(const std::string &profile, const std::vector<std::string> &sets,
              const std::vector<std::string> *package);
    int Call(const std::vector<std::string> &argv);
    int ExecNoFlash(const std::vector<std::string> &argv); // volumes only, no flash daemon
    bool ok_ = false;
    std::string error_;
    std::string dir_;
    CommandResult last_;
    size_t journalMark_ = 0;
};

} // namespace vumo::device
