// Small text and file helpers of `devsim qualify`: whole files, lines and
// words, printf into a string, shell and XML quoting, durations.
#include "devsim/sandbox/qualify_text.h"

#include "devsim/appliance/appliance.h"
#include "devsim/appliance/json.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <memory>

namespace devsim_qualify {

namespace {

// Makes File close its stream on every return path.
struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

} // namespace

// The "e" mode flag asks glibc for close-on-exec. Reading stops at `limit` bytes, and anything
// beyond is dropped without error. `out` is cleared only once the open succeeds, so a failed open
// leaves it as it was.
bool ReadFile(const std::string &path, std::string &out, size_t limit) {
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

bool WriteFileAt(int dir, const std::string &name, const std::string &data) {
    // Removes any existing entry first, because the O_EXCL create below fails on a name that
    // exists. A symlink at the name, or a file that appears in between, makes the open fail.
    if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
        return false;
    const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    File f(fd >= 0 ? fdopen(fd, "w") : nullptr);
    if (!f) {
        // If fdopen fails, the descriptor is not yet owned by File and must be closed here.
        if (fd >= 0)
            close(fd);
        return false;
    }
    // The fflush makes buffered write errors show in the result. An error from the fclose that
    // follows is not reported.
    return fwrite(data.data(), 1, data.size(), f.get()) == data.size() && fflush(f.get()) == 0;
}

bool WriteFile(const std::string &path, const std::string &data) { return WriteFileAt(AT_FDCWD, path, data); }

// A trailing newline adds no empty last line, and "a\n\nb" gives "a", "", "b". Carriage returns
// are kept.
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

// Splits on spaces and tabs only, and runs of them count as one, so "  a\tb " gives "a", "b".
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

std::string Format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    // The first call only measures and consumes `ap`, so the write uses the copy `again`. The size
    // passed is n+1 to cover the terminating null that std::string keeps. A negative n gives an
    // empty string.
    const int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

std::string ShellQuote(const std::string &s) {
    // Words made only of these characters are left bare. Anything else, including the empty
    // string, is put in single quotes, with each ' written as '\'' so that it's becomes 'it'\''s'.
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

std::string CommandLine(const std::vector<std::string> &argv) {
    std::string s;
    for (const auto &a : argv)
        s += (s.empty() ? "" : " ") + ShellQuote(a);
    return s;
}

std::string JsonStr(const std::string &s) { return devsim::JsonQuote(s); }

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

std::string Duration(double sec) {
    // Rounds first, so 59.6 seconds prints "1m00s" and 125 seconds prints "2m05s".
    long s = std::lround(sec);
    if (s < 60)
        return Format("%lds", s);
    return Format("%ldm%02lds", s / 60, s % 60);
}
} // namespace devsim_qualify
