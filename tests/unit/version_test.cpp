// Version records of the running system and of the package, and the
// upgrade-path rules between them.
#include "checks/checks_internal.h"
#include "checks/version.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace vumo::test;

namespace {

using Keys = std::map<std::string, std::string>;

// Writes key=value lines in the map's order, which sorts by key. The file order is therefore not
// the order in which the keys are listed.
std::string KeyFile(const Keys &keys)
{
    std::string text;
    for (const auto &[k, v] : keys)
        text += k + "=" + v + "\n";
    return text;
}

// A valid system record: version 5.1, phase 3, build 1234.
Keys SysKeys()
{
    return {{"majorversion", "5"}, {"minorversion", "1"}, {"buildphase", "3"}, {"buildnumber", "1234"}};
}

// A valid package record for the model used by the first system test: version 5.2, phase 0, build
// 2000, with its four extract sizes.
Keys PatchKeys()
{
    return {{"unique", "vumo_arm_x10"},
            {"majorversion", "5"},
            {"minorversion", "2"},
            {"buildphase", "0"},
            {"buildnumber", "2000"},
            {"extractsize", "300000"},
            {"packageextractsize", "500000"},
            {"indexdbextractsize", "1200"},
            {"vumohdpackimgextractsize", "3400"}};
}

// A system root: <root>/etc.defaults/{vumoinfo.conf,VERSION}.
struct SysTree {
    TempDir dir;
    // Creates etc.defaults and writes vumoinfo.conf with the unique key, or with only an unrelated
    // key when unique is empty. Then writes VERSION from the given keys.
    SysTree(const std::string &unique, const Keys &version)
    {
        mkdir((dir.path() + "/etc.defaults").c_str(), 0755);
        WriteFile(conf(), unique.empty() ? "other=1\n" : "unique=" + unique + "\n");
        WriteFile(version_file(), KeyFile(version));
    }
    std::string conf() const { return dir.path() + "/etc.defaults/vumoinfo.conf"; }
    std::string version_file() const { return dir.path() + "/etc.defaults/VERSION"; }
    // The paths as the routine composes them ("%s/%s" with a leading "/").
    std::string confLogged() const { return dir.path() + "//etc.defaults/vumoinfo.conf"; }
    std::string versionLogged() const { return dir.path() + "//etc.defaults/VERSION"; }
};

// Zeroes the record and clears the captured log first, so each read's log lines can be checked
// alone. Returns 0 on success, otherwise the code the reader set. The tests below see 6 for
// VERSION problems and 8 for the model file.
int ReadSys(const std::string &root, UPDT_SYS_VERSION *record)
{
    *record = {};
    int error = 0;
    ClearLog();
    if (UPDTGetSysVersion(root.c_str(), record, &error) == 0)
        return 0;
    return error;
}

// The package counterpart of ReadSys. The tests below see 7 for the file or its values and 9 for
// the model key.
int ReadPatch(const std::string &dir, UPDT_PATCH_VERSION *record)
{
    *record = {};
    int error = 0;
    ClearLog();
    if (UPDTGetPatchVersion(dir.c_str(), record, &error) == 0)
        return 0;
    return error;
}

} // namespace

TEST(SysVersion, ReadsEveryFieldAndTheComposite)
{
    Keys keys = SysKeys();
    keys["minorversion"] = "120"; // 5.120 counts as 5.20
    SysTree tree("vumo_arm_x10", keys);
    UPDT_SYS_VERSION rec;
    ASSERT_EQ(ReadSys(tree.dir.path(), &rec), 0);
    EXPECT_STREQ(rec.szModel, "vumo_arm_x10");
    EXPECT_EQ(rec.major, 5);
    EXPECT_EQ(rec.minor, 120);
    // The minor field keeps 120 while the composite counts it as 20: 5 * 100 + 20 = 520.
    EXPECT_EQ(rec.version, 520);
    EXPECT_EQ(rec.buildNumber, 1234);
    EXPECT_EQ(rec.buildPhase, 3);
    // A successful read logs nothing.
    EXPECT_TRUE(LogLines().empty());
}

TEST(SysVersion, EachMissingKeyInReadingOrder)
{
    struct Case {
        const char *key;
        const char *message;
    };
    const Case cases[] = {
        {"majorversion", "fail to read major version in "},
        {"minorversion", "fail to read minor version in "},
        {"buildphase", "fail to read buildphase in "},
        {"buildnumber", "fail to read buildnumber in "},
    };
    for (const Case &c : cases) {
        Keys keys = SysKeys();
        // Only one key is removed per case, so the single logged line tells which read failed. The
        // path appears with the double slash the reader composes.
        keys.erase(c.key);
        SysTree tree("m", keys);
        UPDT_SYS_VERSION rec;
        EXPECT_EQ(ReadSys(tree.dir.path(), &rec), 6) << c.key;
        EXPECT_TRUE(LogHas(std::string("get_sys_version:N ") + c.message + tree.versionLogged())) << c.key;
        EXPECT_EQ(LogLines().size(), 1u) << c.key;
    }
    // With no unique key in vumoinfo.conf the error is 8, logged as a failure to read the company.
    SysTree noModel("", SysKeys());
    UPDT_SYS_VERSION rec;
    EXPECT_EQ(ReadSys(noModel.dir.path(), &rec), 8);
    EXPECT_TRUE(LogHas("get_sys_version:N fail to read company in " + noModel.confLogged()));
}

TEST(SysVersion, ValuesMustFitTheirBuffers)
{
    // Buffers hold 128, 4, 4, 16 and 8 characters.
    struct Case {
        const char *key;
        std::string fits;
        std::string overflows;
        int status;
    };
    const Case cases[] = {
        {"unique", std::string(128, 'm'), std::string(129, 'm'), 8},
        {"majorversion", "0005", "00005", 6},
        {"minorversion", "0001", "00001", 6},
        {"buildphase", std::string(16, '7'), std::string(17, '7'), 6},
        {"buildnumber", "12345678", "123456789", 6},
    };
    for (const Case &c : cases) {
        for (bool overflow : {false, true}) {
            // A value as long as the stated buffer is accepted, and one character more fails:
            // "0005" passes for the major version, "00005" does not. The model fails with 8, every
            // other key with 6.
            const std::string &value = overflow ? c.overflows : c.fits;
            Keys keys = SysKeys();
            std::string unique = "m";
            if (std::string(c.key) == "unique")
                unique = value;
            else
                keys[c.key] = value;
            SysTree tree(unique, keys);
            UPDT_SYS_VERSION rec;
            EXPECT_EQ(ReadSys(tree.dir.path(), &rec), overflow ? c.status : 0) << c.key << " " << value;
        }
    }
    // 16 sevens do not fit 32 bits: the phase saturates rather than wraps.
    Keys keys = SysKeys();
    keys["buildphase"] = std::string(16, '7');
    SysTree tree("m", keys);
    UPDT_SYS_VERSION rec;
    ASSERT_EQ(ReadSys(tree.dir.path(), &rec), 0);
    EXPECT_EQ(rec.buildPhase, INT32_MAX);
}

TEST(SysVersion, InvalidRecords)
{
    struct Case {
        const char *major, *minor, *build;
        bool valid;
    };
    const Case cases[] = {
        {"5", "1", "0", false}, // build number 0
        {"5", "1", "beta", false}, // no digits
        {"5", "1", "-7", false}, // would pass every build rule
        {"0", "99", "1", false}, // composite 99
        {"1", "0", "1", true}, // composite 100: a record, refused later by the rules
        {"5", "0", "12x", true}, // leading digits count
    };
    for (const Case &c : cases) {
        Keys keys = SysKeys();
        keys["majorversion"] = c.major;
        keys["minorversion"] = c.minor;
        keys["buildnumber"] = c.build;
        SysTree tree("m", keys);
        UPDT_SYS_VERSION rec;
        // A refused record logs the build number, major and minor, in that order, as written in
        // VERSION.
        EXPECT_EQ(ReadSys(tree.dir.path(), &rec), c.valid ? 0 : 6) << c.major << "." << c.minor << " " << c.build;
        if (!c.valid) {
            EXPECT_TRUE(LogHas("get_sys_version:N bad buildnumber or version of system in [" + tree.dir.path() +
                               "]: " + c.build + ", " + c.major + ", " + c.minor));
        }
    }
}

TEST(SysVersion, UnusableFiles)
{
    UPDT_SYS_VERSION rec;
    TempDir empty; // no etc.defaults at all
    // With both files missing the error is 8, so the model file's failure is the one reported.
    EXPECT_EQ(ReadSys(empty.path(), &rec), 8);

    SysTree tree("m", SysKeys());
    WriteFile(tree.conf(), "");
    EXPECT_EQ(ReadSys(tree.dir.path(), &rec), 8);
    WriteFile(tree.conf(), "unique=m\n");
    WriteFile(tree.version_file(), "");
    // An empty VERSION after a good model file gives 6.
    EXPECT_EQ(ReadSys(tree.dir.path(), &rec), 6);

    std::string binary(4096, '\0');
    for (size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<char>(i * 37);
    // Arbitrary bytes without the keys count as a VERSION that lacks them.
    WriteFile(tree.version_file(), binary);
    EXPECT_EQ(ReadSys(tree.dir.path(), &rec), 6);

    // A huge file with the keys at its end still reads.
    WriteFile(tree.version_file(), std::string(4 << 20, 'x') + "\n" + KeyFile(SysKeys()));
    // 4 << 20 is 4194304 bytes of 'x' before the keys, and they are still found.
    EXPECT_EQ(ReadSys(tree.dir.path(), &rec), 0);
    EXPECT_EQ(rec.buildNumber, 1234);

    // A root too long for the 128-byte path is not a readable system.
    EXPECT_EQ(ReadSys(tree.dir.path() + "/" + std::string(200, 'r'), &rec), 8);
}

TEST(PatchVersion, ReadsEveryField)
{
    TempDir dir;
    Keys keys = PatchKeys();
    keys["minorversion"] = "120";
    keys["buildphase"] = "beta"; // not a number: 0
    keys["extractsize"] = "99999999999"; // beyond 32 bits
    WriteFile(dir.file("VERSION"), KeyFile(keys));
    UPDT_PATCH_VERSION rec;
    ASSERT_EQ(ReadPatch(dir.path(), &rec), 0);
    EXPECT_STREQ(rec.szModel, "vumo_arm_x10");
    EXPECT_EQ(rec.major, 5);
    EXPECT_EQ(rec.minor, 120);
    EXPECT_EQ(rec.version, 520);
    // The phase "beta" has no digits and reads as 0 without an error, unlike a build number with
    // no digits.
    EXPECT_EQ(rec.buildPhase, 0);
    EXPECT_EQ(rec.buildNumber, 2000);
    // 99999999999 is kept whole, so the extract size field holds values beyond 32 bits.
    EXPECT_EQ(rec.extractSize, 99999999999LL);
    EXPECT_EQ(rec.packageExtractSize, 500000);
    EXPECT_EQ(rec.indexdbExtractSize, 1200);
    EXPECT_EQ(rec.vumohdpackImgExtractSize, 3400);
}

TEST(PatchVersion, TheFileItself)
{
    TempDir dir;
    const std::string path = dir.file("VERSION");
    const std::string logged = "get_patch_version:N the file [" + path + "]";
    UPDT_PATCH_VERSION rec;

    EXPECT_EQ(ReadPatch(dir.path(), &rec), 7); // missing
    EXPECT_TRUE(LogHas(logged));

    WriteFile(path, "");
    EXPECT_EQ(ReadPatch(dir.path(), &rec), 7);
    EXPECT_TRUE(LogHas(logged));

    WriteFile(path, KeyFile(PatchKeys()));
    chmod(path.c_str(), 0244); // root could read it anyway: the owner bit decides
    // 0244 gives the owner write permission only, so the read fails with 7.
    EXPECT_EQ(ReadPatch(dir.path(), &rec), 7);
    EXPECT_TRUE(LogHas(logged));
    chmod(path.c_str(), 0400);
    EXPECT_EQ(ReadPatch(dir.path(), &rec), 0);

    TempDir other;
    // A directory named VERSION is refused like a missing file, with the same logged line.
    mkdir(other.file("VERSION").c_str(), 0755);
    EXPECT_EQ(ReadPatch(other.path(), &rec), 7);
    EXPECT_TRUE(LogHas("get_patch_version:N the file [" + other.file("VERSION") + "]"));
}

TEST(PatchVersion, EachMissingKey)
{
    struct Case {
        const char *key;
        int status;
        const char *message; // null: nothing logged
    };
    // Each case drops one key. A missing unique key gives 9 and logs nothing; any other gives 7
    // and exactly one named message.
    const Case cases[] = {
        {"unique", 9, nullptr},
        {"majorversion", 7, "Fail to read new major version"},
        {"minorversion", 7, "Fail to read new minor version"},
        {"buildphase", 7, "Fail to read new build phase"},
        {"buildnumber", 7, "Fail to read new build number"},
        {"extractsize", 7, "Fail to get patch size"},
        {"packageextractsize", 7, "Fail to get package size"},
        {"indexdbextractsize", 7, "Fail to get indexdb size"},
        {"vumohdpackimgextractsize", 7, "Fail to get vumohdpack size"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        Keys keys = PatchKeys();
        keys.erase(c.key);
        WriteFile(dir.file("VERSION"), KeyFile(keys));
        UPDT_PATCH_VERSION rec;
        EXPECT_EQ(ReadPatch(dir.path(), &rec), c.status) << c.key;
        if (c.message) {
            EXPECT_TRUE(LogHas(std::string("get_patch_version:N ") + c.message)) << c.key;
            EXPECT_EQ(LogLines().size(), 1u) << c.key;
        } else {
            EXPECT_TRUE(LogLines().empty()) << c.key;
        }
    }
}

TEST(PatchVersion, BadValues)
{
    struct Case {
        const char *key;
        std::string value;
        int status;
    };
    // The model fits in 128 characters, and 129 fail with 9. Major "0" with minor 2 makes
    // composite 2, below 100, so it fails with 7. Any negative extract size fails with 7.
    const Case cases[] = {
        {"unique", std::string(129, 'u'), 9},
        {"unique", std::string(128, 'u'), 0},
        {"majorversion", "00005", 7},
        {"buildnumber", "123456789", 7},
        {"buildnumber", "0", 7},
        {"buildnumber", "none", 7},
        {"majorversion", "0", 7}, // composite 2
        {"extractsize", std::string(128, '9'), 7}, // does not fit the buffer
        {"extractsize", std::string(127, '9'), 0}, // saturates
        {"extractsize", "-1", 7},
        {"packageextractsize", "-500000", 7},
        {"indexdbextractsize", "-1", 7},
        {"vumohdpackimgextractsize", "-1", 7},
    };
    for (const Case &c : cases) {
        TempDir dir;
        Keys keys = PatchKeys();
        keys[c.key] = c.value;
        WriteFile(dir.file("VERSION"), KeyFile(keys));
        UPDT_PATCH_VERSION rec;
        EXPECT_EQ(ReadPatch(dir.path(), &rec), c.status) << c.key << "=" << c.value;
        // 127 nines exceed every 64-bit value, and the field takes INT64_MAX instead of failing.
        if (std::string(c.key) == "extractsize" && c.status == 0) {
            EXPECT_EQ(rec.extractSize, INT64_MAX);
        }
    }
    TempDir dir;
    Keys keys = PatchKeys();
    keys["buildnumber"] = "0";
    WriteFile(dir.file("VERSION"), KeyFile(keys));
    UPDT_PATCH_VERSION rec;
    // The return value is not checked here; the log lists build number, major and minor as "0, 5,
    // 2".
    ReadPatch(dir.path(), &rec);
    EXPECT_TRUE(
        LogHas("get_patch_version:N bad buildnumber or version of patch in [" + dir.file("VERSION") + "]: 0, 5, 2"));
}

TEST(PatchVersion, BinaryAndEmptyContent)
{
    TempDir dir;
    UPDT_PATCH_VERSION rec;
    static const char binary[] = "\x7f" "ELF\0\0\0=\xff\xfe\n\0unique=\0x";
    WriteFile(dir.file("VERSION"), std::string(binary, sizeof(binary) - 1));
    // Neither binary content nor blank lines yield a model. The model code 9 is reported over the
    // missing version keys.
    EXPECT_EQ(ReadPatch(dir.path(), &rec), 9);
    WriteFile(dir.file("VERSION"), "\n\n\n");
    EXPECT_EQ(ReadPatch(dir.path(), &rec), 9);
}

// ---- the rules ----

namespace {

// Texts handed to the report's log callback. Each Rules construction clears them.
std::vector<std::string> gUpdateLog;
void CaptureUpdateLog(const char *text) { gUpdateLog.emplace_back(text); }

// Holds a temporary directory and a report whose message file lies in it and whose log callback
// fills gUpdateLog. Constructing one clears gUpdateLog and the captured log, so a later Rules in
// the same test wipes what an earlier one collected.
struct Rules {
    TempDir dir;
    UPDT_CHECK_REPORT report;
    // messageFile is declared after report, so report starts with a null message file and gets the
    // path in the body. report then points into messageFile, so a copied Rules would still point
    // at the original's string.
    Rules() : report{nullptr, CaptureUpdateLog}
    {
        messageFile = dir.file("update.message");
        report.szMessageFile = messageFile.c_str();
        gUpdateLog.clear();
        ClearLog();
    }
    std::string messageFile;
    // The tests expect an empty string when no rule wrote to the file.
    std::string message() const { return ReadFile(messageFile); }

    // Returns 0 or the error code the rules set. The tests below see 10 for the build number, 13
    // for a major below 2 and 20 for a needed intermediate release.
    int check(const UPDT_SYS_VERSION &sys, const UPDT_PATCH_VERSION &patch, int network, int allowSame)
    {
        int error = 0;
        if (UPDTCheckVersionTo(&sys, &patch, network, allowSame, &error, &report) == 0)
            return 0;
        return error;
    }
};

// The composite comes from UPDTCompositeVersion, so the record carries the value the rules
// compare.
UPDT_SYS_VERSION Sys(int major, int minor, int build, int phase = 0)
{
    UPDT_SYS_VERSION s = {};
    s.major = major;
    s.minor = minor;
    s.version = UPDTCompositeVersion(major, minor);
    s.buildNumber = build;
    s.buildPhase = phase;
    return s;
}

UPDT_PATCH_VERSION Patch(int major, int minor, int build, int phase = 0)
{
    UPDT_PATCH_VERSION p = {};
    p.major = major;
    p.minor = minor;
    p.version = UPDTCompositeVersion(major, minor);
    p.buildNumber = build;
    p.buildPhase = phase;
    return p;
}

} // namespace

TEST(UpgradeRules, IntermediateReleaseBands)
{
    struct Case {
        int major, minor; // composite = major * 100 + minor
        const char *sentence; // null: the rule passes
    };
    // Cases at the edges of each band: 200 needs 2.1, 201 to 402 need 4.3, and 403 to 499 need
    // 5.0. 500 passes against a 5.2 package.
    const Case cases[] = {
        {2, 0, "Please upgrade to KRO 2.1 first."}, // 200
        {2, 1, "Please upgrade to KRO 4.3 first."}, // 201
        {4, 2, "Please upgrade to KRO 4.3 first."}, // 402
        {4, 3, "Please upgrade to KRO 5.0 first."}, // 403
        {4, 99, "Please upgrade to KRO 5.0 first."}, // 499
        {5, 0, nullptr}, // 500
    };
    for (const Case &c : cases) {
        Rules r;
        const int status = r.check(Sys(c.major, c.minor, 100), Patch(5, 2, 200), 0, 0);
        if (c.sentence) {
            EXPECT_EQ(status, 20) << c.major << "." << c.minor;
            // A refusal writes one extramsg line, with the sentence in quotes, to the message
            // file. It also logs the composite and leaves the update log empty.
            EXPECT_EQ(r.message(), std::string("extramsg=\"") + c.sentence + "\"\n");
            EXPECT_TRUE(LogHas("check_version:N orgKROVersion=" + std::to_string(c.major * 100 + c.minor)));
            EXPECT_TRUE(gUpdateLog.empty());
        } else {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(r.message(), "");
        }
        // A network install brings its own system: no intermediate release.
        Rules net;
        // The same system passes with network set. net is built after r's checks because its
        // construction clears the captured logs.
        EXPECT_EQ(net.check(Sys(c.major, c.minor, 100), Patch(5, 2, 200), 1, 0), 0);
        EXPECT_EQ(net.message(), "");
    }
}

TEST(UpgradeRules, OrderOfTheRules)
{
    // Major below 2 comes before everything else.
    {
        Rules r;
        // Package build 50 is below the system's 100, yet the major rule answers first with 13 and
        // the message file stays empty.
        EXPECT_EQ(r.check(Sys(1, 9, 100), Patch(5, 2, 50), 0, 0), 13);
        EXPECT_TRUE(LogHas("check_version:N orgMajorVersion=1, patch version: 5"));
        EXPECT_EQ(r.message(), "");
    }
    {
        Rules r;
        // A package major of 1 is refused even with network and allowSame set. The log still names
        // the system major first.
        EXPECT_EQ(r.check(Sys(5, 1, 100), Patch(1, 0, 200), 1, 1), 13);
        EXPECT_TRUE(LogHas("check_version:N orgMajorVersion=5, patch version: 1"));
    }
    // The intermediate release before the build number.
    {
        Rules r;
        EXPECT_EQ(r.check(Sys(4, 3, 900), Patch(5, 2, 100), 0, 0), 20);
        // The build comparison is not even logged, so the intermediate rule stops before it.
        EXPECT_FALSE(LogHas("check_version:N orgBuildNumber = 900, newBuildNumber=100"));
    }
    // The build number rule leaves the message file alone.
    {
        Rules r;
        EXPECT_EQ(r.check(Sys(5, 1, 900), Patch(5, 2, 100), 0, 0), 10);
        EXPECT_TRUE(LogHas("check_version:N orgBuildNumber = 900, newBuildNumber=100"));
        EXPECT_EQ(r.message(), "");
        EXPECT_TRUE(gUpdateLog.empty());
    }
}

TEST(UpgradeRules, SameBuild)
{
    struct Case {
        int network, allowSame, patchBuild, status;
    };
    // Each case runs against system build 1000. An equal build passes when either flag is set; a
    // lower build never passes.
    const Case cases[] = {
        {0, 0, 1000, 10}, // a normal update must move forward
        {0, 0, 1001, 0},
        {1, 0, 1000, 0}, // network install
        {0, 1, 1000, 0}, // on-disk checks
        {1, 1, 1000, 0},
        {1, 1, 999, 10},
        {0, 1, 999, 10},
    };
    for (const Case &c : cases) {
        Rules r;
        EXPECT_EQ(r.check(Sys(5, 1, 1000), Patch(5, 1, c.patchBuild), c.network, c.allowSame), c.status)
            << c.network << c.allowSame << " " << c.patchBuild;
        // The comparison is logged whatever the verdict.
        EXPECT_EQ(ScrubbedTexts(), std::vector<std::string>{"check_version:N orgBuildNumber = 1000, newBuildNumber=" +
                                                            std::to_string(c.patchBuild)})
            << c.network << c.allowSame << " " << c.patchBuild;
    }
}

TEST(UpgradeRules, AcceptedUpgradeIsLogged)
{
    Rules r;
    EXPECT_EQ(r.check(Sys(5, 1, 1000, 3), Patch(5, 2, 2000, 0), 0, 0), 0);
    ASSERT_EQ(gUpdateLog.size(), 1u);
    // Both sides are written as major.minor.phase.build.
    EXPECT_EQ(gUpdateLog[0], "Upgrade from version 5.1.3.1000 to version 5.2.0.2000");
    EXPECT_EQ(ScrubbedTexts(), std::vector<std::string>{"check_version:N orgBuildNumber = 1000, newBuildNumber=2000"});

    // A build phase read as text appears as 0.
    TempDir dir;
    Keys keys = PatchKeys();
    keys["buildphase"] = "rc";
    WriteFile(dir.file("VERSION"), KeyFile(keys));
    UPDT_PATCH_VERSION patch;
    ASSERT_EQ(ReadPatch(dir.path(), &patch), 0);
    Rules again;
    // again is constructed after the first checks and clears gUpdateLog, so the size 1 below
    // counts only this second check.
    EXPECT_EQ(again.check(Sys(5, 1, 1000, 3), patch, 0, 0), 0);
    ASSERT_EQ(gUpdateLog.size(), 1u);
    EXPECT_EQ(gUpdateLog[0], "Upgrade from version 5.1.3.1000 to version 5.2.0.2000");
}
