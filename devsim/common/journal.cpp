// The operation journal of the appliance's storage (the flash and the disks
// write to the same file): one line per operation with its modelled device
// time; runs of sequential same-size reads are coalesced (their times added)
// so that reading a partition in small chunks does not cost a line per chunk.

#include "devsim/common/journal.h"

#include "devsim/common/errno_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

namespace devsim {

namespace {
constexpr size_t kFlushAt = 64 * 1024;
}

Journal::~Journal()
{
    Flush();
    if (fd_ >= 0)
        ::close(fd_);
}

int Journal::Open(const std::string &path)
{
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return fd_ >= 0 ? 0 : -1;
}

void Journal::Append(const std::string &line)
{
    buf_ += line;
    if (buf_.size() >= kFlushAt)
        Flush();
}

void Journal::EndReadRun()
{
    if (run_dev_.empty())
        return;
    char line[160];
    if (run_count_ == 1)
        std::snprintf(line, sizeof line, "%s read 0x%" PRIx64 " %" PRIu64 " ok time_ns=%" PRIu64 "\n", run_dev_.c_str(),
                      run_start_, run_size_, run_ns_);
    else
        std::snprintf(line, sizeof line,
                      "%s read 0x%" PRIx64 " %" PRIu64 " ok %" PRIu64 "x%" PRIu64 " time_ns=%" PRIu64 "\n",
                      run_dev_.c_str(), run_start_, run_size_ * run_count_, run_count_, run_size_, run_ns_);
    run_dev_.clear();
    Append(line);
}

void Journal::Log(std::string_view dev, std::string_view op, uint64_t off, uint64_t len, int err, uint64_t ns,
                  std::string_view extra)
{
    if (op == "read" && err == 0 && len > 0 && extra.empty()) {
        if (run_dev_ == dev && run_next_ == off && run_size_ == len) {
            run_count_++;
            run_next_ += len;
            run_ns_ += ns;
            return;
        }
        EndReadRun();
        run_dev_ = dev;
        run_start_ = off;
        run_size_ = len;
        run_next_ = off + len;
        run_count_ = 1;
        run_ns_ = ns;
        return;
    }
    EndReadRun();
    char line[256];
    std::snprintf(line, sizeof line, "%.*s %.*s 0x%" PRIx64 " %" PRIu64 " %s%s%.*s time_ns=%" PRIu64 "\n",
                  int(dev.size()), dev.data(), int(op.size()), op.data(), off, len, err ? ErrnoName(err) : "ok",
                  extra.empty() ? "" : " ", int(extra.size()), extra.data(), ns);
    Append(line);
}

void Journal::Comment(std::string_view text)
{
    EndReadRun();
    Append("# " + std::string(text) + "\n");
}

void Journal::Flush()
{
    EndReadRun();
    if (fd_ < 0) {
        buf_.clear();
        return;
    }
    size_t done = 0;
    while (done < buf_.size()) {
        ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    buf_.clear();
}

} // namespace devsim
