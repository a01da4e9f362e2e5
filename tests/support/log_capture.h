#pragma once

// What the code under test hands to syslog(3), captured in memory. The test
// executables define syslog() and vsyslog() themselves (log_capture.cpp), so
// nothing reaches the host's log and no root is needed.

#include <string>
#include <vector>

namespace vumo::test {

struct LogLine {
    int priority; // LOG_PRI part only
    std::string text; // "%m" expanded
    bool operator==(const LogLine &) const = default;
};

const std::vector<LogLine> &LogLines();
void ClearLog();
// Captured texts with the "module:line " prefix's line number replaced by
// "N", so that expectations do not depend on source line numbers.
std::vector<std::string> ScrubbedTexts();
// True when some captured line, scrubbed, equals text.
bool LogHas(const std::string &text, int priority = 3);

// A fresh private directory under $TMPDIR, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &content);

} // namespace vumo::test
