// The appliance library's commands of devsim-helper, for the devsim script:
// it carries out the file operations these decide, and parses nothing.
#include "devsim/appliance/commands.h"

#include "devsim/appliance/compose.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace devsim {
namespace {

// Exit status 2 is devsim's code for bad input, so every malformed command line ends here with the
// same message.
int Usage()
{
    fprintf(stderr, "devsim-helper: bad arguments\n");
    return 2;
}

// Prints the reason with the devsim prefix and passes the given status through, so a caller can
// return its result directly as the exit status.
int Say(int status, const std::string &why)
{
    fprintf(stderr, "devsim: %s\n", why.c_str());
    return status;
}

bool WriteText(const std::string &path, const std::string &text)
{
    // The "e" mode flag is glibc's close-on-exec, so the descriptor is not inherited by programs
    // the helper starts.
    FILE *file = fopen(path.c_str(), "we");
    if (!file)
        return false;
    const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose is evaluated first, so the file is always closed; a short write or a failed close
    // both count as failure.
    return fclose(file) == 0 && written;
}

// The appliance at dir; a complaint when there is none.
bool Load(const char *dir, Appliance *app)
{
    std::string why;
    if (app->Load(dir, &why))
        return true;
    // The loader's reason is printed here; the caller only sees false and returns 2 itself.
    Say(2, why);
    return false;
}

} // namespace

// argv[0] is the profile file and argv[1] the profile name. The rest must be pairs of --set or
// --unset with their value. The finished configuration is printed as devsim.conf text.
int CmdConfCreate(int argc, char **argv)
{
    if (argc < 2)
        return Usage();
    std::string profile;
    if (!ReadFile(argv[0], &profile))
        return Say(2, std::string("create: cannot read ") + argv[0]);
    std::vector<std::string> sets, unsets;
    // Pairs start after the two fixed arguments. The loop stops before an unpaired last argument,
    // which the parity check below catches: with argc 5, argv[4] is left alone and 5 is odd, so
    // the call ends in usage.
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt != "--set" && opt != "--unset")
            return Usage();
        (opt == "--set" ? sets : unsets).push_back(argv[i + 1]);
    }
    if (argc % 2 != 0)
        return Usage();
    ApplianceConf conf;
    std::string why;
    if (!CreateConf(profile, argv[1], sets, unsets, &conf, &why))
        return Say(2, why);
    fputs(conf.Text().c_str(), stdout);
    return 0;
}

int CmdEnv(int argc, char **argv)
{
    Appliance app;
    if (argc != 1 || !Load(argv[0], &app))
        return 2;
    fputs(ShellEnv(app.Conf(), app.Dir()).c_str(), stdout);
    return 0;
}

int CmdSystemFiles(int argc, char **argv)
{
    Appliance app;
    if (argc != 3 || !Load(argv[0], &app))
        return 2;
    const std::string dest = argv[1], prefix = argv[2];
    // An existing destination directory is reused. Only a failure to write either file is
    // reported, with status 1.
    mkdir(dest.c_str(), 0755);
    if (!WriteText(dest + "/VERSION", SystemVersion(app.Conf(), prefix)) ||
        !WriteText(dest + "/vumoinfo.conf", SystemInfo(app.Conf(), prefix)))
        return Say(1, "create: cannot write the system files in " + dest);
    return 0;
}

int CmdFactoryImages(int argc, char **argv)
{
    Appliance app;
    if (argc != 1 || !Load(argv[0], &app))
        return 2;
    // Each boot partition's factory image is built at the size its image.PART key gives, or at the
    // part's default size. It is then written under images/factory and registered under the
    // "factory" tag.
    for (const std::string &part : BootParts(false)) {
        const std::string size = app.Conf().Val("image." + part, std::to_string(DefaultImageSize(part, "factory")));
        const std::string image = MakeImage(part, "factory", strtoull(size.c_str(), nullptr, 10));
        const std::string path = app.Dir() + "/images/factory/" + PartFile(part);
        if (!WriteText(path, image) || !RegisterImage(app.Dir(), part, "factory", image))
            return Say(1, "create: cannot write " + path);
    }
    return 0;
}

int CmdBootFilesDir(int argc, char **argv)
{
    Appliance app;
    if (argc != 2 || !Load(argv[0], &app))
        return 2;
    const std::string dest = argv[1];
    mkdir(dest.c_str(), 0755);
    // the partition names: the ramdisk is "rd.gz" on the boot volume
    std::vector<std::pair<std::string, std::string>> files;
    // Copies each factory image into DEST under its partition name. The bytes are kept so that the
    // checksum list covers exactly what was copied.
    for (const std::string &part : BootParts(true)) {
        std::string data;
        if (!ReadFile(app.Dir() + "/images/factory/" + PartFile(part), &data) || !WriteText(dest + "/" + part, data))
            return Say(1, "create: cannot copy the factory image of " + part);
        files.emplace_back(part, data);
    }
    return WriteText(dest + "/checksum.vumo", ChecksumList(files, false)) ? 0 : Say(1, "create: cannot write " + dest);
}

int CmdRegisterImage(int argc, char **argv)
{
    std::string data;
    if (argc != 4)
        return Usage();
    // Arguments come as DIR PART TAG FILE. The file is read whole and registered under that part
    // and tag.
    if (!ReadFile(argv[3], &data) || !RegisterImage(argv[0], argv[1], argv[2], data))
        return Say(1, std::string("cannot register ") + argv[3]);
    return 0;
}

int CmdPackage(int argc, char **argv)
{
    PackageRequest req;
    std::string why, out;
    if (!ParsePackageArgs(std::vector<std::string>(argv, argv + argc), &req, &why))
        return Say(2, why);
    // --help yields status 3, with nothing built or printed.
    if (req.help)
        return 3;
    const int status = BuildPackage(req, &out, &why);
    if (status != 0)
        return Say(status, why);
    fputs(out.c_str(), stdout);
    return 0;
}

} // namespace devsim
