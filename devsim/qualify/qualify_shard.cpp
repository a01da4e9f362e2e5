// Shards of a qualification; see qualify_shard.h.
#include "devsim/qualify/qualify_shard.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

namespace devsim_qualify {

// The usage line for --shard: the forms ParseShard accepts, with an example.
const char kShardGrammar[] = "--shard K/N: the K-th of N slices, whole numbers with 1 <= K <= N (e.g. 2/4)";

// Splits at the first slash. Each side must be one to four decimal digits, and K must lie in 1..N;
// otherwise it returns false and leaves *spec unchanged. "2/4" gives {2, 4}. "0/4", "5/4", "2/",
// "+1/2" and "1/2/3" are all rejected, the last because "2/3" holds a non-digit.
bool ParseShard(const std::string &text, ShardSpec *spec)
{
    const size_t slash = text.find('/');
    if (slash == std::string::npos)
        return false;
    auto number = [](const std::string &digits, int *out) {
        // At most four digits keeps atoi within int (9999 at most), and no sign or space can pass;
        // leading zeros ("02") are accepted.
        if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        *out = atoi(digits.c_str());
        return true;
    };
    ShardSpec parsed;
    if (!number(text.substr(0, slash), &parsed.index) || !number(text.substr(slash + 1), &parsed.count) ||
        parsed.index < 1 || parsed.index > parsed.count)
        return false;
    *spec = parsed;
    return true;
}

// For example, a profile with 100 flash operations costs 150 for a non-powercut trial and 300 for
// a power cut.
uint64_t ExpectedCost(const Profile &profile, Kind kind)
{
    // a run costs about its flash operations and the set-up around them; a
    // power cut is followed by the retry, a second run
    const uint64_t run = 50 + profile.ops.size();
    return kind == Kind::Powercut ? 2 * run : run;
}

std::vector<size_t> ShardSlice(const std::vector<uint64_t> &costs, const ShardSpec &spec)
{
    std::vector<size_t> order(costs.size());
    std::iota(order.begin(), order.end(), 0);
    // The stable sort puts the longest trials first, and equal costs keep plan order, so every
    // shard computes the same assignment. min_element returns the first minimum, which gives ties
    // to the lowest slice. With costs {300,150,150,150} and N=2, slice 1 gets trials 0 and 3, and
    // slice 2 gets trials 1 and 2.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return costs[a] > costs[b]; });
    std::vector<uint64_t> load(static_cast<size_t>(spec.count), 0);
    std::vector<size_t> mine;
    for (size_t trial : order) {
        const size_t least = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        load[least] += costs[trial];
        if (static_cast<int>(least) + 1 == spec.index)
            mine.push_back(trial);
    }
    // Indexes are pushed in cost order, so they are sorted back into plan order.
    std::sort(mine.begin(), mine.end());
    return mine;
}

} // namespace devsim_qualify
