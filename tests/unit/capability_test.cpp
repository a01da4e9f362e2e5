// Yes/no capabilities: direct reads of the configuration file and answers of
// the device's key reader, with the caches that keep the first answer.
#include "lib/cap_internal.h"
#include "lib/vlibc_cap.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>


using namespace vumo::test;

namespace {

// A key reader that checks its command line and prints the file "answer".
std::string MakeReader(const TempDir &dir, const std::string &conf, const std::string &key)
{
    // The script exits with status 2 and prints nothing unless its first argument is the
    // configuration path and its second is the key. Otherwise it prints whatever the file "answer"
    // holds, so each case sets the reader's output by rewriting that file.
    const std::string path = dir.file("get_key_value");
    WriteFile(path, "#!/bin/sh\n[ \"$1\" = \"" + conf + "\" ] && [ \"$2\" = \"" + key + "\" ] || exit 2\ncat \"" +
                        dir.file("answer") + "\"\n");
    chmod(path.c_str(), 0755);
    return path;
}

} // namespace

// The same file is rewritten before every call, so each result shows that the file is read again
// each time. The value matches "yes" in any letter case, with or without quotes. A near match such
// as "yess", an absent key, or an empty file all read as 0.
TEST(Capability, ConfIsYesReadsTheFileEveryTime)
{
    TempDir dir;
    const std::string conf = dir.file("vumoinfo.conf");
    struct Case {
        std::string line;
        int yes;
    };
    const std::vector<Case> cases = {
        {"support_emmc_boot=\"yes\"\n", 1}, {"support_emmc_boot=\"Yes\"\n", 1}, {"support_emmc_boot=YES\n", 1},
        {"support_emmc_boot=\"no\"\n", 0},  {"support_emmc_boot=\"yess\"\n", 0},
        // Too long for the value buffer: reads as no.
        {"support_emmc_boot=\"yes sir\"\n", 0}, {"other=\"yes\"\n", 0}, {"", 0},
    };
    for (const Case &c : cases) {
        WriteFile(conf, "a=b\n" + c.line);
        EXPECT_EQ(VLIBCConfIsYesIn(conf.c_str(), "support_emmc_boot"), c.yes) << c.line;
    }
    // A null key name, or a configuration file that does not exist, also gives 0 rather than
    // failing.
    EXPECT_EQ(VLIBCConfIsYesIn(conf.c_str(), nullptr), 0);
    EXPECT_EQ(VLIBCConfIsYesIn(dir.file("missing").c_str(), "support_emmc_boot"), 0);
}

TEST(Capability, UsbKioskKeepsItsFirstAnswer)
{
    TempDir dir;
    const std::string conf = dir.file("vumoinfo.conf");
    WriteFile(conf, "usbkiosk=\"Yes\"\n");
    // The asked and answer pair is the caller's cache. Zeroed, it means the file has not been
    // consulted yet.
    int asked = 0, answer = 0;
    EXPECT_EQ(VLIBCIsUsbKioskIn(&asked, &answer, conf.c_str()), 1);
    WriteFile(conf, "usbkiosk=\"no\"\n");
    // The cache already holds 1, so the file now saying "no" is not read.
    EXPECT_EQ(VLIBCIsUsbKioskIn(&asked, &answer, conf.c_str()), 1);
    // A fresh cache pair reads the file again and sees "no".
    int asked2 = 0, answer2 = 0;
    EXPECT_EQ(VLIBCIsUsbKioskIn(&asked2, &answer2, conf.c_str()), 0);
    // "yes" and another word do not fit the direct read.
    WriteFile(conf, "usbkiosk=\"yes sir\"\n");
    int asked3 = 0, answer3 = 0;
    EXPECT_EQ(VLIBCIsUsbKioskIn(&asked3, &answer3, conf.c_str()), 0);
}

// The answer counts as yes when the reader's output starts with "yes" in any case. That makes
// "YESTERDAY" yes, while "ye" and output starting with a newline are no. Each call sets asked to
// 1.
TEST(Capability, KeyReaderAnswerStartsWithYes)
{
    TempDir dir;
    const std::string conf = dir.file("vumoinfo.conf");
    const std::string reader = MakeReader(dir, conf, "supportraid");
    struct Case {
        std::string output;
        int yes;
    };
    const std::vector<Case> cases = {
        {"yes\n", 1}, {"Yes\n", 1}, {"yes sir\n", 1}, {"YESTERDAY\n", 1},
        {"ye\n", 0},  {"no\n", 0},  {"", 0},          {"\nyes\n", 0},
    };
    for (const Case &c : cases) {
        WriteFile(dir.file("answer"), c.output);
        int asked = 0, answer = 0;
        EXPECT_EQ(VLIBCCapProgramIsYes(&asked, &answer, reader.c_str(), conf.c_str(), "supportraid", 8, 1), c.yes)
            << c.output;
        EXPECT_EQ(asked, 1);
    }
    // Another key makes this reader fail: no output, no.
    WriteFile(dir.file("answer"), "yes\n");
    int asked = 0, answer = 0;
    // This reader rejects any other key by exiting with no output, which reads as no.
    EXPECT_EQ(VLIBCCapProgramIsYes(&asked, &answer, reader.c_str(), conf.c_str(), "support_ubifs_volume", 128, 0), 0);
}

TEST(Capability, KeyReaderAnswerIsCachedAlsoWhenNo)
{
    TempDir dir;
    const std::string conf = dir.file("vumoinfo.conf");
    const std::string reader = MakeReader(dir, conf, "support_ubifs_volume");
    WriteFile(dir.file("answer"), "no\n");
    int asked = 0, answer = 0;
    EXPECT_EQ(VLIBCCapProgramIsYes(&asked, &answer, reader.c_str(), conf.c_str(), "support_ubifs_volume", 128, 0), 0);
    WriteFile(dir.file("answer"), "yes\n");
    // The cached no wins even though the reader would now print "yes".
    EXPECT_EQ(VLIBCCapProgramIsYes(&asked, &answer, reader.c_str(), conf.c_str(), "support_ubifs_volume", 128, 0), 0);

    // Clearing asked alone forces the next call to run the reader again and overwrite the cached
    // answer.
    asked = 0;
    EXPECT_EQ(VLIBCCapProgramIsYes(&asked, &answer, reader.c_str(), conf.c_str(), "support_ubifs_volume", 128, 0), 1);
    WriteFile(dir.file("answer"), "no\n");
    EXPECT_EQ(VLIBCCapProgramIsYes(&asked, &answer, reader.c_str(), conf.c_str(), "support_ubifs_volume", 128, 0), 1);
}

TEST(Capability, MissingKeyReaderIsNo)
{
    TempDir dir;
    int asked = 0, answer = 0;
    ClearLog();
    EXPECT_EQ(VLIBCCapProgramIsYes(&asked, &answer, dir.file("none").c_str(), "/c", "supportraid", 8, 1), 0);
    // A key reader that cannot be run still marks the cache as asked, so its no is kept.
    EXPECT_EQ(asked, 1);
}
