/*
 * Runs host commands as child processes with their stdout and stderr caught in temporary files,
 * and wraps one simulated appliance directory per Appliance object. Making an Appliance looks up a
 * template directory keyed by profile, sets and package options; the first request for a key
 * builds it with devsim create (and devsim package), and every Appliance then copies it with cp
 * -a. Package, Run, Exec and Devsim go through Call, which keeps the last CommandResult for
 * LastStdout, LastStderr and the volume readers. Run notes the journal's length before starting so
 * RunJournal returns only newer lines. The remaining accessors read files under the appliance
 * directory on the host, or go through devsim exec --no-flash.
 */
#include "tests/device/harness.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef DEVSIM_COMMAND
// Used by DevsimPath when DEVSIM is unset or empty.
#define DEVSIM_COMMAND "devsim"
#endif

namespace vumo::device {

// Read in binary so bytes come back unchanged; a missing file and an empty file both give "".
std::string ReadHostFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

// getline drops each '\n', so a final newline adds no empty line, but blank lines inside the text
// stay as empty entries.
std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// A temporary file that receives one stream of a child.
struct CaptureFile {
    std::string path;
    int fd = -1;
    // mkostemp fills in the XXXXXX of path in place; O_CLOEXEC keeps this descriptor out of exec'd
    // programs, and the child gets the stream only through dup2.
    CaptureFile()
    {
        const char *tmp = getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/devsim-capture.XXXXXX";
        fd = mkostemp(path.data(), O_CLOEXEC);
    }
    // Closing and unlinking here means the capture files never outlast the RunCommand call that
    // made them.
    ~CaptureFile()
    {
        if (fd >= 0)
            close(fd);
        if (!path.empty())
            unlink(path.c_str());
    }
    // Reopens by path, so it sees everything the child wrote through its own duplicated
    // descriptor.
    std::string Read() const { return ReadHostFile(path); }
};

} // namespace

// Checks the effective uid, so a setuid-root test binary also counts as root.
bool IsRoot() { return geteuid() == 0; }

std::string DevsimPath()
{
    const char *env = getenv("DEVSIM");
    return env && *env ? env : DEVSIM_COMMAND;
}

// On empty argv, a capture file that could not be made, or a failed fork, status stays -1 and out
// and err stay empty.
CommandResult RunCommand(const std::vector<std::string> &argv)
{
    CommandResult r;
    if (argv.empty())
        return r;
    CaptureFile out, err;
    if (out.fd < 0 || err.fd < 0)
        return r;
    pid_t pid = fork();
    if (pid < 0)
        return r;
    if (pid == 0) {
        // stdin is /dev/null so a child that reads input sees end of file instead of waiting; if
        // the open fails, stdin is inherited.
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        // The descriptor made by dup2 has no close-on-exec flag, so the output survives execv
        // while the originals close.
        dup2(out.fd, 1);
        dup2(err.fd, 2);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, so argv[0] must be a path to the program.
        execv(args[0], args.data());
        // _exit skips atexit handlers and static destructors in the forked child, which would
        // otherwise delete the cached templates and this call's capture files.
        _exit(127);
    }
    int st = 0;
    // Retries only on EINTR; any other waitpid failure leaves st at 0, read as exit status 0.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A child killed by SIGKILL (9) reports 128 + 9 = 137, the status a timeout gives.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // Read after the child has exited, while out and err still exist; they are removed when this
    // function returns.
    r.out = out.Read();
    r.err = err.Read();
    return r;
}

// Examples: "updater:123 text" -> "updater:N text"; "updater:123" -> "updater:N"; "a b:1 x",
// "updater:12x" and "updater: x" come back unchanged.
std::string ScrubLine(const std::string &text)
{
    // "module:123 rest" -> "module:N rest"
    size_t colon = text.find(':');
    // A colon at index 0 means there is no module name before it.
    if (colon == std::string::npos || colon == 0)
        return text;
    for (size_t i = 0; i < colon; ++i)
        if (text[i] == ' ')
            return text;
    size_t end = colon + 1;
    while (end < text.size() && isdigit(static_cast<unsigned char>(text[end])))
        ++end;
    // Requires at least one digit, followed either by the end of the text or by a space.
    if (end == colon + 1 || (end < text.size() && text[end] != ' '))
        return text;
    return text.substr(0, colon + 1) + "N" + text.substr(end);
}

namespace {

// mkdtemp rewrites tmpl in place, so the returned string names the created directory; "" on
// failure, with errno left for the caller.
std::string NewTempDir(const char *prefix)
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// Appliances made by devsim in this test program, by kind, to copy from;
// removed when the program ends.
struct Templates {
    // Template directory by the key built in TemplateFor.
    std::map<std::string, std::string> dirs;
    // Runs at static destruction when the test program exits, deleting every template made during
    // the run.
    ~Templates()
    {
        for (const auto &[key, dir] : dirs)
            RunCommand({"/bin/rm", "-rf", dir});
    }
};

// The template of this kind, made now when there is none yet; "" with the
// reason in error when devsim could not make it.
std::string TemplateFor(const std::string &profile, const std::vector<std::string> &sets,
                        const std::vector<std::string> *package, std::string &error)
{
    // Function-local static: built on the first call, destroyed at program exit.
    static Templates templates;
    // Sets and package options are joined in order, so the same values in a different order make a
    // separate template; the "\npackage" marker separates a null package from an empty option
    // list.
    std::string key = profile;
    for (const auto &s : sets)
        key += "\n--set " + s;
    if (package) {
        key += "\npackage";
        for (const auto &o : *package)
            key += "\n" + o;
    }
    auto found = templates.dirs.find(key);
    if (found != templates.dirs.end())
        return found->second;
    std::string dir = NewTempDir("devsim-template");
    if (dir.empty()) {
        error = std::string("mkdtemp: ") + strerror(errno);
        return {};
    }
    std::vector<std::string> create = {DevsimPath(), "create", dir, "--profile", profile};
    for (const auto &s : sets) {
        // "--bad-block=mtd3:2": a create option rides along with the keys
        const size_t eq = s.find('=');
        // "--bad-block=mtd3:2" becomes "--bad-block" "mtd3:2"; "sys.minorversion=0" becomes
        // "--set" "sys.minorversion=0".
        if (s.rfind("--", 0) == 0 && eq != std::string::npos) {
            create.push_back(s.substr(0, eq));
            create.push_back(s.substr(eq + 1));
            continue;
        }
        create.push_back("--set");
        create.push_back(s);
    }
    CommandResult r = RunCommand(create);
    // Packaging runs only after a successful create, and the error names whichever step failed.
    if (r.status == 0 && package) {
        std::vector<std::string> argv = {DevsimPath(), "package", dir};
        argv.insert(argv.end(), package->begin(), package->end());
        r = RunCommand(argv);
        if (r.status != 0)
            error = "devsim package " + dir + " failed (" + std::to_string(r.status) + "): " + r.err;
    } else if (r.status != 0) {
        error = "devsim create " + dir + " failed (" + std::to_string(r.status) + "): " + r.err;
    }
    // A failed template is deleted and never cached, so the next appliance of that kind tries
    // again.
    if (r.status != 0) {
        RunCommand({"/bin/rm", "-rf", dir});
        return {};
    }
    templates.dirs[key] = dir;
    return dir;
}

// Where a run with RunOptions::recordProgress leaves its trace, in the appliance.
constexpr const char *kProgressTrace = "/.progress-trace";

} // namespace

Appliance::Appliance(const std::string &profile, const std::vector<std::string> &sets) { Make(profile, sets, nullptr); }

// Protected: lets derived test fixtures get a packaged appliance from a packaged template.
Appliance::Appliance(const std::string &profile, const std::vector<std::string> &sets,
                     const std::vector<std::string> *package)
{
    Make(profile, sets, package);
}

// ok_ becomes true only at the end; every early return leaves it false with error_ set.
void Appliance::Make(const std::string &profile, const std::vector<std::string> &sets,
                     const std::vector<std::string> *package)
{
    dir_ = NewTempDir("devsim-appliance");
    if (dir_.empty()) {
        error_ = std::string("mkdtemp: ") + strerror(errno);
        return;
    }
    // TemplateFor writes its failure reason straight into error_.
    const std::string from = TemplateFor(profile, sets, package, error_);
    if (from.empty())
        return;
    // sparse disk images stay sparse
    if (Call({"/bin/cp", "-a", from + "/.", dir_}) != 0) {
        // last_.err holds cp's stderr because the copy went through Call.
        error_ = "copying " + from + " to " + dir_ + " failed: " + last_.err;
        return;
    }
    ok_ = true;
}

// Also removes a directory that Make created before failing.
Appliance::~Appliance()
{
    if (!dir_.empty())
        RunCommand({"/bin/rm", "-rf", dir_});
}

int Appliance::Call(const std::vector<std::string> &argv)
{
    last_ = RunCommand(argv);
    return last_.status;
}

// argv is: devsim path, subcommand, appliance directory, then args.
int Appliance::Devsim(const std::string &subcommand, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {DevsimPath(), subcommand, dir_};
    argv.insert(argv.end(), args.begin(), args.end());
    return Call(argv);
}

int Appliance::Package(const std::vector<std::string> &options) { return Devsim("package", options); }

namespace {
// Declared here because Run needs it before the definition further down.
std::vector<std::string> JournalFile(const std::string &dir);
} // namespace

int Appliance::Run(const std::vector<std::string> &args, const RunOptions &options)
{
    // Counts the journal lines present now, so RunJournal can skip everything written before this
    // run.
    journalMark_ = JournalFile(dir_).size();
    std::vector<std::string> traced;
    if (options.recordProgress) {
        // Removing the old trace keeps ProgressRecords from reporting the previous run's records
        // if this run writes none.
        unlink(RootPath(kProgressTrace).c_str());
        // These are strace's arguments: trace written to kProgressTrace inside the appliance, only
        // write and pwrite64 traced, -y showing each descriptor's path so ProgressRecords can
        // match the progress file, strings cut at 64 bytes; children are not followed without -f.
        traced = {"-qq",
                  "-o",
                  kProgressTrace,
                  "-e",
                  "trace=write,pwrite64",
                  "-e",
                  "signal=none",
                  "-y",
                  "-s",
                  "64",
                  "--",
                  options.program.empty() ? "/volume1/upd@te/updater" : options.program};
    }
    // the program's own output comes back as this call's stdout and stderr
    std::vector<std::string> argv = {DevsimPath(), "run", dir_, "--no-progress", "--output", "-"};
    for (const auto &f : options.faults) {
        argv.push_back("--fault");
        argv.push_back(f);
    }
    // Zero means the option is left off.
    if (options.syscall405) {
        argv.push_back("--syscall405");
        argv.push_back(std::to_string(options.syscall405));
    }
    // With recordProgress devsim runs strace, and the real program follows "--" as strace's
    // argument, so argv0 is not passed.
    if (options.recordProgress) {
        argv.push_back("--program");
        argv.push_back("/usr/bin/strace");
    } else if (!options.program.empty()) {
        argv.push_back("--program");
        argv.push_back(options.program);
    }
    if (!options.argv0.empty() && !options.recordProgress) {
        argv.push_back("--argv0");
        argv.push_back(options.argv0);
    }
    if (!options.cwd.empty()) {
        argv.push_back("--cwd");
        argv.push_back(options.cwd);
    }
    // A timeout of 0 or less omits --timeout.
    if (options.timeout > 0) {
        argv.push_back("--timeout");
        argv.push_back(std::to_string(options.timeout));
    }
    if (!options.target.empty()) {
        argv.push_back("--target");
        argv.push_back(options.target);
    }
    // Everything after "--" goes to the program (or to strace), not to devsim.
    argv.push_back("--");
    argv.insert(argv.end(), traced.begin(), traced.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return Call(argv);
}

// From the sample line, the text after the quote is "P:20:      \", 11) = 11"; the colons at 1 and
// 4 give "P:20". With a single colon the record ends at the closing quote.
std::vector<std::string> Appliance::ProgressRecords() const
{
    // write(5</tmp/update.progress>, "P:20:      ", 11) = 11
    static const std::string kWrite = "</tmp/update.progress>, \"";
    std::vector<std::string> records;
    for (const auto &line : SplitLines(ReadHostFile(RootPath(kProgressTrace)))) {
        size_t at = line.find(kWrite);
        if (at == std::string::npos)
            continue;
        std::string text = line.substr(at + kWrite.size());
        size_t first = text.find(':');
        size_t second = first == std::string::npos ? first : text.find(':', first + 1);
        records.push_back(second == std::string::npos ? text.substr(0, text.find('"')) : text.substr(0, second));
    }
    return records;
}

int Appliance::Exec(const std::vector<std::string> &cmd)
{
    std::vector<std::string> argv = {DevsimPath(), "exec", dir_, "--"};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    return Call(argv);
}

// path must start with '/': "/tmp/x" maps to DIR/root/tmp/x.
std::string Appliance::RootPath(const std::string &path) const { return dir_ + "/root" + path; }

std::string Appliance::Progress() const { return ReadHostFile(RootPath("/tmp/update.progress")); }

// "P:-20:..." gives "P:-20"; text with fewer than two colons gives "".
std::string Appliance::ProgressRecord() const
{
    std::string p = Progress();
    size_t first = p.find(':');
    if (first == std::string::npos)
        return {};
    size_t second = p.find(':', first + 1);
    if (second == std::string::npos)
        return {};
    return p.substr(0, second);
}

std::string Appliance::Message() const { return ReadHostFile(RootPath("/tmp/update.message")); }

std::string Appliance::UpdateLog() const { return ReadHostFile(RootPath("/var/log/vumoupdate.log")); }

// Keeps the text after the first tab; a line without a tab is kept whole.
std::vector<std::string> Appliance::UpdateLogTexts() const
{
    std::vector<std::string> texts;
    for (const auto &line : SplitLines(UpdateLog())) {
        size_t tab = line.find('\t');
        texts.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return texts;
}

// Each line of DIR/syslog.log is "PRIORITY TEXT"; lines without a space are skipped, and atoi
// yields 0 for a non-numeric priority.
std::vector<SysLogLine> Appliance::SysLog() const
{
    std::vector<SysLogLine> lines;
    for (const auto &line : SplitLines(ReadHostFile(dir_ + "/syslog.log"))) {
        size_t sp = line.find(' ');
        if (sp == std::string::npos)
            continue;
        lines.push_back({atoi(line.substr(0, sp).c_str()), line.substr(sp + 1)});
    }
    return lines;
}

std::vector<std::string> Appliance::SysLogScrubbed() const
{
    std::vector<std::string> texts;
    for (const auto &l : SysLog())
        texts.push_back(ScrubLine(l.text));
    return texts;
}

bool Appliance::SysLogHas(const std::string &scrubbed, int priority) const
{
    for (const auto &l : SysLog())
        if (l.priority == priority && ScrubLine(l.text) == scrubbed)
            return true;
    return false;
}

// Without MTDSIM, a devsim at "/b/tools/devsim" gives "/b/tools/mtdsim/mtdsim".
std::vector<FisEntry> Appliance::Fis() const
{
    std::vector<FisEntry> entries;
    const char *mtdsim = getenv("MTDSIM");
    std::string cmd = mtdsim && *mtdsim ? mtdsim : DevsimPath().substr(0, DevsimPath().rfind('/')) + "/mtdsim/mtdsim";
    CommandResult r = RunCommand({cmd, "fis", dir_ + "/flash"});
    // A failed mtdsim returns an empty list, the same as an empty directory.
    if (r.status != 0)
        return entries;
    for (const auto &line : SplitLines(r.out)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        FisEntry e;
        e.name = line.substr(0, tab);
        unsigned base = 0, size = 0, len = 0, crc = 0;
        // Lines missing any of the four hex fields are skipped.
        if (sscanf(line.c_str() + tab + 1, "flash_base=%x size=%x data_length=%x crc32=%x", &base, &size, &len, &crc) !=
            4)
            continue;
        e.flash_base = base;
        e.size = size;
        e.data_length = len;
        e.crc32 = crc;
        entries.push_back(e);
    }
    return entries;
}

namespace {

// Every line of the journal file, as written.
std::vector<std::string> JournalFile(const std::string &dir)
{
    return SplitLines(ReadHostFile(dir + "/flash/journal.log"));
}

// The lines of journal kept by Journal(withDisks), from index first on.
std::vector<std::string> JournalLines(const std::vector<std::string> &journal, size_t first, bool withDisks)
{
    std::vector<std::string> lines;
    // Starts at first, so RunJournal passes journalMark_ and Journal passes 0.
    for (size_t i = first; i < journal.size(); ++i) {
        const std::string &line = journal[i];
        // the disks write their lines into the same file
        if (!withDisks && line.compare(0, 3, "mtd") != 0)
            continue;
        // the modelled device time closes every line; tests compare the rest
        size_t t = line.rfind(" time_ns=");
        // "mtd1 erase 0x0 65536 ok time_ns=1200" becomes "mtd1 erase 0x0 65536 ok".
        lines.push_back(t == std::string::npos ? line : line.substr(0, t));
    }
    return lines;
}

} // namespace

std::vector<std::string> Appliance::Journal(bool withDisks) const
{
    return JournalLines(JournalFile(dir_), 0, withDisks);
}

int Appliance::ExecNoFlash(const std::vector<std::string> &cmd)
{
    std::vector<std::string> argv = {DevsimPath(), "exec", dir_, "--no-flash", "--"};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    return Call(argv);
}

// Before any Run the mark is 0, and this returns the same lines as Journal.
std::vector<std::string> Appliance::RunJournal(bool withDisks) const
{
    return JournalLines(JournalFile(dir_), journalMark_, withDisks);
}

// Returns cat's stdout; empty when the file is missing or the exec fails.
std::string Appliance::ReadVolumeFile(const std::string &path)
{
    if (ExecNoFlash({"/bin/cat", path}) != 0)
        return {};
    return last_.out;
}

std::string Appliance::ReadSystemFile(const std::string &path)
{
    // $1 is the path (the "sh" argument becomes $0); it tries md0, then ubi0:rootfs, then sda1,
    // and exits with cat's status after unmounting.
    static const char *script = "m=/tmp/.devsim-system; mkdir -p $m || exit 1; "
                                "if [ -b /dev/md0 ]; then mount /dev/md0 $m; "
                                "elif [ -b /dev/ubi0:rootfs ]; then mount -t ubifs ubi0:rootfs $m; "
                                "else mount /dev/sda1 $m; fi || exit 1; "
                                "cat \"$m/$1\"; rc=$?; umount $m; rmdir $m; exit $rc";
    if (ExecNoFlash({"/bin/sh", "-c", script, "sh", path}) != 0)
        return {};
    return last_.out;
}

// True only when test -e exits 0 inside the appliance.
bool Appliance::Exists(const std::string &path) { return ExecNoFlash({"/usr/bin/test", "-e", path}) == 0; }

// ls -1A prints one name per line, dot files included but not . and ..; sorting here gives byte
// order whatever the appliance's locale.
std::vector<std::string> Appliance::ListDir(const std::string &path)
{
    std::vector<std::string> names;
    if (ExecNoFlash({"/bin/ls", "-1A", path}) != 0)
        return names;
    for (auto &n : SplitLines(last_.out))
        if (!n.empty())
            names.push_back(n);
    std::sort(names.begin(), names.end());
    return names;
}

// Reads DIR/left-mounted on the host; blank lines are dropped.
std::vector<std::string> Appliance::LeftMounted() const
{
    std::vector<std::string> lines;
    for (auto &l : SplitLines(ReadHostFile(dir_ + "/left-mounted")))
        if (!l.empty())
            lines.push_back(l);
    return lines;
}

int Appliance::BootCheck() { return Devsim("boot-check"); }

} // namespace vumo::device
