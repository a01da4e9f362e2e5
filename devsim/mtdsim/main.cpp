// mtdsim: creates, serves (through FUSE) and inspects the simulated flash of
// the appliance. The flash rules themselves are in the model library.

#include "devsim/mtdsim/cli.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Picks one of four commands (init, serve, fis, dump) from the first argument and passes the full,
// unchanged argc/argv to its handler, so each handler still sees its command name at argv[1] and
// reads its own arguments after it. The usage text is shared by the help answer and the
// unknown-command message, so it gathers every option, the fault syntax and the journal line
// format in one place.
const char kUsage[] =
    "usage:\n"
    "  mtdsim init STATEDIR [--layout redboot|ubifs] [--locked] [--image NAME=FILE]... [--set KEY=VALUE]...\n"
    "              [--bad-block mtdN:K]...\n"
    "  mtdsim serve STATEDIR MOUNTPOINT [--fault FAULT]... [--pace] [--power FILE] [--foreground]\n"
    "  mtdsim fis STATEDIR [--json]\n"
    "  mtdsim dump STATEDIR NAME FILE\n"
    "\n"
    "init --set keys: chip_size erase_size NAME_size NAME_length (redboot; NAME with blanks as '_'),\n"
    "  nand3_size nand4_size nand5_size page_size erase_size (ubifs), locked=yes|no,\n"
    "  timing (both): erase_ns program_unit program_ns read_unit read_ns bus_ns.\n"
    "init --bad-block (ubifs): erase block K (1-based) of mtdN is bad from the factory; the images\n"
    "  are laid out around it as a boot loader's writer does.\n"
    "serve --pace: each operation takes its modelled time for real (default: only journalled).\n"
    "serve --power FILE: the power supply the flash shares with the disks (devsim/common/power.h): a\n"
    "  cut kills every process of the run, and once the power is off nothing changes on the chip.\n"
    "\n"
    "FAULT (serve --fault, repeatable): ACTION:OP:DEV:N[:ARG]\n"
    "  ACTION  fail      the op fails with errno ARG (name or number, default EIO), nothing changes\n"
    "          bitflip   the write is stored with bit ARG of its buffer inverted (default: bit 0\n"
    "                    of the middle byte); OP must be write\n"
    "          powercut  half of the op is applied, the power goes: the caller (with --power the\n"
    "                    whole run) is killed with SIGKILL, EIO; later changes fail (EIO);\n"
    "                    OP must be write, erase, setfisentry or mutating\n"
    "          wear      wear:erase:mtdN:K: block K (1-based) is erased, then fails (EIO), every time;\n"
    "                    wear:write:mtdN:K:P: page P (0-based) of block K is programmed, then fails\n"
    "          ecc       ecc:read:DEV:N: from the Nth read of DEV on, every NAND page read has a bit\n"
    "                    flip the ECC corrects: the data reads right, ECCGETSTATS counts it\n"
    "  OP      read write erase lock unlock getinfo setgeometry setfisentry, the ioctl names\n"
    "          MEMERASE MEMLOCK MEMUNLOCK MEMGETINFO MEMSETPARTGEOMETRY MEMSETFISENTRY,\n"
    "          getbad markbad (MEMGETBADBLOCK MEMSETBADBLOCK),\n"
    "          ioctl (any ioctl), mutating (write, erase, setfisentry), any\n"
    "  DEV     mtd0 .. mtd5 or any\n"
    "  N       the Nth matching operation since the daemon started (1-based) triggers, once\n"
    "  e.g.    fail:erase:mtd1:3:EROFS  bitflip:write:any:2  powercut:mutating:mtd2:10\n"
    "\n"
    "Journal: STATEDIR/journal.log, lines \"DEV OP 0xOFFSET LENGTH RESULT [EXTRA] time_ns=NS\".\n"
    "See devsim/mtdsim/README.md.\n";
} // namespace

using namespace mtdsim;

// The process exit status is the chosen handler's result, or 2 for a usage error here.
int main(int argc, char **argv)
{
    // Only argv[1] is tested for help, so "mtdsim init --help" still goes to CmdInit, which has to
    // deal with the option itself.
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        // A missing command is an error and prints to stderr; asked-for help prints to stdout,
        // where it can be piped.
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        // Status 2 marks a usage error, as the unknown-command path below also returns; a help
        // request succeeds with 0.
        return argc < 2 ? 2 : 0;
    }
    std::string cmd = argv[1];
    if (cmd == "init")
        return CmdInit(argc, argv);
    if (cmd == "serve")
        return CmdServe(argc, argv);
    if (cmd == "fis")
        return CmdFis(argc, argv);
    if (cmd == "dump")
        return CmdDump(argc, argv);
    // The full usage follows the message on stderr, starting on its own line after the newline.
    std::fprintf(stderr, "mtdsim: unknown command %s\n%s", argv[1], kUsage);
    return 2;
}
