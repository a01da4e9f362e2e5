// devsim package's decisions: its command line, the images and VERSION a
// package gets on each layout, and the checksum list as asked to be spoiled.
#include "devsim/appliance/compose.h"
#include "devsim/appliance/tests/appliance_dir.h"

#include <gtest/gtest.h>

namespace devsim {
namespace {

TEST(PackageArgs, BadInputIsRefusedWithItsReason)
{
    TempDir dir;
    // Gives --into an existing directory that is not empty, so the --into case is refused.
    mkdir(dir.file("full").c_str(), 0755);
    WriteFile(dir.file("full/x"), "");
    const struct {
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {{}, "missing appliance directory"},
        {{"a", "b"}, "package: unexpected argument b"},
        {{"a", "--frobnicate"}, "package: unknown option --frobnicate"},
        {{"a", "--set", "colour=red"}, "package: unknown VERSION key 'colour'"},
        {{"a", "--set", "unique"}, "package: --set needs KEY=VALUE"},
        {{"a", "--image", "zImage=12k"}, "package: --image zImage: size must be a number"},
        {{"a", "--image-file", "zImage=/nonexistent"}, "package: --image-file: no file /nonexistent"},
        {{"a", "--file", "../x=/etc/hostname"}, "package: --file: bad name '../x'"},
        {{"a", "--corrupt", "zImage:crc32"}, "package: --corrupt field must be crc, size, key or sum"},
        {{"a", "--rootfs-kb", "-1"}, "package: --rootfs-kb needs a number"},
        {{"a", "--into", dir.file("full")},
         "package: --into: " + dir.file("full") + " exists and is not an empty directory"},
        {{"a", "--tag"}, "package: --tag needs a text"},
        {{"a", "--keep", "b@ckup/mtd_zImage"}, "package: --keep: bad name 'b@ckup/mtd_zImage'"},
        {{"a", "--keep", ".."}, "package: --keep: bad name '..'"},
    };
    // Each case must fail with exactly its message, which shows that parsing stops at the first
    // problem it reports.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        PackageRequest req;
        std::string why;
        EXPECT_FALSE(ParsePackageArgs(c.args, &req, &why));
        EXPECT_EQ(why, c.why);
    }
    PackageRequest req;
    std::string why;
    // --corrupt given without a ":field" part defaults to crc. -h sets help and parsing still
    // succeeds. --unset after --set removes the key again.
    ASSERT_TRUE(
        ParsePackageArgs({"a", "--set", "unique=X", "--unset", "unique", "--corrupt", "rd.bin", "-h"}, &req, &why));
    EXPECT_TRUE(req.help);
    EXPECT_EQ(req.set.count("unique"), 0u) << "the later of --set and --unset wins";
    EXPECT_EQ(req.corrupt.at("rd.bin"), "crc");
}

// Puts "dir" in front of the arguments as the appliance directory. It plans only when parsing
// succeeded, so why holds the first refusal and the returned plan may be left at its defaults.
PackagePlan Plan(const std::string &conf, const std::vector<std::string> &args, std::string *why)
{
    ApplianceConf applianceConf;
    applianceConf.Apply(conf);
    PackageRequest req;
    PackagePlan plan;
    std::vector<std::string> all = {"dir"};
    all.insert(all.end(), args.begin(), args.end());
    if (ParsePackageArgs(all, &req, why))
        PlanPackage(applianceConf, req, &plan, why);
    return plan;
}

TEST(PackagePlan, ImagesAndVersionByLayout)
{
    std::string why;
    // An extra --image is added after the layout's own four files. The expected tag carries build
    // 2002, one past the appliance's 2001-beta.
    PackagePlan plan = Plan("layout=redboot\nsys.buildnumber=2001-beta\n", {"--image", "RedBoot Config=4096"}, &why);
    EXPECT_EQ(why, "");
    EXPECT_EQ(plan.files, (std::vector<std::string>{"RedBoot.msys", "zImage", "rd.bin", "vendor", "RedBoot Config"}));
    EXPECT_EQ(plan.same, std::set<std::string>{"RedBoot.msys"}) << "the boot loader the appliance has";
    EXPECT_EQ(plan.tag, "v5.1-2002");
    EXPECT_EQ(plan.values.at("unique"), "VS-4012");
    // Without a build number in devsim.conf the tag gets build 1001. --set majorversion=6 shows up
    // in both the tag and VERSION.
    plan = Plan("layout=ubifs\n", {"--unset", "buildphase", "--set", "majorversion=6", "--indexdb"}, &why);
    EXPECT_EQ(plan.files, (std::vector<std::string>{"zImage", "rd.bin", "vendor"}));
    EXPECT_TRUE(plan.same.empty());
    EXPECT_EQ(plan.tag, "v6.1-1001");
    std::string keys;
    for (const auto &[key, value] : plan.version)
        keys += key + "=" + value + " ";
    // The VERSION keys keep a fixed order. buildphase is gone because of --unset, and --indexdb
    // gives indexdbextractsize=8.
    EXPECT_EQ(keys, "unique=VS-4012 majorversion=6 minorversion=1 buildnumber=1001 extractsize= "
                    "packageextractsize=0 indexdbextractsize=8 vumohdpackimgextractsize=0 ");
    const struct {
        const char *conf;
        std::vector<std::string> args;
        const char *why;
    } refused[] = {
        {"layout=ubifs\n", {"--same", "RedBoot.msys"}, "package: no boot image 'RedBoot.msys' in the ubifs layout"},
        {"layout=redboot\n", {"--without", "kernel"}, "package: no boot image 'kernel' in the redboot layout"},
        {"layout=redboot\n", {"--dir", "volume1/upd"}, "package: --dir must be an absolute path in the appliance"},
        {"layout=redboot\n",
         {"--dir", "/etc.defaults/x"},
         "package: --dir must be a directory below a volume or /tmp, not /etc.defaults/x"},
        {"layout=redboot\n", {"--dir", "/tmp"}, "package: --dir must be a directory below a volume or /tmp, not /tmp"},
        {"layout=redboot\n", {"--tag", "a b"}, "package: --tag may hold letters, digits, '.', '_' and '-' only"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.why);
        // Only the reason is checked here; the returned plan is ignored.
        Plan(c.conf, c.args, &why);
        EXPECT_EQ(why, c.why);
    }
}

TEST(PackagePlan, ChecksumListSpoiledAsAsked)
{
    PackageRequest req;
    std::string why;
    ASSERT_TRUE(ParsePackageArgs({"a", "--corrupt", "zImage:size", "--corrupt", "vendor:sum", "--blank-line",
                                  "--checksum-append", "1 2 extra 3 4"},
                                 &req, &why));
    // With the trailer requested, the "# Vumocksum" line sums each numeric column: sizes 4+3=7,
    // fourth fields 6+4=10, last fields 394+363=757.
    const std::string list = ChecksumList({{"zImage", "abcd"}, {"vendor", "xyz"}}, true);
    EXPECT_EQ(list, "3984772369 4 zImage 6 394\n3951999591 3 vendor 4 363\n# Vumocksum 7 10 757\n");
    // Spoiling changes only the fields asked for: zImage's size goes from 4 to 5 and vendor's last
    // field from 363 to 364. A blank line is added after the first entry and the appended line
    // goes at the end. The trailer keeps its 757.
    EXPECT_EQ(SpoilChecksumList(list, req), "3984772369 5 zImage 6 394\n\n3951999591 3 vendor 4 364\n"
                                            "# Vumocksum 7 10 757\n1 2 extra 3 4\n");
    // Passing false leaves out the trailer line.
    EXPECT_EQ(ChecksumList({{"empty", ""}}, false), "0 0 empty 0 2767\n");
}

} // namespace
} // namespace devsim
