#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace devsim {

// The storage journal (STATEDIR/journal.log of the flash, shared by the
// disks): lines "DEV OP 0xOFFSET LENGTH RESULT [EXTRA] time_ns=NS", appended
// with one write() per batch.
class Journal {
public:
    Journal() = default;
    ~Journal();
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;
    int Open(const std::string &path); // appends; 0 or -1
    // err: 0 or a positive errno; ns: the operation's modelled device time.
    void Log(std::string_view dev, std::string_view op, uint64_t off, uint64_t len, int err, uint64_t ns,
             std::string_view extra = {});
    void Comment(std::string_view text);
    void Flush();

private:
    void EndReadRun();
    void Append(const std::string &line);
    int fd_ = -1;
    std::string buf_;
    // run of coalesced reads
    std::string run_dev_;
    uint64_t run_start_ = 0, run_next_ = 0, run_size_ = 0, run_count_ = 0, run_ns_ = 0;
};

} // namespace devsim
