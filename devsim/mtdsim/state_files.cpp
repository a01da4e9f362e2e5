// The state directory's files, written whole or replaced whole.

#include "devsim/common/read_file.h"
#include "devsim/mtdsim/cli.h"
#include "devsim/mtdsim/model.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace mtdsim {

int Fail(const std::string &msg)
{
    std::fprintf(stderr, "mtdsim: %s\n", msg.c_str());
    return 1;
}

bool WriteWhole(const std::string &path, const void *data, size_t len)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const auto *p = static_cast<const uint8_t *>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += size_t(n);
    }
    return ::close(fd) == 0;
}

// Writes a state file under a temporary name and renames it into place, so
// that a daemon still mapping the old image never sees it shrink.
bool ReplaceWhole(const std::string &path, const void *data, size_t len)
{
    std::string tmp = path + ".new";
    if (!WriteWhole(tmp, data, len) || ::rename(tmp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return false;
    }
    return true;
}

// Takes KEY out of the --set values into *v when given; false when its value

bool LoadConfig(const std::string &dir, Config *cfg, std::string *why)
{
    std::string text;
    if (!devsim::ReadFile(dir + "/flash.conf", &text)) {
        *why = dir + "/flash.conf: " + std::strerror(errno);
        return false;
    }
    if (ParseConfig(text, cfg, why) != 0) {
        *why = dir + "/flash.conf: " + *why;
        return false;
    }
    return true;
}

} // namespace mtdsim
