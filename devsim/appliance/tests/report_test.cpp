// inspect's report of whatever the appliance's files hold.
#include "devsim/appliance/commands.h"
#include "devsim/appliance/tests/appliance_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace devsim {
namespace {

// Whatever the appliance's files hold, the JSON report stays JSON.
TEST(Inspect, JsonEscapesWhatTheFilesHold)
{
    ApplianceDir a("profile=redboot\nlayout=redboot\n", "");
    mkdir(a.dir.file("root").c_str(), 0755);
    mkdir(a.dir.file("root/tmp").c_str(), 0755);
    // The message holds a quote, a backslash, a 0x01 control byte, a tab and two trailing
    // newlines, each of which the JSON report has to escape or drop.
    WriteFile(a.dir.file("root/tmp/update.message"), "extramsg=\"say \\hi\"\n\x01\tend\n\n");
    const std::string out = a.dir.file("out");
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Flushing before and after the swap keeps buffered bytes in the right place: earlier output
    // on the real stdout, CmdInspect's output in the out file.
    fflush(stdout);
    // The saved copy of descriptor 1 restores stdout afterwards, so later tests print normally.
    int saved = dup(1);
    dup2(fd, 1);
    std::string dir = a.dir.path();
    char *argv[] = {dir.data(), const_cast<char *>("--json"), nullptr};
    int rc = CmdInspect(2, argv);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    EXPECT_EQ(rc, 0);
    const std::string json = ReadFile(out);
    EXPECT_NE(json.find("\"message\": \"extramsg=\\\"say \\\\hi\\\"\\n\\u0001\\tend\",\n"), std::string::npos) << json;
    EXPECT_NE(json.find("\"fis\": [],\n"), std::string::npos) << json;
    EXPECT_NE(json.find("\"device_time\": [],\n  \"disk_ops\": [],\n"), std::string::npos) << json;
    EXPECT_NE(json.find("\"refused_after_cut\": 0\n}\n"), std::string::npos) << json;
}

} // namespace
} // namespace devsim
