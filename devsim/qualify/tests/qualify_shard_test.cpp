// Shards of a plan: the spec's grammar, and slices that are disjoint,
// complete, deterministic and balanced by expected run time.
#include "devsim/qualify/qualify_shard.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <numeric>

using namespace devsim_qualify;

namespace {

TEST(ShardSpec, Grammar)
{
    ShardSpec spec;
    EXPECT_TRUE(ParseShard("2/4", &spec));
    EXPECT_EQ(spec.index, 2);
    EXPECT_EQ(spec.count, 4);
    for (const char *bad : {"0/4", "5/4", "1/0", "x", "", "1/", "/4", "1/4/2", "-1/4", "1.0/4", " 1/4", "99999/99999"})
        EXPECT_FALSE(ParseShard(bad, &spec)) << bad;
    EXPECT_EQ(spec.index, 2) << "a bad spec leaves the last good one";
}

// Every slice of every N from costs like a real plan's: each trial in exactly
// one slice, the same slices on a second cut, and no slice more than the
// longest trial above an even share (the bound of longest-first placement).
TEST(ShardSlice, DisjointCompleteDeterministicBalanced)
{
    Profile small, large;
    small.ops.resize(40);
    large.ops.resize(400);
    std::vector<uint64_t> costs;
    for (int i = 0; i < 37; ++i)
        for (const Profile *profile : {&small, &large})
            for (Kind kind : {Kind::Fail, Kind::Bitflip, Kind::Powercut})
                costs.push_back(ExpectedCost(*profile, kind));
    const uint64_t total = std::accumulate(costs.begin(), costs.end(), uint64_t{0});
    const uint64_t longest = *std::max_element(costs.begin(), costs.end());
    for (int count = 1; count <= 7; ++count) {
        std::vector<int> owner(costs.size(), 0);
        for (int index = 1; index <= count; ++index) {
            SCOPED_TRACE(std::to_string(index) + "/" + std::to_string(count));
            const std::vector<size_t> slice = ShardSlice(costs, {index, count});
            EXPECT_EQ(slice, ShardSlice(costs, {index, count}));
            EXPECT_TRUE(std::is_sorted(slice.begin(), slice.end())) << "in plan order";
            uint64_t load = 0;
            for (size_t trial : slice) {
                ++owner[trial];
                load += costs[trial];
            }
            EXPECT_LE(load, total / static_cast<uint64_t>(count) + longest);
        }
        EXPECT_EQ(std::count(owner.begin(), owner.end(), 1), static_cast<long>(costs.size()));
    }
    EXPECT_TRUE(ShardSlice({}, {1, 3}).empty());
    EXPECT_LT(ExpectedCost(small, Kind::Fail), ExpectedCost(small, Kind::Powercut)) << "a power cut is retried";
}

} // namespace
