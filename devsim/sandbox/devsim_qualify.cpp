// devsim-qualify: runs one update package on every appliance model under a
// fault plan and writes what a release engineer needs to sign it off.
//
//   devsim qualify PKGDIR [--profiles LIST] [--from-set KEY=VALUE]...
//                  [--faults quick|full|none] [--jobs N] [--report DIR] [--work DIR]
//
// It drives only the devsim command (create, package, run, boot-check,
// inspect --json) and reads only what the appliance directory documents:
// flash/journal.log, images/known and root/tmp/update.progress. Per profile a
// pristine appliance gets the package; a copy of it runs the package clean,
// and the mutating flash operations of that run are the places where the
// trials inject `fail`, `bitflip` and `powercut`, each trial in its own copy
// of the pristine appliance.
#include "devsim/mtdsim/crc.h"
#include "devsim/sandbox/appliance.h"
#include "devsim/sandbox/qualify_plan.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Handed to posix_spawn, so every devsim child gets this process's environment unchanged.
extern char **environ;

namespace {

using namespace devsim_qualify;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Prefix of every diagnostic this program prints on stderr.
const char *const kProg = "devsim qualify";

// ---------------------------------------------------------------- files

struct FileCloser {
    // Only ever invoked through File; unique_ptr does not call its deleter for a null pointer, so
    // a failed fopen never reaches fclose.
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Reads at most limit bytes: the last chunk is cut so out never grows past limit. The "e" mode
// opens the file close-on-exec, so spawned devsim children do not inherit it. A missing file
// returns false with out untouched; a read error returns false with a partial out.
bool ReadFile(const std::string &path, std::string &out, size_t limit = SIZE_MAX) {
    File f(fopen(path.c_str(), "rbe"));
    if (!f)
        return false;
    out.clear();
    char buf[65536];
    size_t n;
    while (out.size() < limit && (n = fread(buf, 1, sizeof buf, f.get())) > 0)
        out.append(buf, std::min(n, limit - out.size()));
    return !ferror(f.get());
}

// Writes name in the directory open at dir (AT_FDCWD: name is a path) as a
// new file: whatever stood at the name, a link to a file elsewhere included,
// is replaced, never written through.
bool WriteFileAt(int dir, const std::string &name, const std::string &data) {
    // Removing the old entry first, then creating with O_EXCL and O_NOFOLLOW, means a symbolic
    // link planted at name is deleted rather than followed. If anything appears at name between
    // the two calls, creation fails instead of writing into it.
    if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
        return false;
    const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // When fdopen fails, the descriptor is not yet owned by a FILE, so it has to be closed by hand
    // below.
    File f(fd >= 0 ? fdopen(fd, "w") : nullptr);
    if (!f) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    // The write counts as done only if every byte went out and the buffer was flushed, so a full
    // disk shows up here and not later in fclose.
    return fwrite(data.data(), 1, data.size(), f.get()) == data.size() && fflush(f.get()) == 0;
}

bool WriteFile(const std::string &path, const std::string &data) { return WriteFileAt(AT_FDCWD, path, data); }

// Splits on '\n' without keeping it. A final newline adds no empty line, but blank lines inside
// the text are kept: "a\n\nb\n" gives "a", "", "b". Empty text gives no lines.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// Splits on runs of spaces and tabs, so no word is ever empty. Example: " 12\t 34 x" gives "12",
// "34", "x"; a blank line gives nothing.
std::vector<std::string> Words(const std::string &line) {
    std::vector<std::string> out;
    size_t at = 0;
    while (true) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string::npos)
            break;
        size_t end = line.find_first_of(" \t", at);
        out.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = end;
    }
    return out;
}

std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// printf into a std::string in two passes. The first vsnprintf only measures the length. ap is
// used up by that pass, so the copy again feeds the second pass, which writes n characters plus
// the terminator. Example: Format("%d-%s", 7, "ab") measures 4 and returns "7-ab".
std::string Format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    const int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

// Leaves a word of plain characters bare and wraps anything else in single quotes, so the command
// lines in the report can be pasted into a POSIX shell. Each embedded quote is closed, escaped and
// reopened: it's becomes 'it'\''s'. An empty string becomes ''.
std::string ShellQuote(const std::string &s) {
    if (!s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@%_+=:,./-") ==
                          std::string::npos)
        return s;
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Joins the quoted words with single spaces; used for the reproduce commands.
std::string CommandLine(const std::vector<std::string> &argv) {
    std::string s;
    for (const auto &a : argv)
        s += (s.empty() ? "" : " ") + ShellQuote(a);
    return s;
}

std::string JsonStr(const std::string &s) { return devsim::JsonQuote(s); }

// Escapes the four characters that would break SVG text or a double-quoted attribute. Apostrophes
// pass through, since every attribute Svg writes uses double quotes.
std::string XmlEsc(const std::string &s) {
    std::string o;
    for (char c : s) {
        switch (c) {
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '&': o += "&amp;"; break;
        case '"': o += "&quot;"; break;
        default: o += c;
        }
    }
    return o;
}

// Rounds to whole seconds first, then switches to minutes from 60 on. Example: 59.6 rounds to 60
// and gives "1m00s"; 125.4 gives "2m05s"; 42 gives "42s".
std::string Duration(double sec) {
    long s = std::lround(sec);
    if (s < 60)
        return Format("%lds", s);
    return Format("%ldm%02lds", s / 60, s % 60);
}

// ---------------------------------------------------------------- JSON in

// Just enough JSON to read `devsim inspect --json`.
struct Json {
    // Only the member matching kind is filled. Bool values are parsed but not stored, so a Bool
    // carries no true or false.
    enum Kind { Null, Bool, Num, Str, Arr, Obj } kind = Null;
    std::string str;
    double num = 0;
    std::vector<Json> arr;
    std::vector<std::pair<std::string, Json>> obj;

    // Linear search in document order. With a duplicate key the first one wins; a non-object
    // simply has no members, so the result is null.
    const Json *Get(const std::string &key) const {
        for (const auto &kv : obj)
            if (kv.first == key)
                return &kv.second;
        return nullptr;
    }
    // Empty both for a missing key and for a value that is not a string, so callers cannot tell
    // the two apart.
    std::string Text(const std::string &key) const {
        const Json *j = Get(key);
        return j && j->kind == Str ? j->str : "";
    }
};

// Keeps a reference to the text rather than a copy, so the string must outlive the reader.
// ReadState parses from a temporary reader over a local string, which is within that lifetime.
class JsonReader {
public:
    explicit JsonReader(const std::string &t) : t_(t) {}
    // Succeeds only if one value plus trailing whitespace uses up the whole text; "{} x" fails.
    bool Parse(Json &out) {
        if (!Value(out, 0))
            return false;
        Ws();
        return p_ == t_.size();
    }

private:
    void Ws() {
        while (p_ < t_.size() && strchr(" \t\r\n", t_[p_]))
            ++p_;
    }
    // On a match, consumes the literal and returns true; near the end of the text, compare sees a
    // shorter piece and reports a mismatch.
    bool Lit(const char *w) {
        size_t n = strlen(w);
        if (t_.compare(p_, n, w) != 0)
            return false;
        p_ += n;
        return true;
    }
    bool String(std::string &s) {
        if (p_ >= t_.size() || t_[p_] != '"')
            return false;
        ++p_;
        while (p_ < t_.size() && t_[p_] != '"') {
            char c = t_[p_++];
            if (c != '\\') {
                s += c;
                continue;
            }
            if (p_ >= t_.size())
                return false;
            c = t_[p_++];
            switch (c) {
            case 'n': s += '\n'; break;
            case 't': s += '\t'; break;
            case 'r': s += '\r'; break;
            case 'b': s += '\b'; break;
            case 'f': s += '\f'; break;
            case 'u':
                if (p_ + 4 > t_.size())
                    return false;
                s += static_cast<char>(strtol(t_.substr(p_, 4).c_str(), nullptr, 16) & 0x7F);
                p_ += 4;
                break;
            default: s += c;
            }
        }
        if (p_ >= t_.size())
            return false;
        ++p_;
        return true;
    }
    // Recursive descent. Nesting deeper than 32 levels fails, so hostile input cannot exhaust the
    // stack.
    bool Value(Json &v, int depth) {
        if (depth > 32)
            return false;
        Ws();
        if (p_ >= t_.size())
            return false;
        char c = t_[p_];
        if (c == '{') {
            v.kind = Json::Obj;
            ++p_;
            Ws();
            if (p_ < t_.size() && t_[p_] == '}')
                return ++p_, true;
            while (true) {
                Ws();
                std::string k;
                if (!String(k))
                    return false;
                Ws();
                if (p_ >= t_.size() || t_[p_++] != ':')
                    return false;
                Json e;
                if (!Value(e, depth + 1))
                    return false;
                v.obj.emplace_back(std::move(k), std::move(e));
                Ws();
                if (p_ < t_.size() && t_[p_] == ',') {
                    ++p_;
                    continue;
                }
                // After a member only a comma or the closing brace may follow; anything else, or
                // the end of the text, fails the parse.
                return p_ < t_.size() && t_[p_++] == '}';
            }
        }
        if (c == '[') {
            v.kind = Json::Arr;
            ++p_;
            Ws();
            if (p_ < t_.size() && t_[p_] == ']')
                return ++p_, true;
            while (true) {
                Json e;
                if (!Value(e, depth + 1))
                    return false;
                v.arr.push_back(std::move(e));
                Ws();
                if (p_ < t_.size() && t_[p_] == ',') {
                    ++p_;
                    continue;
                }
                // An empty array was handled above, so here a trailing comma before ']' fails,
                // because Value finds no value after it.
                return p_ < t_.size() && t_[p_++] == ']';
            }
        }
        if (c == '"') {
            v.kind = Json::Str;
            return String(v.str);
        }
        // Only the kind is recorded; the reader never needs the truth value.
        if (Lit("true") || Lit("false")) {
            v.kind = Json::Bool;
            return true;
        }
        // null leaves kind at its default Null.
        if (Lit("null"))
            return true;
        // Anything else is tried as a number with strtod; if strtod consumes nothing, the text is
        // not JSON the reader knows.
        char *end = nullptr;
        v.num = strtod(t_.c_str() + p_, &end);
        if (end == t_.c_str() + p_)
            return false;
        v.kind = Json::Num;
        p_ = static_cast<size_t>(end - t_.c_str());
        return true;
    }
    const std::string &t_;
    size_t p_ = 0;
};

// ---------------------------------------------------------------- processes

struct Proc {
    int status = -1; // exit status, 128 + signal when killed
    bool timedOut = false;
    double seconds = 0;
};

// Runs argv with stdin from /dev/null and stdout/stderr into files, and
// kills it (SIGKILL) when it outlives limitSec (0: no limit). A devsim run
// killed this way takes its whole sandbox with it.
Proc RunProc(const std::vector<std::string> &argv, const std::string &out, const std::string &err,
             double limitSec = 0) {
    // Logs are truncated on each spawn, so a base name that is used again holds only its latest
    // run.
    Proc r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> av;
    for (const auto &a : argv)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = -1;
    // av[0] is used as a path: posix_spawn, unlike posix_spawnp, does not search PATH, so the
    // devsim command has to be given with its directory.
    int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        // A spawn failure is written into the stderr file and reported as 127, the status a shell
        // gives for a command it cannot run, so callers read failures the same way as for a real
        // run.
        WriteFile(err, Format("cannot start %s: %s\n", av[0], strerror(rc)));
        r.status = 127;
        return r;
    }
    int ws = 0;
    // Polls every 50 ms instead of blocking in waitpid, so the time limit can be checked while the
    // child runs.
    while (true) {
        pid_t w = waitpid(pid, &ws, WNOHANG);
        if (w == pid)
            break;
        if (w < 0 && errno != EINTR) {
            // 0xFF00 decodes as a normal exit with status 255, so a lost child counts as a failed
            // run.
            ws = 0xFF00;
            break;
        }
        const double el = std::chrono::duration<double>(Clock::now() - start).count();
        // SIGKILL is sent only once; the loop then keeps waiting for the child to be reaped, so
        // seconds includes the time the kill took.
        if (limitSec > 0 && el > limitSec && !r.timedOut) {
            kill(pid, SIGKILL);
            r.timedOut = true;
        }
        usleep(50000);
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Example: an exit with 3 gives 3; a child killed by SIGKILL (9) gives 137.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return r;
}

// ---------------------------------------------------------------- model

// What an appliance shows after a run.
struct State {
    // True when boot-check exited 0; exit 1 means the appliance would not boot.
    bool bootable = false;
    std::string bootCheck; // its FAIL lines
    // A map entry whose tag is empty means no known image was found there.
    std::map<std::string, std::string> images; // "zImage", "boot:rd.gz" ... -> tag
    std::string progress; // record as a reader takes it, "" when none
};

struct Trial {
    int profile = 0;
    Kind kind = Kind::Clean;
    // 1-based index into the profile's ops, as BrickWindow, TextPicture and Svg index ops[op - 1].
    int op = 0; // FlashOp::index (0 for the clean run)
    std::string fault;
    // results
    Proc run;
    State after;
    Outcome outcome = Outcome::Error;
    // Only power-cut trials are retried: one further run without a fault, after /tmp is emptied.
    bool retried = false;
    Proc retry;
    State afterRetry;
    // True when the retry leaves the appliance classified as New.
    bool repaired = false;
    std::string note;
    std::string dir; // kept for a bad trial
};

struct Profile {
    std::string name;
    // Appliance created and packaged once; every trial works on a copy of it.
    std::string pristine;
    std::vector<std::string> packageArgs; // after `devsim package DIR`
    // Journal lines are counted after packaging, so only lines a run appends after this mark are
    // read as that run's flash operations.
    size_t journalMark = 0; // lines of the pristine journal
    // oldTag is what the pristine appliance holds per key; newTag is what the package should leave
    // there, or "" when the shipped file is damaged.
    std::map<std::string, std::string> oldTag, newTag; // per image key
    // Filled only by the clean trial of this profile; fault trials are planned from it.
    std::vector<FlashOp> ops;
    // Stays 0 until the clean run ends, so the clean run itself gets Limit's 120-second floor.
    double cleanSeconds = 0;
    bool ubifs = false;
};

// ---------------------------------------------------------------- the package

const std::vector<std::string> kRedbootImages = {"RedBoot.msys", "zImage", "rd.bin", "vendor", "RedBoot Config",
                                                 "FIS Directory"};
// NAND appliances have no RedBoot, config or FIS partitions, so only these three files are boot
// images there.
const std::vector<std::string> kUbifsImages = {"zImage", "rd.bin", "vendor"};
// generated by `devsim package` unless left out
const std::set<std::string> kDefaultImages = {"RedBoot.msys", "zImage", "rd.bin", "vendor"};

// Maps a package file name to the partition or boot-volume name it lands in: "RedBoot.msys" to
// "RedBoot", "rd.bin" to "rd.gz"; other names pass unchanged.
std::string FilePart(const std::string &f) {
    if (f == "RedBoot.msys")
        return "RedBoot";
    if (f == "rd.bin")
        return "rd.gz";
    return f;
}

struct ImageSum {
    uint32_t crc = 0;
    uint64_t size = 0;
};

// CRC-32 of the whole file, seeded with 0, together with its length; these are the two numbers
// images/known and checksum.vumo are matched on.
bool SumFile(const std::string &path, ImageSum &s) {
    std::string d;
    if (!ReadFile(path, d))
        return false;
    s.crc = mtdsim::Crc32(0, d.data(), d.size());
    s.size = d.size();
    return true;
}

// badImages is a subset of the keys of images; entries holds file names only, sorted.
struct Package {
    std::string dir;
    std::string tag;
    std::map<std::string, ImageSum> images; // boot images as shipped
    std::set<std::string> badImages; // not as the checksum list says
    std::vector<std::string> entries; // every name in the directory
};

// Finds the first line starting with exactly "key=" and strips every double quote from the rest.
// Example: buildnumber="345" gives 345. A missing key gives "", which callers treat as absent.
std::string KvValue(const std::string &text, const std::string &key) {
    for (const auto &l : Lines(text)) {
        if (l.compare(0, key.size() + 1, key + "=") != 0)
            continue;
        std::string v = l.substr(key.size() + 1);
        v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
        return v;
    }
    return "";
}

// Checks that dir is an update package and reads what the appliance runs need. On failure why
// holds the message and p may be partly filled.
bool LoadPackage(const std::string &dir, Package &p, std::string &why) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = dir + ": no such directory";
        return false;
    }
    // An absolute, normalised path, because it goes into arguments for devsim runs and reproduce
    // commands that may start in another directory.
    p.dir = fs::absolute(dir).lexically_normal().string();
    if (!p.dir.empty() && p.dir.back() == '/')
        p.dir.pop_back();
    std::string version;
    if (!ReadFile(p.dir + "/VERSION", version) || KvValue(version, "buildnumber").empty()) {
        why = dir + ": not an update package (no VERSION with a buildnumber)";
        return false;
    }
    if (access((p.dir + "/updater").c_str(), X_OK) != 0) {
        why = dir + ": not an update package (no executable updater)";
        return false;
    }
    std::error_code ec;
    // An unreadable directory sets ec and yields no entries, so the package then has only the
    // files checked above.
    for (const auto &e : fs::directory_iterator(p.dir, ec)) {
        std::string n = e.path().filename().string();
        // devsim's --file and --image-file take NAME=PATH, so a name containing '=' could not be
        // passed.
        if (n.find('=') != std::string::npos) {
            why = dir + ": a file name with '=' cannot go into a package: " + n;
            return false;
        }
        p.entries.push_back(n);
    }
    std::sort(p.entries.begin(), p.entries.end());
    // Example: majorversion=2, minorversion=1, buildnumber=345 gives "v2.1-345". Any character
    // other than a letter, digit, '.', '-' or '_' becomes '_', so "v2.1-345 rc" would become
    // "v2.1-345_rc".
    std::string tag = "v" + KvValue(version, "majorversion") + "." + KvValue(version, "minorversion") + "-" +
                      KvValue(version, "buildnumber");
    for (char &c : tag)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            c = '_';
    p.tag = tag;
    std::string cklist;
    const bool haveList = ReadFile(p.dir + "/checksum.vumo", cklist);
    // Images the package lacks, or cannot be read, get no entry in images.
    for (const auto &f : kRedbootImages) {
        ImageSum s;
        if (!SumFile(p.dir + "/" + f, s))
            continue;
        p.images[f] = s;
        // an image that does not match its line in the checksum list is a
        // damaged file, never an image the appliance may boot
        if (!haveList)
            continue;
        // Each list line is "CRC SIZE NAME" in decimal. Every uncommented line naming this file is
        // checked, and one mismatch is enough to mark the image damaged.
        for (const auto &l : Lines(cklist)) {
            auto w = Words(l);
            if (w.size() >= 3 && w[0][0] != '#' && w[2] == f &&
                (w[0] != std::to_string(s.crc) || w[1] != std::to_string(s.size)))
                p.badImages.insert(f);
        }
    }
    return true;
}

// Arguments for `devsim package` that rebuild this package inside an appliance of the given
// layout. hda1 is always left out.
std::vector<std::string> PackageArgs(const Package &p, bool ubifs) {
    std::vector<std::string> a = {"--updater", p.dir + "/updater", "--tag", p.tag, "--no-hda1"};
    const auto &layout = ubifs ? kUbifsImages : kRedbootImages;
    // Without checksum.vumo in the package, devsim is told not to generate one.
    if (std::find(p.entries.begin(), p.entries.end(), "checksum.vumo") == p.entries.end())
        a.push_back("--no-checksum");
    for (const auto &f : layout) {
        if (p.images.count(f)) {
            // A damaged image still goes into the package, but as a plain file, so devsim does not
            // register it as an image.
            a.push_back(p.badImages.count(f) ? "--file" : "--image-file");
            a.push_back(f + "=" + p.dir + "/" + f);
        } else if (kDefaultImages.count(f)) {
            a.push_back("--without");
            a.push_back(f);
        }
    }
    // Every other entry goes in as a plain file. On the ubifs layout this includes RedBoot.msys,
    // which is not one of its images. Layout names present in the directory but not readable as
    // images are skipped altogether.
    for (const auto &n : p.entries) {
        if (n == "updater" || std::find(layout.begin(), layout.end(), n) != layout.end())
            continue;
        a.push_back("--file");
        a.push_back(n + "=" + p.dir + "/" + n);
    }
    return a;
}

// ---------------------------------------------------------------- appliance reading

std::string ProgressRecord(const std::string &dir) {
    // Reads at most 64 bytes and keeps the text up to the second colon. Example: "a:b:c" gives
    // "a:b", and "a:b" stays whole. Without a colon, or with no file, the result is "".
    std::string raw;
    ReadFile(dir + "/root/tmp/update.progress", raw, 64);
    size_t c1 = raw.find(':');
    if (c1 == std::string::npos)
        return "";
    size_t c2 = raw.find(':', c1 + 1);
    return raw.substr(0, c2 == std::string::npos ? raw.size() : c2);
}

// "CRC SIZE PART\tTAG" lines of images/known
std::string KnownTag(const std::string &dir, const std::string &part, const ImageSum &s) {
    // The tag comes from the first line whose CRC, size and part all match, so a file with the
    // same bytes under another part does not count. "" when images/known is missing or has no such
    // line.
    std::string known;
    ReadFile(dir + "/images/known", known);
    const std::string head = std::to_string(s.crc) + " " + std::to_string(s.size) + " " + part + "\t";
    for (const auto &l : Lines(known))
        if (l.compare(0, head.size(), head) == 0)
            return l.substr(head.size());
    return "";
}

// Missing journal reads as no lines, so an appliance without one yields no flash operations.
std::vector<std::string> Journal(const std::string &dir) {
    std::string t;
    ReadFile(dir + "/flash/journal.log", t);
    return Lines(t);
}

// Turns mtd0 to mtd5 into partition names for the layout: on ubifs, mtd0 to mtd2 give "" and mtd4
// gives "rd.gz"; on the RedBoot layout mtd4 is "RedBoot Config". Any other device name is returned
// as it is.
std::string PartOf(const std::string &dev, bool ubifs) {
    static const char *redboot[] = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"};
    static const char *nand[] = {"", "", "", "zImage", "rd.gz", "vendor"};
    if (dev.size() == 4 && dev.compare(0, 3, "mtd") == 0 && dev[3] >= '0' && dev[3] <= '5')
        return (ubifs ? nand : redboot)[dev[3] - '0'];
    return dev;
}

// Shared by all worker threads. Workers only read it, except that each clean trial writes its own
// profile's ops and cleanSeconds; that is the only trial touching that profile during the clean
// pool.
class Qualifier {
public:
    std::string devsim; // the devsim command
    std::string work, report;
    // Report files are written relative to this descriptor, so replacing the report path with a
    // link after startup does not redirect them.
    int reportDir = -1; // the report folder, opened without following a link
    std::vector<Profile> profiles;
    std::vector<std::string> fromSets;
    bool full = false;
    // main replaces this with the machine's thread count or --jobs.
    int jobs = 2;

    // Runs `devsim ARGS` with its output in base.out and base.err and returns the exit status. p,
    // when given, receives the timing and timeout as well.
    int Devsim(const std::vector<std::string> &args, const std::string &base, double limit = 0, Proc *p = nullptr) {
        std::vector<std::string> argv = {devsim};
        argv.insert(argv.end(), args.begin(), args.end());
        Proc r = RunProc(argv, base + ".out", base + ".err", limit);
        if (p)
            *p = r;
        return r.status;
    }

    // Boot-check and image tags of an appliance.
    bool ReadState(const Profile &pr, const std::string &dir, State &s) {
        // Log files sit next to the appliance directory, not inside it, so the state read does not
        // add files to the appliance.
        const std::string base = dir + ".q";
        int bc = Devsim({"boot-check", dir}, base + "-boot");
        std::string out;
        ReadFile(base + "-boot.out", out);
        // boot-check's 0 means bootable and 1 means not. Any other status means the check itself
        // failed, so the state is unknown and the caller marks the trial as an error.
        if (bc != 0 && bc != 1)
            return false;
        s.bootable = bc == 0;
        // Each FAIL line loses its first six characters, the word and what follows it, and the
        // lines are joined with "; ".
        for (const auto &l : Lines(out))
            if (l.compare(0, 4, "FAIL") == 0)
                s.bootCheck += (s.bootCheck.empty() ? "" : "; ") + l.substr(6);
        if (Devsim({"inspect", dir, "--json"}, base + "-inspect") != 0)
            return false;
        ReadFile(base + "-inspect.out", out);
        Json j;
        if (!JsonReader(out).Parse(j))
            return false;
        // Partitions from both the FIS table and the NAND list share one map keyed by partition
        // name; the directory partition itself is skipped.
        for (const char *sect : {"fis", "nand"})
            if (const Json *a = j.Get(sect))
                for (const auto &e : a->arr)
                    if (e.Text("name") != "FIS Directory")
                        s.images[e.Text("name")] = e.Text("image");
        if (const Json *bv = j.Get("boot_volume"))
            if (const Json *files = bv->Get("files"))
                for (const auto &e : files->arr) {
                    // Files on the boot volume are keyed "boot:" plus their partition name, so
                    // "rd.bin" and "rd.gz" both land on "boot:rd.gz".
                    const std::string key = "boot:" + FilePart(e.Text("name"));
                    const std::string tag = e.Text("image");
                    auto it = s.images.find(key);
                    // the boot loader takes either name: the better one counts
                    auto rank = [&](const std::string &t) {
                        if (t.empty())
                            return 0;
                        if (pr.newTag.count(key) && pr.newTag.at(key) == t)
                            return 3;
                        return pr.oldTag.count(key) && pr.oldTag.at(key) == t ? 2 : 1;
                    };
                    // Rank is 3 for the new tag, 2 for the old one, 1 for another known image and
                    // 0 for none. Example: rd.bin tagged old and rd.gz tagged new leave
                    // "boot:rd.gz" at the new tag, in either order.
                    if (it == s.images.end() || rank(tag) > rank(it->second))
                        s.images[key] = tag;
                }
        // Read last, after boot-check and inspect have run.
        s.progress = ProgressRecord(dir);
        // Logs are removed only on success; after a failure they stay for inspection.
        for (const char *f : {"-boot.out", "-boot.err", "-inspect.out", "-inspect.err"})
            unlink((base + f).c_str());
        return true;
    }

    static Outcome Classify(const Profile &pr, const Proc &run, const State &s) {
        return ClassifyRun(run.timedOut, run.status, s.bootable, s.images, pr.oldTag, pr.newTag);
    }

    // Six times the clean run, never less than two minutes. Example: a clean run of 30 s gives 180
    // s; of 10 s, 120 s.
    double Limit(const Profile &pr) const { return std::max(120.0, 6 * pr.cleanSeconds); }

    // One trial in its own copy of the pristine appliance.
    void RunTrial(Trial &t, int number) {
        // Copies the pristine appliance, runs the trial's fault, reads the state and classifies
        // it. A power cut gets a retry. The clean trial also records the profile's flash
        // operations. Only bad trials keep their appliance.
        Profile &pr = profiles[t.profile];
        // number comes from a counter shared by both pools, so no two trials use the same
        // directory.
        const std::string dir = work + "/" + pr.name + "/trial-" + std::to_string(number);
        std::error_code ec;
        // Clears leftovers from an earlier qualify run in the same work folder.
        fs::remove_all(dir, ec);
        // -a keeps ownership, modes and links. --sparse=always keeps mostly empty flash images
        // from taking up full space in each copy.
        Proc cp = RunProc({"/bin/cp", "-a", "--sparse=always", pr.pristine, dir}, dir + ".cp.out", dir + ".cp.err");
        if (cp.status != 0) {
            t.note = "could not copy the appliance";
            t.outcome = Outcome::Error;
            return;
        }
        // The trial's console goes to a file next to the appliance; without a fault the run is the
        // clean one.
        std::vector<std::string> args = {"run", dir, "--no-progress", "--output", dir + ".console"};
        if (!t.fault.empty()) {
            args.push_back("--fault");
            args.push_back(t.fault);
        }
        args.push_back("--");
        Devsim(args, dir + ".run", Limit(pr), &t.run);
        // Exit 125 from devsim run, or a state that cannot be read, means the appliance was not
        // set up, not that the package failed.
        if (t.run.status == 125 || !ReadState(pr, dir, t.after)) {
            t.outcome = Outcome::Error;
            t.note = "the appliance could not be set up";
        } else {
            t.outcome = Classify(pr, t.run, t.after);
        }
        // Timed only after the run, so fault trials read it only once the clean pool has ended.
        if (t.kind == Kind::Clean)
            pr.cleanSeconds = t.run.seconds;
        // A power cut that left a readable appliance is retried once without a fault, to see
        // whether a second attempt repairs it.
        if (t.kind == Kind::Powercut && t.outcome != Outcome::Error) {
            // the user retries after a restart: /tmp starts empty
            for (const auto &e : fs::directory_iterator(dir + "/root/tmp", ec))
                fs::remove_all(e.path(), ec);
            t.retried = true;
            // The console of the retry is kept separately in .console2.
            Devsim({"run", dir, "--no-progress", "--output", dir + ".console2", "--"}, dir + ".retry", Limit(pr),
                   &t.retry);
            // When the state after the retry cannot be read, repaired stays false.
            if (ReadState(pr, dir, t.afterRetry))
                t.repaired = Classify(pr, t.retry, t.afterRetry) == Outcome::New;
        }
        if (t.kind == Kind::Clean) {
            // the clean run's flash operations are the trials' places
            auto lines = Journal(dir);
            // idx numbers every mutating operation and widx only the writes, because the bitflip
            // fault counts writes while fail and powercut count all mutating operations.
            int idx = 0, widx = 0;
            for (size_t i = pr.journalMark; i < lines.size(); ++i) {
                auto w = Words(lines[i]);
                // A journal line needs device, operation, offset and length before the fifth word;
                // shorter lines and comments are skipped.
                if (w.size() < 5 || w[0][0] == '#')
                    continue;
                if (w[1] != "write" && w[1] != "erase" && w[1] != "setfisentry")
                    continue;
                FlashOp op;
                op.index = ++idx;
                // Example: erase, write, setfisentry, write get index 1 to 4 and writeIndex 0, 1,
                // 0, 2.
                op.writeIndex = w[1] == "write" ? ++widx : 0;
                op.dev = w[0];
                op.op = w[1];
                op.offset = w[2];
                op.length = strtoull(w[3].c_str(), nullptr, 10);
                op.part = PartOf(w[0], pr.ubifs);
                pr.ops.push_back(op);
            }
            // Only this run's lines, those past the mark, go into the report as
            // NAME-clean-journal.log.
            WriteFileAt(reportDir, pr.name + "-clean-journal.log",
                      [&] {
                          std::string s;
                          for (size_t i = pr.journalMark; i < lines.size(); ++i)
                              s += lines[i] + "\n";
                          return s;
                      }());
        }
        // A bad trial keeps its appliance and run logs for study; a good one leaves nothing
        // behind. The copy logs go in both cases.
        const bool bad = IsBad(t);
        if (bad) {
            t.dir = dir;
        } else {
            fs::remove_all(dir, ec);
        }
        for (const char *f : {".cp.out", ".cp.err", ".run.out", ".run.err", ".retry.out", ".retry.err", ".console",
                              ".console2"}) {
            if (!bad || std::string(f).find("cp") != std::string::npos)
                unlink((dir + f).c_str());
        }
    }

    // False success and errors are always bad. Bricked, or a hang that leaves the appliance
    // unbootable, are bad except after a power cut; those outcomes show up in the brick window
    // instead.
    static bool IsBad(const Trial &t) {
        if (t.outcome == Outcome::FalseSuccess || t.outcome == Outcome::Error)
            return true;
        return t.kind != Kind::Powercut && (t.outcome == Outcome::Bricked || (t.outcome == Outcome::Hang && !t.after.bootable));
    }
};

// ---------------------------------------------------------------- output

struct Counts {
    int trials = 0;
    // Indexed by the Outcome value; kOutcomes is the number of outcomes.
    int by[kOutcomes] = {};
    int repaired = 0;
};

// Tallies one profile's trials of one kind. repaired adds 1 for each trial whose retry repaired
// it.
Counts CountTrials(const std::vector<Trial> &trials, size_t profile, Kind k) {
    Counts c;
    for (const auto &t : trials) {
        if (t.profile != static_cast<int>(profile) || t.kind != k)
            continue;
        c.trials++;
        c.by[static_cast<int>(t.outcome)]++;
        c.repaired += t.repaired;
    }
    return c;
}

std::string Table(const std::vector<Profile> &profiles, const std::vector<Trial> &trials) {
    // One row per profile and kind, clean run included. The hang column also counts error
    // outcomes, and repaired is shown only for power cuts.
    std::string s = Format("%-13s %-9s %6s %5s %5s %7s %7s %5s %5s %8s\n", "profile", "fault", "trials", "new", "safe",
                           "false-ok", "bricked", "mixed", "hang", "repaired");
    for (size_t p = 0; p < profiles.size(); ++p) {
        for (Kind k : {Kind::Clean, Kind::Fail, Kind::Bitflip, Kind::Powercut}) {
            const Counts c = CountTrials(trials, p, k);
            auto n = [&](Outcome o) { return c.by[static_cast<int>(o)]; };
            s += Format("%-13s %-9s %6d %5d %5d %8d %7d %5d %5d %8s\n", profiles[p].name.c_str(), KindName(k), c.trials,
                        n(Outcome::New), n(Outcome::Safe), n(Outcome::FalseSuccess), n(Outcome::Bricked),
                        n(Outcome::Mixed), n(Outcome::Hang) + n(Outcome::Error),
                        k == Kind::Powercut ? std::to_string(c.repaired).c_str() : "-");
        }
    }
    return s;
}

// Example: index 3, writing 4096 bytes at offset 0x20000 of mtd1, gives "#3 mtd1 write
// 0x20000+4096 (zImage)". The offset is printed just as the journal wrote it.
std::string OpName(const FlashOp &o) {
    return Format("#%d %s %s %s+%llu (%s)", o.index, o.dev.c_str(), o.op.c_str(), o.offset.c_str(),
                  static_cast<unsigned long long>(o.length), o.part.c_str());
}

// For each profile: how many power-cut trials left the appliance unbootable, out of those tried,
// and the total count of flash operations. Example: 2 of 8 tried gives 25%. Each bricking
// operation is listed with whether the retry repaired it.
std::string BrickWindow(const std::vector<Profile> &profiles, const std::vector<Trial> &trials) {
    std::string s;
    for (size_t p = 0; p < profiles.size(); ++p) {
        int tried = 0;
        std::vector<std::string> bricking;
        for (const auto &t : trials) {
            if (t.profile != static_cast<int>(p) || t.kind != Kind::Powercut)
                continue;
            tried++;
            if (!t.after.bootable)
                bricking.push_back(OpName(profiles[p].ops[t.op - 1]) + (t.repaired ? ", retry repaired" : ", retry did not repair"));
        }
        s += Format("%-13s power cut bricks at %zu of %d operations tried (%.0f%%) of %zu\n", profiles[p].name.c_str(),
                    bricking.size(), tried, tried ? 100.0 * bricking.size() / tried : 0.0, profiles[p].ops.size());
        for (const auto &b : bricking)
            s += "              " + b + "\n";
    }
    return s;
}

// One letter per partition, upper case for an erase, '#' for a FIS directory rewrite, and '?' for
// a part without a letter, such as the unnamed ubifs mtd0 to mtd2.
char PartChar(const FlashOp &o) {
    if (o.op == "setfisentry")
        return '#';
    char c = '?';
    if (o.part == "RedBoot") c = 'b';
    else if (o.part == "zImage") c = 'k';
    else if (o.part == "rd.gz") c = 'r';
    else if (o.part == "vendor") c = 'v';
    else if (o.part == "RedBoot Config") c = 'c';
    else if (o.part == "FIS Directory") c = 'f';
    return o.op == "erase" ? static_cast<char>(toupper(c)) : c;
}

// A text strip per profile: an axis of operations, then one row each for fail, bitflip and power
// cut.
std::string TextPicture(const std::vector<Profile> &profiles, const std::vector<Trial> &trials) {
    const int width = 64;
    std::string s;
    for (size_t p = 0; p < profiles.size(); ++p) {
        const auto &ops = profiles[p].ops;
        const int n = static_cast<int>(ops.size());
        s += Format("%s: %d flash operations\n", profiles[p].name.c_str(), n);
        if (n == 0) {
            continue;
        }
        // At most 64 columns; with more operations, several share a column.
        const int cols = std::min(width, n);
        // Maps a 1-based index to a column. Example: with 128 ops, ops 1 and 2 share column 0, op
        // 3 is column 1 and op 128 is column 63. With 10 ops each op has its own column.
        auto col = [&](int opIndex) { return std::min(cols - 1, (opIndex - 1) * cols / n); };
        std::string axis(cols, ' ');
        for (const auto &o : ops) {
            char &c = axis[col(o.index)];
            // In a shared column the first operation sets the letter, but a FIS rewrite always
            // takes the column so it stays visible.
            if (c == ' ' || o.op == "setfisentry")
                c = PartChar(o);
        }
        s += Format("  %-9s|%s|\n", "ops", axis.c_str());
        for (Kind k : {Kind::Fail, Kind::Bitflip, Kind::Powercut}) {
            std::string row(cols, ' ');
            std::vector<int> sev(cols, -1);
            for (const auto &t : trials) {
                if (t.profile != static_cast<int>(p) || t.kind != k)
                    continue;
                int c = col(t.op);
                // In a shared column the most severe outcome's mark wins. sev starts at -1, so any
                // outcome's mark can fill an empty column.
                if (Info(t.outcome).severity > sev[c]) {
                    sev[c] = Info(t.outcome).severity;
                    row[c] = Info(t.outcome).mark;
                }
            }
            s += Format("  %-9s|%s|\n", KindName(k), row.c_str());
        }
    }
    s += "  ops: b k r v c f = RedBoot zImage rd.gz vendor config directory (upper case: erase), # FIS rewrite\n";
    s += "  trials: = new images  o failed safely  ~ failed, not all old  X bricked  ! false success  H hung\n";
    return s;
}

// Colour per partition. Anything not listed, FIS Directory included, is drawn red.
const char *PartColour(const std::string &part) {
    if (part == "RedBoot") return "#8d6e63";
    if (part == "zImage") return "#42a5f5";
    if (part == "rd.gz") return "#66bb6a";
    if (part == "vendor") return "#ffa726";
    if (part == "RedBoot Config") return "#ab47bc";
    return "#ef5350";
}

// An SVG strip per profile: operations as coloured bars along the clean run, FIS rewrites as tall
// black bars, and one row of coloured circles for each fault kind. A legend follows.
std::string Svg(const std::vector<Profile> &profiles, const std::vector<Trial> &trials) {
    const double left = 110, plotW = 860, stripH = 96, top = 40;
    // Example: four profiles give a drawing 40 + 4 x 96 + 60 = 484 high and 110 + 860 + 20 = 990
    // wide.
    const double height = top + stripH * profiles.size() + 60;
    std::string s = Format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                           "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"11\">\n",
                           left + plotW + 20, height, left + plotW + 20, height);
    s += Format("<rect width=\"100%%\" height=\"100%%\" fill=\"#ffffff\"/>\n"
                "<text x=\"10\" y=\"22\" font-size=\"14\" font-weight=\"bold\">Trials per flash operation of the "
                "clean run</text>\n");
    for (size_t p = 0; p < profiles.size(); ++p) {
        const auto &pr = profiles[p];
        const double y0 = top + stripH * p;
        const int n = static_cast<int>(pr.ops.size());
        s += Format("<g class=\"strip\" data-profile=\"%s\">\n", XmlEsc(pr.name).c_str());
        s += Format("<text x=\"10\" y=\"%.0f\" font-weight=\"bold\">%s</text>\n", y0 + 18, XmlEsc(pr.name).c_str());
        s += Format("<text x=\"10\" y=\"%.0f\" fill=\"#555\">%d ops</text>\n", y0 + 32, n);
        s += Format("<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"12\" fill=\"#eeeeee\"/>\n", left, y0 + 6, plotW);
        // Each operation gets an equal share of the 860-pixel plot. Bars below half a pixel, or
        // 1.5 for FIS rewrites, are widened so they still show.
        const double w = n > 0 ? plotW / n : plotW;
        auto x = [&](int idx) { return left + (idx - 1) * w; };
        for (const auto &o : pr.ops) {
            if (o.op == "setfisentry") {
                s += Format("<rect x=\"%.2f\" y=\"%.0f\" width=\"%.2f\" height=\"%.0f\" fill=\"#000000\"><title>%s</title></rect>\n",
                            x(o.index), y0 + 2, std::max(w, 1.5), stripH - 16, XmlEsc(OpName(o)).c_str());
                continue;
            }
            s += Format("<rect x=\"%.2f\" y=\"%.0f\" width=\"%.2f\" height=\"12\" fill=\"%s\" opacity=\"%s\"/>\n",
                        x(o.index), y0 + 6, std::max(w, 0.5), PartColour(o.part), o.op == "erase" ? "0.4" : "1");
        }
        const Kind kinds[] = {Kind::Fail, Kind::Bitflip, Kind::Powercut};
        for (int r = 0; r < 3; ++r) {
            const double ry = y0 + 30 + r * 18;
            s += Format("<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\" fill=\"#555\">%s</text>\n", left - 6, ry + 9,
                        KindName(kinds[r]));
            s += Format("<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke=\"#dddddd\"/>\n", left, ry + 6,
                        left + plotW, ry + 6);
            for (const auto &t : trials) {
                // Clean trials have op 0 and no place on the axis, so they are skipped.
                if (t.profile != static_cast<int>(p) || t.kind != kinds[r] || t.op < 1)
                    continue;
                const double cx = x(t.op) + w / 2;
                s += Format("<circle class=\"trial\" cx=\"%.2f\" cy=\"%.0f\" r=\"4\" fill=\"%s\"><title>%s at %s: %s</title></circle>\n",
                            cx, ry + 6, Info(t.outcome).colour, KindName(t.kind),
                            XmlEsc(OpName(pr.ops[t.op - 1])).c_str(), Info(t.outcome).words);
            }
        }
        s += "</g>\n";
    }
    // legend
    double ly = top + stripH * profiles.size() + 14, lx = 10;
    for (Outcome o : {Outcome::New, Outcome::Safe, Outcome::Mixed, Outcome::Bricked, Outcome::FalseSuccess,
                      Outcome::Hang}) {
        s += Format("<circle cx=\"%.0f\" cy=\"%.0f\" r=\"4\" fill=\"%s\"/><text x=\"%.0f\" y=\"%.0f\">%s</text>\n",
                    lx + 4, ly, Info(o).colour, lx + 12, ly + 4, Info(o).words);
        // The next legend entry starts after an estimate of 6.2 pixels per character of the
        // previous label.
        lx += 30 + 6.2 * strlen(Info(o).words);
    }
    ly += 20;
    lx = 10;
    for (const char *part : {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config"}) {
        s += Format("<rect x=\"%.0f\" y=\"%.0f\" width=\"10\" height=\"10\" fill=\"%s\"/><text x=\"%.0f\" y=\"%.0f\">%s</text>\n",
                    lx, ly - 5, PartColour(part), lx + 14, ly + 4, part);
        lx += 30 + 6.2 * strlen(part);
    }
    s += Format("<rect x=\"%.0f\" y=\"%.0f\" width=\"3\" height=\"10\" fill=\"#000000\"/><text x=\"%.0f\" y=\"%.0f\">"
                "FIS rewrite (pale: erase, full: write)</text>\n",
                lx, ly - 5, lx + 8, ly + 4);
    s += "</svg>\n";
    return s;
}

// Each image as tagged, and what it is for this package: new, old,
// unchanged (the package ships what was there), corrupt (no complete known
// image) or other (a known image of neither).
std::string StateJson(const Profile &pr, const State &s) {
    // Builds the JSON by hand with JsonStr, in std::map key order.
    std::string o = "{\"bootable\": " + std::string(s.bootable ? "true" : "false") +
                    ", \"boot_check\": " + JsonStr(s.bootCheck) + ", \"progress\": " + JsonStr(s.progress) +
                    ", \"images\": {";
    bool first = true;
    for (const auto &[k, v] : s.images) {
        auto nt = pr.newTag.find(k);
        auto ot = pr.oldTag.find(k);
        const bool isNew = nt != pr.newTag.end() && nt->second == v;
        const bool isOld = ot != pr.oldTag.end() && ot->second == v;
        // An empty tag is corrupt before anything else. When the package ships the image already
        // there, old and new tags are equal and the image is unchanged.
        const char *is = v.empty() ? "corrupt" : isNew && isOld ? "unchanged" : isNew ? "new" : isOld ? "old" : "other";
        o += (first ? "" : ", ") + JsonStr(k) + ": {\"image\": " + JsonStr(v) + ", \"is\": " + JsonStr(is) + "}";
        first = false;
    }
    return o + "}}";
}

} // namespace

// ---------------------------------------------------------------- main

namespace {

using namespace devsim_qualify;

// Status 2, as for bad arguments; -h prints to stdout and exits 0 instead.
int Usage(FILE *to) {
    fprintf(to, "usage: devsim qualify PKGDIR [--profiles redboot,redboot-raid,emmc,ubifs] [--from-set KEY=VALUE]...\n"
                "                      [--faults quick|full|none] [--jobs N] [--report DIR] [--work DIR]\n");
    return 2;
}

int Bad(const std::string &why) {
    fprintf(stderr, "%s: %s\n", kProg, why.c_str());
    return 2;
}

// Keeps empty fields: "a,,b" gives "a", "", "b", a trailing comma gives a final "", and "" gives
// one empty field. main rejects empty profile names.
std::vector<std::string> Split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= s.size()) {
        size_t e = s.find(sep, at);
        if (e == std::string::npos)
            e = s.size();
        out.push_back(s.substr(at, e - at));
        at = e + 1;
    }
    return out;
}

// Progress on stderr, shared by the worker threads; the mutex keeps their lines from mixing.
class ProgressLine {
public:
    explicit ProgressLine(int total) : total_(total), tty_(isatty(2)), start_(Clock::now()) {}
    void Done(int done) {
        std::lock_guard<std::mutex> g(m_);
        const double el = std::chrono::duration<double>(Clock::now() - start_).count();
        // The estimate assumes later trials take the average so far. Example: 4 of 10 done after
        // 120 s gives "about 3m00s left". No estimate is shown at 0 or when all are done.
        std::string est = done > 0 && done < total_ ? ", about " + Duration(el / done * (total_ - done)) + " left" : "";
        std::string line = Format("%s: %d/%d trials, %s elapsed%s", kProg, done, total_, Duration(el).c_str(), est.c_str());
        // On a terminal the line is rewritten in place, padded to 78 columns to cover a longer
        // earlier line. Otherwise about every tenth trial is printed: with 25 trials, every second
        // one and the last.
        if (tty_) {
            fprintf(stderr, "\r%-78s", line.c_str());
            if (done == total_)
                fputc('\n', stderr);
        } else if (done == total_ || done % std::max(1, total_ / 10) == 0) {
            fprintf(stderr, "%s\n", line.c_str());
        }
        fflush(stderr);
    }

private:
    int total_;
    bool tty_;
    Clock::time_point start_;
    std::mutex m_;
};

// Runs the trials listed in order on up to jobs threads and returns when all are done. next gives
// each trial its directory number and stays advanced for the next pool.
void RunPool(Qualifier &q, std::vector<Trial> &trials, const std::vector<size_t> &order, int &next,
             ProgressLine &pl, int doneBase) {
    std::atomic<size_t> at{0};
    std::atomic<int> done{doneBase};
    auto worker = [&] {
        while (true) {
            // The atomic counter hands each listed trial to exactly one worker, in list order.
            size_t i = at++;
            if (i >= order.size())
                return;
            int number;
            {
                // Static so that every pool and worker shares it, guarding next.
                static std::mutex m;
                std::lock_guard<std::mutex> g(m);
                number = next++;
            }
            q.RunTrial(trials[order[i]], number);
            pl.Done(++done);
        }
    };
    std::vector<std::thread> ts;
    // Threads are capped by the number of trials, but at least one is started; with no trials it
    // finds nothing and ends.
    for (int j = 0; j < std::max(1, std::min<int>(q.jobs, static_cast<int>(order.size()))); ++j)
        ts.emplace_back(worker);
    for (auto &t : ts)
        t.join();
}

// fail and powercut at the sampled operations, bitflip at their writes
void AddFaultTrials(std::vector<Trial> &trials, size_t p, const std::vector<FlashOp> &ops, bool full) {
    // The same sampled operations get a fail and a power-cut trial. Bitflip trials address the
    // write by its writeIndex, because that fault counts writes only. Example: op 7, the third
    // write, gives "bitflip:write:any:3".
    auto pts = SamplePoints(ops, full);
    auto add = [&](Kind k, int op, const std::string &fault) {
        Trial t;
        t.profile = static_cast<int>(p);
        t.kind = k;
        t.op = op;
        t.fault = fault;
        trials.push_back(t);
    };
    for (int op : pts)
        add(Kind::Fail, op, Format("fail:mutating:any:%d:EIO", op));
    // in the full plan every write is its own next write: each one is flipped
    for (int op : BitflipPoints(ops, pts))
        add(Kind::Bitflip, op, Format("bitflip:write:any:%d", ops[op - 1].writeIndex));
    for (int op : pts)
        add(Kind::Powercut, op, Format("powercut:mutating:any:%d", op));
}

// The commands that replay one trial on a fresh appliance.
std::vector<std::string> Reproducer(const Qualifier &q, const Trial &t) {
    // Four commands, quoted for a shell: create with the same profile and --set values, package
    // with the same arguments, run with the trial's fault, and boot-check. They use a fresh
    // appliance in work/repro.
    const auto &pr = q.profiles[t.profile];
    const std::string app = q.work + "/repro";
    std::vector<std::string> create = {q.devsim, "create", app, "--profile", pr.name};
    for (const auto &s : q.fromSets) {
        create.push_back("--set");
        create.push_back(s);
    }
    std::vector<std::string> package = {q.devsim, "package", app};
    package.insert(package.end(), pr.packageArgs.begin(), pr.packageArgs.end());
    std::vector<std::string> run = {q.devsim, "run", app};
    if (!t.fault.empty()) {
        run.push_back("--fault");
        run.push_back(t.fault);
    }
    run.push_back("--");
    return {CommandLine(create), CommandLine(package), CommandLine(run), CommandLine({q.devsim, "boot-check", app})};
}

// The full report as JSON, built by hand. exit_status is the status the program ends with, and
// first_bad is null when no trial went wrong.
std::string ReportJson(const Package &pkg, const std::string &faults, double elapsed, int status,
                       const std::vector<Profile> &profiles, const std::vector<Trial> &trials, const Trial *firstBad,
                       const std::vector<std::string> &repro) {
    std::string j = "{\n  \"package\": " + JsonStr(pkg.dir) + ",\n  \"tag\": " + JsonStr(pkg.tag) +
                    ",\n  \"faults\": " + JsonStr(faults) + Format(",\n  \"seconds\": %.1f,\n  \"exit_status\": %d,\n", elapsed, status);
    j += "  \"profiles\": [";
    for (size_t p = 0; p < profiles.size(); ++p) {
        const auto &pr = profiles[p];
        j += std::string(p ? "," : "") + "\n    {\"profile\": " + JsonStr(pr.name) + ", \"ops\": [";
        for (size_t i = 0; i < pr.ops.size(); ++i) {
            const auto &o = pr.ops[i];
            j += Format("%s\n      {\"index\": %d, \"dev\": %s, \"op\": %s, \"offset\": %s, \"length\": %llu, \"part\": %s}",
                        i ? "," : "", o.index, JsonStr(o.dev).c_str(), JsonStr(o.op).c_str(), JsonStr(o.offset).c_str(),
                        static_cast<unsigned long long>(o.length), JsonStr(o.part).c_str());
        }
        j += "],\n     \"summary\": {";
        bool firstKind = true;
        for (Kind k : {Kind::Clean, Kind::Fail, Kind::Bitflip, Kind::Powercut}) {
            const Counts c = CountTrials(trials, p, k);
            j += std::string(firstKind ? "" : ", ") + JsonStr(KindName(k)) + Format(": {\"trials\": %d", c.trials);
            firstKind = false;
            for (int o = 0; o < kOutcomes; ++o)
                j += ", " + JsonStr(Info(static_cast<Outcome>(o)).name) + Format(": %d", c.by[o]);
            j += Format(", \"retry_repaired\": %d}", c.repaired);
        }
        // brick_window lists the op index of each power-cut trial that left the appliance
        // unbootable, in trial order.
        j += "},\n     \"brick_window\": [";
        int tried = 0;
        bool firstB = true;
        for (const auto &t : trials)
            if (t.profile == static_cast<int>(p) && t.kind == Kind::Powercut) {
                tried++;
                if (!t.after.bootable) {
                    j += Format("%s%d", firstB ? "" : ", ", t.op);
                    firstB = false;
                }
            }
        j += Format("], \"powercut_tried\": %d,\n     \"trials\": [", tried);
        bool firstT = true;
        for (const auto &t : trials) {
            if (t.profile != static_cast<int>(p))
                continue;
            j += std::string(firstT ? "" : ",") + "\n      {\"kind\": " + JsonStr(KindName(t.kind)) +
                 Format(", \"op\": %d, \"fault\": ", t.op) + JsonStr(t.fault) +
                 Format(", \"exit_status\": %d, \"hung\": %s, \"seconds\": %.1f, \"outcome\": ", t.run.status,
                        t.run.timedOut ? "true" : "false", t.run.seconds) +
                 JsonStr(Info(t.outcome).name) + ", \"after\": " + StateJson(pr, t.after);
            if (t.retried)
                j += Format(", \"retry\": {\"exit_status\": %d, \"hung\": %s, \"repaired\": %s, \"after\": ",
                            t.retry.status, t.retry.timedOut ? "true" : "false", t.repaired ? "true" : "false") +
                     StateJson(pr, t.afterRetry) + "}";
            if (!t.note.empty())
                j += ", \"note\": " + JsonStr(t.note);
            j += "}";
            firstT = false;
        }
        j += "]}";
    }
    j += "\n  ],\n  \"first_bad\": ";
    if (firstBad) {
        j += "{\"profile\": " + JsonStr(profiles[firstBad->profile].name) + ", \"kind\": " +
             JsonStr(KindName(firstBad->kind)) + Format(", \"op\": %d, \"reproduce\": [", firstBad->op);
        for (size_t i = 0; i < repro.size(); ++i)
            j += (i ? ", " : "") + JsonStr(repro[i]);
        j += "]}";
    } else {
        j += "null";
    }
    j += "\n}\n";
    return j;
}

} // namespace

// Parses options, loads the package, builds a packaged pristine appliance per profile, runs the
// clean runs and then the fault plan, and writes the report. Exit 0 when every trial is good, 1 on
// a bad trial, 2 on bad arguments, 125 when something could not be set up.
int main(int argc, char **argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    Qualifier q;
    std::string pkgdir, profilesArg = "redboot,redboot-raid,emmc,ubifs", faults = "quick", profilesDir;
    // hardware_concurrency may return 0, so at least one job is kept.
    q.jobs = std::max(1u, std::thread::hardware_concurrency());
    for (size_t i = 0; i < a.size(); ++i) {
        // Takes the next argument as the option's value and moves i past it; std::nullopt when the
        // option ends the list.
        auto need = [&]() -> std::optional<std::string> {
            if (i + 1 >= a.size())
                return std::nullopt;
            return a[++i];
        };
        const std::string &o = a[i];
        std::optional<std::string> v;
        // --devsim and --profiles-dir are not in the usage text; the devsim command supplies them,
        // and without --devsim the program refuses to run.
        if (o == "--devsim" || o == "--profiles-dir") {
            if (!(v = need()))
                return Bad(o + " needs a value");
            (o == "--devsim" ? q.devsim : profilesDir) = *v;
        } else if (o == "--profiles") {
            if (!(v = need()))
                return Bad("--profiles needs a list");
            profilesArg = *v;
        } else if (o == "--from-set") {
            if (!(v = need()) || v->find('=') == std::string::npos)
                return Bad("--from-set needs KEY=VALUE");
            q.fromSets.push_back(*v);
        } else if (o == "--faults") {
            if (!(v = need()) || (*v != "quick" && *v != "full" && *v != "none"))
                return Bad("--faults must be quick, full or none");
            faults = *v;
        } else if (o == "--jobs") {
            // Only plain digits from 1 to 64; "4x", "-1" and "" are all refused.
            if (!(v = need()) || v->empty() || v->find_first_not_of("0123456789") != std::string::npos ||
                atoi(v->c_str()) < 1 || atoi(v->c_str()) > 64)
                return Bad("--jobs needs a number from 1 to 64");
            q.jobs = atoi(v->c_str());
        } else if (o == "--report" || o == "--work") {
            if (!(v = need()))
                return Bad(o + " needs a directory");
            (o == "--report" ? q.report : q.work) = fs::absolute(*v).lexically_normal().string();
        } else if (o == "-h" || o == "--help") {
            Usage(stdout);
            return 0;
        } else if (!o.empty() && o[0] == '-') {
            return Bad("unknown option " + o);
        } else if (pkgdir.empty()) {
            pkgdir = o;
        } else {
            return Bad("unexpected argument " + o);
        }
    }
    if (q.devsim.empty())
        return Bad("run me as `devsim qualify`");
    if (pkgdir.empty())
        return Usage(stderr);
    q.full = faults == "full";
    Package pkg;
    std::string why;
    if (!LoadPackage(pkgdir, pkg, why))
        return Bad(why);
    for (const auto &name : Split(profilesArg, ',')) {
        struct stat st {};
        // A profile counts as known when NAME.conf exists in the profiles folder. Names with '/'
        // are refused, so a name cannot reach a file outside it.
        if (name.empty() || name.find('/') != std::string::npos ||
            stat((profilesDir + "/" + name + ".conf").c_str(), &st) != 0)
            return Bad("unknown profile '" + name + "' (redboot, redboot-raid, emmc, ubifs)");
        for (const auto &p : q.profiles)
            if (p.name == name)
                return Bad("profile '" + name + "' named twice");
        Profile p;
        p.name = name;
        q.profiles.push_back(p);
    }
    if (q.work.empty()) {
        // mkdtemp makes a new private folder, so a run never reuses another's appliances unless
        // --work is given.
        char tmpl[] = "/var/tmp/devsim-qualify.XXXXXX";
        if (!mkdtemp(tmpl)) {
            fprintf(stderr, "%s: cannot make a work folder: %s\n", kProg, strerror(errno));
            return 125;
        }
        q.work = tmpl;
    }
    if (q.report.empty())
        q.report = q.work + "/report";
    std::error_code ec;
    struct stat reportStat {};
    // A report path that is a symbolic link is refused. The folder is then opened with O_NOFOLLOW,
    // and every report file is written through that descriptor.
    if (lstat(q.report.c_str(), &reportStat) == 0 && S_ISLNK(reportStat.st_mode))
        return Bad("--report: " + q.report + " is a symbolic link");
    fs::create_directories(q.report, ec);
    q.reportDir = open(q.report.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (ec || q.reportDir < 0 || access(q.report.c_str(), W_OK) != 0)
        return Bad("cannot write the report folder " + q.report);
    fprintf(stderr, "%s: package %s (%s), profiles %s, %s plan, %d jobs; appliances in %s\n", kProg, pkg.dir.c_str(),
            pkg.tag.c_str(), profilesArg.c_str(), faults.c_str(), q.jobs, q.work.c_str());

    // pristine appliances: made and packaged one after another
    for (auto &p : q.profiles) {
        // Set up one profile at a time. A failure stops the whole program before any trial runs.
        const std::string base = q.work + "/" + p.name;
        fs::create_directories(base, ec);
        p.pristine = base + "/pristine";
        fs::remove_all(p.pristine, ec);
        std::vector<std::string> create = {"create", p.pristine, "--profile", p.name};
        for (const auto &s : q.fromSets) {
            create.push_back("--set");
            create.push_back(s);
        }
        int rc = q.Devsim(create, base + "/create");
        if (rc == 0) {
            std::string conf;
            ReadFile(p.pristine + "/devsim.conf", conf);
            // The layout decides which files are images, so the package arguments depend on the
            // appliance just created.
            p.ubifs = KvValue(conf, "layout") == "ubifs";
            p.packageArgs = PackageArgs(pkg, p.ubifs);
            std::vector<std::string> pa = {"package", p.pristine};
            pa.insert(pa.end(), p.packageArgs.begin(), p.packageArgs.end());
            rc = q.Devsim(pa, base + "/package");
        }
        if (rc != 0) {
            std::string err;
            // packageArgs is still empty when create failed, which tells which step's stderr to
            // show.
            ReadFile(base + (p.packageArgs.empty() ? "/create.err" : "/package.err"), err);
            fprintf(stderr, "%s: %s: %s", kProg, p.name.c_str(), err.empty() ? "the appliance could not be set up\n" : err.c_str());
            // devsim's status 2 for bad arguments is passed on; any other failure becomes 125.
            return rc == 2 ? 2 : 125;
        }
        // The pristine journal's length after packaging becomes the mark where clean-run
        // operations start.
        p.journalMark = Journal(p.pristine).size();
        State s;
        if (!q.ReadState(p, p.pristine, s)) {
            fprintf(stderr, "%s: %s: cannot inspect the appliance\n", kProg, p.name.c_str());
            return 125;
        }
        // Only images the pristine appliance can boot from get tags; a key with no known image is
        // left out of both maps.
        for (const auto &[key, tag] : s.images) {
            if (tag.empty())
                continue; // nothing the appliance would boot from
            p.oldTag[key] = tag;
            // what the package puts there
            std::string part = key.compare(0, 5, "boot:") == 0 ? key.substr(5) : key;
            // By default the package leaves an image as it was; a package file landing on the same
            // partition replaces that with the tag of the shipped image, or "" for a damaged one.
            // Example: key "boot:rd.gz" is matched by the package's "rd.bin".
            p.newTag[key] = tag;
            for (const auto &[f, sum] : pkg.images)
                if (FilePart(f) == part)
                    p.newTag[key] = pkg.badImages.count(f) ? "" : KnownTag(p.pristine, part, sum);
        }
    }

    // clean runs, then the fault plan built from their flash operations
    std::vector<Trial> trials;
    // One clean trial per profile at index p, so trials[p] stays that profile's clean run until
    // the final sort.
    for (size_t p = 0; p < q.profiles.size(); ++p) {
        Trial t;
        t.profile = static_cast<int>(p);
        trials.push_back(t);
    }
    // Trial directory numbers start at 1 and carry on across both pools.
    int number = 1;
    std::vector<size_t> order(trials.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Elapsed time covers the clean runs and the fault plan, not the setup of the pristine
    // appliances.
    const auto start = Clock::now();
    {
        fprintf(stderr, "%s: clean runs\n", kProg);
        ProgressLine pl(static_cast<int>(order.size()));
        RunPool(q, trials, order, number, pl, 0);
    }
    const size_t cleanCount = trials.size();
    for (size_t p = 0; p < q.profiles.size(); ++p) {
        const auto &ops = q.profiles[p].ops;
        // A profile whose clean run went wrong gets no fault trials; its ops cannot be trusted.
        if (trials[p].outcome == Outcome::Error || faults == "none")
            continue;
        AddFaultTrials(trials, p, ops, q.full);
    }
    // the longest runs first keep every job busy to the end
    order.clear();
    for (size_t i = cleanCount; i < trials.size(); ++i)
        order.push_back(i);
    // Cost is the clean run's time, doubled for power cuts because they run twice. stable_sort
    // keeps plan order among equal costs.
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        auto cost = [&](size_t i) {
            return q.profiles[trials[i].profile].cleanSeconds * (trials[i].kind == Kind::Powercut ? 2 : 1);
        };
        return cost(x) > cost(y);
    });
    if (!order.empty()) {
        fprintf(stderr, "%s: %zu fault trials\n", kProg, order.size());
        ProgressLine pl(static_cast<int>(order.size()));
        RunPool(q, trials, order, number, pl, 0);
    }
    // Back to report order: by profile, then by Kind's declared order, then by operation. The
    // clean trial, with op 0, leads its kind.
    std::stable_sort(trials.begin(), trials.end(), [](const Trial &x, const Trial &y) {
        if (x.profile != y.profile)
            return x.profile < y.profile;
        if (x.kind != y.kind)
            return x.kind < y.kind;
        return x.op < y.op;
    });
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    // the report
    bool setupFailed = false;
    const Trial *firstBad = nullptr;
    for (const auto &t : trials) {
        // Any trial that could not be set up makes the exit status 125, even if others found a bad
        // result.
        setupFailed |= t.outcome == Outcome::Error;
        // The first bad trial in report order that is a real result, not a setup error, is the one
        // given a reproducer.
        if (!firstBad && Qualifier::IsBad(t) && t.outcome != Outcome::Error)
            firstBad = &t;
    }
    std::string text = "Package " + pkg.dir + " (" + pkg.tag + "), " + faults + " fault plan, " +
                       std::to_string(trials.size()) + " trials in " + Duration(elapsed) + "\n\n";
    text += Table(q.profiles, trials) + "\n" + BrickWindow(q.profiles, trials) + "\n" + TextPicture(q.profiles, trials);
    std::vector<std::string> repro;
    if (firstBad) {
        const auto &pr = q.profiles[firstBad->profile];
        repro = Reproducer(q, *firstBad);
        text += Format("\nFIRST BAD TRIAL: %s, %s%s: %s (exit %d, progress %s%s%s)\n", pr.name.c_str(),
                       KindName(firstBad->kind),
                       firstBad->op ? (" at " + OpName(pr.ops[firstBad->op - 1])).c_str() : " run",
                       Info(firstBad->outcome).words, firstBad->run.status,
                       firstBad->after.progress.empty() ? "none" : firstBad->after.progress.c_str(),
                       firstBad->after.bootCheck.empty() ? "" : "; boot-check: ",
                       firstBad->after.bootCheck.c_str());
        text += "reproduce with:\n";
        for (const auto &r : repro)
            text += "  " + r + "\n";
        if (!firstBad->dir.empty())
            text += "its appliance is kept in " + firstBad->dir + "\n";
    }
    WriteFileAt(q.reportDir, "summary.txt", text);
    WriteFileAt(q.reportDir, "qualify.svg", Svg(q.profiles, trials));

    // Status 125 outranks 1, which outranks 0; report.json records the same value.
    const int status = setupFailed ? 125 : firstBad ? 1 : 0;
    WriteFileAt(q.reportDir, "report.json", ReportJson(pkg, faults, elapsed, status, q.profiles, trials, firstBad, repro));

    fputs(text.c_str(), stdout);
    printf("\nreport: %s (summary.txt, report.json, qualify.svg)\n", q.report.c_str());
    if (setupFailed)
        fprintf(stderr, "%s: some appliances could not be set up (see report.json)\n", kProg);
    return status;
}
