// devsim-helper: the few things the devsim shell script cannot do itself.
//
//   loop FILE:OFFSET:SIZE[:ro]...   attach loop devices that detach themselves
//                                   when the sandbox goes away; prints
//                                   "loopN MAJOR MINOR" for each, then holds
//                                   them open until killed
//   syslogd SOCKET OUTFILE          the appliance's /dev/log: one line
//                                   "PRIORITY TEXT" per message
//   progress FILE [--root DIR] [--plain] [--pace MS] [--log OUT]  live
//                                   progress bar of the update; FILE is
//                                   resolved inside DIR (default /), a
//                                   regular file only; OUT: "REALTIME_NS L:V"
//                                   per record
//   progress-log FILE OUT           every record written to FILE, none lost
//                                   (each write waits for the helper), as
//                                   "REALTIME_NS L:V" lines; OUT appears once
//                                   the helper is watching; stops on SIGTERM
//   exec [--root D] [--cwd D] [--syscall405 ERRNO] [--argv0 A] [--power F] -- PROG ARG...
//                                   chroot and run PROG with a clean
//                                   environment, optionally making system
//                                   call 405 fail with ERRNO; --power: PROG
//                                   and all its children are the run a power
//                                   cut kills at once (common/power.h)
//   release-run F                   kill what is left of that run, remove
//                                   its cgroup
//   mount-as NODEDIR SOURCE TARGET [ro]
//                                   mount the ext4 block device NODEDIR/SOURCE
//                                   under the name SOURCE (what /proc/mounts
//                                   shows, e.g. "ubi0:patch")
//   crc32 FILE...                   "CRC32 SIZE FILE" (zlib CRC-32, decimal)
//   check-fault FAULT...            exit 2 with the fault grammar on a bad one
//   nandsim-conf STATEDIR PATCH_MB ROOTFS_MB [FAULT...]
//                                   the board's nandsim lines of board.conf
//   nand-bad-blocks STATEDIR DEV3 DEV4 DEV5
//                                   (on the board) flash.conf with the bad
//                                   blocks of the NAND's raw partitions
//   inspect DIR [--json] [--boot-files F] [--staged F] [--left F]
//   boot-check DIR [--boot-files F] the reports of devsim inspect and
//                                   boot-check (report.cpp); F: what the
//                                   script gathered inside the appliance
//   conf-create PROFILEFILE PROFILE [--set K=V | --unset K]...
//                                   devsim.conf of a new appliance, checked
//   env DIR                         the appliance as shell declarations
//   system-files DIR DEST sys.|disk.  VERSION and vumoinfo.conf
//   factory-images DIR              the factory boot images, registered
//   boot-files-dir DIR DEST         the factory boot files with their list
//   register-image DIR PART TAG FILE  add an image to images/known
//   package ARG...                  devsim package's staging folder; prints
//                                   the shell declarations to place it with
//   stop PID...                     SIGTERM each process in turn and wait
//                                   (at most 5 s each) until it has exited
//   dev-nodes DIR [NAME:MAJOR:MINOR]...
//                                   the appliance's /dev in DIR: null, zero,
//                                   full, random, urandom, tty, the fd links
//                                   and a block device per NAME
#include "devsim/sandbox/devsim_helper.h"
#include "devsim/appliance/appliance.h"
#include "devsim/appliance/board_nand.h"
#include "devsim/appliance/commands.h"
#include "devsim/common/power.h"
#include "devsim/mtdsim/crc.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/loop.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stddef.h>
#include <string>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace devsim_helper {

volatile sig_atomic_t gStop = 0;

namespace {
void OnStop(int) { gStop = 1; }
} // namespace

void CatchStop()
{
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

int Usage()
{
    fprintf(stderr, "devsim-helper: bad arguments\n");
    return 2;
}

} // namespace devsim_helper

namespace {

using namespace devsim_helper;

// ---------------------------------------------------------------- crc32

using mtdsim::Crc32;

int CmdCrc32(int argc, char **argv)
{
    for (int i = 0; i < argc; ++i) {
        std::string d;
        if (!devsim::ReadFile(argv[i], &d)) {
            fprintf(stderr, "devsim-helper: %s: %s\n", argv[i], strerror(errno));
            return 1;
        }
        printf("%u %zu %s\n", Crc32(0, reinterpret_cast<const unsigned char *>(d.data()), d.size()), d.size(), argv[i]);
    }
    return 0;
}

// ---------------------------------------------------------------- loops

int AttachLoop(const std::string &what, std::string &line)
{
    // FILE:OFFSET:SIZE[:ro], split from the right so that FILE may hold ':'
    std::vector<std::string> parts;
    std::string rest = what;
    bool ro = false;
    if (rest.size() > 3 && rest.compare(rest.size() - 3, 3, ":ro") == 0) {
        ro = true;
        rest.resize(rest.size() - 3);
    }
    size_t c2 = rest.rfind(':');
    size_t c1 = c2 == std::string::npos || c2 == 0 ? std::string::npos : rest.rfind(':', c2 - 1);
    if (c1 == std::string::npos) {
        fprintf(stderr, "devsim-helper: bad loop device %s\n", what.c_str());
        return -1;
    }
    const std::string file = rest.substr(0, c1);
    const uint64_t offset = strtoull(rest.c_str() + c1 + 1, nullptr, 0);
    const uint64_t size = strtoull(rest.c_str() + c2 + 1, nullptr, 0);
    int backing = open(file.c_str(), (ro ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (backing < 0) {
        fprintf(stderr, "devsim-helper: %s: %s\n", file.c_str(), strerror(errno));
        return -1;
    }
    int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0) {
        fprintf(stderr, "devsim-helper: /dev/loop-control: %s\n", strerror(errno));
        close(backing);
        return -1;
    }
    // Another sandbox may take the same free device between the query and
    // the configuration: that one then fails with EBUSY and we ask again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int n = ioctl(ctl, LOOP_CTL_GET_FREE);
        if (n < 0)
            break;
        std::string dev = "/dev/loop" + std::to_string(n);
        int fd = open(dev.c_str(), (ro ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (fd < 0) {
            usleep(10000);
            continue;
        }
        struct loop_config cfg {};
        cfg.fd = static_cast<uint32_t>(backing);
        cfg.info.lo_offset = offset;
        cfg.info.lo_sizelimit = size;
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR | (ro ? LO_FLAGS_READ_ONLY : 0);
        snprintf(reinterpret_cast<char *>(cfg.info.lo_file_name), LO_NAME_SIZE, "%s", file.c_str());
        if (ioctl(fd, LOOP_CONFIGURE, &cfg) == 0) {
            struct stat st {};
            fstat(fd, &st);
            line = "loop" + std::to_string(n) + " " + std::to_string(major(st.st_rdev)) + " " +
                   std::to_string(minor(st.st_rdev));
            close(ctl);
            close(backing);
            return fd; // held open: the device lives as long as we do
        }
        int err = errno;
        close(fd);
        if (err != EBUSY) {
            fprintf(stderr, "devsim-helper: LOOP_CONFIGURE %s: %s\n", dev.c_str(), strerror(err));
            break;
        }
    }
    close(ctl);
    close(backing);
    return -1;
}

int CmdLoop(int argc, char **argv)
{
    CatchStop();
    std::vector<int> fds;
    for (int i = 0; i < argc; ++i) {
        std::string line;
        int fd = AttachLoop(argv[i], line);
        if (fd < 0)
            return 1; // the held devices detach as we exit
        fds.push_back(fd);
        printf("%s\n", line.c_str());
    }
    fflush(stdout);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1); // end of the list for the reader
    while (!gStop)
        pause();
    return 0;
}

// ---------------------------------------------------------------- syslog

// "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT" -> PRI & 7, TEXT
void WriteSyslogLine(int out, const char *msg, size_t n)
{
    std::string m(msg, n);
    int pri = 5; // notice, as syslog(3) assumes without a priority
    size_t at = 0;
    if (!m.empty() && m[0] == '<') {
        size_t gt = m.find('>');
        if (gt != std::string::npos) {
            pri = atoi(m.c_str() + 1) & 7;
            at = gt + 1;
        }
    }
    // time stamp "%h %e %T "
    if (m.size() >= at + 16 && m[at + 3] == ' ' && m[at + 6] == ' ' && m[at + 9] == ':' && m[at + 12] == ':' &&
        m[at + 15] == ' ')
        at += 16;
    size_t colon = m.find(": ", at);
    if (colon != std::string::npos && m.find(' ', at) > colon)
        at = colon + 2;
    std::string text = m.substr(at);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    std::string line = std::to_string(pri) + " ";
    for (char c : text)
        line += c == '\n' ? std::string("\\n") : std::string(1, c);
    line += '\n';
    if (write(out, line.data(), line.size()) < 0) {
        // nothing better to do: the log file is gone
    }
}

int CmdSyslogd(int argc, char **argv)
{
    if (argc != 2)
        return Usage();
    CatchStop();
    int out = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
        fprintf(stderr, "devsim-helper: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (strlen(argv[0]) >= sizeof addr.sun_path) {
        fprintf(stderr, "devsim-helper: socket path too long: %s\n", argv[0]);
        return 1;
    }
    strcpy(addr.sun_path, argv[0]);
    unlink(argv[0]);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "devsim-helper: %s: %s\n", argv[0], strerror(errno));
        return 1;
    }
    chmod(argv[0], 0666);
    int bufsize = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
    printf("ready\n");
    fflush(stdout);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    char buf[16384];
    for (;;) {
        struct pollfd p = {s, POLLIN, 0};
        int r = gStop ? 0 : poll(&p, 1, -1);
        if (r < 0 && errno != EINTR)
            break;
        // drain what is queued; after a stop request, drain and leave
        for (;;) {
            ssize_t n = recv(s, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0)
                break;
            WriteSyslogLine(out, buf, static_cast<size_t>(n));
        }
        if (gStop)
            break;
    }
    close(out);
    unlink(argv[0]);
    return 0;
}

// ---------------------------------------------------------------- exec

// The filter answers only calls of the architecture the helper was built for
// (x86-64 on the host, 32-bit ARM on the emulated board).
#if defined(__arm__)
constexpr unsigned kAuditArch = AUDIT_ARCH_ARM;
#else
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#endif

int InstallSyscall405Filter(int err)
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 405, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog);
}

int CmdExec(int argc, char **argv)
{
    const char *root = nullptr, *cwd = "/", *argv0 = nullptr, *power = nullptr;
    int sys405 = 0;
    int i = 0;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--")
            break;
        if (i + 1 >= argc)
            return Usage();
        if (a == "--root")
            root = argv[++i];
        else if (a == "--cwd")
            cwd = argv[++i];
        else if (a == "--argv0")
            argv0 = argv[++i];
        else if (a == "--syscall405")
            sys405 = atoi(argv[++i]);
        else if (a == "--power")
            power = argv[++i];
        else
            return Usage();
    }
    if (i + 1 >= argc)
        return Usage();
    char **cmd = argv + i + 1;
    std::string why;
    if (power && devsim::JoinRun(power, &why) != 0) {
        fprintf(stderr, "devsim: %s\n", why.c_str());
        return 125;
    }
    if (root && (chroot(root) != 0 || chdir("/") != 0)) {
        fprintf(stderr, "devsim: chroot %s: %s\n", root, strerror(errno));
        return 125;
    }
    if (chdir(cwd) != 0) {
        fprintf(stderr, "devsim: cd %s: %s\n", cwd, strerror(errno));
        return 125;
    }
    const char *term = getenv("TERM");
    std::string termVar = std::string("TERM=") + (term ? term : "dumb");
    clearenv();
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    setenv("HOME", "/", 1);
    setenv("LANG", "C", 1);
    putenv(termVar.data());
    if (sys405 && InstallSyscall405Filter(sys405) != 0) {
        fprintf(stderr, "devsim: seccomp: %s\n", strerror(errno));
        return 125;
    }
    std::string prog = cmd[0];
    if (argv0)
        cmd[0] = const_cast<char *>(argv0);
    if (prog.find('/') == std::string::npos)
        execvp(prog.c_str(), cmd);
    else
        execv(prog.c_str(), cmd);
    fprintf(stderr, "devsim: %s: %s\n", prog.c_str(), strerror(errno));
    return 127;
}

// ---------------------------------------------------------------- mount-as

int CmdMountAs(int argc, char **argv)
{
    if (argc < 3 || argc > 4)
        return Usage();
    char target[PATH_MAX];
    if (!realpath(argv[2], target)) {
        fprintf(stderr, "mount: %s: %s\n", argv[2], strerror(errno));
        return 32;
    }
    // The kernel keeps the source text as given; looked up relative to the
    // node directory it names our block device without a "/dev/" prefix.
    if (chdir(argv[0]) != 0) {
        fprintf(stderr, "mount: %s: %s\n", argv[0], strerror(errno));
        return 32;
    }
    unsigned long flags = argc == 4 && strcmp(argv[3], "ro") == 0 ? MS_RDONLY : 0;
    if (mount(argv[1], target, "ext4", flags, nullptr) != 0) {
        fprintf(stderr, "mount: %s on %s: %s\n", argv[1], target, strerror(errno));
        return 32;
    }
    return 0;
}

// ---------------------------------------------------------------- stop

// The session's daemons write their files as they stop; whatever still runs
// when the namespace's init exits is killed before it could finish them.
// A pidfd turns readable the moment its process exits (a zombie counts), so
// the wait ends then and not at the next tick of a poll loop. The pidfd is
// taken before the signal: the number cannot name another process by then.
int CmdStop(int argc, char **argv)
{
    for (int i = 0; i < argc; ++i) {
        char *end = nullptr;
        const long pid = strtol(argv[i], &end, 10);
        if (end == argv[i] || *end != '\0' || pid <= 0)
            continue; // no process: a daemon that never wrote its pid
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
        if (pidfd < 0)
            continue; // gone already
        if (kill(static_cast<pid_t>(pid), SIGTERM) == 0) {
            struct pollfd exited = {pidfd, POLLIN, 0};
            while (poll(&exited, 1, 5000) < 0 && errno == EINTR) {
            }
        }
        close(pidfd);
    }
    return 0;
}

// ---------------------------------------------------------------- dev-nodes

// One process for what would take a mknod or ln each: the session makes
// these on every start.
int CmdDevNodes(int argc, char **argv)
{
    if (argc < 1)
        return Usage();
    const std::string dir = argv[0];
    struct CharNode {
        const char *name;
        unsigned major, minor;
    };
    static const CharNode kCharNodes[] = {{"null", 1, 3},   {"zero", 1, 5},    {"full", 1, 7},
                                          {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0}};
    static const char *const kLinks[][2] = {{"fd", "/proc/self/fd"},
                                            {"stdin", "/proc/self/fd/0"},
                                            {"stdout", "/proc/self/fd/1"},
                                            {"stderr", "/proc/self/fd/2"}};
    auto make = [&](const std::string &name, mode_t mode, unsigned major, unsigned minor) {
        const std::string path = dir + "/" + name;
        // mknod's mode is cut by the umask; the nodes' modes are exact
        if (mknod(path.c_str(), mode, makedev(major, minor)) != 0 || chmod(path.c_str(), mode & 07777) != 0) {
            fprintf(stderr, "devsim-helper: %s: %s\n", path.c_str(), strerror(errno));
            return false;
        }
        return true;
    };
    for (const auto &node : kCharNodes)
        if (!make(node.name, S_IFCHR | 0666, node.major, node.minor))
            return 1;
    for (const auto &link : kLinks) {
        const std::string path = dir + "/" + link[0];
        if (symlink(link[1], path.c_str()) != 0) {
            fprintf(stderr, "devsim-helper: %s: %s\n", path.c_str(), strerror(errno));
            return 1;
        }
    }
    // NAME may hold a colon itself ("ubi0:patch"): the numbers are the last two fields
    for (int i = 1; i < argc; ++i) {
        const std::string spec = argv[i];
        const size_t minorAt = spec.rfind(':');
        const size_t majorAt =
            minorAt == std::string::npos || minorAt == 0 ? std::string::npos : spec.rfind(':', minorAt - 1);
        if (majorAt == std::string::npos || majorAt == 0)
            return Usage();
        const std::string name = spec.substr(0, majorAt);
        char *end = nullptr;
        const unsigned long major = strtoul(spec.c_str() + majorAt + 1, &end, 10);
        const bool majorOk = end == spec.c_str() + minorAt;
        const unsigned long minor = strtoul(spec.c_str() + minorAt + 1, &end, 10);
        if (!majorOk || *end != '\0' || name.find('/') != std::string::npos)
            return Usage();
        if (!make(name, S_IFBLK | 0660, static_cast<unsigned>(major), static_cast<unsigned>(minor)))
            return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return Usage();
    std::string cmd = argv[1];
    int n = argc - 2;
    char **a = argv + 2;
    using namespace devsim_helper;
    if (cmd == "loop")
        return CmdLoop(n, a);
    if (cmd == "syslogd")
        return CmdSyslogd(n, a);
    if (cmd == "progress")
        return CmdProgress(n, a);
    if (cmd == "progress-log")
        return CmdProgressLog(n, a);
    if (cmd == "exec")
        return CmdExec(n, a);
    if (cmd == "mount-as")
        return CmdMountAs(n, a);
    if (cmd == "crc32")
        return CmdCrc32(n, a);
    if (cmd == "nandsim-conf")
        return devsim::CmdBoardNand(argc - 2, argv + 2);
    if (cmd == "nand-bad-blocks")
        return devsim::CmdBoardNandBad(argc - 2, argv + 2);
    if (cmd == "check-fault")
        return devsim::CmdCheckFault(n, a);
    if (cmd == "inspect")
        return devsim::CmdInspect(n, a);
    if (cmd == "boot-check")
        return devsim::CmdBootCheck(n, a);
    if (cmd == "conf-create")
        return devsim::CmdConfCreate(n, a);
    if (cmd == "env")
        return devsim::CmdEnv(n, a);
    if (cmd == "system-files")
        return devsim::CmdSystemFiles(n, a);
    if (cmd == "factory-images")
        return devsim::CmdFactoryImages(n, a);
    if (cmd == "boot-files-dir")
        return devsim::CmdBootFilesDir(n, a);
    if (cmd == "register-image")
        return devsim::CmdRegisterImage(n, a);
    if (cmd == "package")
        return devsim::CmdPackage(n, a);
    if (cmd == "stop")
        return CmdStop(n, a);
    if (cmd == "release-run")
        return n == 1 ? (devsim::ReleaseRun(a[0]) == 0 ? 0 : 1) : Usage();
    if (cmd == "dev-nodes")
        return CmdDevNodes(n, a);
    return Usage();
}
