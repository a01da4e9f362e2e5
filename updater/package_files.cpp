#include "updater/package_files.h"

#include "core/exit_status.h"
#include "flash/patch_info.h"
#include "lib/raii.h"
#include "lib/vlibc_io.h"
#include "lib/vlog.h"
#include "updater/run_state.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// True when dir/name is missing, a regular file, or a link that leads to a
// regular file inside dir; logged otherwise.
bool Usable(const char *dir, const char *name)
{
    char path[PATH_MAX];
    const int n = std::snprintf(path, sizeof(path), "%s/%s", dir, name);
    struct stat st {};
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path) || lstat(path, &st) != 0)
        return true; // what is not there is each step's own business
    if (S_ISLNK(st.st_mode)) {
        vumo::UniqueMalloc<char> target(realpath(path, nullptr));
        // dir may be relative (".") or reached through a link itself.
        vumo::UniqueMalloc<char> base(realpath(dir, nullptr));
        const size_t length = base ? std::strlen(base.get()) : 0;
        if (!target || !base || std::strncmp(target.get(), base.get(), length) != 0 || target.get()[length] != '/') {
            VLOG_ERR("package file [%s] is a link out of the update directory or to nothing, refused", name);
            return false;
        }
    }
    vumo::UniqueFd fd(VLIBCFileOpenRegular(path, 0, nullptr));
    if (!fd) {
        VLOG_ERR("package file [%s] is not a regular file, refused [%m]", name);
        return false;
    }
    return true;
}

bool TableUsable(const char *dir, const PATCHINFO *table, int count)
{
    for (int i = 0; i < count; ++i)
        if (!Usable(dir, table[i].file))
            return false;
    return true;
}

} // namespace

int UPDTCheckPackageFilesIn(const char *dir, bool flash, bool staging, bool ubifs, bool emmc)
{
    if (!Usable(dir, "VERSION"))
        return kStatusPatchVersion;
    if (staging && !Usable(dir, "hda1.tgz"))
        return kStatusStaging;
    bool usable = Usable(dir, "createvolume");
    if (flash) {
        usable = usable && Usable(dir, "uboot_do_upd.sh") && Usable(dir, "checksum.vumo");
        if (ubifs || emmc)
            usable = usable && TableUsable(dir, gBootImagePatchInfo, kBootImagePatchCount);
        if (!ubifs)
            usable = usable && TableUsable(dir, gRedBootPatchInfo, kRedBootPatchCount);
    }
    return usable ? 0 : kStatusPatchTable;
}

int UPDTCheckPackageFiles(bool flash, bool staging)
{
    // The package directory is the working directory.
    return UPDTCheckPackageFilesIn(".", flash, staging, gfUbifs != 0, gfEmmc != 0);
}
