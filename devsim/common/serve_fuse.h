#pragma once

// The life of a devsim FUSE daemon (the flash's, the disks'): mount, go to
// the background once the mount is in place, serve, and at the end unmount
// and leave the journal's last word.

#include <functional>
#include <string>

struct fuse_lowlevel_ops;

namespace devsim {

class Journal;

struct FuseServe {
    const char *name; // "mtdsim": the file system's name and the messages' prefix
    std::string mountpoint; // absolute: the daemon leaves its working directory
    std::string pidfile; // "" none
    bool foreground = false;
    bool allowOther = false; // other users' processes may use the mount (root only)
    bool journalMount = false; // the start note names the mount point
    Journal *journal = nullptr; // nullptr none
    // When the loop has ended, before the unmount; nonzero fails the serve.
    std::function<int()> stop;
};

// Serves OPS (USERDATA their requests' data) on HOW.mountpoint until it is
// unmounted or the daemon is signalled. The caller, or the foreground
// daemon, returns only once the mount is in place and the pid file names
// the daemon. 0, or 1 after "NAME: reason" on stderr.
int ServeFuse(const FuseServe &how, const fuse_lowlevel_ops &ops, void *userdata);

} // namespace devsim
