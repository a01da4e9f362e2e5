#pragma once

// The appliance's power supply, shared by every storage daemon of a run (the
// flash and the disks) through one small file in the run's tmpfs:
//
//   byte 0      '1' while the power is on, '0' from the cut on
//   then lines  "cgroup PATH" and/or "pgid N": the run's processes, added
//               by the process that starts the run (JoinRun)
//
// A daemon that cuts the power clears the flag first, so that from that
// instant no storage accepts another change, then kills every process of
// the run at once: nothing of the appliance runs after a cut.

#include <sys/types.h>

#include <string>

namespace devsim {

class PowerLine {
public:
    PowerLine() = default;
    ~PowerLine();
    PowerLine(const PowerLine &) = delete;
    PowerLine &operator=(const PowerLine &) = delete;

    // Maps FILE; false with errno set. Without a file the line only knows
    // its own cut (a daemon serving alone).
    bool Open(const std::string &path);
    bool On() const;
    // Clears the flag and kills the run; the caller (pid as the daemon sees
    // it, 0 when unknown) is killed too, in case it is outside the run.
    void Cut(pid_t caller);
    // Whether the run's program has started (it has added its group): what
    // the session does before (mounting, filling volumes) is no part of the
    // run. True without a file.
    bool RunStarted();

private:
    std::string path_;
    int fd_ = -1;
    volatile char *flag_ = nullptr;
    bool cut_ = false;
    bool started_ = false;
};

// Makes the calling process the run's root: into a cgroup of its own under
// the host's cgroup2 mount where there is one (every child follows it,
// whatever session or group it makes), otherwise into a process group of its
// own. The way is added to FILE. 0, or -1 with a reason.
int JoinRun(const std::string &powerFile, std::string *why);
// Kills what is left of the run and removes its cgroup (waits up to 5 s for
// its processes to go). 0 or -1.
int ReleaseRun(const std::string &powerFile);

} // namespace devsim
