// get_key_value FILE KEY: prints KEY's value as the support library's
// key=value reader sees it, and a newline. Exit 1 when the key is absent,
// 2 when the file cannot be read.

#include "lib/vlibc_conf.h"

#include <cstdio>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: get_key_value FILE KEY\n");
        return 2;
    }
    int32_t need = VLIBCFileGetKeyValue(argv[1], argv[2], nullptr, 0, 0);
    if (need < 0) {
        std::fprintf(stderr, "get_key_value: cannot read %s\n", argv[1]);
        return 2;
    }
    if (need == 0)
        return 1;
    std::vector<char> value(size_t(need) + 1, '\0');
    int32_t got = VLIBCFileGetKeyValue(argv[1], argv[2], value.data(), int32_t(value.size()), 0);
    if (got <= 0) // the file changed in between
        return got == 0 ? 1 : 2;
    std::printf("%s\n", value.data());
    return std::fflush(stdout) == 0 ? 0 : 2;
}
