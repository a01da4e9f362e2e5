// libFuzzer target for the key=value reader and writer: arbitrary file
// content (binary junk, NUL bytes, huge lines) must never crash or overflow,
// the reader must respect the caller's buffer, and a value just written must
// read back. Build and run with fuzz/build.sh.
#include "fuzz/recorder.h"
#include "lib/vlibc_conf.h"
#include "lib/vlibc_err.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = fuzz::ScratchDir() + "/conf";
    fuzz::Store(path, data, size);

    // Keys that the input may well contain.
    static const char *const keys[] = {"key", "", "#key", "a", "\"key\""};
    const char *key = keys[size != 0 ? data[0] % 5 : 0];

    const int32_t needed = VLIBCFileGetKeyValue(path.c_str(), key, nullptr, 0, 0);
    if (needed < -1)
        std::abort();
    for (int32_t room : {1, 4, 64}) {
        // Guard bytes around the caller's buffer catch any overrun.
        char buffer[64 + 2];
        std::memset(buffer, 0x5A, sizeof buffer);
        const int32_t got = VLIBCFileGetKeyValue(path.c_str(), key, buffer + 1, room, 0);
        if (buffer[0] != 0x5A || buffer[room + 1] != 0x5A)
            std::abort();
        if (got != (needed > room ? -1 : needed))
            std::abort();
        if (got > 0 && std::strlen(buffer + 1) + 1 != static_cast<size_t>(got))
            std::abort();
    }

    // Each line through the helpers, as the reader sees it.
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string copy = text;
    VLIBCFileLineKeyMatch(copy.data(), key);
    copy = text;
    const int trimmed = VLIBCStrTrimSpace(copy.data(), nullptr);
    if (trimmed < 0 || static_cast<size_t>(trimmed) != std::strlen(copy.c_str()))
        std::abort();

    // Whatever was there, the value written is the value read.
    if (VLIBCFileSetKeyValue(path.c_str(), "key", "v1", nullptr) != 1)
        std::abort();
    char value[8];
    if (VLIBCFileGetKeyValue(path.c_str(), "key", value, sizeof value, 0) != 3 || std::strcmp(value, "v1") != 0)
        std::abort();
    return 0;
}
