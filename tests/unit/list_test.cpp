// The string list: one block, doubling that keeps every string at its index.
#include "lib/vlibc_err.h"
#include "lib/vlibc_list.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Checks both the code and the module name left by the last failing call; on a code mismatch the
// actual value is also printed in hex.
void ExpectErr(uint32_t code, const char *module)
{
    EXPECT_EQ(VLIBCErrGet(), code) << std::hex << VLIBCErrGet();
    EXPECT_STREQ(VLIBCErrFileGet(), module);
}

// The header's bookkeeping must agree with what is stored.
void ExpectConsistent(VLIBC_LIST *list, const std::vector<std::string> &strings)
{
    char *block = reinterpret_cast<char *>(list);
    ASSERT_EQ(list->nCount, strings.size());
    // The pool fills downward from the block's end, so the bytes from pPoolTop to the end are the
    // ones taken by strings.
    const auto used = static_cast<uint32_t>(block + list->cbTotal - list->pPoolTop);
    // Free space is what remains after the header, one char pointer per string and the pool; for a
    // fresh 512-byte block with no strings that is 512 minus the header size.
    EXPECT_EQ(list->cbFree, list->cbTotal - sizeof(VLIBC_LIST) - list->nCount * sizeof(char *) - used);
    // The block's last byte must stay a NUL, and pEmpty must point at it.
    EXPECT_EQ(list->pEmpty, block + list->cbTotal - 1);
    EXPECT_EQ(*list->pEmpty, '\0');
    EXPECT_EQ(list->sortMode, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(VLIBCListSlots(list)) % alignof(char *), 0u);
    for (size_t i = 0; i < strings.size(); ++i) {
        const char *s = VLIBCListGet(list, static_cast<int>(i));
        ASSERT_NE(s, nullptr) << i;
        EXPECT_EQ(s, strings[i]) << i;
        // Inside the pool, above the slot array.
        EXPECT_GE(s, list->pPoolTop);
        EXPECT_LT(s, block + list->cbTotal);
    }
}

} // namespace

TEST(StringList, SmallSizesBecomeOneMinimumBlock)
{
    // Every size up to 512, zero included, is raised to the 512-byte minimum.
    for (uint32_t size : {0u, 1u, 511u, 512u}) {
        VLIBC_LIST *list = VLIBCListAlloc(size);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->cbTotal, 512u);
        // An empty pool puts its top exactly at the block's end.
        EXPECT_EQ(list->pPoolTop, reinterpret_cast<char *>(list) + 512);
        ExpectConsistent(list, {});
        VLIBCListFree(list);
    }
    // A size above the minimum is used as given, not rounded to a power of two.
    VLIBC_LIST *list = VLIBCListAlloc(1000);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->cbTotal, 1000u);
    VLIBCListFree(list);
    // Freeing a null list must be accepted.
    VLIBCListFree(nullptr);
}

TEST(StringList, DoublingKeepsEveryStringAtItsIndex)
{
    VLIBC_LIST *list = VLIBCListAlloc(0);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> strings;
    uint32_t doublings = 0;
    for (int i = 0; i < 600; ++i) {
        // Empty strings, short mount points and some long names.
        std::string s = i % 7 == 0 ? "" : "/volume" + std::to_string(i) + std::string(i % 13 == 0 ? 300 : 0, 'x');
        const uint32_t before = list->cbTotal;
        // i = 0, 7, 14 and so on give empty strings, and other multiples of 13 add 300 'x's, so
        // some appends need far more room than others; each append returns the index it was stored
        // at.
        ASSERT_EQ(VLIBCListAppend(&list, s.c_str()), i);
        if (list->cbTotal != before) {
            // Each growth in this loop is a single doubling of the size before the append.
            EXPECT_EQ(list->cbTotal, before * 2);
            ++doublings;
        }
        strings.push_back(s);
    }
    // Starting from 512, five doublings reach 16384 bytes; with 8-byte pointers the 600 slots
    // alone take 4800 bytes before any string.
    EXPECT_GE(doublings, 5u);
    // Checking only after all growth shows that strings moved by every doubling are still found at
    // their indices.
    ExpectConsistent(list, strings);
    VLIBCListFree(list);
}

TEST(StringList, StringLargerThanTheBlockGrowsRepeatedly)
{
    VLIBC_LIST *list = VLIBCListAlloc(0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(VLIBCListAppend(&list, "first"), 0);
    const std::string big(5000, 'b');
    // The 5001 bytes of this string fit in none of 1024, 2048 or 4096 bytes, so this one append
    // doubles four times, from 512 to 8192.
    ASSERT_EQ(VLIBCListAppend(&list, big.c_str()), 1);
    EXPECT_EQ(list->cbTotal, 8192u);
    ExpectConsistent(list, {"first", big});

    // Exactly filling the block needs no growth.
    const uint32_t room = list->cbFree - sizeof(char *) - 1;
    // A string of length room takes room + 1 bytes with its NUL plus one new slot, which is
    // exactly cbFree, so cbFree drops to 0.
    const std::string fill(room, 'f');
    ASSERT_EQ(VLIBCListAppend(&list, fill.c_str()), 2);
    EXPECT_EQ(list->cbTotal, 8192u);
    EXPECT_EQ(list->cbFree, 0u);
    ExpectConsistent(list, {"first", big, fill});
    // With no free byte left, not even an empty string's slot fits, so the block doubles to 16384.
    ASSERT_EQ(VLIBCListAppend(&list, ""), 3);
    EXPECT_EQ(list->cbTotal, 16384u);
    ExpectConsistent(list, {"first", big, fill, ""});
    VLIBCListFree(list);
}

TEST(StringList, BadArgumentsAndLimits)
{
    VLIBC_LIST *list = VLIBCListAlloc(0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(VLIBCListAppend(&list, "a"), 0);
    // -1 is negative, 1 equals the count of the one stored string, and 1000 is far past it.
    for (int index : {-1, 1, 1000}) {
        // Clearing the error first shows that Get itself sets it.
        VLIBCErrSet(0, "", 0);
        EXPECT_EQ(VLIBCListGet(list, index), nullptr);
        ExpectErr(ERR_BAD_PARAMETER, "list_get");
    }
    EXPECT_EQ(VLIBCListGet(nullptr, 0), nullptr);
    ExpectErr(ERR_BAD_PARAMETER, "list_get");

    EXPECT_EQ(VLIBCListAppend(&list, nullptr), -1);
    ExpectErr(ERR_BAD_PARAMETER, "list_append");
    EXPECT_EQ(VLIBCListAppend(nullptr, "x"), -1);
    ExpectErr(ERR_BAD_PARAMETER, "list_append");
    // A list pointer that points at null is refused, just as a null pointer to it is.
    VLIBC_LIST *none = nullptr;
    EXPECT_EQ(VLIBCListAppend(&none, "x"), -1);
    ExpectErr(ERR_BAD_PARAMETER, "list_append");
    EXPECT_EQ(VLIBCListExpand(nullptr), nullptr);
    ExpectErr(ERR_BAD_PARAMETER, "list_expand");

    // A block that cannot double within 32 bits is refused, not wrapped,
    // and stays as it was.
    const uint32_t real = list->cbTotal;
    // Doubling 0x80000001 would give 0x100000002, which needs 33 bits.
    list->cbTotal = 0x80000001u;
    EXPECT_EQ(VLIBCListExpand(list), nullptr);
    ExpectErr(ERR_OUT_OF_MEMORY, "list_expand");
    // Restoring the real size lets the check show that the failed expand changed nothing else.
    list->cbTotal = real;
    ExpectConsistent(list, {"a"});
    VLIBCListFree(list);
}
