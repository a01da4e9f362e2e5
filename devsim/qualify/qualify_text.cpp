// Small text and file helpers of `devsim qualify`: whole files, lines and
// words, printf into a string, shell and XML quoting, durations.
#include "devsim/qualify/qualify_text.h"

#include "devsim/appliance/appliance.h"
#include "devsim/common/json.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace devsim_qualify {

namespace {

// The deleter lets every return path close the stream; fclose also closes the descriptor that
// fdopen took over.
struct FileCloser {
    void operator()(FILE *file) const { fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

} // namespace

bool WriteFileAt(int dir, const std::string &name, const std::string &data)
{
    // The old entry, whether a file or a symlink, is removed first, so that the O_EXCL open below
    // can create the name. A name that does not exist yet is not an error.
    if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
        return false;
    // If something reappears at the name between unlink and open, O_EXCL and O_NOFOLLOW make the
    // open fail instead of writing through it.
    const int descriptor = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    File file(descriptor >= 0 ? fdopen(descriptor, "w") : nullptr);
    if (!file) {
        // When fdopen fails, no FILE owns the descriptor, so it is closed here.
        if (descriptor >= 0)
            close(descriptor);
        return false;
    }
    // Checking fflush reports write errors held in the stdio buffer; the deleter's fclose result
    // is not checked.
    return fwrite(data.data(), 1, data.size(), file.get()) == data.size() && fflush(file.get()) == 0;
}

bool WriteFile(const std::string &path, const std::string &data) { return WriteFileAt(AT_FDCWD, path, data); }

// A trailing newline adds no empty last line: "a\n\nb\n" gives "a", "", "b", and empty text gives
// no lines.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t newline = text.find('\n', start);
        if (newline == std::string::npos)
            newline = text.size();
        out.push_back(text.substr(start, newline - start));
        start = newline + 1;
    }
    return out;
}

std::vector<std::string> Words(const std::string &line)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        // Runs of spaces and tabs count as one separator; leading and trailing ones yield no empty
        // words.
        start = line.find_first_not_of(" \t", start);
        if (start == std::string::npos)
            break;
        size_t end = line.find_first_of(" \t", start);
        out.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end;
    }
    return out;
}

std::string Format(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list again;
    // The first vsnprintf consumes args, so a copy is kept for the second pass.
    va_copy(again, args);
    // With a null buffer, vsnprintf only returns the length needed; a negative result (an encoding
    // error) yields an empty string.
    const int length = vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string out(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0)
        vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

std::string CommandLine(const std::vector<std::string> &argv)
{
    std::string line;
    for (const auto &arg : argv)
        line += (line.empty() ? "" : " ") + devsim::ShellQuote(arg);
    return line;
}

std::string XmlEsc(const std::string &text)
{
    std::string escaped;
    for (char character : text) {
        switch (character) {
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '&':
            escaped += "&amp;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        default:
            escaped += character;
        }
    }
    return escaped;
}

std::string Duration(double sec)
{
    // Rounds to the nearest second before splitting: 59.6 gives "1m00s" and 185 gives "3m05s".
    const long seconds = std::lround(sec);
    if (seconds < 60)
        return Format("%lds", seconds);
    return Format("%ldm%02lds", seconds / 60, seconds % 60);
}
} // namespace devsim_qualify
