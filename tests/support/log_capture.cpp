/*
 * Replaces syslog and vsyslog, plus the fortified __syslog_chk and __vsyslog_chk that forward to
 * them, so each call from the code under test is formatted and appended to one in-memory list.
 * LogLines and ScrubbedTexts read that list, LogHas searches it, and ClearLog empties it between
 * cases. Scrub rewrites the number after a leading name, so expectations can ignore source line
 * numbers. TempDir, ReadFile and WriteFile are small file helpers for the tests.
 */
#include "tests/support/log_capture.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <syslog.h>
#include <unistd.h>

namespace vumo::test {
namespace {
std::vector<LogLine> &Lines()
{
    // A function-local static is built on first use, so a syslog call made during another unit's
    // static initialisation still finds the list.
    static std::vector<LogLine> lines;
    return lines;
}
} // namespace

const std::vector<LogLine> &LogLines() { return Lines(); }
void ClearLog() { Lines().clear(); }

// "module:123 text" -> "module:N text", "func(123): text" -> "func(N): text".
static std::string Scrub(const std::string &text)
{
    size_t i = 0;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' ||
                               text[i] == '.' || text[i] == '/'))
        ++i;
    // Example: "updater:123 text" stops at ':' with i=7, the digit scan ends at j=11, and the
    // result is "updater:N text". Text with no digits after the ':' or '(' comes back unchanged.
    if (i == 0 || i >= text.size() || (text[i] != ':' && text[i] != '('))
        return text;
    size_t j = i + 1;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
        ++j;
    if (j == i + 1)
        return text;
    return text.substr(0, i + 1) + "N" + text.substr(j);
}

std::vector<std::string> ScrubbedTexts()
{
    std::vector<std::string> out;
    for (const auto &l : Lines())
        out.push_back(Scrub(l.text));
    return out;
}

bool LogHas(const std::string &text, int priority)
{
    const auto texts = ScrubbedTexts();
    // The scrubbed texts are index-aligned with Lines(), so texts[i] and Lines()[i] describe the
    // same captured call.
    for (size_t i = 0; i < texts.size(); ++i)
        if (texts[i] == text && Lines()[i].priority == priority)
            return true;
    return false;
}

TempDir::TempDir()
{
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vumotest.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // The chmod lets rm remove directories that a test left without write or search permission. A
    // failure here is ignored.
    std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) {
        // best effort
    }
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

} // namespace vumo::test

// The capture itself: format as syslog would, with %m expanded to the text of
// errno as it was at the call.
extern "C" void vsyslog(int priority, const char *format, va_list ap)
{
    // errno is saved before any call can change it, so %m names the caller's error. It is restored
    // at the end.
    int saved = errno;
    std::string fmt;
    for (const char *p = format; *p; ++p) {
        // A "%%" pair is copied whole, so "%%m" stays a literal "%m".
        if (p[0] == '%' && p[1] == '%') {
            fmt += "%%";
            ++p;
        } else if (p[0] == '%' && p[1] == 'm') {
            for (const char *e = std::strerror(saved); *e; ++e) {
                // Percent signs in the strerror text are doubled so vsnprintf prints them
                // literally.
                if (*e == '%')
                    fmt += '%';
                fmt += *e;
            }
            ++p;
        } else {
            fmt += *p;
        }
    }
    char buf[8192];
    va_list copy;
    va_copy(copy, ap);
    // Messages longer than 8191 bytes are truncated.
    std::vsnprintf(buf, sizeof buf, fmt.c_str(), copy);
    va_end(copy);
    // LOG_PRI drops the facility bits, so LOG_USER|LOG_ERR is stored as 3.
    vumo::test::Lines().push_back({LOG_PRI(priority), buf});
    errno = saved;
}

extern "C" void syslog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
}

// Fortified builds route syslog through these.
extern "C" void __vsyslog_chk(int priority, int, const char *format, va_list ap) { vsyslog(priority, format, ap); }
extern "C" void __syslog_chk(int priority, int, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
}
