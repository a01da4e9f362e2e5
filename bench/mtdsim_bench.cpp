// Throughput of the flash simulator through its FUSE mount, as the updater
// uses it: sequential 16 KiB writes (its programming chunk) and 8 KiB reads
// (its verify chunk) over a 32 MiB NOR partition, then mtd-utils' flashcp on
// the same partition for comparison. Needs root (FUSE mount).
//
//   mtdsim_bench [-n PASSES] [-m MIB]
//
// Prints MiB/s per pass and the best; exits 1 when writes or reads stay below
// 150 MiB/s.

#include "devsim/mtdsim/model.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr double kTarget = 150.0; // MiB/s

int Sh(const std::string &cmd)
{
    int st = std::system(cmd.c_str());
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool EraseAll(int fd, uint32_t size)
{
    uint32_t rec[2] = {0, size};
    return ::ioctl(fd, mtdsim::kMemErase, rec) == 0;
}

// MiB/s of one sequential pass in chunks of `chunk` bytes; -1 on an error.
double Pass(int fd, uint64_t total, size_t chunk, bool write)
{
    std::vector<char> buf(chunk, 0x5A);
    double t0 = Now();
    for (uint64_t off = 0; off < total; off += chunk) {
        ssize_t n = write ? ::pwrite(fd, buf.data(), chunk, off_t(off)) : ::pread(fd, buf.data(), chunk, off_t(off));
        if (n != ssize_t(chunk)) {
            std::perror(write ? "write" : "read");
            return -1;
        }
    }
    return double(total) / (1 << 20) / (Now() - t0);
}

} // namespace

int main(int argc, char **argv)
{
    int passes = 3;
    uint64_t mib = 32;
    int opt;
    while ((opt = ::getopt(argc, argv, "n:m:")) != -1) {
        if (opt == 'n')
            passes = std::max(1, std::atoi(optarg));
        else if (opt == 'm')
            mib = std::clamp<uint64_t>(std::strtoull(optarg, nullptr, 10), 1, 1024);
        else {
            std::fprintf(stderr, "usage: mtdsim_bench [-n PASSES] [-m MIB]\n");
            return 2;
        }
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "mtdsim_bench: needs root to mount FUSE\n");
        return 2;
    }
    char tmpl[] = "/tmp/mtdsim_bench.XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string dir = tmpl, state = dir + "/state", mnt = dir + "/mnt", dev = mnt + "/mtd1";
    const uint64_t part = mib << 20;
    // zImage grows to the benchmark's size; the chip grows with it.
    const uint64_t chip = part + 0x40000 + 0x80000 + 0x30000;
    char sets[256];
    std::snprintf(sets, sizeof sets, "--set chip_size=%llu --set zImage_size=%llu --set rd.gz_size=%u",
                  static_cast<unsigned long long>(chip), static_cast<unsigned long long>(part), 0x80000u);
    int rc = 2;
    if (::mkdir(mnt.c_str(), 0755) != 0 || Sh(std::string(MTDSIM_BIN) + " init " + state + " " + sets) != 0 ||
        Sh(std::string(MTDSIM_BIN) + " serve " + state + " " + mnt) != 0) {
        std::fprintf(stderr, "mtdsim_bench: cannot set up the simulator in %s\n", dir.c_str());
        return 2;
    }
    int fd = ::open(dev.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        double best_w = 0, best_r = 0;
        bool ok = true;
        for (int i = 0; i < passes && ok; i++) {
            ok = EraseAll(fd, uint32_t(part));
            double w = ok ? Pass(fd, part, 16384, true) : -1;
            double r = w > 0 ? Pass(fd, part, 8192, false) : -1;
            ok = w > 0 && r > 0;
            std::printf("pass %d: write 16 KiB chunks %8.1f MiB/s, read 8 KiB chunks %8.1f MiB/s\n", i + 1, w, r);
            best_w = std::max(best_w, w);
            best_r = std::max(best_r, r);
        }
        ::close(fd);
        // flashcp erases, writes and verifies an image of the partition's size.
        std::string image = dir + "/image";
        Sh("head -c " + std::to_string(part) + " /dev/urandom > " + image);
        double t0 = Now();
        int fc = Sh("flashcp " + image + " " + dev);
        double secs = Now() - t0;
        if (fc == 0)
            std::printf("flashcp of %llu MiB (erase, write, verify): %.2f s, %.1f MiB/s\n",
                        static_cast<unsigned long long>(mib), secs, double(mib) / secs);
        else
            std::printf("flashcp failed (%d)\n", fc);
        std::printf("best: write %.1f MiB/s, read %.1f MiB/s (target %.0f)\n", best_w, best_r, kTarget);
        rc = ok && fc == 0 && best_w >= kTarget && best_r >= kTarget ? 0 : 1;
    } else {
        std::perror(dev.c_str());
    }
    Sh("fusermount3 -u " + mnt);
    for (int i = 0; i < 500 && ::access((state + "/mtdsim.pid").c_str(), F_OK) == 0; i++)
        ::usleep(10000);
    Sh("rm -rf " + dir);
    return rc;
}
