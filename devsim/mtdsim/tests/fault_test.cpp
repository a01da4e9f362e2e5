// The flash's fault strings: what each parses to, and the complaint a user
// sees for each kind of mistake (the words are user-visible).

#include "devsim/mtdsim/model.h"

#include <gtest/gtest.h>

#include <string>

namespace mtdsim {
namespace {

// Checks ParseFault against a table of fault strings: each row either parses and records the
// expected filter, operation, bit index and page, or fails with the exact complaint a user would
// see. The complaints are compared word for word, so rewording a message in the parser means
// changing its row here. A second test feeds each word OpName gives back through ParseFault as a
// fail fault. It checks that the parser accepts that word and maps it to the same Op, so journal
// lines and fault specs share one vocabulary.
TEST(FaultPlan, RecordsAndComplaints)
{
    struct Row {
        const char *spec;
        const char *why; // "" parses
        Fault::Filter filter = Fault::Exact;
        Op op = Op::Read;
        // -1 means the fault names no bit. Only the bitflip row expects one, 9, taken from its
        // fifth field.
        int64_t bit = -1;
        // Only the wear:write row expects a nonzero page: 10, its fifth field.
        uint64_t page = 0;
    } rows[] = {
        {"bitflip:write:any:2:9", "", Fault::Exact, Op::Write, 9},
        {"fail:MEMSETFISENTRY:mtd0:1", "", Fault::Exact, Op::SetFisEntry},
        {"fail:ioctl:mtd2:1:ENODEV", "", Fault::AnyIoctl, Op::Ioctl},
        {"powercut:mutating:mtd1:4", "", Fault::Mutating, Op::Write},
        {"fail:any:any:1", "", Fault::Any, Op::Read},
        {"wear:write:mtd4:7:10", "", Fault::Exact, Op::Write, -1, 10},
        {"fail:write:mtd1", "expected ACTION:OP:DEV:N[:ARG]"},
        {"wear:write:mtd3:7:10:1", "expected ACTION:OP:DEV:N[:ARG]"},
        {"crash:write:mtd1:1", "unknown action 'crash' (fail, bitflip, powercut, wear, ecc)"},
        {"fail:format:mtd1:1", "unknown operation 'format'"},
        {"fail:flush:mtd1:1", "unknown operation 'flush'"},
        {"bitflip:mutating:mtd9:0", "bitflip applies to write only"},
        {"powercut:ioctl:mtd9:1", "powercut applies to write, erase, setfisentry or mutating"},
        {"powercut:markbad:mtd1:1", "powercut applies to write, erase, setfisentry or mutating"},
        {"fail:erase:sda4:0:EBOGUS", "unknown device 'sda4' (mtd0..mtd5 or any)"},
        {"fail:erase:mtd1:0x2:EBOGUS", "N must be a positive count"},
        {"fail:erase:mtd1:1:", "unknown errno ''"},
        {"bitflip:write:mtd1:1:-1", "bit index must be a number"},
        {"powercut:write:mtd1:1:EIO", "powercut takes no argument"},
        {"wear:read:mtd3:2", "expected wear:erase:mtdN:K or wear:write:mtdN:K:P"},
        {"wear:erase:any:4", "wear needs a device mtd0..mtd5, not 'any'"},
        {"wear:erase:mtd3:0", "K must be a 1-based erase block"},
        {"wear:write:mtd3:1:x", "P must be a 0-based page of the block"},
        {"ecc:read:mtd9:1:2", "expected ecc:read:DEV:N"},
        {"ecc:read:sda4:1", "ecc needs a device mtd0..mtd5 or any, not 'sda4'"},
        {"ecc:read:mtd4:0", "N must be a positive count"},
    };
    for (const Row &r : rows) {
        // Tags every failure below with the spec, so the failing row can be found in the table.
        SCOPED_TRACE(r.spec);
        Fault f;
        std::string why;
        // ParseFault returns -1 when it complains and 0 when it accepts. *r.why is false only for
        // the empty string, so it selects between the two.
        EXPECT_EQ(*r.why ? -1 : 0, ParseFault(r.spec, &f, &why));
        // Accepting rows compare against "", so a parser that writes anything into why on success
        // fails here.
        EXPECT_EQ(r.why, why);
        // A rejected spec leaves f in an unchecked state, so its fields are compared only for
        // accepted rows.
        if (*r.why)
            continue;
        // The device words do not all give exact ops. Per the rows, 'ioctl' gives AnyIoctl with op
        // Ioctl, 'mutating' gives Mutating with op Write, and 'any' gives Any with op Read.
        EXPECT_EQ(r.filter, f.filter);
        EXPECT_EQ(r.op, f.op);
        EXPECT_EQ(r.bit, f.bit);
        EXPECT_EQ(r.page, f.page);
    }
}

// The journal names each operation by the word a fault names it with.
TEST(FaultPlan, JournalNamesAreFaultWords)
{
    // Ioctl is left out of this table and only its name is checked, after the loop.
    const std::pair<Op, const char *> rows[] = {
        {Op::Read, "read"},
        {Op::Write, "write"},
        {Op::Erase, "erase"},
        {Op::Lock, "lock"},
        {Op::Unlock, "unlock"},
        {Op::GetInfo, "getinfo"},
        {Op::SetGeometry, "setgeometry"},
        {Op::SetFisEntry, "setfisentry"},
        {Op::GetBad, "getbad"},
        {Op::MarkBad, "markbad"},
    };
    for (const auto &[op, name] : rows) {
        EXPECT_STREQ(name, OpName(op));
        Fault f;
        std::string why;
        // Building the spec from the journal name proves the parser accepts that very word. ASSERT
        // ends the test at the first word it rejects, printing the complaint.
        ASSERT_EQ(0, ParseFault(std::string("fail:") + name + ":any:1", &f, &why)) << why;
        EXPECT_EQ(op, f.op) << name;
    }
    // Ioctl still has a journal name of its own, though it is not in the round trip above.
    EXPECT_STREQ("ioctl", OpName(Op::Ioctl));
}

} // namespace
} // namespace mtdsim
