#pragma once

// Shards of a qualification: the K-th of N disjoint, deterministic slices of
// one fault plan, so that N ordinary CI runners each run one and a merge
// gives the report of a single run.

#include "devsim/qualify/qualify_model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace devsim_qualify {

extern const char kShardGrammar[];
// "K/N" with whole numbers 1 <= K <= N.
bool ParseShard(const std::string &text, ShardSpec *spec);

// A trial's expected run time in a unit of its own: what the slices are
// balanced by. It depends on the plan alone (the clean run's flash operations
// and the kind), never on how fast a machine ran: every shard must cut the
// same plan the same way.
uint64_t ExpectedCost(const Profile &profile, Kind kind);

// Which of the trials (their costs, in plan order) shard spec runs: the
// longest first, each to the slice with the least expected time so far (the
// lowest-numbered on a tie). Every slice ends within the longest trial of
// an even share. Indexes in plan order.
std::vector<size_t> ShardSlice(const std::vector<uint64_t> &costs, const ShardSpec &spec);

} // namespace devsim_qualify
