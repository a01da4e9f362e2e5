/*
 * Makes and removes the run's private directory. It works through a descriptor of a parent only
 * root can write, so each check and each use refer to the same entry.
 */
#include "core/run_dir.h"

#include "core/safe_path.h"
#include "core/scratch_file.h"
#include "lib/raii.h"
#include "lib/vlog.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The directory must be root's with mode exactly 0700, including no set-id or sticky bits. Such a
// directory counts as private and is kept.
bool Private(const struct stat &st) { return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0700; }

} // namespace

int UPDTRunDirMake()
{
    // Only root can make or rename names there: nothing at the name below
    // can change hands between the checks and the use.
    if (!UPDTOnlyRootWrites(kRunDirParent, "run directory's parent"))
        return -1;
    vumo::UniqueFd parent(open(kRunDirParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!parent) {
        VLOG_ERR("cannot open %s [%m]", kRunDirParent);
        return -1;
    }
    // Something is removed only when it stands at the name and is not private. When the stat
    // fails, the code goes on to mkdir.
    if (fstatat(parent.get(), kRunDirName, &st, AT_SYMLINK_NOFOLLOW) == 0 && !Private(st) &&
        UPDTRemoveTreeAt(parent.get(), kRunDirName) != 0) {
        VLOG_ERR("cannot remove %s [%m]", kRunDir);
        return -1;
    }
    if (mkdirat(parent.get(), kRunDirName, 0700) != 0 && errno != EEXIST) {
        VLOG_ERR("cannot make %s [%m]", kRunDir);
        return -1;
    }
    vumo::UniqueFd dir(openat(parent.get(), kRunDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // An existing directory (EEXIST) is checked again through its own descriptor, and fchmod sets
    // its mode back to 0700.
    if (!dir || fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || fchmod(dir.get(), 0700) != 0) {
        VLOG_ERR("cannot make %s a private directory [%m]", kRunDir);
        return -1;
    }
    return 0;
}

void UPDTRunDirRemove()
{
    vumo::UniqueFd parent(open(kRunDirParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent && UPDTRemoveTreeAt(parent.get(), kRunDirName) != 0)
        VLOG_ERR("%s left in place [%m]", kRunDir);
}
