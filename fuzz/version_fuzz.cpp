// libFuzzer target for the version records: a package's VERSION file and the
// running system's VERSION and vumoinfo.conf, any bytes, read into their
// records and put through the upgrade-path rules.
#include "checks/checks_internal.h"
#include "checks/version.h"
#include "fuzz/recorder.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::ForbidShell(true);
    const std::string root = fuzz::ScratchDir();
    static const bool made = [&] {
        mkdir((root + "/etc.defaults").c_str(), 0700);
        return true;
    }();
    (void)made;
    // One input feeds all three files, split at the first two NUL bytes.
    const std::string text(reinterpret_cast<const char *>(data), size);
    const size_t a = text.find('\0');
    const size_t b = a == std::string::npos ? a : text.find('\0', a + 1);
    const std::string patch = text.substr(0, a);
    const std::string sys = a == std::string::npos ? patch : text.substr(a + 1, b - (a + 1));
    const std::string conf = b == std::string::npos ? "unique=\"vumo_x86_ds101\"\n" : text.substr(b + 1);
    fuzz::Store(root + "/VERSION", patch.data(), patch.size());
    fuzz::Store(root + "/etc.defaults/VERSION", sys.data(), sys.size());
    fuzz::Store(root + "/etc.defaults/vumoinfo.conf", conf.data(), conf.size());

    UPDT_PATCH_VERSION patchRecord{};
    UPDT_SYS_VERSION sysRecord{};
    int error = 0;
    const bool havePatch = UPDTGetPatchVersion(root.c_str(), &patchRecord, &error) == 0;
    const bool haveSys = UPDTGetSysVersion(root.c_str(), &sysRecord, &error) == 0;
    if (havePatch && haveSys) {
        // Reports go to a scratch message file and nowhere else.
        const std::string message = root + "/message";
        const UPDT_CHECK_REPORT report{message.c_str(), nullptr};
        for (int network : {0, 1})
            UPDTCheckVersionTo(&sysRecord, &patchRecord, network, network, &error, &report);
    }
    return 0;
}
