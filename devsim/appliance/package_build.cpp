// devsim package: the staging folder built as the plan says. Tools that
// already do a job well (cp -a, tar, xz, mtdsim dump, a sandbox session for
// the boot volume) are run, never re-implemented.
#include "devsim/appliance/compose.h"

#include "devsim/common/run_process.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace devsim {
namespace {

std::string Env(const char *name, const std::string &def)
{
    const char *value = getenv(name);
    return value && *value ? value : def;
}

// Runs argv with its standard output in outPath (none kept without one: this
// program's own output is the result) and its errors on stderr, or nowhere
// when quiet; true on exit status 0. A child killed by a signal is a failure.
bool Run(const std::vector<std::string> &argv, const std::string &outPath = "", bool quiet = false)
{
    return RunProcess(argv, outPath.empty() ? "/dev/null" : outPath, quiet ? "/dev/null" : "").status == 0;
}

bool Write(const std::string &path, const std::string &data, mode_t mode = 0644)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    const bool written = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    return close(fd) == 0 && written;
}

std::string Random(size_t size)
{
    std::string data;
    ReadFile("/dev/urandom", &data, size);
    return data;
}

// Random bytes, xz-compressed, in path: an archive the updater takes as it is.
bool RandomArchive(const std::string &stage, const std::string &path, size_t size)
{
    const std::string raw = stage + "/random";
    const bool made = Write(raw, Random(size)) && Run({"xz", "-0", "-c", raw}, path);
    unlink(raw.c_str());
    return made;
}

int Fail(std::string *why, const std::string &text)
{
    *why = text;
    return 125;
}

struct Staging {
    std::string dir, pkg;
    bool keep = false;
    ~Staging()
    {
        if (!keep && !dir.empty())
            Run({"rm", "-rf", dir});
    }
};

// The flash simulator, where the appliance's images are on a flash it keeps.
std::string FlashTool(const Appliance &app)
{
    const std::string mtdsim = Env("DEVSIM_MTDSIM", "");
    return !app.Ubifs() && !mtdsim.empty() && access(mtdsim.c_str(), X_OK) == 0 ? mtdsim : "";
}

// An image of the package as the appliance holds it now: from the flash, or
// from the boot volume (under its partition name or its own).
bool ReadCurrent(const PackageRequest &req, const Appliance &app, const std::string &part, const std::string &file,
                 const std::string &out)
{
    if (!FlashTool(app).empty())
        return Run({FlashTool(app), "dump", app.Dir() + "/flash", part, out});
    const std::string mountArgs = app.Ubifs() ? "-t ubifs ubi0:patch" : app.BootDevice();
    const std::string script = "m=/tmp/.devsim-boot; mkdir -p $m && /bin/mount -o ro " + mountArgs +
                               " $m || exit 1\n"
                               "                    if [ -f \"$m/$1\" ]; then cat \"$m/$1\"; else cat \"$m/$2\"; fi; "
                               "rc=$?; /bin/umount $m; rmdir $m; exit $rc";
    // the session's complaints are not the package's: they go nowhere
    return Run({Env("DEVSIM_SELF", "devsim"), "exec", req.dir, "--no-flash", "--", "/bin/sh", "-c", script, "sh", part,
                file},
               out, true);
}

} // namespace

int BuildPackage(const PackageRequest &req, std::string *out, std::string *why)
{
    Appliance app;
    if (!app.Load(req.dir, why))
        return 2;
    PackagePlan plan;
    if (!PlanPackage(app.Conf(), req, &plan, why))
        return 2;
    const std::string updater = req.updater.empty() ? Env("DEVSIM_UPDATER", "") : req.updater;
    if (access(updater.c_str(), X_OK) != 0) {
        *why = "package: updater not built: " + updater;
        return 2;
    }
    char resolved[PATH_MAX];
    const std::string dir = realpath(req.dir.c_str(), resolved) ? resolved : req.dir;
    Staging stage;
    Run({"rm", "-rf", dir + "/.pkg"});
    stage.dir = dir + "/.pkg";
    stage.pkg = stage.dir + "/pkg";
    if (!Run({"mkdir", "-p", stage.pkg}))
        return Fail(why, "package: cannot write " + dir);
    const std::string &pkg = stage.pkg;
    if (!Run({"cp", updater, pkg + "/updater"}))
        return Fail(why, "package: cannot copy the updater");

    // boot images
    std::vector<std::pair<std::string, std::string>> listed; // name, data
    for (const std::string &file : plan.files) {
        if (req.without.count(file))
            continue;
        const std::string part = FilePart(file), path = pkg + "/" + file;
        if (auto given = req.imageFile.find(file); given != req.imageFile.end()) {
            if (!Run({"cp", given->second, path}))
                return Fail(why, "package: cannot copy " + given->second);
        } else if (plan.same.count(file)) {
            if (!ReadCurrent(req, app, part, file, path))
                return Fail(why, FlashTool(app).empty() ? "package: cannot read " + file + " from the boot volume"
                                                        : "package: cannot read " + part + " from the flash");
        } else {
            auto size = req.imageSize.find(file);
            const uint64_t bytes = size != req.imageSize.end() ? size->second : DefaultImageSize(part, plan.tag);
            if (!Write(path, MakeImage(part, plan.tag, bytes)))
                return Fail(why, "package: cannot make " + file);
        }
        std::string data;
        ReadFile(path, &data);
        RegisterImage(dir, part, plan.tag, data);
        listed.emplace_back(file, data);
    }

    // checksum list
    if (!req.noChecksum && !listed.empty() &&
        !Write(pkg + "/checksum.vumo", SpoilChecksumList(ChecksumList(listed, !req.noTrailer), req)))
        return Fail(why, "package: checksum list");
    if (!req.checksumFile.empty() && !Run({"cp", req.checksumFile, pkg + "/checksum.vumo"}))
        return Fail(why, "package: cannot copy " + req.checksumFile);

    // hda1.tgz: an xz-compressed tar of a small root file system
    std::string extractsize = "0";
    if (!req.noHda1) {
        const std::string rootfs = stage.dir + "/rootfs", tar = stage.dir + "/hda1.tar";
        // the system inside carries every field, left out of the package's VERSION or not
        std::string version;
        for (const char *key : {"majorversion", "minorversion", "buildphase", "buildnumber"})
            version += std::string(key) + "=\"" + plan.values.at(key) + "\"\n";
        if (!Run({"mkdir", "-p", rootfs + "/etc.defaults", rootfs + "/usr/vumo/bin", rootfs + "/var/log"}) ||
            !Write(rootfs + "/etc.defaults/VERSION", version) ||
            !Write(rootfs + "/usr/vumo/bin/vumopkg", "#!/bin/sh\nexit 0\n") ||
            (req.rootfsKb > 0 && !Write(rootfs + "/usr/vumo/ballast", Random(req.rootfsKb * 1024))) ||
            !Run({"tar", "-C", rootfs, "-cf", tar, "."}))
            return Fail(why, "package: tar");
        if (req.badHda1) {
            if (!Write(pkg + "/hda1.tgz", Random(4096)))
                return Fail(why, "package: xz");
        } else if (!Run({"xz", "-T1", "-0", "-c", tar}, pkg + "/hda1.tgz")) {
            return Fail(why, "package: xz");
        }
        struct stat st;
        extractsize = std::to_string((stat(tar.c_str(), &st) == 0 ? (st.st_size + 1023) / 1024 : 0));
        Run({"rm", "-rf", rootfs, tar});
    }
    if (req.packages && (!Run({"mkdir", "-p", pkg + "/packages"}) || !Write(pkg + "/packages/base.pkg", Random(20000))))
        return Fail(why, "package: cannot write " + dir);
    if (req.indexdb && !RandomArchive(stage.dir, pkg + "/indexdb.tgz", 8192))
        return Fail(why, "package: xz");
    if (req.vumohdpack && !RandomArchive(stage.dir, pkg + "/vumohdpack_img.tgz", 8192))
        return Fail(why, "package: xz");
    if (req.noflash && !Write(pkg + "/noflashupdate", ""))
        return Fail(why, "package: cannot write " + dir);
    if (req.haveCreatevolume && !Write(pkg + "/createvolume", req.createvolume + "\n"))
        return Fail(why, "package: cannot write " + dir);
    if (req.uboot) {
        const std::string script = Env("DEVSIM_TOOLS", "") + "/uboot_do_upd.sh";
        const bool made = access(script.c_str(), F_OK) == 0 ? Run({"cp", script, pkg + "/uboot_do_upd.sh"})
                                                            : Write(pkg + "/uboot_do_upd.sh", "#!/bin/sh\nexit 0\n");
        if (!made || chmod((pkg + "/uboot_do_upd.sh").c_str(), 0755) != 0)
            return Fail(why, "package: cannot write " + dir);
    }
    std::string version;
    for (auto &[name, value] : plan.version)
        version += name + "=\"" + (name == "extractsize" ? VersionValue(req, name, extractsize) : value) + "\"\n";
    if (!Write(pkg + "/VERSION", version))
        return Fail(why, "package: cannot write " + dir);

    // files given as they are win over generated ones
    for (const auto &[name, path] : req.extra)
        if (!Run({"rm", "-rf", pkg + "/" + name}) || !Run({"cp", "-a", path, pkg + "/" + name}))
            return Fail(why, "package: cannot copy " + path);

    std::string contents;
    for (const auto &[name, data] : listed)
        contents += (contents.empty() ? "" : " ") + name;
    if (contents.empty())
        contents = "no boot images";
    if (!req.noHda1)
        contents += ", hda1.tgz";
    std::string keep; // one name a line
    for (const std::string &name : req.keep)
        keep += name + "\n";
    *out = "declare -g PKG_STAGE=" + ShellQuote(stage.dir) + " PKG_TAG=" + ShellQuote(plan.tag) +
           " PKG_KEEP=" + ShellQuote(keep) + " PKG_CONTENTS=" + ShellQuote(contents) +
           " PKG_INTO=" + ShellQuote(req.into) + " PKG_DEST=" + ShellQuote(req.pkgdir) + " DIR=" + ShellQuote(dir) +
           "\n";
    stage.keep = true;
    return 0;
}

} // namespace devsim
