// disksim: the appliance's disks that an update writes, served through FUSE
// for loop devices, with a volatile write cache, faults and the appliance's
// power (see README.md).

#include <cstdio>
#include <cstring>

namespace disksim {
// Defined in serve.cpp; it takes the whole argv and reads options from argv[2] on.
int CmdServe(int argc, char **argv);
}

namespace {

// Printed on stdout for --help or -h, otherwise on stderr.
const char kUsage[] =
    "usage:\n"
    "  disksim serve MOUNTPOINT --disk NAME=FILE:OFFSET:SIZE... [--fault FAULT]... [--journal FILE]\n"
    "                [--power FILE] [--pidfile FILE] [--foreground]\n"
    "\n"
    "Serves each disk as the file MOUNTPOINT/NAME (NAME sda3, sda4 or ubi0_patch): SIZE bytes of\n"
    "FILE from OFFSET (SIZE 0: the rest of FILE). Writes stay in a volatile cache until a flush\n"
    "(fsync); a power cut loses the cache and tears the write in flight (its first half, to a\n"
    "sector, persists). When the daemon stops with the power on, the caches are written back.\n"
    "\n"
    "FAULT: ACTION:OP:DEV:N[:ARG]\n"
    "  ACTION  fail (ARG an errno name or number, default EIO: nothing changes) or powercut\n"
    "  OP      read write flush, mutating (write or flush), any; powercut: write, flush, mutating\n"
    "  DEV     sda3 sda4 ubi0_patch, or disk (any of them)\n"
    "  N       the Nth matching operation since the daemon started (1-based), once\n"
    "  e.g.    powercut:write:sda4:3  fail:flush:sda3:1:EIO  powercut:mutating:disk:40\n"
    "--power FILE: the power supply shared with the flash (devsim/common/power.h): a cut kills\n"
    "  the whole run, and from then on no disk takes a write.\n"
    "--journal FILE: lines \"DEV OP 0xOFFSET LENGTH RESULT [EXTRA] time_ns=0\" (the flash's journal).\n";

} // namespace

// serve is the only command. Help exits 0, and anything else, nothing included, prints the usage
// to stderr and exits 2.
int main(int argc, char **argv)
{
    // The serve's own result: 0, or 1 after a "disksim: " message.
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0)
        return disksim::CmdServe(argc, argv);
    const bool help = argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
    std::fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : 2;
}
