// The mount routines of the driver: the command lines they hand to the shell,
// how they read its results, and the "already mounted" check against a mount
// table of the test's own. The shell call is replaced in this test program,
// so nothing is ever created or mounted.
#include "core/execute.h"
#include "core/mount_internal.h"
#include "tests/support/log_capture.h"

#include <cerrno>
#include <deque>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

using namespace vumo::test;

namespace {

struct ShellResult {
    int status; // wait status, or -1
    int error; // errno left behind
};

// Armed: every shell call is recorded and answered from the queue (0 once it
// is empty). Otherwise calls run for real (the temporary directories are
// removed through the shell).
bool gArmed = false;
std::vector<std::string> gCommands;
std::deque<ShellResult> gResults;

int RealSystem(const char *command)
{
    pid_t pid = 0;
    const char *argv[] = {"sh", "-c", command, nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

class FakeShell {
public:
    explicit FakeShell(std::deque<ShellResult> results = {})
    {
        gCommands.clear();
        gResults = std::move(results);
        gArmed = true;
        ClearLog();
    }
    ~FakeShell() { gArmed = false; }
    FakeShell(const FakeShell &) = delete;
    FakeShell &operator=(const FakeShell &) = delete;
};

std::string Mkdir(const std::string &dir) { return "/bin/mkdir -p " + dir + " > /dev/null 2>&1"; }

} // namespace

extern "C" int system(const char *command)
{
    if (!gArmed)
        return RealSystem(command);
    gCommands.emplace_back(command != nullptr ? command : "(null)");
    ShellResult result{0, 0};
    if (!gResults.empty()) {
        result = gResults.front();
        gResults.pop_front();
    }
    errno = result.error;
    return result.status;
}

TEST(Mount, CommandLines)
{
    TempDir dir;
    const std::string table = dir.file("mounts");
    WriteFile(table, "");
    const std::string at = dir.file("bootmnt");
    {
        FakeShell shell;
        EXPECT_EQ(UPDTMountVolumeWith(table.c_str(), "ubi0:patch", at.c_str(), 1), 0);
        EXPECT_EQ(gCommands, (std::vector<std::string>{Mkdir(at), "/bin/mount -t ubifs ubi0:patch " + at}));
        EXPECT_TRUE(LogLines().empty());
    }
    {
        // No type: the empty option leaves two blanks.
        FakeShell shell;
        EXPECT_EQ(UPDTMountVolumeWith(table.c_str(), "/dev/sda4", at.c_str(), 0), 0);
        EXPECT_EQ(gCommands, (std::vector<std::string>{Mkdir(at), "/bin/mount  /dev/sda4 " + at}));
    }
    {
        FakeShell shell;
        EXPECT_EQ(UPDTMountRootPartitionWith(table.c_str(), "/dev/md0", at.c_str()), 0);
        EXPECT_EQ(gCommands, (std::vector<std::string>{Mkdir(at), "/bin/mount /dev/md0 " + at}));
    }
    {
        FakeShell shell({{1 << 8, 0}});
        EXPECT_EQ(UPDTUmount("/tmpRoot"), 1);
        EXPECT_EQ(gCommands, (std::vector<std::string>{"/bin/umount -f /tmpRoot"}));
    }
}

TEST(Mount, FailedMkdirUnlessErrnoSaysItExists)
{
    TempDir dir;
    const std::string table = dir.file("mounts");
    WriteFile(table, "");
    const std::string at = dir.file("m");
    {
        FakeShell shell({{1 << 8, 0}});
        EXPECT_EQ(UPDTMountVolumeWith(table.c_str(), "/dev/sda4", at.c_str(), 0), 1);
        EXPECT_EQ(gCommands, std::vector<std::string>{Mkdir(at)});
        EXPECT_EQ(ScrubbedTexts(), std::vector<std::string>{"mount_volume:N Fail to make directory [" + at + "]"});
    }
    {
        FakeShell shell({{1 << 8, 0}});
        EXPECT_EQ(UPDTMountRootPartitionWith(table.c_str(), "/dev/sda1", at.c_str()), 1);
        EXPECT_EQ(ScrubbedTexts(), std::vector<std::string>{"mount_volume:N fail to make directory :" + at});
    }
    {
        // A shell that did not even start is a failed mkdir too.
        FakeShell shell({{-1, EAGAIN}});
        EXPECT_EQ(UPDTMountVolumeWith(table.c_str(), "/dev/sda4", at.c_str(), 0), 255);
    }
    {
        FakeShell shell({{1 << 8, EEXIST}});
        EXPECT_EQ(UPDTMountVolumeWith(table.c_str(), "/dev/sda4", at.c_str(), 0), 0);
        EXPECT_EQ(gCommands.size(), 2u);
        EXPECT_TRUE(LogLines().empty());
    }
}

TEST(Mount, AlreadyMountedOnlyForTheSameDevice)
{
    TempDir dir;
    const std::string table = dir.file("mounts");
    const std::string at = dir.path(); // must exist: the table's entries are examined
    WriteFile(table, "/dev/sda4 " + at + " ext4 rw 0 0\n");
    {
        FakeShell shell;
        EXPECT_EQ(UPDTMountVolumeWith(table.c_str(), "/dev/sda4", at.c_str(), 0), 0);
        EXPECT_EQ(gCommands, std::vector<std::string>{Mkdir(at)});
        EXPECT_EQ(ScrubbedTexts(), std::vector<std::string>{"mount_volume:N root [/dev/sda4] is already mounted on [" +
                                                            at + "]"});
    }
    {
        FakeShell shell;
        EXPECT_EQ(UPDTMountRootPartitionWith(table.c_str(), "/dev/sda4", at.c_str()), 0);
        EXPECT_EQ(ScrubbedTexts(),
                  std::vector<std::string>{"mount_volume:N already mounted. dev=/dev/sda4, path=" + at});
    }
    // A device that only shares a prefix with the mounted one is mounted.
    for (const char *device : {"/dev/sda", "/dev/sda41", "/DEV/SDA4"}) {
        FakeShell shell;
        EXPECT_EQ(UPDTMountVolumeWith(table.c_str(), device, at.c_str(), 0), 0) << device;
        ASSERT_EQ(gCommands.size(), 2u) << device;
        EXPECT_EQ(gCommands[1], std::string("/bin/mount  ") + device + " " + at);
        EXPECT_TRUE(LogLines().empty()) << device;
    }
}

// The top of a mounted file system has its own owner and mode (a volume
// open to others, as /tmp): an already-mounted device counts as mounted, and
// its mount point is neither refused nor emptied.
TEST(Mount, AlreadyMountedWhateverTheMountPointsMode)
{
    TempDir dir;
    const std::string table = dir.file("mounts");
    for (mode_t mode : {0777, 01777, 0775}) {
        SCOPED_TRACE(mode);
        const std::string at = dir.file("bootmnt");
        ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
        ASSERT_EQ(chmod(at.c_str(), mode), 0);
        WriteFile(at + "/zImage", "image");
        WriteFile(table, "/dev/sda4 " + at + " ext4 rw 0 0\n");
        {
            FakeShell shell;
            EXPECT_EQ(UPDTMountVolumeWith(table.c_str(), "/dev/sda4", at.c_str(), 0), 0);
            EXPECT_EQ(ScrubbedTexts(), std::vector<std::string>{"mount_volume:N root [/dev/sda4] is already mounted "
                                                                "on [" +
                                                                at + "]"});
        }
        {
            FakeShell shell;
            EXPECT_EQ(UPDTMountRootPartitionWith(table.c_str(), "/dev/sda4", at.c_str()), 0);
        }
        struct stat st {};
        ASSERT_EQ(stat(at.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(ReadFile(at + "/zImage"), "image");
        ASSERT_EQ(unlink((at + "/zImage").c_str()), 0);
        ASSERT_EQ(rmdir(at.c_str()), 0);
    }
}

TEST(Mount, FailedMountReturnsTheToolsExitCode)
{
    TempDir dir;
    const std::string table = dir.file("mounts");
    WriteFile(table, "");
    const std::string at = dir.file("m");
    struct Case {
        int status;
        int code;
    };
    // mount's own failure, a mount killed by SIGKILL, no shell: never 0 and
    // never negative.
    for (const Case &c : {Case{32 << 8, 32}, Case{9, 137}, Case{-1, 255}}) {
        {
            FakeShell shell({{0, 0}, {c.status, 0}});
            EXPECT_EQ(UPDTMountVolumeWith(table.c_str(), "ubi0:rootfs", at.c_str(), 1), c.code) << c.status;
            EXPECT_EQ(ScrubbedTexts(),
                      std::vector<std::string>{"mount_volume:N Fail to mount volume [ubi0:rootfs] on [" + at + "]"});
        }
        {
            FakeShell shell({{0, 0}, {c.status, 0}});
            EXPECT_EQ(UPDTMountRootPartitionWith(table.c_str(), "/dev/sda1", at.c_str()), c.code) << c.status;
            EXPECT_EQ(ScrubbedTexts(), std::vector<std::string>{"mount_volume:N mount root partition failed. "
                                                                "devPath=/dev/sda1, path=" +
                                                                at});
        }
    }
}
