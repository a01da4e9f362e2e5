// Boot image steps on a boot volume: which images the update carries, the
// backup of the ones about to be replaced, the restore after a failure, and
// the UBIFS read-back's CRC reader. Temporary directories stand in for the
// update directory, the mounted boot volume and the target volume.
#include "bootvol/boot_image_internal.h"
#include "bootvol/ubifs_volume_internal.h"
#include "tests/support/log_capture.h"

#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <unistd.h>

using namespace vumo::test;

namespace {

class BootImageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearLog();
        ASSERT_NE(getcwd(oldCwd, sizeof(oldCwd)), nullptr);
        ASSERT_EQ(chdir(update.path().c_str()), 0);
        table[0] = PATCHINFO{"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1};
        table[1] = PATCHINFO{"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1};
        table[2] = PATCHINFO{"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0};
    }
    void TearDown() override { ASSERT_EQ(chdir(oldCwd), 0); }
    bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
    std::string Backup(const char *name) { return volume.file("vumob@ckup/") + name; }

    char oldCwd[4096];
    TempDir update;
    TempDir mount;
    TempDir volume;
    PATCHINFO table[3];
};

TEST_F(BootImageTest, InitMarksWhatTheUpdateCarries)
{
    WriteFile(update.file("zImage"), std::string(1500, 'k'));
    WriteFile(update.file("rd.bin"), "r");
    WriteFile(mount.file("vendor"), std::string(600, 'v'));
    ASSERT_EQ(BootInitPatchIn(table, 3, mount.path().c_str()), 0);
    EXPECT_EQ(table[0].fneedupdate, 1);
    struct stat st {};
    ASSERT_EQ(stat("zImage", &st), 0);
    EXPECT_EQ(table[0].datalen, static_cast<uint32_t>(st.st_blocks * 512)); // the room it takes, not its size
    EXPECT_EQ(table[1].fneedupdate, 1);
    // vendor stays as it is: its room is taken from the boot volume.
    EXPECT_EQ(table[2].fneedupdate, 0);
    ASSERT_EQ(stat(mount.file("vendor").c_str(), &st), 0);
    EXPECT_EQ(table[2].datalen, static_cast<uint32_t>(st.st_blocks * 512));

    unlink(mount.file("vendor").c_str());
    ASSERT_EQ(BootInitPatchIn(table, 3, mount.path().c_str()), 0);
    EXPECT_EQ(table[2].datalen, 0u);

    unlink(update.file("rd.bin").c_str());
    EXPECT_EQ(BootInitPatchIn(table, 3, mount.path().c_str()), -1);
    EXPECT_EQ(table[1].fneedupdate, 0);
    EXPECT_TRUE(LogHas("boot_image:N Lake of rd.bin for upgrade"));
}

TEST_F(BootImageTest, BackupCopiesTheImagesBeingReplaced)
{
    WriteFile(mount.file("zImage"), "old kernel");
    WriteFile(mount.file("rd.gz"), "old ramdisk");
    WriteFile(mount.file("vendor"), "old vendor");
    table[0].fneedupdate = 1;
    table[1].fneedupdate = 1;
    ASSERT_EQ(BootBackupTo(table, 3, volume.path().c_str(), mount.path().c_str()), 0);
    EXPECT_EQ(ReadFile(Backup("zImage")), "old kernel");
    EXPECT_EQ(ReadFile(Backup("rd.gz")), "old ramdisk");
    EXPECT_FALSE(Exists(Backup("vendor"))); // not being replaced

    // An optional image that cannot be copied is no reason to stop.
    table[2].fneedupdate = 1;
    unlink(mount.file("vendor").c_str());
    EXPECT_EQ(BootBackupTo(table, 3, volume.path().c_str(), mount.path().c_str()), 0);
}

// Without a copy of a required image a restore could only delete it: the
// backup fails (the flows end with status 15 before anything is replaced).
TEST_F(BootImageTest, BackupFailsWithoutARequiredImage)
{
    WriteFile(mount.file("zImage"), "old kernel");
    table[0].fneedupdate = 1;
    table[1].fneedupdate = 1;
    EXPECT_EQ(BootBackupTo(table, 3, volume.path().c_str(), mount.path().c_str()), -1);
    const std::string command =
        "/bin/cp -f " + mount.path() + "/rd.gz " + volume.path() + "/vumob@ckup";
    EXPECT_TRUE(LogHas("boot_image:N fail to backup images. " + command)) << testing::PrintToString(ScrubbedTexts());

    // A target volume where the backup directory cannot be made.
    WriteFile(volume.file("file"), "");
    EXPECT_EQ(BootBackupTo(table, 3, volume.file("file").c_str(), mount.path().c_str()), -1);
    EXPECT_TRUE(LogHas("boot_image:N fail to create vumob@ckup."));
}

// The restore puts back what the manifest lists: images copied back, an
// image the volume did not have removed again, and nothing removed for want
// of a copy (a copy that is gone or damaged fails, the image stays).
TEST_F(BootImageTest, RestoreFollowsTheManifestAndNeverDeletesForWantOfACopy)
{
    WriteFile(mount.file("zImage"), "old kernel");
    WriteFile(mount.file("vendor"), "vendor");
    table[0].fneedupdate = 1;
    table[1].fneedupdate = 1;
    WriteFile(mount.file("rd.gz"), "old ramdisk");
    ASSERT_EQ(BootBackupTo(table, 3, volume.path().c_str(), mount.path().c_str()), 0);
    WriteFile(mount.file("zImage"), "new kernel");
    WriteFile(mount.file("rd.bin"), "new ramdisk");
    WriteFile(mount.file("checksum.vumo"), "new list");

    ClearLog();
    EXPECT_EQ(BootRestoreFrom(table, 3, volume.path().c_str(), mount.path().c_str()), 0);
    EXPECT_EQ(ReadFile(mount.file("zImage")), "old kernel");
    EXPECT_EQ(ReadFile(mount.file("rd.gz")), "old ramdisk");
    EXPECT_FALSE(Exists(mount.file("rd.bin")));
    EXPECT_FALSE(Exists(mount.file("checksum.vumo")));
    EXPECT_EQ(ReadFile(mount.file("vendor")), "vendor");
    EXPECT_TRUE(LogHas("boot_image:N Copying file [" + volume.file("vumob@ckup") + "/zImage] as [" +
                       mount.file("zImage") + "], result[0]"));
    EXPECT_TRUE(LogHas("boot_image:N Removing file [" + mount.file("rd.bin") + "], result[0]"));

    // A copy that is gone, or not what was saved: the image stays, the
    // others are put back all the same.
    for (const char *damage : {"gone", "damaged"}) {
        SCOPED_TRACE(damage);
        WriteFile(mount.file("zImage"), "new kernel");
        WriteFile(mount.file("rd.gz"), "new ramdisk");
        if (std::string(damage) == "gone")
            ASSERT_EQ(unlink(Backup("zImage").c_str()), 0);
        else
            WriteFile(Backup("zImage"), "old kernem");
        ClearLog();
        EXPECT_EQ(BootRestoreFrom(table, 3, volume.path().c_str(), mount.path().c_str()), -1);
        EXPECT_EQ(ReadFile(mount.file("zImage")), "new kernel");
        EXPECT_TRUE(LogHas("boot_image:N Restore [zImage] fail, remove it from vumoboot"));
        EXPECT_EQ(ReadFile(mount.file("rd.gz")), "old ramdisk");
    }
}

// Every file of a directory with its contents.
std::map<std::string, std::string> Snapshot(const std::string &dir)
{
    std::map<std::string, std::string> files;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return files;
    while (const dirent *entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            files[name] = ReadFile(dir + "/" + name);
    }
    closedir(d);
    return files;
}

// The install copies the package's "rd.bin" next to "rd.gz" and replaces the
// list; after a backup and a restore the boot volume must be exactly what it
// was, whatever an earlier run left in the backup directory.
TEST_F(BootImageTest, BackupThenRestoreLeavesTheVolumeAsItWas)
{
    struct Case {
        const char *name;
        std::map<std::string, std::string> before;
    };
    const Case cases[] = {
        {"volume with rd.bin",
         {{"zImage", "k1"}, {"rd.gz", "r0"}, {"rd.bin", "r1"}, {"vendor", "v1"}, {"checksum.vumo", "list1"}}},
        {"factory volume", {{"zImage", "k0"}, {"rd.gz", "r0"}, {"vendor", "v0"}, {"checksum.vumo", "list0"}}},
        {"volume without list", {{"zImage", "k0"}, {"rd.gz", "r0"}, {"rd.bin", "r1"}}},
        {"volume without vendor", {{"zImage", "k0"}, {"rd.gz", "r0"}, {"checksum.vumo", "list0"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir boot;
        TempDir target;
        // A backup directory from an earlier run, with files this volume lacks.
        ASSERT_EQ(mkdir(target.file("vumob@ckup").c_str(), 0755), 0);
        WriteFile(target.file("vumob@ckup/rd.bin"), "stale ramdisk");
        WriteFile(target.file("vumob@ckup/checksum.vumo"), "stale list");
        WriteFile(target.file("vumob@ckup/vendor"), "stale vendor");
        for (const auto &[name, content] : c.before)
            WriteFile(boot.file(name), content);
        for (PATCHINFO &record : table)
            record.fneedupdate = 1;

        ClearLog();
        ASSERT_EQ(BootBackupTo(table, 3, target.path().c_str(), boot.path().c_str()), 0);
        for (const char *name : {"zImage", "rd.bin", "vendor", "checksum.vumo"})
            WriteFile(boot.file(name), std::string("new ") + name);
        EXPECT_EQ(BootRestoreFrom(table, 3, target.path().c_str(), boot.path().c_str()), 0)
            << testing::PrintToString(ScrubbedTexts());
        EXPECT_EQ(Snapshot(boot.path()), c.before);
    }
}

// A backup directory without a manifest is not restored from: nothing on
// the volume is touched.
TEST_F(BootImageTest, RestoreWithoutAManifestTouchesNothing)
{
    ASSERT_EQ(mkdir(volume.file("vumob@ckup").c_str(), 0700), 0);
    WriteFile(Backup("rd.gz"), "old ramdisk");
    WriteFile(mount.file("rd.bin"), "new ramdisk");
    WriteFile(mount.file("zImage"), "new kernel");
    table[0].fneedupdate = 1;
    table[1].fneedupdate = 1;
    EXPECT_EQ(BootRestoreFrom(table, 3, volume.path().c_str(), mount.path().c_str()), -1);
    EXPECT_TRUE(LogHas("boot_image:N " + volume.file("vumob@ckup") + " lists no images: nothing restored"));
    EXPECT_EQ(ReadFile(mount.file("rd.bin")), "new ramdisk");
    EXPECT_EQ(ReadFile(mount.file("zImage")), "new kernel");
    EXPECT_FALSE(Exists(mount.file("rd.gz")));
}

// A ramdisk or list that is there but cannot be saved fails the backup: the
// restore could not put the volume back together without it.
TEST_F(BootImageTest, BackupFailsWhenTheRamdiskOrListCannotBeSaved)
{
    WriteFile(mount.file("zImage"), "old kernel");
    WriteFile(mount.file("rd.gz"), "old ramdisk");
    table[0].fneedupdate = 1;
    table[1].fneedupdate = 1;
    for (const char *name : {"rd.bin", "checksum.vumo"}) {
        SCOPED_TRACE(name);
        ClearLog();
        ASSERT_EQ(mkdir(mount.file(name).c_str(), 0755), 0); // cp refuses a directory
        EXPECT_EQ(BootBackupTo(table, 3, volume.path().c_str(), mount.path().c_str()), -1);
        EXPECT_TRUE(LogHas("boot_image:N fail to backup images. /bin/cp -f " + mount.path() + "/" + name + " " +
                           volume.path() + "/vumob@ckup"))
            << testing::PrintToString(ScrubbedTexts());
        ASSERT_EQ(rmdir(mount.file(name).c_str()), 0);
    }
}

// The next run after an unfinished one (A installed kernel, ramdisk and
// list, then stopped): before it writes anything, every image of the kept
// backup it does not bring goes back; images it brings that the backup
// lacks are added with what the volume holds now (still what booted); the
// mark stays until the run has ended well. Afterwards the check for the mark
// accepts the package's images and the old ones only.
TEST_F(BootImageTest, KeptBackupIsSettledBeforeTheNextInstall)
{
    struct Case {
        const char *name;
        int brings[3]; // zImage, rd.bin, vendor
        int keepList;
        std::map<std::string, std::string> after; // the volume once the backup step is done
    };
    const Case cases[] = {
        {"brings everything",
         {1, 1, 1},
         0,
         {{"zImage", "kA"}, {"rd.gz", "r0"}, {"rd.bin", "rA"}, {"vendor", "v0"}, {"checksum.vumo", "lA"}}},
        {"brings the ramdisk only",
         {0, 1, 0},
         0,
         {{"zImage", "k0"}, {"rd.gz", "r0"}, {"rd.bin", "rA"}, {"vendor", "v0"}, {"checksum.vumo", "lA"}}},
        {"brings vendor only",
         {0, 0, 1},
         0,
         {{"zImage", "k0"}, {"rd.gz", "r0"}, {"vendor", "v0"}, {"checksum.vumo", "lA"}}},
        {"keeps the list",
         {1, 0, 0},
         1,
         {{"zImage", "kA"}, {"rd.gz", "r0"}, {"vendor", "v0"}, {"checksum.vumo", "l0"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir boot;
        TempDir target;
        const std::map<std::string, std::string> before = {
            {"zImage", "k0"}, {"rd.gz", "r0"}, {"vendor", "v0"}, {"checksum.vumo", "l0"}};
        for (const auto &[name, content] : before)
            WriteFile(boot.file(name), content);
        table[0].fneedupdate = table[1].fneedupdate = 1;
        table[2].fneedupdate = 0;
        ASSERT_EQ(BootBackupTo(table, 3, target.path().c_str(), boot.path().c_str()), 0);
        for (const auto &[name, content] :
             std::map<std::string, std::string>{{"zImage", "kA"}, {"rd.bin", "rA"}, {"checksum.vumo", "lA"}})
            WriteFile(boot.file(name), content);

        for (int i = 0; i < 3; ++i)
            table[i].fneedupdate = c.brings[i];
        ClearLog();
        ASSERT_EQ(BootBackupFor(table, 3, target.path().c_str(), boot.path().c_str(), BootVolumeKind::kEmmc, c.keepList,
                                target.file("dumps").c_str()),
                  0)
            << testing::PrintToString(ScrubbedTexts());
        EXPECT_EQ(Snapshot(boot.path()), c.after);
        EXPECT_TRUE(Exists(target.file("vumob@ckup/.unfinished")));
        EXPECT_EQ(ReadFile(target.file("vumob@ckup/vendor")), c.brings[2] ? "v0" : "");

        // The package's images installed: no mix, the mark may go.
        const char *files[] = {"zImage", "rd.bin", "vendor"};
        for (int i = 0; i < 3; ++i) {
            if (c.brings[i]) {
                WriteFile(update.file(files[i]), std::string("B ") + files[i]);
                WriteFile(boot.file(files[i]), std::string("B ") + files[i]);
            }
        }
        EXPECT_EQ(BootBackupSettled(table, 3, target.path().c_str(), boot.path().c_str(), BootVolumeKind::kEmmc,
                                    c.keepList),
                  0)
            << testing::PrintToString(ScrubbedTexts());
        // An image of neither kind left on the volume is a mix.
        WriteFile(boot.file(c.brings[0] ? "rd.gz" : "zImage"), "kA");
        EXPECT_EQ(BootBackupSettled(table, 3, target.path().c_str(), boot.path().c_str(), BootVolumeKind::kEmmc,
                                    c.keepList),
                  -1);
        for (const char *name : files)
            unlink(update.file(name).c_str());
    }
}

// A marked backup kept by an earlier version of the program has no
// manifest: its copies are listed as they are and settled like any other;
// an image without a copy stays where it is.
TEST_F(BootImageTest, KeptBackupWithoutAManifestIsListedFromItsCopies)
{
    ASSERT_EQ(mkdir(volume.file("vumob@ckup").c_str(), 0700), 0);
    WriteFile(Backup("zImage"), "k0");
    WriteFile(Backup(".unfinished"), "");
    WriteFile(mount.file("zImage"), "kA");
    WriteFile(mount.file("rd.gz"), "r0");
    WriteFile(mount.file("vendor"), "vA");
    table[1].fneedupdate = 1; // the ramdisk only
    ASSERT_EQ(BootBackupFor(table, 3, volume.path().c_str(), mount.path().c_str(), BootVolumeKind::kEmmc, 0,
                            volume.file("dumps").c_str()),
              0)
        << testing::PrintToString(ScrubbedTexts());
    EXPECT_EQ(ReadFile(mount.file("zImage")), "k0");
    EXPECT_EQ(ReadFile(mount.file("vendor")), "vA");
    EXPECT_TRUE(Exists(Backup(".manifest")));
    EXPECT_EQ(ReadFile(Backup("rd.gz")), "r0");
}

TEST(UbifsCrcOfCommandTest, LastLineCountsAndEveryLineNeedsABlank)
{
    struct Case {
        const char *command;
        int expect;
        uint64_t crc;
    };
    const Case cases[] = {
        {"echo '3015617425 1024 /tmp/mtdImage/zImage'", 0, 3015617425u},
        {"printf '1 2 a\\n0x10 5 b\\n'", 0, 16},
        {"echo '0755 1'", 0, 493},
        {"echo 3015617425", -1, 0},
        {"printf '1 2 a\\nbroken\\n'", -1, 0},
        {"true", -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        ClearLog();
        uint64_t crc = 0;
        EXPECT_EQ(UbifsCrcOfCommand(c.command, &crc), c.expect);
        if (c.expect == 0)
            EXPECT_EQ(crc, c.crc);
        else
            EXPECT_TRUE(LogHas(std::string("ubifs_volume:N Fail to get checksum result from command [") + c.command +
                               "]"));
    }
}

// The dump runs to the end of the last page (or the device): the image's own
// bytes are cut from it, copied in whole blocks, and compared by CRC.
TEST(UbifsCompareDumpTest, CutsTheImageBytesAndComparesThem)
{
    const std::string image(70000, 'k'); // more than one block, not a whole number of them
    std::string flipped = image;
    flipped.back() = 'x';
    struct Case {
        const char *name;
        std::string content;
        std::string dump; // "" with missing: no dump at all
        bool missing;
        const char *line; // "" when it verifies; DUMP, CUT and IMAGE stand for the paths
    };
    const Case cases[] = {
        {"dump one byte longer", image, image + "x", false, ""},
        {"dump of whole pages", image, image + std::string(71680 - 70000, '\xff'), false, ""},
        {"dump exactly the image", image, image, false, ""},
        {"empty image", "", std::string(2048, '\xff'), false, ""},
        {"dump one byte shorter", image, image.substr(0, image.size() - 1), false,
         "ubifs_volume:N Fail to do command [/bin/dd if=DUMP of=CUT bs=65536 iflag=count_bytes count=70000]"},
        {"no dump", image, "", true,
         "ubifs_volume:N Fail to do command [/bin/dd if=DUMP of=CUT bs=65536 iflag=count_bytes count=70000]"},
        {"last image byte differs", image, flipped + "x", false,
         "ubifs_volume:N Checksum of [IMAGE] and MTD [zImage] are not match."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        TempDir dir;
        const std::string dump = dir.file("zImage.tmp");
        const std::string cut = dir.file("zImage.cut");
        const std::string file = dir.file("zImage");
        WriteFile(file, c.content);
        if (!c.missing)
            WriteFile(dump, c.dump);
        WriteFile(cut, std::string(80000, 'o')); // an older, longer cut is replaced
        const int rc =
            UbifsCompareDump(dump.c_str(), cut.c_str(), file.c_str(), "zImage", c.content.size());
        if (*c.line == '\0') {
            EXPECT_EQ(rc, 0) << testing::PrintToString(ScrubbedTexts());
            EXPECT_EQ(ReadFile(cut), c.content);
            continue;
        }
        EXPECT_EQ(rc, -1);
        std::string line = c.line;
        const std::pair<const char *, std::string> paths[] = {{"DUMP", dump}, {"CUT", cut}, {"IMAGE", file}};
        for (const auto &[token, path] : paths) {
            const auto at = line.find(token);
            if (at != std::string::npos)
                line.replace(at, std::strlen(token), path);
        }
        EXPECT_TRUE(LogHas(line)) << testing::PrintToString(ScrubbedTexts());
    }
}

} // namespace
