/*
 * Keeps a per-input record of tainted names and accepted command lines, and replaces system, popen
 * and the syslog entries for the whole process. For each input a target calls ClearTaint, then
 * Taint for every outside name, then ForbidShell. Each command the code under test runs then
 * reaches RecordCommand, which aborts when shells are forbidden or when a name that is neither
 * plain nor allowed appears with its surrounding text.
 */
#include "fuzz/recorder.h"
#include "core/plain_name.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace fuzz {
namespace {

// inContext is the name with its before and after text joined on. That joined string, not the bare
// name, is what is searched for in commands.
struct Tainted {
    std::string name;
    std::string inContext;
};

std::vector<Tainted> gTainted;
std::vector<std::string> gFixed;
std::vector<std::string> gCommands;
// ClearTaint does not reset this flag or gFixed, so their values carry over from one input to the
// next until set again.
bool gForbid = false;

// The compare ignores case, so an entry differing from a fixed name only in letter case is also
// let through.
bool IsFixed(const std::string &name)
{
    for (const std::string &fixed : gFixed)
        if (strcasecmp(fixed.c_str(), name.c_str()) == 0)
            return true;
    return false;
}

} // namespace

const std::string &ScratchDir()
{
    static const std::string dir = [] {
        // mkdtemp fills in the X's in place. Every target writes below this directory, so failing
        // to make it aborts.
        char pattern[] = "/tmp/updater_fuzz.XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            std::abort();
        return std::string(pattern);
    }();
    return dir;
}

void Store(const std::string &path, const void *data, size_t size)
{
    // "w" truncates any earlier content, and "e" sets close-on-exec.
    FILE *f = std::fopen(path.c_str(), "we");
    if (f == nullptr)
        std::abort();
    // A zero size writes nothing and leaves an empty file.
    if (size != 0 && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);
}

void ClearTaint()
{
    gTainted.clear();
    gCommands.clear();
}

void Taint(const std::string &name, const std::string &before, const std::string &after)
{
    gTainted.push_back({name, before + name + after});
}

void ForbidShell(bool forbid) { gForbid = forbid; }

void AllowFixed(const std::vector<std::string> &names) { gFixed = names; }

void RecordCommand(const char *command)
{
    if (command == nullptr)
        return;
    if (gForbid) {
        std::fprintf(stderr, "shell command where none may run: [%s]\n", command);
        std::abort();
    }
    const std::string text(command);
    for (const Tainted &tainted : gTainted) {
        // Plain and fixed names may appear anywhere; only the other names are looked for.
        if (UPDTIsPlainName(tainted.name.c_str()) || IsFixed(tainted.name))
            continue;
        if (text.find(tainted.inContext) != std::string::npos) {
            std::fprintf(stderr, "name that is not plain reached a shell: [%s]\n", command);
            std::abort();
        }
    }
    gCommands.push_back(text);
}

const std::vector<std::string> &Commands() { return gCommands; }

} // namespace fuzz

// The C library's shell entries, replaced for the whole target: nothing is
// ever run, every command line is checked.
extern "C" int system(const char *command)
{
    fuzz::RecordCommand(command);
    return 0;
}

extern "C" FILE *popen(const char *command, const char *)
{
    fuzz::RecordCommand(command);
    // The command never runs; the caller gets a memory stream it can read and pclose.
    return fmemopen(nullptr, 1, "r");
}

extern "C" int pclose(FILE *stream) { return std::fclose(stream) == 0 ? 0 : -1; }

// Log lines are formatted (so that a bad argument still shows under the
// sanitizers) but never sent to the host's system log.
extern "C" void vsyslog(int, const char *format, va_list args)
{
    // Lines longer than the buffer are cut, and the formatted text is then dropped.
    char line[2048];
    std::vsnprintf(line, sizeof(line), format, args);
}

extern "C" void syslog(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

// This is the fortified entry some builds call in place of syslog; its flag argument is ignored.
extern "C" void __syslog_chk(int priority, int, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}
