// Appliance files read from the host: inside the appliance's root, regular
// files only, a bounded amount.
#include "devsim/common/read_file.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A scratch tree per test: a temporary directory holding root/tmp, which stands as the appliance's
// root; the destructor removes the whole tree.
struct Root {
    std::string dir;
    Root()
    {
        char name[] = "/tmp/read-file-test.XXXXXX";
        dir = mkdtemp(name);
        mkdir((dir + "/root").c_str(), 0755);
        mkdir((dir + "/root/tmp").c_str(), 0755);
    }
    ~Root() { std::system(("rm -rf " + dir).c_str()); }
};

} // namespace

TEST(ReadFileInRoot, LinksResolveInsideTheRootAndOnlyRegularFilesAreRead)
{
    Root r;
    const std::string root = r.dir + "/root";
    // The host's /host and the appliance's /host hold different text, so a row can tell which one
    // a link reached.
    std::ofstream(r.dir + "/host") << "host";
    std::ofstream(root + "/tmp/message") << "inside";
    std::ofstream(root + "/host") << "appliance's own";
    mkfifo((root + "/tmp/fifo").c_str(), 0644);
    struct Row {
        const char *link; // at /tmp/name in the appliance, or nothing
        bool read;
        const char *content;
    };
    const std::string outside = r.dir + "/host";
    // Absolute targets resolve against the root, so /tmp/message reads and the host's own path
    // does not; a relative link that climbs past the root stays inside it and reaches the
    // appliance's /host; the FIFO, the directory and /dev/zero do not read.
    for (const Row &row : {Row{nullptr, true, "inside"}, Row{"/tmp/message", true, "inside"},
                           Row{"../../../../host", true, "appliance's own"}, Row{outside.c_str(), false, ""},
                           Row{"/tmp/fifo", false, ""}, Row{"/tmp", false, ""}, Row{"/dev/zero", false, ""}}) {
        SCOPED_TRACE(row.link != nullptr ? row.link : "regular file");
        std::string name = "/tmp/message";
        if (row.link != nullptr) {
            name = "/tmp/name";
            // Clears the previous row's link, since symlink fails on an existing name.
            unlink((root + name).c_str());
            ASSERT_EQ(symlink(row.link, (root + name).c_str()), 0);
        }
        std::string out;
        EXPECT_EQ(devsim::ReadFileInRoot(root, name, &out, 1 << 20), row.read);
        if (row.read) {
            EXPECT_EQ(out, row.content);
        }
    }
    std::string out;
    // The limit caps the bytes read: with 3 the call still succeeds and returns "ins".
    EXPECT_TRUE(devsim::ReadFileInRoot(root, "/tmp/message", &out, 3));
    EXPECT_EQ(out, "ins");
}
