// Hostile update packages and a shared /tmp: names taken from the package
// (checksum-list entries, file names of the update directory, flash
// directory names) never reach a shell, and fixed scratch names that another
// user planted as links are never followed. Each row would, if its name were
// pasted into a command line, create the canary "c" in the update directory
// (the run's current directory).
#include "tests/device/fixtures.h"

#include <cstdio>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using vumo::device::Appliance;

namespace {

constexpr const char *kCanary = "/volume1/upd@te/c";

struct Form {
    const char *label;
    std::string name; // a file name in the package
    std::string shown; // as the log shows it
};

const std::vector<Form> &Forms()
{
    static const std::vector<Form> forms = {
        {"semicolon", "x;touch${IFS}c", "x;touch${IFS}c"},
        {"dollar", "x$(touch${IFS}c)", "x$(touch${IFS}c)"},
        {"backticks", "x`touch${IFS}c`", "x`touch${IFS}c`"},
        {"newline", "x\ntouch c", "x\\x0Atouch c"},
        {"dash", "--version", "--version"},
    };
    return forms;
}

std::string HostFile(const Appliance &a, const std::string &content)
{
    const std::string path = a.dir() + "/payload";
    std::ofstream(path) << content;
    return path;
}

// The checksum-list channel: a line of the package's list that mentions
// "zImage" (so the assembly copies it onto the boot volume) and names a file
// of the package by a path that leaves the boot volume.
void ChecksumListRow(const char *profile, const Form &form)
{
    SCOPED_TRACE(std::string(profile) + " " + form.label);
    DEVICE_FIXTURE(a, {.profile = profile, .packaged = false});
    const std::string path = "../../volume1/upd@te/" + form.name;
    ASSERT_EQ(a.Package({"--file", form.name + "=" + HostFile(a, "x"), "--checksum-append",
                         "1 1 " + path + " 1 1 zImage"}),
              0)
        << a.LastStderr();
    EXPECT_EQ(a.Run(), 21) << a.LastStderr();
    EXPECT_EQ(a.ProgressRecord(), "P:-21");
    EXPECT_FALSE(a.Exists(kCanary));
    EXPECT_EQ(a.BootCheck(), 0) << a.LastStdout();
    if (form.name.find('\n') == std::string::npos) { // a newline splits the line itself
        EXPECT_TRUE(a.SysLogHas("checksum_list:N checksum entry with unsafe file name [../../volume1/upd@te/" +
                                form.shown + "] refused"));
    }
}

} // namespace

TEST(HostilePackage, ChecksumListNamesOnEmmcAndUbifs)
{
    DEVICE_REQUIRE_ROOT();
    for (const char *profile : {"emmc", "ubifs"})
        for (const Form &form : Forms())
            ChecksumListRow(profile, form);
}

// The migration copy lists the update directory: a name that is not plain
// is skipped with its line, the run and the other copies go on.
TEST(HostilePackage, MigrationCopySkipsNamesThatAreNotPlain)
{
    DEVICE_REQUIRE_ROOT();
    for (const Form &form : Forms()) {
        SCOPED_TRACE(form.label);
        DEVICE_FIXTURE(a, {.packaged = false});
        ASSERT_EQ(a.Package({"--file", form.name + "=" + HostFile(a, "x")}), 0) << a.LastStderr();
        EXPECT_EQ(a.Run(), 0) << a.LastStderr();
        EXPECT_FALSE(a.Exists(kCanary));
        EXPECT_TRUE(a.SysLogHas("stage_payload:N skip unsafe file name [" + form.shown + "]"));
        EXPECT_TRUE(a.SysLogHas(
            "stage_payload:N successfully backup image for System Migration in path (/tmpRoot/.vumo/patch)."));
        EXPECT_EQ(a.ReadSystemFile("/.vumo/patch/zImage"), a.ReadVolumeFile("/volume1/upd@te/zImage"));
    }
}

// Flash directory names are only ever used when they name a known
// partition: a hostile one in place of "vendor" stops the run before any
// command uses it, and before anything is written to the flash.
TEST(HostilePackage, FlashDirectoryNames)
{
    DEVICE_REQUIRE_ROOT();
    for (const char *name : {"x;touch c", "x$(touch c)", "x`touch c`", "x\ntouch c", "-x"}) {
        SCOPED_TRACE(name);
        DEVICE_FIXTURE(a, {});
        {
            // The directory's fourth entry, on the chip itself.
            std::fstream chip(a.dir() + "/flash/nor.img", std::ios::in | std::ios::out | std::ios::binary);
            ASSERT_TRUE(chip.good());
            char field[16] = {};
            std::snprintf(field, sizeof(field), "%s", name);
            chip.seekp(0x7F0000 + 3 * 256);
            chip.write(field, sizeof(field));
            ASSERT_TRUE(chip.good());
        }
        EXPECT_EQ(a.Run(), 19) << a.LastStderr();
        EXPECT_EQ(a.ProgressRecord(), "P:-19");
        EXPECT_FALSE(a.Exists(kCanary));
        for (const std::string &line : a.RunJournal())
            EXPECT_THAT(line, testing::Not(testing::ContainsRegex(" (erase|write|lock|unlock) "))) << line;
    }
}

// Another user's links at the fixed /tmp names, the watcher's and those the
// run's scratch files once had: the run works as with a clean /tmp and the
// link's target keeps its content.
TEST(HostilePackage, PlantedLinksAtFixedTmpNames)
{
    DEVICE_REQUIRE_ROOT();
    struct Row {
        const char *profile;
        std::vector<std::string> names;
        std::vector<std::string> sets;
        std::vector<std::string> package;
        int status;
    };
    const std::vector<Row> rows = {
        {"redboot", {"/tmp/imgbuff.tmp", "/tmp/update.progress"}, {}, {}, 0},
        {"emmc", {"/tmp/cksum.tmp", "/tmp/checksum.vumo.tmp", "/tmp/bootmnt"}, {}, {}, 0},
        {"ubifs", {"/tmp/cksum.tmp", "/tmp/checksum.vumo.tmp", "/tmp/mtdImage", "/tmp/bootmnt"}, {}, {}, 0},
        // A refusal that tells the user why, through the message file.
        {"redboot",
         {"/tmp/update.message", "/tmp/update.progress"},
         {"sda1_sectors=620000"},
         {"--set", "extractsize=300000"},
         16},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.profile);
        DEVICE_FIXTURE(a, {.profile = row.profile, .sets = row.sets, .package = row.package});
        const std::string victim = a.RootPath("/victim");
        std::ofstream(victim) << "keep";
        for (const std::string &name : row.names) {
            const std::string at = a.RootPath(name);
            unlink(at.c_str());
            ASSERT_EQ(symlink("/victim", at.c_str()), 0) << name;
            ASSERT_EQ(lchown(at.c_str(), 65534, 65534), 0) << name;
        }
        EXPECT_EQ(a.Run(), row.status) << a.LastStderr();
        EXPECT_EQ(a.ProgressRecord(), row.status == 0 ? "R:0" : "A:-" + std::to_string(row.status));
        if (row.status != 0) {
            EXPECT_THAT(a.Message(), testing::HasSubstr("extramsg="));
        }
        std::ifstream in(victim);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
        // The watcher's names are made ours; the scratch names the run used
        // to take in /tmp are its private directory's now, and the links at
        // the old ones are left alone.
        for (const std::string &name : row.names) {
            struct stat st {};
            const bool watched = name == "/tmp/update.progress" || name == "/tmp/update.message";
            if (watched)
                EXPECT_TRUE(lstat(a.RootPath(name).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) << name;
            else
                EXPECT_TRUE(lstat(a.RootPath(name).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << name;
        }
    }
}
