// devsim's one whole-file reader: the flash state, the appliance's files and
// the qualification's reports are all read through it.
#include "devsim/common/read_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace devsim {

bool ReadFile(const std::string &path, std::string *out, size_t limit)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out->clear();
    char buf[65536];
    ssize_t got = 0;
    while (out->size() < limit && (got = ::read(fd, buf, sizeof buf)) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        out->append(buf, static_cast<size_t>(got));
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    if (out->size() > limit)
        out->resize(limit);
    return got >= 0;
}

} // namespace devsim
