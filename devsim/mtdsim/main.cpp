// mtdsim: creates, serves (through FUSE) and inspects the simulated flash of
// the appliance. The flash rules themselves are in the model library.

#define FUSE_USE_VERSION 35
#include <fuse3/fuse_lowlevel.h>

#include "devsim/common/json.h"
#include "devsim/common/read_file.h"
#include "devsim/mtdsim/crc.h"
#include "devsim/mtdsim/model.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

using devsim::ReadFile;

namespace {

using namespace mtdsim;

const char kUsage[] =
    "usage:\n"
    "  mtdsim init STATEDIR [--layout redboot|ubifs] [--locked] [--image NAME=FILE]... [--set KEY=VALUE]...\n"
    "              [--bad-block mtdN:K]...\n"
    "  mtdsim serve STATEDIR MOUNTPOINT [--fault FAULT]... [--pace] [--foreground]\n"
    "  mtdsim fis STATEDIR [--json]\n"
    "  mtdsim dump STATEDIR NAME FILE\n"
    "\n"
    "init --set keys: chip_size erase_size NAME_size NAME_length (redboot; NAME with blanks as '_'),\n"
    "  nand3_size nand4_size nand5_size page_size erase_size (ubifs), locked=yes|no,\n"
    "  timing (both): erase_ns program_unit program_ns read_unit read_ns bus_ns.\n"
    "init --bad-block (ubifs): erase block K (1-based) of mtdN is bad from the factory; the images\n"
    "  are laid out around it as a boot loader's writer does.\n"
    "serve --pace: each operation takes its modelled time for real (default: only journalled).\n"
    "\n"
    "FAULT (serve --fault, repeatable): ACTION:OP:DEV:N[:ARG]\n"
    "  ACTION  fail      the op fails with errno ARG (name or number, default EIO), nothing changes\n"
    "          bitflip   the write is stored with bit ARG of its buffer inverted (default: bit 0\n"
    "                    of the middle byte); OP must be write\n"
    "          powercut  half of the op is applied, the caller is killed with SIGKILL, EIO;\n"
    "                    OP must be write, erase, setfisentry or mutating\n"
    "          wear      wear:erase:mtdN:K: block K (1-based) is erased, then fails (EIO), every time;\n"
    "                    wear:write:mtdN:K:P: page P (0-based) of block K is programmed, then fails\n"
    "          ecc       ecc:read:DEV:N: from the Nth read of DEV on, every NAND page read has a bit\n"
    "                    flip the ECC corrects: the data reads right, ECCGETSTATS counts it\n"
    "  OP      read write erase lock unlock getinfo setgeometry setfisentry, the ioctl names\n"
    "          MEMERASE MEMLOCK MEMUNLOCK MEMGETINFO MEMSETPARTGEOMETRY MEMSETFISENTRY,\n"
    "          getbad markbad (MEMGETBADBLOCK MEMSETBADBLOCK),\n"
    "          ioctl (any ioctl), mutating (write, erase, setfisentry), any\n"
    "  DEV     mtd0 .. mtd5 or any\n"
    "  N       the Nth matching operation since the daemon started (1-based) triggers, once\n"
    "  e.g.    fail:erase:mtd1:3:EROFS  bitflip:write:any:2  powercut:mutating:mtd2:10\n"
    "\n"
    "Journal: STATEDIR/journal.log, lines \"DEV OP 0xOFFSET LENGTH RESULT [EXTRA] time_ns=NS\".\n"
    "See devsim/mtdsim/README.md.\n";

int Fail(const std::string &msg)
{
    std::fprintf(stderr, "mtdsim: %s\n", msg.c_str());
    return 1;
}

bool WriteWhole(const std::string &path, const void *data, size_t len)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const auto *p = static_cast<const uint8_t *>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += size_t(n);
    }
    return ::close(fd) == 0;
}

// Writes a state file under a temporary name and renames it into place, so
// that a daemon still mapping the old image never sees it shrink.
bool ReplaceWhole(const std::string &path, const void *data, size_t len)
{
    std::string tmp = path + ".new";
    if (!WriteWhole(tmp, data, len) || ::rename(tmp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return false;
    }
    return true;
}

// Takes KEY out of the --set values into *v when given; false when its value
// is not a number.
bool Take(std::map<std::string, std::string> &sets, const std::string &key, uint64_t *v)
{
    auto it = sets.find(key);
    if (it == sets.end())
        return true;
    bool ok = ParseNumber(it->second, v);
    sets.erase(it);
    return ok;
}

// The chip's timing: the layout's figures for the final geometry, then the
// timing keys of --set. False on a bad value.
bool TakeTiming(std::map<std::string, std::string> &sets, Config *cfg, std::string *why)
{
    cfg->time = DefaultTiming(cfg->nand, cfg->erase_size);
    for (auto it = sets.begin(); it != sets.end();) {
        bool ok = true;
        if (!SetTimingKey(&cfg->time, it->first, it->second, &ok)) {
            ++it;
            continue;
        }
        if (!ok) {
            *why = "bad value for " + it->first;
            return false;
        }
        it = sets.erase(it);
    }
    return true;
}

std::string KeyName(std::string name)
{
    for (char &c : name)
        if (c == ' ')
            c = '_';
    return name;
}

bool LoadConfig(const std::string &dir, Config *cfg, std::string *why)
{
    std::string text;
    if (!ReadFile(dir + "/flash.conf", &text)) {
        *why = dir + "/flash.conf: " + std::strerror(errno);
        return false;
    }
    if (ParseConfig(text, cfg, why) != 0) {
        *why = dir + "/flash.conf: " + *why;
        return false;
    }
    return true;
}

// ---- init -------------------------------------------------------------------

int InitRedBoot(const std::string &dir, Config cfg, std::map<std::string, std::string> &sets,
                std::map<std::string, std::string> &images)
{
    static const uint64_t kDefaultLength[kDevices] = {0x2E000, 0x1E4000, 0x3A2000, 0x1000, 0x1000, 0x10000};
    uint64_t lengths[kDevices];
    for (int i = 0; i < kDevices; i++)
        lengths[i] = kDefaultLength[i];
    if (!Take(sets, "chip_size", &cfg.chip_size) || !Take(sets, "erase_size", &cfg.erase_size))
        return Fail("bad chip_size or erase_size");
    for (int i = 0; i < kDevices; i++)
        if (!Take(sets, KeyName(cfg.parts[i].name) + "_size", &cfg.parts[i].size) ||
            !Take(sets, KeyName(cfg.parts[i].name) + "_length", &lengths[i]))
            return Fail("bad size or length of " + cfg.parts[i].name);
    uint64_t at = 0;
    for (int i = 0; i < kDevices - 1; i++) {
        cfg.parts[i].offset = at;
        at += cfg.parts[i].size;
    }
    PartDef &fis = cfg.parts[kDevices - 1];
    if (fis.size > cfg.chip_size || at > cfg.chip_size - fis.size)
        return Fail("partitions do not fit the chip");
    std::string why;
    if (!TakeTiming(sets, &cfg, &why))
        return Fail(why);
    fis.offset = cfg.chip_size - fis.size;
    cfg.fis_offset = fis.offset;
    for (const PartDef &p : cfg.parts)
        if (p.size == 0)
            return Fail("partition " + p.name + " has size 0");
    if (ParseConfig(FormatConfig(cfg), &cfg, &why) != 0)
        return Fail(why);

    std::vector<uint8_t> chip(cfg.chip_size, 0xFF);
    bool given_dir = false;
    for (int i = 0; i < kDevices; i++) {
        const PartDef &p = cfg.parts[i];
        std::vector<uint8_t> data;
        auto it = images.find(p.name);
        if (it != images.end()) {
            std::string file;
            if (!ReadFile(it->second, &file))
                return Fail(it->second + ": " + std::strerror(errno));
            data.assign(file.begin(), file.end());
            images.erase(it);
            given_dir = i == kDevices - 1;
        } else if (i == kDevices - 1) {
            continue; // the directory is built below
        } else {
            data = FillerData(p.name, size_t(std::min(lengths[i], p.size)));
        }
        if (data.size() > p.size)
            return Fail("image for " + p.name + " is larger than the partition");
        lengths[i] = data.size();
        std::memcpy(&chip[p.offset], data.data(), data.size());
    }
    // The directory: one entry per partition in flash order, unless an image
    // of the directory itself was given.
    if (!given_dir) {
        uint64_t dir_len = std::min(cfg.erase_size, cfg.chip_size - cfg.fis_offset);
        lengths[kDevices - 1] = std::min(lengths[kDevices - 1], cfg.parts[kDevices - 1].size);
        for (int i = 0; i < kDevices; i++) {
            FisEntry e;
            e.name = cfg.parts[i].name;
            e.flash_base = uint32_t(cfg.parts[i].offset);
            e.size = uint32_t(cfg.parts[i].size);
            e.data_length = uint32_t(lengths[i]);
            UpdateFisChecksums(&e, chip.data(), cfg.chip_size, cfg.fis_offset, dir_len);
            EncodeFisEntry(e, &chip[cfg.fis_offset + i * kFisEntrySize]);
        }
    }
    if (!sets.empty())
        return Fail("unknown --set key " + sets.begin()->first);
    if (!images.empty())
        return Fail("no partition named " + images.begin()->first);
    if (!ReplaceWhole(dir + "/" + cfg.chip, chip.data(), chip.size()))
        return Fail(dir + "/" + cfg.chip + ": " + std::strerror(errno));
    std::string text = FormatConfig(cfg);
    if (!ReplaceWhole(dir + "/flash.conf", text.data(), text.size()))
        return Fail(dir + "/flash.conf: " + std::strerror(errno));
    return 0;
}

int InitUbifs(const std::string &dir, Config cfg, std::map<std::string, std::string> &sets,
              std::map<std::string, std::string> &images, const std::vector<std::string> &badBlocks)
{
    if (!Take(sets, "page_size", &cfg.page_size) || !Take(sets, "erase_size", &cfg.erase_size))
        return Fail("bad page_size or erase_size");
    for (int i = 3; i < kDevices; i++)
        if (!Take(sets, "nand" + std::to_string(i) + "_size", &cfg.parts[i].size))
            return Fail("bad nand" + std::to_string(i) + "_size");
    std::string why;
    if (!TakeTiming(sets, &cfg, &why))
        return Fail(why);
    if (!sets.empty())
        return Fail("unknown --set key " + sets.begin()->first);
    if (ParseConfig(FormatConfig(cfg), &cfg, &why) != 0)
        return Fail(why);
    for (const std::string &ref : badBlocks) {
        int dev = 0;
        uint64_t block = 0;
        if (!ParseBlockRef(cfg, ref, &dev, &block, &why))
            return Fail("--bad-block: " + why);
        cfg.bad[dev].insert(block);
    }
    for (int i = 3; i < kDevices; i++) {
        const PartDef &p = cfg.parts[i];
        std::vector<uint8_t> data(p.size, 0xFF);
        auto it = images.find(p.name);
        if (it != images.end()) {
            std::string file;
            if (!ReadFile(it->second, &file))
                return Fail(it->second + ": " + std::strerror(errno));
            if (file.size() > p.size)
                return Fail("image for " + p.name + " is larger than the partition");
            if (!LayOutImage(cfg, i, file, &data))
                return Fail("image for " + p.name + " does not fit the partition's good blocks");
            images.erase(it);
        }
        if (!ReplaceWhole(dir + "/" + p.image, data.data(), data.size()))
            return Fail(dir + "/" + p.image + ": " + std::strerror(errno));
    }
    if (!images.empty())
        return Fail("no partition named " + images.begin()->first);
    std::string text = FormatConfig(cfg);
    if (!ReplaceWhole(dir + "/flash.conf", text.data(), text.size()))
        return Fail(dir + "/flash.conf: " + std::strerror(errno));
    return 0;
}

int CmdInit(int argc, char **argv)
{
    if (argc < 3)
        return Fail("init needs STATEDIR");
    std::string dir = argv[2];
    std::string layout = "redboot";
    bool locked = false;
    std::map<std::string, std::string> sets, images;
    std::vector<std::string> badBlocks;
    for (int i = 3; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](std::map<std::string, std::string> &into) {
            if (i + 1 >= argc)
                return false;
            std::string kv = argv[++i];
            size_t eq = kv.find('=');
            if (eq == std::string::npos || eq == 0)
                return false;
            into[kv.substr(0, eq)] = kv.substr(eq + 1);
            return true;
        };
        if (a == "--layout" && i + 1 < argc) {
            layout = argv[++i];
        } else if (a == "--locked") {
            locked = true;
        } else if (a == "--bad-block" && i + 1 < argc) {
            badBlocks.push_back(argv[++i]);
        } else if (a == "--image") {
            if (!value(images))
                return Fail("--image needs NAME=FILE");
        } else if (a == "--set") {
            if (!value(sets))
                return Fail("--set needs KEY=VALUE");
        } else {
            return Fail("unknown argument " + a);
        }
    }
    auto lk = sets.find("locked");
    if (lk != sets.end()) {
        if (lk->second != "yes" && lk->second != "no")
            return Fail("locked must be yes or no");
        locked = locked || lk->second == "yes";
        sets.erase(lk);
    }
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return Fail(dir + ": " + std::strerror(errno));
    // A new appliance starts with a new journal.
    if (::unlink((dir + "/journal.log").c_str()) != 0 && errno != ENOENT)
        return Fail(dir + "/journal.log: " + std::strerror(errno));
    if (layout == "redboot") {
        Config cfg = DefaultRedBootConfig();
        cfg.locked = locked;
        if (!badBlocks.empty())
            return Fail("--bad-block needs the ubifs layout (NOR has no bad blocks)");
        return InitRedBoot(dir, cfg, sets, images);
    }
    if (layout == "ubifs") {
        Config cfg = DefaultUbifsConfig();
        cfg.locked = locked;
        return InitUbifs(dir, cfg, sets, images, badBlocks);
    }
    return Fail("unknown layout " + layout);
}

// ---- fis / dump -------------------------------------------------------------

int LoadChip(const std::string &dir, Config *cfg, std::string *chip)
{
    std::string why;
    if (!LoadConfig(dir, cfg, &why))
        return Fail(why);
    if (cfg->nand)
        return 0;
    if (!ReadFile(dir + "/" + cfg->chip, chip) || chip->size() != cfg->chip_size)
        return Fail(dir + "/" + cfg->chip + ": missing or of the wrong size");
    return 0;
}

int CmdFis(int argc, char **argv)
{
    if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "--json") != 0))
        return Fail("usage: mtdsim fis STATEDIR [--json]");
    bool json = argc == 4;
    Config cfg;
    std::string chip;
    if (LoadChip(argv[2], &cfg, &chip) != 0)
        return 1;
    if (cfg.nand)
        return Fail("the ubifs layout has no FIS directory");
    const auto *mem = reinterpret_cast<const uint8_t *>(chip.data());
    uint64_t dir_len = std::min(cfg.erase_size, cfg.chip_size - cfg.fis_offset);
    std::vector<FisEntry> dir = ParseFisDirectory(mem + cfg.fis_offset, dir_len);
    devsim::JsonWriter out;
    out.Open('[');
    for (size_t i = 0; i < dir.size(); i++) {
        const FisEntry &e = dir[i];
        uint64_t start = std::min<uint64_t>(e.flash_base, cfg.chip_size);
        uint64_t len = std::min<uint64_t>(e.data_length, cfg.chip_size - start);
        uint32_t crc = Crc32(0, mem + start, len);
        if (json)
            out.Break("\n ")
                .Open('{')
                .Key("name")
                .Str(e.name)
                .Key("flash_base")
                .Uint(e.flash_base)
                .Key("size")
                .Uint(e.size)
                .Key("data_length")
                .Uint(e.data_length)
                .Key("crc32")
                .Uint(crc)
                .Close();
        else
            std::printf("%s\tflash_base=0x%08" PRIX32 " size=0x%08" PRIX32 " data_length=0x%08" PRIX32
                        " crc32=0x%08" PRIX32 "\n",
                        e.name.c_str(), e.flash_base, e.size, e.data_length, crc);
    }
    if (json)
        std::printf("%s\n", out.Close("\n").Text().c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int CmdDump(int argc, char **argv)
{
    if (argc != 5)
        return Fail("usage: mtdsim dump STATEDIR NAME FILE");
    std::string dir = argv[2], name = argv[3];
    Config cfg;
    std::string chip;
    if (LoadChip(dir, &cfg, &chip) != 0)
        return 1;
    if (cfg.nand) {
        for (const PartDef &p : cfg.parts) {
            if (p.name.empty() || p.name != name)
                continue;
            std::string data;
            if (!ReadFile(dir + "/" + p.image, &data))
                return Fail(dir + "/" + p.image + ": " + std::strerror(errno));
            return WriteWhole(argv[4], data.data(), data.size())
                       ? 0
                       : Fail(std::string(argv[4]) + ": " + std::strerror(errno));
        }
        return Fail("no partition named " + name);
    }
    const auto *mem = reinterpret_cast<const uint8_t *>(chip.data());
    for (const FisEntry &e :
         ParseFisDirectory(mem + cfg.fis_offset, std::min(cfg.erase_size, cfg.chip_size - cfg.fis_offset))) {
        if (e.name != name)
            continue;
        uint64_t start = std::min<uint64_t>(e.flash_base, cfg.chip_size);
        uint64_t len = std::min<uint64_t>(e.data_length, cfg.chip_size - start);
        return WriteWhole(argv[4], mem + start, len) ? 0 : Fail(std::string(argv[4]) + ": " + std::strerror(errno));
    }
    return Fail("no FIS entry named " + name);
}

// ---- serve ------------------------------------------------------------------

struct Mapping {
    void *addr = MAP_FAILED;
    size_t len = 0;
    ~Mapping()
    {
        if (addr != MAP_FAILED) {
            ::msync(addr, len, MS_SYNC);
            ::munmap(addr, len);
        }
    }
};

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

struct ServeState {
    Flash *flash;
    Journal *journal;
};

// Inodes: the root directory is 1, mtdN is 2 + N.
constexpr fuse_ino_t kFirstDev = 2;

ServeState *StateOf(fuse_req_t req) { return static_cast<ServeState *>(fuse_req_userdata(req)); }
pid_t Caller(fuse_req_t req) { return fuse_req_ctx(req)->pid; }

int DevOfIno(fuse_ino_t ino) { return ino >= kFirstDev && ino < kFirstDev + kDevices ? int(ino - kFirstDev) : -1; }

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

void FsLookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    struct fuse_entry_param e;
    std::memset(&e, 0, sizeof e);
    if (parent != FUSE_ROOT_ID || std::strlen(name) != 4 || std::strncmp(name, "mtd", 3) != 0 || name[3] < '0' ||
        name[3] >= '0' + kDevices) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    e.ino = kFirstDev + fuse_ino_t(name[3] - '0');
    FillStat(StateOf(req), e.ino, &e.attr);
    fuse_reply_entry(req, &e);
}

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
    struct stat st;
    if (!FillStat(StateOf(req), ino, &st))
        fuse_reply_err(req, ENOENT);
    else if (to_set & ~(FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW |
                        FUSE_SET_ATTR_MTIME_NOW | FUSE_SET_ATTR_CTIME))
        fuse_reply_err(req, EPERM);
    else
        fuse_reply_attr(req, &st, 0);
}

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
        if (need > size - used)
            break;
        used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void FsOpen(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    if (DevOfIno(ino) < 0) {
        fuse_reply_err(req, ino == FUSE_ROOT_ID ? EISDIR : ENOENT);
        return;
    }
    fi->direct_io = 1; // every read and write reaches the flash model
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
}

void FsRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *)
{
    if (off < 0) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    // The loop is single-threaded: one buffer serves every read.
    static std::vector<char> buf;
    if (buf.size() < size)
        buf.resize(size);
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
    if (flags & FUSE_IOCTL_DIR) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    ServeState *s = StateOf(req);
    size_t size = (cmd >> 16) & 0x3FFF;
    std::vector<uint8_t> data(std::max<size_t>({size, in_bufsz, out_bufsz, 32}), 0);
    if (in_bufsz)
        std::memcpy(data.data(), in_buf, in_bufsz);
    int r = s->flash->Ioctl(DevOfIno(ino), cmd, data.data(), Caller(req));
    s->journal->Flush();
    if (r < 0)
        fuse_reply_err(req, -r);
    else // MEMGETBADBLOCK answers in the result itself
        fuse_reply_ioctl(req, r, out_bufsz ? data.data() : nullptr, out_bufsz);
}

void FsRelease(fuse_req_t req, fuse_ino_t, struct fuse_file_info *)
{
    StateOf(req)->journal->Flush();
    fuse_reply_err(req, 0);
}

// Forks; the parent returns from the command (exit 0) only after the child
// has written the pid file and left the session, so that the caller finds
// both the mount and the pid. 0 in the child, -1 on failure.
int Daemonize(const std::string &pidfile)
{
    int sync[2];
    if (::pipe2(sync, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(sync[0]);
        ::close(sync[1]);
        return -1;
    }
    if (pid > 0) {
        ::close(sync[1]);
        char ok = 0;
        ssize_t n;
        do
            n = ::read(sync[0], &ok, 1);
        while (n < 0 && errno == EINTR);
        ::_exit(n == 1 && ok == 1 ? 0 : 1);
    }
    ::close(sync[0]);
    ::setsid();
    std::string pidtext = std::to_string(::getpid()) + "\n";
    WriteWhole(pidfile, pidtext.data(), pidtext.size());
    if (::chdir("/") != 0)
        return -1;
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO)
            ::close(null);
    }
    char ok = 1;
    ssize_t n = ::write(sync[1], &ok, 1);
    ::close(sync[1]);
    return n == 1 ? 0 : -1;
}

int CmdServe(int argc, char **argv)
{
    if (argc < 4)
        return Fail("usage: mtdsim serve STATEDIR MOUNTPOINT [--fault FAULT]... [--pace] [--foreground]");
    char real[PATH_MAX];
    if (!::realpath(argv[2], real))
        return Fail(std::string(argv[2]) + ": " + std::strerror(errno));
    std::string dir = real;
    // Absolute, because the daemon leaves its working directory and must
    // still find the mount point to unmount it.
    if (!::realpath(argv[3], real))
        return Fail(std::string(argv[3]) + ": " + std::strerror(errno));
    std::string mountpoint = real;
    bool foreground = false, pace = false;
    std::vector<Fault> faults;
    for (int i = 4; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--foreground") {
            foreground = true;
        } else if (a == "--pace") {
            pace = true;
        } else if (a == "--fault" && i + 1 < argc) {
            Fault f;
            std::string why;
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
    Flash flash(cfg, cfg.nand ? nullptr : static_cast<uint8_t *>(chip.addr), nand_mem);
    flash.SetJournal(&journal);
    flash.SetFaults(faults);
    flash.SetPace(pace);
    // a block marked bad stays marked: kept in flash.conf at once, as the
    // chip keeps its marker
    flash.SetOnMarkBad([&dir, &journal](const Config &now) {
        std::string text = FormatConfig(now);
        if (!ReplaceWhole(dir + "/flash.conf", text.data(), text.size()))
            journal.Comment("cannot keep the bad block table in flash.conf: " + std::string(std::strerror(errno)));
    });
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

    std::string opts = "fsname=mtdsim,subtype=mtdsim";
    if (::geteuid() == 0)
        opts += ",allow_other";
    char prog[] = "mtdsim", dash_o[] = "-o";
    std::vector<char> optbuf(opts.begin(), opts.end());
    optbuf.push_back('\0');
    char *fargv[] = {prog, dash_o, optbuf.data(), nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(3, fargv);
    struct fuse_session *se = fuse_session_new(&args, &ops, sizeof ops, &state);
    if (!se)
        return Fail("cannot set up FUSE");
    if (fuse_session_mount(se, mountpoint.c_str()) != 0) {
        fuse_session_destroy(se);
        return Fail("cannot mount on " + mountpoint);
    }
    if (fuse_set_signal_handlers(se) != 0) {
        fuse_session_unmount(se);
        fuse_session_destroy(se);
        return Fail("cannot install signal handlers");
    }
    // The mount is in place: only now let the caller go on, once the pid
    // file names the daemon.
    std::string pidfile = dir + "/mtdsim.pid";
    if (!foreground && Daemonize(pidfile) != 0) {
        fuse_remove_signal_handlers(se);
        fuse_session_unmount(se);
        fuse_session_destroy(se);
        return Fail(std::string("cannot daemonize: ") + std::strerror(errno));
    }
    if (foreground) {
        std::string pidtext = std::to_string(::getpid()) + "\n";
        WriteWhole(pidfile, pidtext.data(), pidtext.size());
    }
    journal.Comment("mtdsim serve started, pid " + std::to_string(::getpid()) + ", mount " + mountpoint);
    journal.Flush();

    int rc = fuse_session_loop(se);

    journal.Comment("mtdsim serve stopped");
    journal.Flush();
    fuse_remove_signal_handlers(se);
    fuse_session_unmount(se);
    fuse_session_destroy(se);
    ::unlink(pidfile.c_str());
    return rc < 0 ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    std::string cmd = argv[1];
    if (cmd == "init")
        return CmdInit(argc, argv);
    if (cmd == "serve")
        return CmdServe(argc, argv);
    if (cmd == "fis")
        return CmdFis(argc, argv);
    if (cmd == "dump")
        return CmdDump(argc, argv);
    std::fprintf(stderr, "mtdsim: unknown command %s\n%s", argv[1], kUsage);
    return 2;
}
