// The run's power line: the flag every storage daemon checks before a
// change, and the one way to kill every process of a run at once.

#include "devsim/common/power.h"

#include "devsim/common/read_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace devsim {

namespace {

struct RunGroups {
    std::vector<std::string> cgroups;
    std::vector<pid_t> pgids;
};

// Skips the flag byte, then keeps each "cgroup /PATH" line as the path after "cgroup " and each
// "pgid N" line; a file that cannot be read gives no groups.
RunGroups ReadGroups(const std::string &powerFile)
{
    RunGroups groups;
    std::string text;
    if (!ReadFile(powerFile, &text))
        return groups;
    // the flag byte first, then the lines
    std::istringstream in(text.empty() ? text : text.substr(1));
    std::string line;
    while (std::getline(in, line)) {
        // Only N above 1 is kept, so kill(-N) can never become kill(0), the caller's own group, or
        // kill(-1), every process it may signal.
        if (line.rfind("cgroup /", 0) == 0)
            groups.cgroups.push_back(line.substr(7));
        else if (line.rfind("pgid ", 0) == 0 && std::atoi(line.c_str() + 5) > 1)
            groups.pgids.push_back(pid_t(std::atoi(line.c_str() + 5)));
    }
    return groups;
}

// Opens without O_CREAT, so only an existing file such as a cgroup control file is written; false
// on a short write or a failed close.
bool WriteSmall(const std::string &path, const char *text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text, std::strlen(text)) == ssize_t(std::strlen(text));
    return ::close(fd) == 0 && ok;
}

// Writing "1" to cgroup.kill kills every process in that cgroup; each pgid gets SIGKILL as a
// group. Failures are ignored.
void KillGroups(const RunGroups &groups)
{
    for (const std::string &cg : groups.cgroups)
        WriteSmall(cg + "/cgroup.kill", "1");
    for (pid_t pgid : groups.pgids)
        ::kill(-pgid, SIGKILL);
}

// The host's cgroup2 mount point, "" when there is none.
std::string Cgroup2Mount()
{
    std::string text;
    if (!ReadFile("/proc/self/mountinfo", &text))
        return "";
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t dash = line.find(" - cgroup2 ");
        if (dash == std::string::npos)
            continue;
        std::istringstream words(line.substr(0, dash));
        std::string w, mountPoint;
        // In mountinfo the mount point is the fifth field, so the loop ends holding the fifth
        // word: "36 25 0:30 / /sys/fs/cgroup rw - cgroup2 ..." gives /sys/fs/cgroup.
        for (int i = 0; i < 5 && words >> w; i++)
            mountPoint = w;
        return mountPoint;
    }
    return "";
}

// Runs of devsim killed before they could release their cgroup leave it
// empty: removed when the next run makes its own (a populated one refuses).
void RemoveStale(const std::string &parent)
{
    DIR *d = ::opendir(parent.c_str());
    if (!d)
        return;
    // rmdir removes only an empty cgroup, so a run whose processes still live keeps its directory.
    while (struct dirent *e = ::readdir(d))
        if (std::strncmp(e->d_name, "devsim-run-", 11) == 0)
            ::rmdir((parent + "/" + e->d_name).c_str());
    ::closedir(d);
}

bool AppendLine(const std::string &powerFile, const std::string &line)
{
    // No O_CREAT: the power file must already exist.
    int fd = ::open(powerFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    return ::close(fd) == 0 && ok;
}

} // namespace

PowerLine::~PowerLine()
{
    if (flag_)
        ::munmap(const_cast<char *>(flag_), 1);
    if (fd_ >= 0)
        ::close(fd_);
}

bool PowerLine::Open(const std::string &path)
{
    path_ = path;
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0)
        return false;
    // A shared mapping of byte 0, so a flag written by one daemon is seen by every other daemon
    // that maps the file.
    void *m = ::mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (m == MAP_FAILED)
        return false;
    flag_ = static_cast<volatile char *>(m);
    return true;
}

// False after this line's own cut even without a file; with a file, also false once any daemon
// wrote '0'.
bool PowerLine::On() const { return !cut_ && (!flag_ || *flag_ != '0'); }

void PowerLine::Cut(pid_t caller)
{
    cut_ = true;
    if (flag_)
        *flag_ = '0';
    if (fd_ >= 0)
        KillGroups(ReadGroups(path_));
    // Only a positive pid is killed: kill(0) would hit the daemon's own process group.
    if (caller > 0)
        ::kill(caller, SIGKILL);
}

bool PowerLine::RunStarted()
{
    struct stat st;
    // Latched: once the file is longer than 2 bytes (the flag byte plus a group line from JoinRun)
    // it stays true without another fstat.
    if (!started_ && (fd_ < 0 || (::fstat(fd_, &st) == 0 && st.st_size > 2)))
        started_ = true;
    return started_;
}

int JoinRun(const std::string &powerFile, std::string *why)
{
    const std::string mount = Cgroup2Mount();
    if (!mount.empty()) {
        struct stat ns {};
        ::stat("/proc/self/ns/pid", &ns);
        // The name carries the pid namespace's inode and the pid, so runs in different pid
        // namespaces with the same pid get different cgroups.
        const std::string cg = mount + "/devsim-run-" + std::to_string(ns.st_ino) + "-" + std::to_string(::getpid());
        RemoveStale(mount);
        if (::mkdir(cg.c_str(), 0755) == 0) {
            // Writing "0" to cgroup.procs moves the writing process itself; if that or the append
            // fails, the new cgroup is removed and a process group is used instead.
            if (WriteSmall(cg + "/cgroup.procs", "0") && AppendLine(powerFile, "cgroup " + cg + "\n"))
                return 0;
            ::rmdir(cg.c_str());
        }
    }
    // no cgroup: a process group, which a child can leave (setsid)
    if (::setpgid(0, 0) != 0 || !AppendLine(powerFile, "pgid " + std::to_string(::getpid()) + "\n")) {
        *why = std::string("cannot make the run's process group: ") + std::strerror(errno);
        return -1;
    }
    return 0;
}

int ReleaseRun(const std::string &powerFile)
{
    const RunGroups groups = ReadGroups(powerFile);
    KillGroups(groups);
    int rc = 0;
    for (const std::string &cg : groups.cgroups) {
        int tries = 0;
        // rmdir fails with EBUSY while killed processes are still exiting; it is retried every 10
        // ms up to 500 times, about 5 s. Any other error ends the wait at once and leaves rc at 0.
        while (::rmdir(cg.c_str()) != 0 && errno == EBUSY && ++tries < 500)
            ::usleep(10000);
        if (tries == 500)
            rc = -1;
    }
    return rc;
}

} // namespace devsim
