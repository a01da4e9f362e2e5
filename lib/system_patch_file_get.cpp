#include "lib/raii.h"
#include "lib/vlibc_err.h"
#include "lib/vlibc_patch.h"
#include "lib/vlog.h"

#include <cstddef>
#include <cstring>
#include <dirent.h>

namespace {

// Staged or handled on their own, never copied as system patch files.
constexpr char kExclusions[4][kSystemPatchNameSize] = {"hda1.tgz", "indexdb.tgz", "vumohdpack_img.tgz",
                                                       "RedBoot.msys"};

bool IsExcluded(const char *name)
{
    for (const char *excluded : kExclusions) {
        if (std::strcmp(name, excluded) == 0)
            return true;
    }
    return false;
}

} // namespace

int VUMOSystemPatchFileGet(const char *dir, char *names, int namesSize, int *pCount)
{
    if (dir == nullptr || names == nullptr || pCount == nullptr || namesSize == 0) {
        VLIBC_ERR(ERR_BAD_PARAMETER);
        VLOG_ERR("parameter cannot be NULL");
        return -1;
    }
    vumo::UniqueDir directory(opendir(dir));
    if (!directory) {
        VLIBC_ERR(ERR_OPEN_FAILED);
        VLOG_ERR("failed to open %s directory", dir);
        return -5;
    }
    int count = 0;
    *pCount = 0;
    while (const dirent *entry = readdir(directory.get())) {
        if (entry->d_type != DT_REG || IsExcluded(entry->d_name))
            continue;
        // A cut name would name another file, or none: such a file is left
        // out rather than copied under a wrong name.
        if (std::strlen(entry->d_name) >= static_cast<size_t>(kSystemPatchNameSize)) {
            VLOG_ERR("file name too long for a slot, skipped: %s", entry->d_name);
            continue;
        }
        // The whole slot must fit: a size that is no multiple of a slot must
        // not let the last name run past the caller's buffer.
        if (static_cast<long long>(namesSize) < static_cast<long long>(count + 1) * kSystemPatchNameSize) {
            VLIBC_ERR(ERR_BUFFER_TOO_SMALL);
            VLOG_ERR("not enough space for rgszPathInfo[][]");
            return -7;
        }
        char *slot = names + static_cast<ptrdiff_t>(count) * kSystemPatchNameSize;
        std::memset(slot, 0, kSystemPatchNameSize);
        std::strcpy(slot, entry->d_name);
        *pCount = ++count;
    }
    *pCount = count;
    return 0;
}
