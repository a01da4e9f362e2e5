// disksim serve: the disks as regular files on a FUSE mount, for loop devices
// to sit on. direct_io: every write and read of the loop device reaches the
// model, and its flushes arrive as fsync.

#define FUSE_USE_VERSION 35
#include <fuse3/fuse_lowlevel.h>

#include "devsim/common/power.h"
#include "devsim/common/serve_fuse.h"
#include "devsim/disksim/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace disksim {

namespace {

// Disk d has inode kFirstDisk + d, in the order the disks were added.
constexpr fuse_ino_t kFirstDisk = 2; // the root directory is 1

// The Disks that CmdServe passes to ServeFuse as the requests' data.
Disks *Of(fuse_req_t req) { return static_cast<Disks *>(fuse_req_userdata(req)); }

// With three disks, inodes 2 to 4 map to disks 0 to 2; the root and any other inode give -1.
int DiskOf(fuse_req_t req, fuse_ino_t ino)
{
    return ino >= kFirstDisk && ino < kFirstDisk + fuse_ino_t(Of(req)->Count()) ? int(ino - kFirstDisk) : -1;
}

bool FillStat(fuse_req_t req, fuse_ino_t ino, struct stat *st)
{
    // Set by the first call, so every stat shows the same times for the daemon's life.
    static const time_t started = ::time(nullptr);
    std::memset(st, 0, sizeof *st);
    st->st_ino = ino;
    st->st_atime = st->st_mtime = st->st_ctime = started;
    if (ino == FUSE_ROOT_ID) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return true;
    }
    const int d = DiskOf(req, ino);
    if (d < 0)
        return false;
    // The size is the disk's window, not the image's; st_blksize matches the cache's block.
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = off_t(Of(req)->Size(d));
    st->st_blksize = 4096;
    return true;
}

void FsInit(void *, struct fuse_conn_info *conn)
{
    // large requests: a loop device's writes come in one piece, not per page
    conn->max_write = 1 << 20;
    // The kernel sends reads one at a time rather than several at once.
    conn->want &= ~FUSE_CAP_ASYNC_READ;
}

// Only the root has entries. A name must match a disk's exactly, and the first of two equal names
// wins.
void FsLookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    Disks *disks = Of(req);
    for (int d = 0; parent == FUSE_ROOT_ID && d < disks->Count(); d++) {
        if (disks->Name(d) != name)
            continue;
        struct fuse_entry_param e;
        std::memset(&e, 0, sizeof e);
        e.ino = kFirstDisk + fuse_ino_t(d);
        FillStat(req, e.ino, &e.attr);
        fuse_reply_entry(req, &e);
        return;
    }
    fuse_reply_err(req, ENOENT);
}

void FsGetattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *)
{
    struct stat st;
    if (!FillStat(req, ino, &st))
        fuse_reply_err(req, ENOENT);
    else
        fuse_reply_attr(req, &st, 0);
}

// A disk's size is its own: truncation (O_TRUNC) is ignored, as on a device.
void FsSetattr(fuse_req_t req, fuse_ino_t ino, struct stat *, int, struct fuse_file_info *)
{
    // Replies with the unchanged attributes, so no requested change, size included, takes effect.
    FsGetattr(req, ino, nullptr);
}

// OFF is the index of the next disk to list, and each entry's offset is i + 1, so a later call
// resumes after a full buffer. No "." or ".." entries are listed.
void FsReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *)
{
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<char> buf(size);
    size_t used = 0;
    for (off_t i = off; i < Of(req)->Count(); i++) {
        struct stat st;
        std::memset(&st, 0, sizeof st);
        st.st_ino = kFirstDisk + fuse_ino_t(i);
        st.st_mode = S_IFREG;
        // fuse_add_direntry reports the size it needs even when that does not fit, and then adds
        // nothing.
        size_t need = fuse_add_direntry(req, buf.data() + used, size - used, Of(req)->Name(int(i)).c_str(), &st, i + 1);
        if (need > size - used)
            break;
        used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void FsOpen(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    if (DiskOf(req, ino) < 0) {
        fuse_reply_err(req, ino == FUSE_ROOT_ID ? EISDIR : ENOENT);
        return;
    }
    fi->direct_io = 1; // no page cache of our own between the loop and the disk
    // No pages kept from an earlier open.
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
}

void FsRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *)
{
    static std::vector<char> buf; // single-threaded loop: one buffer
    const int d = DiskOf(req, ino);
    if (d < 0 || off < 0) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    // Grows to the largest request seen and never shrinks.
    if (buf.size() < size)
        buf.resize(size);
    // Fewer bytes at the disk's end, 0 past it.
    ssize_t n = Of(req)->Read(d, uint64_t(off), buf.data(), size);
    if (n < 0)
        fuse_reply_err(req, int(-n));
    else
        fuse_reply_buf(req, buf.data(), size_t(n));
}

void FsWrite(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off, struct fuse_file_info *)
{
    const int d = DiskOf(req, ino);
    if (d < 0 || off < 0) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    // May acknowledge fewer than SIZE bytes at the disk's end; a negative errno past it, with the
    // power off or at a cut.
    ssize_t n = Of(req)->Write(d, uint64_t(off), buf, size);
    if (n < 0)
        fuse_reply_err(req, int(-n));
    else
        fuse_reply_write(req, size_t(n));
}

// The loop device passes the file system's cache flushes (and FUA writes) on
// as fsync of its backing file.
void FsFsync(fuse_req_t req, fuse_ino_t ino, int, struct fuse_file_info *)
{
    const int d = DiskOf(req, ino);
    // Flush gives 0 or a negative errno; fuse_reply_err takes it positive, with 0 as success.
    fuse_reply_err(req, d < 0 ? EINVAL : -Of(req)->Flush(d));
}

// close(): not a cache flush
void FsFlush(fuse_req_t req, fuse_ino_t, struct fuse_file_info *) { fuse_reply_err(req, 0); }

// The disks and faults keep their command-line order.
struct ServeArgs {
    std::string mountpoint, journal, power, pidfile;
    std::vector<std::string> disks, faults;
    bool foreground = false;
};

// NAME=FILE:OFFSET:SIZE (SIZE 0: the rest of FILE), split from the right so
// that FILE may hold ':'.
bool OpenDisk(const std::string &arg, Disks *disks, std::vector<int> *fds, std::string *why)
{
    // c2 is the colon before SIZE, c1 the one before OFFSET. For example, "sda3=/img:a:0:4096"
    // gives FILE "/img:a", OFFSET 0 and SIZE 4096.
    size_t eq = arg.find('='), c2 = arg.rfind(':');
    size_t c1 = c2 == std::string::npos || c2 == 0 ? std::string::npos : arg.rfind(':', c2 - 1);
    // c1 < eq rejects a spec whose only colons come before the '='.
    if (eq == std::string::npos || c1 == std::string::npos || c1 < eq || !IsDiskName(arg.substr(0, eq))) {
        *why = "--disk needs NAME=FILE:OFFSET:SIZE with NAME sda3, sda4 or ubi0_patch: " + arg;
        return false;
    }
    const std::string file = arg.substr(eq + 1, c1 - eq - 1);
    // Base 0: decimal, 0x hex or leading-0 octal.
    const uint64_t offset = std::strtoull(arg.c_str() + c1 + 1, nullptr, 0);
    uint64_t size = std::strtoull(arg.c_str() + c2 + 1, nullptr, 0);
    // The caller's fds list holds the descriptor; CmdServe closes it after the serve.
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        *why = file + ": " + std::strerror(errno);
        return false;
    }
    fds->push_back(fd);
    // The rest of FILE from OFFSET, or 0 when OFFSET is at or past its end.
    if (size == 0)
        size = uint64_t(st.st_size) > offset ? uint64_t(st.st_size) - offset : 0;
    disks->Add(arg.substr(0, eq), fd, offset, size);
    return true;
}

// Every error prints one "disksim: " line and makes the exit status 1.
int Fail(const std::string &msg)
{
    std::fprintf(stderr, "disksim: %s\n", msg.c_str());
    return 1;
}

} // namespace

// The first word without a leading dash is the mount point. A second such word, or an option that
// needs a value and comes last, is an unknown argument.
int CmdServe(int argc, char **argv)
{
    ServeArgs a;
    for (int i = 2; i < argc; i++) {
        const std::string arg = argv[i];
        const bool more = i + 1 < argc;
        if (arg == "--foreground")
            a.foreground = true;
        else if (arg == "--disk" && more)
            a.disks.push_back(argv[++i]);
        else if (arg == "--fault" && more)
            a.faults.push_back(argv[++i]);
        else if (arg == "--journal" && more)
            a.journal = argv[++i];
        else if (arg == "--power" && more)
            a.power = argv[++i];
        else if (arg == "--pidfile" && more)
            a.pidfile = argv[++i];
        else if (a.mountpoint.empty() && arg[0] != '-')
            a.mountpoint = arg;
        else
            return Fail("unknown argument " + arg);
    }
    char real[PATH_MAX];
    // The mount point must exist and is made absolute, because the daemon leaves its working
    // directory.
    if (a.mountpoint.empty() || !::realpath(a.mountpoint.c_str(), real))
        return Fail("serve needs an existing MOUNTPOINT");
    a.mountpoint = real;
    Disks disks;
    std::vector<int> fds;
    std::string why;
    for (const std::string &d : a.disks)
        if (!OpenDisk(d, &disks, &fds, &why))
            return Fail(why);
    std::vector<Fault> faults;
    // Every fault is parsed before mounting, so a bad one stops the serve with nothing mounted.
    for (const std::string &f : a.faults) {
        Fault fault;
        if (ParseFault(f, &fault, &why) != 0)
            return Fail("--fault " + f + ": " + why);
        faults.push_back(fault);
    }
    disks.SetFaults(faults);
    devsim::Journal journal;
    if (!a.journal.empty() && journal.Open(a.journal) != 0)
        return Fail(a.journal + ": " + std::strerror(errno));
    disks.SetJournal(&journal);
    devsim::PowerLine power;
    if (!a.power.empty() && !power.Open(a.power))
        return Fail(a.power + ": " + std::strerror(errno));
    // the loop device's writer is a kernel thread: the run is found through
    // the power line, not through the caller
    disks.SetPower([&power] { return power.On(); }, [&power] { power.Cut(0); });
    // Latches: once RunStarted is true, armed stays true and the comment is written once; until
    // then each check asks the power line again.
    bool armed = false;
    disks.SetArmed([&power, &journal, &armed] {
        if (!armed && power.RunStarted()) {
            armed = true;
            journal.Comment("disksim: the run's program has started, disk faults count from here");
        }
        return armed;
    });

    // Zero-initialised, so every handler not set below stays null.
    struct fuse_lowlevel_ops ops {};
    ops.init = FsInit;
    ops.lookup = FsLookup;
    ops.getattr = FsGetattr;
    ops.setattr = FsSetattr;
    ops.readdir = FsReaddir;
    ops.open = FsOpen;
    ops.read = FsRead;
    ops.write = FsWrite;
    ops.fsync = FsFsync;
    ops.flush = FsFlush;
    // The name, mount point and pid file, in order; allowOther and journalMount keep their
    // defaults.
    devsim::FuseServe how{"disksim", a.mountpoint, a.pidfile};
    how.foreground = a.foreground;
    how.journal = &journal;
    // a run that ends with the power on leaves its disks' caches written
    // back; after a cut they are gone
    how.stop = [&disks] { return disks.Stop(); };
    // Serves until unmount or a signal; stop runs Disks::Stop before the unmount, and a nonzero
    // result fails the serve.
    const int rc = devsim::ServeFuse(how, ops, &disks);
    // Closed only after the serve, since Stop still writes through them.
    for (int fd : fds)
        ::close(fd);
    return rc;
}

} // namespace disksim
