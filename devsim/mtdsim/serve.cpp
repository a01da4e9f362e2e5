// mtdsim serve: the flash as MTD character devices on a FUSE mount. Each
// request is forwarded to the model's Flash.

#define FUSE_USE_VERSION 35
#include <fuse3/fuse_lowlevel.h>

#include "devsim/common/power.h"
#include "devsim/common/read_file.h"
#include "devsim/common/serve_fuse.h"
#include "devsim/mtdsim/cli.h"
#include "devsim/mtdsim/model.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace mtdsim {

namespace {

// Owns one shared read-write mapping of a state image; addr stays MAP_FAILED when nothing was
// mapped, which also covers an empty image.
struct Mapping {
    void *addr = MAP_FAILED;
    size_t len = 0;
    // Pages are flushed with a synchronous msync before unmapping, so every change the Flash made
    // through the mapping is in the image file once CmdServe returns.
    ~Mapping()
    {
        if (addr != MAP_FAILED) {
            ::msync(addr, len, MS_SYNC);
            ::munmap(addr, len);
        }
    }
};

// The file must already exist at exactly the configured size: a mismatch means flash.conf and the
// image disagree, and the Flash would address bytes past the end. MAP_SHARED sends every store to
// the file; the descriptor is closed right after mmap because the mapping stays valid without it.
bool MapImage(const std::string &path, uint64_t size, Mapping *m, std::string *why)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || uint64_t(st.st_size) != size) {
        ::close(fd);
        *why = path + ": size differs from flash.conf";
        return false;
    }
    // mmap rejects a length of 0, so an empty image is accepted without a mapping and addr stays
    // MAP_FAILED.
    if (size == 0) {
        ::close(fd);
        return true;
    }
    m->addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    m->len = size;
    ::close(fd);
    if (m->addr == MAP_FAILED) {
        *why = path + ": mmap: " + std::strerror(errno);
        return false;
    }
    return true;
}

// The user data every FUSE callback reaches through fuse_req_userdata; it lives on CmdServe's
// stack for the whole serve loop.
struct ServeState {
    Flash *flash;
    Journal *journal;
};

// Inodes: the root directory is 1, mtdN is 2 + N.
constexpr fuse_ino_t kFirstDev = 2;

ServeState *StateOf(fuse_req_t req) { return static_cast<ServeState *>(fuse_req_userdata(req)); }
// The requesting process, which the Flash is given so that a power-cut fault kills that caller.
pid_t Caller(fuse_req_t req) { return fuse_req_ctx(req)->pid; }

// Inodes 2..7 are mtd0..mtd5, so inode 5 gives device 3; the root and anything else give -1.
int DevOfIno(fuse_ino_t ino) { return ino >= kFirstDev && ino < kFirstDev + kDevices ? int(ino - kFirstDev) : -1; }

// Every timestamp is the time of the first call, held in a function-local static, so attributes
// stay fixed apart from the size, which is the device's current window size and so follows a
// geometry change.
bool FillStat(ServeState *s, fuse_ino_t ino, struct stat *st)
{
    static const time_t started = ::time(nullptr);
    std::memset(st, 0, sizeof *st);
    st->st_ino = ino;
    st->st_atime = st->st_mtime = st->st_ctime = started;
    if (ino == FUSE_ROOT_ID) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return true;
    }
    int dev = DevOfIno(ino);
    if (dev < 0)
        return false;
    st->st_mode = S_IFREG | 0666;
    st->st_nlink = 1;
    st->st_size = off_t(s->flash->Size(dev));
    st->st_blksize = 4096;
    return true;
}

void FsInit(void *, struct fuse_conn_info *conn)
{
    // Requests of one client come one after another; nothing to gain from
    // asynchronous reads, and the journal wants them in order.
    conn->want &= ~FUSE_CAP_ASYNC_READ;
}

// Only "mtd0" to "mtd5" exist: exactly four characters, "mtd" and a digit below kDevices, so
// "mtd6" and "mtd10" both get ENOENT.
void FsLookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    struct fuse_entry_param e;
    // The memset leaves the entry and attribute timeouts at 0, so the kernel asks again each time
    // and sees the current size.
    std::memset(&e, 0, sizeof e);
    if (parent != FUSE_ROOT_ID || std::strlen(name) != 4 || std::strncmp(name, "mtd", 3) != 0 || name[3] < '0' ||
        name[3] >= '0' + kDevices) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    // The digit picks the inode: "mtd3" becomes 2 + 3 = 5.
    e.ino = kFirstDev + fuse_ino_t(name[3] - '0');
    FillStat(StateOf(req), e.ino, &e.attr);
    fuse_reply_entry(req, &e);
}

// Replies with timeout 0, so the kernel never caches a device's size.
void FsGetattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *)
{
    struct stat st;
    if (!FillStat(StateOf(req), ino, &st))
        fuse_reply_err(req, ENOENT);
    else
        fuse_reply_attr(req, &st, 0);
}

// Truncation (O_TRUNC on open, as dd does) is ignored, as on a character
// device; other attribute changes are refused.
void FsSetattr(fuse_req_t req, fuse_ino_t ino, struct stat *, int to_set, struct fuse_file_info *)
{
    // Even accepted changes alter nothing: the current attributes are sent back, so truncating to
    // 0 leaves the contents and the size as they were.
    struct stat st;
    if (!FillStat(StateOf(req), ino, &st))
        fuse_reply_err(req, ENOENT);
    else if (to_set & ~(FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW |
                        FUSE_SET_ATTR_MTIME_NOW | FUSE_SET_ATTR_CTIME))
        fuse_reply_err(req, EPERM);
    else
        fuse_reply_attr(req, &st, 0);
}

// Entries 0..7 are ".", "..", mtd0..mtd5; off is the index of the next entry, and each entry
// stores i + 1 as its own next offset, so a listing cut short by a small buffer resumes where it
// stopped.
void FsReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *)
{
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<char> buf(size);
    size_t used = 0;
    for (off_t i = off; i < 2 + kDevices; i++) {
        char name[8];
        struct stat st;
        std::memset(&st, 0, sizeof st);
        if (i < 2) {
            std::strcpy(name, i == 0 ? "." : "..");
            st.st_ino = FUSE_ROOT_ID;
            st.st_mode = S_IFDIR;
        } else {
            std::snprintf(name, sizeof name, "mtd%d", int(i - 2));
            st.st_ino = kFirstDev + fuse_ino_t(i - 2);
            st.st_mode = S_IFREG;
        }
        size_t need = fuse_add_direntry(req, buf.data() + used, size - used, name, &st, i + 1);
        // fuse_add_direntry only reports the size it needed when the entry does not fit; stopping
        // here leaves that entry for the next call.
        if (need > size - used)
            break;
        used += need;
    }
    // With off at 8 or more the loop adds nothing, and the empty reply ends the listing.
    fuse_reply_buf(req, buf.data(), used);
}

void FsOpen(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    if (DevOfIno(ino) < 0) {
        // Opening the root is refused as a directory; unknown inodes do not exist.
        fuse_reply_err(req, ino == FUSE_ROOT_ID ? EISDIR : ENOENT);
        return;
    }
    fi->direct_io = 1; // every read and write reaches the flash model
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
}

void FsRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *)
{
    // A negative offset cannot be turned into the model's unsigned offsets.
    if (off < 0) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    // The loop is single-threaded: one buffer serves every read.
    static std::vector<char> buf;
    // The buffer only grows, to the largest read seen so far.
    if (buf.size() < size)
        buf.resize(size);
    // The Flash returns a byte count or a negative errno; a short count is passed on as is, such
    // as 0 when reading at the device's size.
    ssize_t n = StateOf(req)->flash->Read(DevOfIno(ino), uint64_t(off), buf.data(), size, Caller(req));
    if (n < 0)
        fuse_reply_err(req, int(-n));
    else
        fuse_reply_buf(req, buf.data(), size_t(n));
}

void FsWrite(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off, struct fuse_file_info *)
{
    if (off < 0) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    // The reply carries the Flash's count, which may be less than size; a negative result becomes
    // the error, such as ENOSPC when writing at the device's end.
    ssize_t n = StateOf(req)->flash->Write(DevOfIno(ino), uint64_t(off), buf, size, Caller(req));
    if (n < 0)
        fuse_reply_err(req, int(-n));
    else
        fuse_reply_write(req, size_t(n));
}

// The kernel passes MTD requests on regular files as restricted ioctls: the
// record's size and direction come from the request number, so in_buf holds
// what the caller hands in and out_bufsz is what it expects back.
void FsIoctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void *, struct fuse_file_info *, unsigned flags,
             const void *in_buf, size_t in_bufsz, size_t out_bufsz)
{
    // FUSE_IOCTL_DIR marks an ioctl on a directory, and only the device files take MTD requests.
    if (flags & FUSE_IOCTL_DIR) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    ServeState *s = StateOf(req);
    // The record size is the ioctl size field, bits 16..29 of the request number: kMemErase
    // 0x40084D02 gives 8 and kMemGetInfo 0x80204D01 gives 32.
    size_t size = (cmd >> 16) & 0x3FFF;
    // Zero-filled, and at least the encoded size, what came in, what is expected back and 32 bytes
    // (sizeof MtdInfo), so the Flash can read or fill a whole record even when the kernel passed
    // less.
    std::vector<uint8_t> data(std::max<size_t>({size, in_bufsz, out_bufsz, 32}), 0);
    if (in_bufsz)
        std::memcpy(data.data(), in_buf, in_bufsz);
    int r = s->flash->Ioctl(DevOfIno(ino), cmd, data.data(), Caller(req));
    // Flushed after every ioctl, so erases and other control requests are in the log by the time
    // the caller gets its answer.
    s->journal->Flush();
    // A non-negative result becomes the ioctl's return value and out_bufsz bytes of the record go
    // back; with no output expected, nothing is copied.
    if (r < 0)
        fuse_reply_err(req, -r);
    else // MEMGETBADBLOCK answers in the result itself
        fuse_reply_ioctl(req, r, out_bufsz ? data.data() : nullptr, out_bufsz);
}

// Closing a device flushes the journal, so a client's reads and writes are on disk once it has
// closed the file.
void FsRelease(fuse_req_t req, fuse_ino_t, struct fuse_file_info *)
{
    StateOf(req)->journal->Flush();
    fuse_reply_err(req, 0);
}

} // namespace

// Loads flash.conf, maps the images, wires a Flash to the journal, the fault plan, pacing and the
// power line, then hands the FUSE operations to ServeFuse, which mounts and runs the loop. The
// mappings, journal, Flash and power line are locals that the callbacks reach by pointer or
// reference, so they outlive the loop; afterwards their destructors sync the images.
int CmdServe(int argc, char **argv)
{
    if (argc < 4)
        return Fail(
            "usage: mtdsim serve STATEDIR MOUNTPOINT [--fault FAULT]... [--pace] [--power FILE] [--foreground]");
    char real[PATH_MAX];
    // The state directory is made absolute as well, because the journal, flash.conf and pid paths
    // are all built from dir.
    if (!::realpath(argv[2], real))
        return Fail(std::string(argv[2]) + ": " + std::strerror(errno));
    std::string dir = real;
    // Absolute, because the daemon leaves its working directory and must
    // still find the mount point to unmount it.
    if (!::realpath(argv[3], real))
        return Fail(std::string(argv[3]) + ": " + std::strerror(errno));
    std::string mountpoint = real;
    bool foreground = false, pace = false;
    std::string powerFile;
    std::vector<Fault> faults;
    // --power and --fault take the next argument; either one given last, without a value, falls
    // through to the unknown-argument error.
    for (int i = 4; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--foreground") {
            foreground = true;
        } else if (a == "--pace") {
            pace = true;
        } else if (a == "--power" && i + 1 < argc) {
            powerFile = argv[++i];
        } else if (a == "--fault" && i + 1 < argc) {
            Fault f;
            std::string why;
            // Each spec is parsed at once, so one bad fault stops the command before anything is
            // mapped or mounted.
            if (ParseFault(argv[++i], &f, &why) != 0)
                return Fail(std::string("--fault ") + argv[i] + ": " + why);
            faults.push_back(f);
        } else {
            return Fail("unknown argument " + a);
        }
    }
    Config cfg;
    std::string why;
    if (!LoadConfig(dir, &cfg, &why))
        return Fail(why);
    Mapping chip;
    Mapping nand[kDevices];
    std::vector<uint8_t *> nand_mem(kDevices, nullptr);
    // A NAND layout maps one image per present partition and leaves absent devices a null pointer;
    // a NOR layout maps the single chip image.
    if (cfg.nand) {
        for (int i = 0; i < kDevices; i++) {
            if (cfg.parts[i].name.empty())
                continue;
            if (!MapImage(dir + "/" + cfg.parts[i].image, cfg.parts[i].size, &nand[i], &why))
                return Fail(why);
            nand_mem[i] = static_cast<uint8_t *>(nand[i].addr);
        }
    } else if (!MapImage(dir + "/" + cfg.chip, cfg.chip_size, &chip, &why)) {
        return Fail(why);
    }
    Journal journal;
    if (journal.Open(dir + "/journal.log") != 0)
        return Fail(dir + "/journal.log: " + std::strerror(errno));
    // The Flash gets the mapping addresses, so its stores land in the image files; the NOR pointer
    // is null for NAND layouts.
    Flash flash(cfg, cfg.nand ? nullptr : static_cast<uint8_t *>(chip.addr), nand_mem);
    flash.SetJournal(&journal);
    flash.SetFaults(faults);
    flash.SetPace(pace);
    // the appliance's one power supply, shared with the disks: a cut here
    // stops the whole run, and a cut anywhere freezes this flash
    devsim::PowerLine power;
    // Without --power, Open is never called, yet the killer and the power check below still go
    // through this PowerLine.
    if (!powerFile.empty() && !power.Open(powerFile))
        return Fail(powerFile + ": " + std::strerror(errno));
    // A power-cut fault calls this with the caller's pid.
    flash.SetKiller([&power](pid_t pid) { power.Cut(pid); });
    flash.SetPowered([&power] { return power.On(); });
    // a block marked bad stays marked: kept in flash.conf at once, as the
    // chip keeps its marker
    flash.SetOnMarkBad([&dir, &journal](const Config &now) {
        // The whole config, with the new bad block set, replaces flash.conf through a temporary
        // file and a rename, so a reader never meets a half-written file.
        std::string text = FormatConfig(now);
        // The failure does not reach the client; it is only noted in the journal.
        if (!ReplaceWhole(dir + "/flash.conf", text.data(), text.size()))
            journal.Comment("cannot keep the bad block table in flash.conf: " + std::string(std::strerror(errno)));
    });
    // Windows come from the FIS directory on the chip at each start, so a MEMSETPARTGEOMETRY from
    // a previous run is gone, as the restart test shows.
    flash.LoadPartitions();
    ServeState state{&flash, &journal};

    struct fuse_lowlevel_ops ops {};
    ops.init = FsInit;
    ops.lookup = FsLookup;
    ops.getattr = FsGetattr;
    ops.setattr = FsSetattr;
    ops.readdir = FsReaddir;
    ops.open = FsOpen;
    ops.read = FsRead;
    ops.write = FsWrite;
    ops.ioctl = FsIoctl;
    ops.release = FsRelease;
    devsim::FuseServe how{"mtdsim", mountpoint, dir + "/mtdsim.pid"};
    how.foreground = foreground;
    // Other users may reach the devices only when the daemon runs as root.
    how.allowOther = ::geteuid() == 0;
    how.journalMount = true;
    how.journal = &journal;
    // Blocks until the mount is taken down; its result is the command's exit status.
    return devsim::ServeFuse(how, ops, &state);
}

} // namespace mtdsim
