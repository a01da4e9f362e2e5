// A devsim FUSE daemon from its mount to its unmount.

#define FUSE_USE_VERSION 35
#include <fuse3/fuse_lowlevel.h>

#include "devsim/common/serve_fuse.h"

#include "devsim/common/daemonize.h"
#include "devsim/common/journal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace devsim {

namespace {

// Prints "NAME: MSG" on stderr and returns 1, the daemon's failure status.
int Fail(const FuseServe &how, const std::string &msg)
{
    std::fprintf(stderr, "%s: %s\n", how.name, msg.c_str());
    return 1;
}

// The session's end, from whichever step it got to.
void TearDown(fuse_session *se, bool mounted, bool handlers)
{
    // Undoes the setup steps in reverse order; the session is destroyed in every case.
    if (handlers)
        fuse_remove_signal_handlers(se);
    if (mounted)
        fuse_session_unmount(se);
    fuse_session_destroy(se);
}

} // namespace

int ServeFuse(const FuseServe &how, const fuse_lowlevel_ops &ops, void *userdata)
{
    std::string opts = std::string("fsname=") + how.name + ",subtype=" + how.name;
    if (how.allowOther)
        opts += ",allow_other";
    // fuse_args takes mutable char pointers, so the name and options are copied into writable
    // buffers; the arguments read NAME -o OPTIONS.
    std::vector<char> prog(how.name, how.name + std::strlen(how.name) + 1),
        optbuf(opts.c_str(), opts.c_str() + opts.size() + 1);
    char dash_o[] = "-o";
    char *fargv[] = {prog.data(), dash_o, optbuf.data(), nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(3, fargv);
    struct fuse_session *se = fuse_session_new(&args, &ops, sizeof ops, userdata);
    if (!se)
        return Fail(how, "cannot set up FUSE");
    if (fuse_session_mount(se, how.mountpoint.c_str()) != 0) {
        TearDown(se, false, false);
        return Fail(how, "cannot mount on " + how.mountpoint);
    }
    if (fuse_set_signal_handlers(se) != 0) {
        TearDown(se, true, false);
        return Fail(how, "cannot install signal handlers");
    }
    // The mount is in place: only now let the caller go on, once the pid
    // file names the daemon.
    if (!how.foreground && Daemonize(how.pidfile) != 0) {
        // errno is saved before TearDown, whose calls may change it.
        const int err = errno;
        TearDown(se, true, true);
        return Fail(how, std::string("cannot daemonize: ") + std::strerror(err));
    }
    if (how.foreground && !how.pidfile.empty())
        WritePidFile(how.pidfile);
    std::string started = std::string(how.name) + " serve started, pid " + std::to_string(::getpid());
    if (how.journalMount)
        started += ", mount " + how.mountpoint;
    if (how.journal) {
        // Flushed at once so the start line reaches the journal file before any operation is
        // served.
        how.journal->Comment(started);
        how.journal->Flush();
    }

    // Blocks until the file system is unmounted or a handled signal ends the loop; negative on
    // error.
    int rc = fuse_session_loop(se);

    // A failing stop callback turns an otherwise clean end into exit status 1.
    if (how.stop && how.stop() != 0)
        rc = -1;
    if (how.journal) {
        how.journal->Comment(std::string(how.name) + " serve stopped");
        how.journal->Flush();
    }
    TearDown(se, true, true);
    if (!how.pidfile.empty())
        ::unlink(how.pidfile.c_str());
    // The exit status is 0 or 1 in every case.
    return rc < 0 ? 1 : 0;
}

} // namespace devsim
