#pragma once

// Line reader shared by the key=value getter and setter: reads lines of any
// length and tests them for a key on a private copy, because the key test
// splits its argument in place while the caller still needs the line whole.

#include "lib/vlibc_conf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

namespace vumo {

class ConfLineReader {
public:
    explicit ConfLineReader(FILE *file) : file_(file) {}
    ~ConfLineReader()
    {
        std::free(line_);
        std::free(copy_);
    }
    ConfLineReader(const ConfLineReader &) = delete;
    ConfLineReader &operator=(const ConfLineReader &) = delete;

    // False at end of file or on a read error (see ReadFailed()).
    bool Next()
    {
        length_ = getline(&line_, &capacity_, file_);
        return length_ >= 0;
    }
    bool ReadFailed() const { return std::ferror(file_) != 0; }
    char *Line() const { return line_; }
    // Bytes read, NUL bytes included.
    size_t Length() const { return static_cast<size_t>(length_); }

    // 1 if the current line holds key, 0 if not, -1 when no copy could be made.
    int Matches(const char *key)
    {
        const size_t needed = Length() + 1;
        if (copyCapacity_ < needed) {
            char *bigger = static_cast<char *>(std::realloc(copy_, needed));
            if (bigger == nullptr)
                return -1;
            copy_ = bigger;
            copyCapacity_ = needed;
        }
        std::memcpy(copy_, line_, needed);
        return VLIBCFileLineKeyMatch(copy_, key);
    }

private:
    FILE *file_;
    char *line_ = nullptr;
    size_t capacity_ = 0;
    ssize_t length_ = -1;
    char *copy_ = nullptr;
    size_t copyCapacity_ = 0;
};

} // namespace vumo
