#include "lib/conf_line_reader.h"
#include "lib/raii.h"
#include "lib/vlibc_conf.h"
#include "lib/vlibc_err.h"
#include "lib/vlibc_io.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int32_t VLIBCFileGetKeyValue(const char *path, const char *key, char *buffer, int32_t size, int32_t flags)
{
    if (path == nullptr || key == nullptr || flags < 0 || (size != 0 && buffer == nullptr)) {
        VLIBC_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    // A FIFO or a device at the name would block the read or never end:
    // only a regular file is read. A directory is a file that cannot be read.
    const int fd = VLIBCFileOpenRegular(path, 0, nullptr);
    vumo::UniqueFile file(fd >= 0 ? fdopen(fd, "r") : nullptr);
    if (!file) {
        if (fd >= 0)
            close(fd);
        if (errno == EISDIR)
            VLIBC_ERR(ERR_READ_FAILED);
        else
            VLIBC_ERR(ERR_OPEN_FAILED);
        return -1;
    }

    vumo::ConfLineReader reader(file.get());
    int64_t found = 0;
    bool matched = false;
    while (reader.Next()) {
        const int match = reader.Matches(key);
        if (match < 0) {
            VLIBC_ERR(ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (match == 0)
            continue;
        // The first line of the key decides, even when it has no value.
        matched = true;
        char *cursor = reader.Line();
        VLIBCStrSep(&cursor, "=");
        char *value = VLIBCStrSep(&cursor, "\n");
        if (value != nullptr) {
            VLIBCStrTrimSpace(value, nullptr);
            found = static_cast<int64_t>(std::strlen(value)) + 1;
            if (buffer != nullptr && found <= size)
                std::memcpy(buffer, value, static_cast<size_t>(found));
        }
        break;
    }
    // A read error (the path is a directory, an I/O fault) is not "key
    // absent": a caller would take a default for a file it could not read.
    if (!matched && reader.ReadFailed()) {
        VLIBC_ERR(ERR_READ_FAILED);
        return -1;
    }
    if (buffer != nullptr && found > size) {
        VLIBC_ERR(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (found == 0) {
        VLIBC_ERR(ERR_NOT_FOUND);
        return 0;
    }
    if (found > INT32_MAX) {
        VLIBC_ERR(ERR_OUT_OF_RANGE);
        return -1;
    }
    return static_cast<int32_t>(found);
}
